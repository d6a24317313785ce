// The trace DMA device on a "k7Q" board, steered by the test that runs the board
// (trace_dma_test.py) over the frame channel: the board's device step makes the device, and
// each command is one IODevice call of a kernel task on it, answered with one frame.  The
// destination is a 64 KB buffer of this image (a MemoryRegion over it, or one list entry).
//
//   open                      the device opened: "cr0=.. sah=.. dah=.. ct=.."
//   region S L AT ROOM        ReadIODeviceToMemoryRegion, type S (source offset), block L
//                             (bytes), the region's range AT..AT+ROOM-1 of the buffer: "code=E"
//   list S L AT LEN [N]       ReadIODevice with N (1) entries of LEN bytes from AT: "code=E"
//   wait                      waits for the device's signal: "dcr cr0=.. ct=.."
//   dcr                       "cr0=.. ct=.. dal=.. sr=.."
//   base V / getbase / reg N  register 0 set, read; register N read: "code=E value=V"
//   write                     WriteIODevice and WriteIODeviceFromMemoryRegion: "codes=E,F"
//   match S L AT              "match=N": bytes AT.. of the buffer that hold the trace buffer's
//                             bytes from S on; "zero=N" bytes of the buffer outside that range
//                             that are still 0
//   clear                     zeroes the buffer
//   raw SAH SAL DAH DAL WORDS channel 0 programmed directly (without its interrupt), polled to
//                             its end: "sr=.. changed=N" (bytes of RAM in the destination range,
//                             at most 64, that the copy changed; "cut" when it was filled with
//                             the pattern 0x5A first)
//   user S L                  ReadIODevice as a virtual AddressSpace makes it: the list and its
//                             one entry of L bytes lie in that space's own page (mapped at
//                             kUserVa, the entry at kUserVa + kUserData): "code=E"
//   usermatch S L             "match=N zero=M" over that page, as match does over the buffer
//   exit                      ends the scenario
#include <stdio.h>
#include <string.h>

#include "bsp/board/board_info.h"
#include "bsp/board/board_startup.h"
#include "bsp/trace_dma/trace_dma.h"
#include "kernel/activities/activity.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/processor.h"
#include "libc/c_library.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/frame_channel/frame_channel_driver.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/scenario_spaces.h"

const char ScenarioName[] = "trace_dma";

namespace {

constexpr uint32_t kBufferBytes = 0x10000;
alignas(16384) uint8_t buffer[kBufferBytes];
char command[kFrameChannelFrameLimit + 1];
char answer[512];
Object device;
KernelObject* region;

// The user buffer: one page of a virtual AddressSpace, its list at the start.
constexpr uint32_t kUserVa = 0x20000, kUserData = 0x100, kUserPageBytes = 0x4000;
ScenarioSpace user;
uint8_t* user_page;  // the page as the kernel sees it (its physical address)

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }
uint32_t Dcr(uint32_t n) { return BoardOperations->ReadDCR(n); }
uint32_t At(uint32_t offset) { return uint32_t(uintptr_t(buffer)) + offset; }

// The model's trace buffer (machine/devices/fpga/fpga.h).
uint8_t TraceByte(uint32_t i) {
  uint32_t word = (i >> 2) * 0x9E3779B1u ^ 0x54524143u;
  return uint8_t(word >> (8 * (3 - (i & 3))));
}

void Region(uint32_t source, uint32_t length, uint32_t at, uint32_t room) {
  Object handle = 0;
  region = CreateMemoryRegionObject(KernelSpace, KernelSpace, At(at), At(at) + room - 1,
                                    kRegionRead | kRegionWrite, &handle);
  Error e = region ? ReadIODeviceToMemoryRegion(K(device), KernelSpace, source, length, region,
                                                At(at), room)
                   : Failure;
  snprintf(answer, sizeof answer, "code=%u", e);
}

void List(uint32_t source, uint32_t length, uint32_t at, uint32_t entry, uint32_t entries) {
  MessageBuffer list[2] = {{kBufferData, At(at), entry, 0},
                           {kBufferData, At(at) + entry, entry, 0}};
  list[entries - 1].Flags |= kBufferLast;
  Error e = ReadIODevice(K(device), KernelSpace, source, length, uint32_t(uintptr_t(list)));
  snprintf(answer, sizeof answer, "code=%u", e);
}

void Match(uint32_t source, uint32_t length, uint32_t at) {
  uint32_t match = 0, zero = 0;
  for (uint32_t i = 0; i < kBufferBytes; i++) {
    if (i >= at && i < at + length) match += buffer[i] == TraceByte(source + i - at);
    else zero += buffer[i] == 0;
  }
  snprintf(answer, sizeof answer, "match=%u zero=%u", match, zero);
}

void User(uint32_t source, uint32_t length) {
  if (!user_page) {
    user = BuildScenarioSpace(4);
    Object page = KernelPageRegion();
    Error mapped = MapSpaceRegion(user, kUserVa, kRegionRead | kRegionWrite, page);
    if (!Check(user.record && mapped == Success, "the user buffer's page is mapped", mapped)) {
      snprintf(answer, sizeof answer, "code=%u", mapped);
      return;
    }
    user_page = reinterpret_cast<uint8_t*>(uintptr_t(RegionFirstAddress(page)));
  }
  memset(user_page, 0, kUserPageBytes);
  MessageBuffer entry = {kBufferData | kBufferLast, kUserVa + kUserData,
                         kUserPageBytes - kUserData, 0};
  memcpy(user_page, &entry, sizeof entry);
  Error e = ReadIODevice(K(device), user.record, source, length, kUserVa);
  snprintf(answer, sizeof answer, "code=%u", e);
}

void UserMatch(uint32_t source, uint32_t length) {
  uint32_t match = 0, zero = 0;
  for (uint32_t i = kUserData; i < kUserPageBytes; i++) {
    if (i < kUserData + length) match += user_page[i] == TraceByte(source + i - kUserData);
    else zero += user_page[i] == 0;
  }
  snprintf(answer, sizeof answer, "match=%u zero=%u", match, zero);
}

void Raw(uint32_t sah, uint32_t sal, uint32_t dah, uint32_t dal, uint32_t words) {
  static uint8_t before[64];
  uint32_t ram = BoardOperations->ram_size;
  uint32_t length = words * 4 > sizeof before ? sizeof before : words * 4;
  uint32_t first = dal, last = dal + length;  // the part of the range that is RAM
  if (dah || first >= ram) first = last = 0;
  if (last > ram) last = ram;
  auto byte = [](uint32_t a) -> volatile uint8_t& {
    return *reinterpret_cast<volatile uint8_t*>(uintptr_t(a));
  };
  for (uint32_t a = first; a < last; a++) byte(a) = 0x5A, before[a - first] = 0x5A;
  BoardOperations->WriteDCR(0x120, 0xFFFFFFFFu);
  BoardOperations->WriteDCR(0x102, sah);
  BoardOperations->WriteDCR(0x103, sal);
  BoardOperations->WriteDCR(0x104, dah);
  BoardOperations->WriteDCR(0x105, dal);
  BoardOperations->WriteDCR(0x101, words);
  BoardOperations->WriteDCR(0x100, 0x80000000u);
  uint32_t sr = 0;
  while (!((sr = Dcr(0x120)) & 0x80800000u)) {
  }
  BoardOperations->WriteDCR(0x100, 0);
  uint32_t changed = 0;
  for (uint32_t a = first; a < last; a++) changed += byte(a) != before[a - first];
  BoardOperations->WriteDCR(0x84, 0xFFFFFFFFu);  // a source that did not answer is a bus error
  snprintf(answer, sizeof answer, "sr=0x%x changed=%u", sr, changed);
}

void Run() {
  unsigned a = 0, b = 0, c = 0, d = 0, e = 1;
  if (strcmp(command, "open") == 0) {
    Error code = CreateIODeviceObject(KernelSpace, &TraceDma.Record, &device);
    snprintf(answer, sizeof answer, "code=%u cr0=0x%x sah=0x%x dah=0x%x ct=0x%x", code,
             Dcr(0x100), Dcr(0x102), Dcr(0x104), Dcr(0x101));
  } else if (sscanf(command, "region %x %x %x %x", &a, &b, &c, &d) == 4) {
    Region(a, b, c, d);
  } else if (sscanf(command, "list %x %x %x %x %u", &a, &b, &c, &d, &e) >= 4) {
    List(a, b, c, d, e == 2 ? 2 : 1);
  } else if (strcmp(command, "wait") == 0) {
    Error code = SynchronousReceive(device, 0);
    snprintf(answer, sizeof answer, "code=%u cr0=0x%x ct=0x%x", code, Dcr(0x100), Dcr(0x101));
  } else if (strcmp(command, "dcr") == 0) {
    snprintf(answer, sizeof answer, "cr0=0x%x ct=0x%x dal=0x%x sr=0x%x", Dcr(0x100), Dcr(0x101),
             Dcr(0x105), Dcr(0x120));
  } else if (sscanf(command, "base %x", &a) == 1) {
    snprintf(answer, sizeof answer, "code=%u", WriteIODeviceRegister(K(device), 0, a));
  } else if (sscanf(command, "reg %x", &a) == 1) {
    uint32_t value = 0;
    Error code = ReadIODeviceRegister(K(device), a, &value);
    snprintf(answer, sizeof answer, "code=%u value=0x%x", code, value);
  } else if (strcmp(command, "write") == 0) {
    MessageBuffer list[1] = {{kBufferData | kBufferLast, At(0), 64, 0}};
    Error list_code = WriteIODevice(K(device), KernelSpace, 0, 64, uint32_t(uintptr_t(list)));
    Object handle = 0;
    KernelObject* r = CreateMemoryRegionObject(KernelSpace, KernelSpace, At(0), At(0) + 63,
                                               kRegionRead | kRegionWrite, &handle);
    Error region_code = WriteIODeviceFromMemoryRegion(K(device), KernelSpace, 0, 64, r, At(0), 64);
    snprintf(answer, sizeof answer, "codes=%u,%u", list_code, region_code);
  } else if (sscanf(command, "match %x %x %x", &a, &b, &c) == 3) {
    Match(a, b, c);
  } else if (sscanf(command, "raw %x %x %x %x %x", &a, &b, &c, &d, &e) == 5) {
    Raw(a, b, c, d, e);
  } else if (sscanf(command, "user %x %x", &a, &b) == 2) {
    User(a, b);
  } else if (sscanf(command, "usermatch %x %x", &a, &b) == 2) {
    if (user_page) UserMatch(a, b);
    else snprintf(answer, sizeof answer, "no user buffer");
  } else if (strcmp(command, "clear") == 0) {
    memset(buffer, 0, sizeof buffer);
    snprintf(answer, sizeof answer, "cleared");
  } else if (strcmp(command, "revision") == 0) {
    char revision[4];
    BSP_OtpRevision(revision);
    snprintf(answer, sizeof answer, "%s registered=%d", revision,
             IODeviceIsRegistered(&TraceDma.Record) ? 1 : 0);
  } else if (strcmp(command, "exit") == 0) {
    FinishScenario();
  } else {
    snprintf(answer, sizeof answer, "unknown command");
  }
}

void Program(uint32_t) {
  InitializeOsLibrary();
  Check(InitializeCLibrary() == 0, "the kernel's C library, for its formatting");
  Object channel = 0;
  if (!Check(RegisterFrameChannel() == Success, "the frame channel's driver registers") ||
      !Check(CreateIODeviceObject(KernelSpace, &FrameChannelRecord, &channel) == Success,
             "the frame channel opens"))
    FinishScenario();
  SendFrame(channel, reinterpret_cast<const uint8_t*>("ready"), 5);
  for (;;) {
    uint32_t length = 0;
    if (!Check(ReceiveFrame(channel, reinterpret_cast<uint8_t*>(command), sizeof command - 1,
                            &length) == Success,
               "a command comes in"))
      FinishScenario();
    command[length] = 0;
    answer[0] = 0;
    Run();
    Check(SendFrame(channel, reinterpret_cast<const uint8_t*>(answer), strlen(answer)) == Success,
          "the answer goes out");
  }
}

}  // namespace

void ScenarioMain() {
  BSP_EarlyInit();
  BSP_FirstStageHook();
  BSP_InitDevices();
  CreateScenarioTask("Program", Program, 0, 100, 1, 1);
}
