// The DebugSnoop scenario's client, in the supervisor's place (AddressSpace 1, which may
// procure "DebugSnoopDev"): the status of an empty ring, shell requests and their output (one
// cut at the buffer's end), the loader's TFTP request fetched from the ring and the module
// served to it as DATA records for port 2221, records the device must ignore, a ring filled
// past its sixteen slots, and a task made here by "crt" and "rt" queued from this task (the
// task that ran last when the worker runs them: its errno and task key stay as they were).
// Each step prints one "snoop| " line; the last is "END".
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_byteorder.h"

extern "C" const uint8_t SnoopModuleImage[], SnoopModuleImageEnd[];

namespace {

constexpr uint32_t kHeader = 16, kTftpPort = 2221, kServer = 0xC0000201, kServerPort = 40069;
constexpr uint32_t kEmpty = 0xFFFFFFFFu;
// The page's halves: records written to the device, and what comes back from it.
constexpr uint32_t kOut = 0, kIn = 0x2000;

Object Device, Region;
uint32_t First;
uint8_t* Page;

void Line(const char* a, const char* b = "", const char* c = "", const char* d = "") {
  char line[200];
  uint32_t at = 0;
  const char* const parts[] = {"snoop| ", a, b, c, d, "\n"};
  for (const char* part : parts)
    for (const char* p = part; *p && at + 1 < sizeof line; p++) line[at++] = *p;
  line[at] = 0;
  WriteConsoleString(line);
}

const char* Number(char* digits, int32_t value) { return FormatDecimalInto(digits, value); }

void Put32(uint8_t* at, uint32_t v) { pb_be32_store(at, v); }
uint32_t Get32(const uint8_t* at) { return pb_be32_load(at); }

uint32_t Status() {
  uint32_t index = kEmpty;
  if (ReadIODeviceRegister(Device, 0, &index) != Success) return kEmpty;
  return index;
}

// Naps until the ring holds a datagram (the kernel's worker runs at its next chance).
uint32_t AwaitDatagram(uint32_t naps = 1000) {
  const Time nap = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  uint32_t index = Status();
  for (uint32_t i = 0; i < naps && index == kEmpty; i++) {
    Sleep(&nap);
    index = Status();
  }
  return index;
}

Error Fetch(uint32_t index, uint32_t bytes) {
  return ReadIODeviceToMemoryRegion(Device, 1, index, Region, First + kIn, bytes);
}

// One record to the device from address:port for the local port.
Error Write(uint32_t address, uint32_t port, uint32_t local, const uint8_t* data, uint32_t length) {
  uint8_t* r = Page + kOut;
  Put32(r, address);
  Put32(r + 4, port);
  Put32(r + 8, local);
  Put32(r + 12, length);
  memcpy(r + kHeader, data, length);
  return WriteIODeviceFromMemoryRegion(Device, 0, 0, Region, First + kOut, kHeader + length);
}

// A shell request in a buffer of size bytes: the output that replaced it, lines joined by '|'.
void Shell(const char* request, uint32_t size) {
  char* text = reinterpret_cast<char*>(Page + kIn);
  strcpy(text, request);
  Error e = ReadIODeviceToMemoryRegion(Device, 0, 0, Region, First + kIn, size);
  for (char* p = text; *p; p++)
    if (*p == '\n') *p = '|';
  char digits[kDecimalTextSize];
  Line("shell \"", request, "\": ", Number(digits, e));
  Line("output: ", text);
}

bool SetUp() {
  char digits[kDecimalTextSize];
  Error e = ProcureResource(&Device, "DebugSnoopDev", nullptr);
  Line("procured: ", Number(digits, e));
  Object mapping = 0;
  uint32_t at = 0, last = 0;
  if (e == Success) e = AllocatePageRegion(OwnAddressSpace(), &Region);
  if (e == Success) e = GetMemoryRegionAddresses(Region, &First, &last);
  if (e == Success) e = MapMemory(LibraryMemoryPool, Region, &mapping, &at, nullptr);
  Page = reinterpret_cast<uint8_t*>(uintptr_t(at));
  return e == Success;
}

// The DATA block n of the module, from the server's port (or another address).
Error Data(uint32_t address, uint32_t block) {
  uint32_t size = uint32_t(SnoopModuleImageEnd - SnoopModuleImage);
  uint32_t from = (block - 1) * 512, n = from < size ? size - from : 0;
  if (n > 512) n = 512;
  uint8_t datagram[4 + 512] = {0, 3, uint8_t(block >> 8), uint8_t(block)};
  memcpy(datagram + 4, SnoopModuleImage + from, n);
  return Write(address, kServerPort, kTftpPort, datagram, 4 + n);
}

// Queued commands until the kernel's fixture has started the load (it starts it once the
// loader has its download region): the index of the request in the ring.
uint32_t RequestLoad() {
  uint32_t index = kEmpty;
  for (uint32_t i = 0; i < 100 && index == kEmpty; i++) {
    char* text = reinterpret_cast<char*>(Page + kIn);
    strcpy(text, "kt kernel NoSuchTask");
    ReadIODeviceToMemoryRegion(Device, 0, 0, Region, First + kIn, 256);
    index = AwaitDatagram(100);
  }
  return index;
}

void Load() {
  char digits[kDecimalTextSize], more[kDecimalTextSize];
  // The request, fetched first into a buffer of exactly its record (too short), then whole.
  uint32_t index = RequestLoad();
  const uint8_t* r = Page + kIn;
  Error e = Fetch(index, kHeader + 16);
  Line("RRQ into 16 + its 16 bytes: ", Number(digits, e));
  e = Fetch(index, kHeader + 17);
  uint32_t length = Get32(r + 12);
  bool rrq = length == 16 && memcmp(r + kHeader, "\0\1mod.elf\0octet\0", 16) == 0;
  Line("RRQ fetched: ", Number(digits, e), rrq ? ", mod.elf in octet mode" : ", not the RRQ");
  Line("RRQ to 192.0.2.1: ", Get32(r) == kServer ? "yes" : "no", ", port ",
       Number(more, int32_t(Get32(r + 4))));
  Line("RRQ from port ", Number(digits, int32_t(Get32(r + 8))));
  // DATA from another address, and a record for a port the device serves no one on.
  e = Data(0xC0000209, 1);
  Line("DATA from 192.0.2.9: ", Number(digits, e), Status() == kEmpty ? ", ignored" : ", taken");
  e = Write(kServer, kServerPort, 2224, reinterpret_cast<const uint8_t*>("x"), 1);
  Line("record for port 2224: ", Number(digits, e), Status() == kEmpty ? ", ignored" : ", taken");
  // The module, block by block, each acknowledged through the ring.
  uint32_t size = uint32_t(SnoopModuleImageEnd - SnoopModuleImage), blocks = size / 512 + 1;
  uint32_t acknowledged = 0;
  for (uint32_t block = 1; block <= blocks; block++) {
    if (Data(kServer, block) != Success) break;
    index = AwaitDatagram();
    if (index == kEmpty || Fetch(index, 1024) != Success) break;
    if (Get32(r + 12) != 4 || r[kHeader + 1] != 4 || Get32(r + 4) != kServerPort) break;
    if ((uint32_t(r[kHeader + 2]) << 8 | r[kHeader + 3]) != block) break;
    acknowledged = block;
  }
  Line("blocks acknowledged: ", acknowledged == blocks ? "all" : Number(digits, int32_t(acknowledged)));
}

void Ring() {
  char digits[kDecimalTextSize];
  uint32_t fetched = 0;
  uint32_t index = AwaitDatagram();
  for (; index != kEmpty && fetched < 20; index = Status()) {
    if (Fetch(index, 1024) != Success) break;
    fetched++;
  }
  Line("datagrams in the ring: ", Number(digits, int32_t(fetched)));
}

// The task "crt" makes in this AddressSpace: library code on the block the worker gave it.
volatile uint32_t CrtTaskRan;
extern "C" void SnoopCrtTask(uint32_t) {
  errno = 7;
  void* p = malloc(64);
  char digits[kDecimalTextSize];
  Line("crt task: errno ", Number(digits, errno), p ? ", heap yes" : ", heap no");
  free(p);
  CrtTaskRan = 1;
  const Time nap = {1, 0};
  for (;;) Sleep(&nap);
}

// "crt" and "rt" queued from this task, so that it is the task that ran last when the
// worker's callback runs: the worker's library code must leave this task's errno and its
// task keys alone.
void CreateFromHere() {
  TaskKey* key = nullptr;
  AllocateTaskKey(&key, nullptr);
  SetTaskKey(key, 0x5157);
  errno = 4242;
  char line[96] = "crt supervisor SnoopCrt 0x";
  uint32_t n = strlen(line);
  uint32_t entry = uint32_t(uintptr_t(&SnoopCrtTask));
  for (int i = 7; i >= 0; i--) line[n++] = "0123456789abcdef"[(entry >> (4 * i)) & 15];
  strcpy(line + n, " 0x4000");
  const Time nap = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  const char* const lines[] = {line, "rt supervisor SnoopCrt"};
  for (const char* request : lines) {
    // A line is refused while the one before is still queued.
    for (uint32_t i = 0; i < 1000; i++) {
      char* text = reinterpret_cast<char*>(Page + kIn);
      strcpy(text, request);
      ReadIODeviceToMemoryRegion(Device, 0, 0, Region, First + kIn, 256);
      if (!strstr(text, "another is still running")) break;
      Sleep(&nap);
    }
  }
  for (uint32_t i = 0; i < 1000 && !CrtTaskRan; i++) Sleep(&nap);
  int seen = errno;
  uint32_t value = 0;
  GetTaskKey(key, &value);
  char digits[kDecimalTextSize], more[kDecimalTextSize];
  Line("after crt here: errno ", Number(digits, seen), ", key ", Number(more, int32_t(value)));
}

}  // namespace

int main() {
  char digits[kDecimalTextSize];
  if (!SetUp()) {
    Line("END");
    return 0;
  }
  Line("status when empty: ", Number(digits, int32_t(Status())));
  Shell("lm", 256);
  Shell("lm", 24);
  Shell("LT", 256);
  // A queued command: its message comes later, from the worker, on the kernel console.
  Shell("kt kernel NoSuchTask", 256);
  // The kernel's fixture starts the network load when the worker runs one.
  Load();
  Shell("kt kernel NoSuchTask", 256);
  Ring();
  CreateFromHere();
  Line("END");
  return 0;
}
