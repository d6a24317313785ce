// The loader client's cases, run by a program in the supervisor's place (AddressSpace 1, which
// the access rows give the loader's request connection): loads by path from the host's files,
// unloads by task, by AddressSpace and by name, and the client's own refusals.
// One console line per answer; the kernel service's memory statistics (object 13) show that an
// unload gives back what the load took.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/calls/special_stubs.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/loader/loader_client.h"
#include "oslib/services/resource_client.h"
#include "tests/machine/ksvc_firmware/console_line.h"
#include "tests/machine/loader/loader_request.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"

namespace {

constexpr Object kService = 13;
constexpr uint32_t kHaltedStatus = 4;  // a task that halted itself
constexpr uint32_t kExitedStatus = 5;  // a task that returned from its entry
constexpr uint32_t kSparseLoad = 1 | 8;  // a load by path that reads only what it needs

using Line = ConsoleLine;

void Say(const char* what, int32_t value) {
  Line l{};
  l.Append("loader ");
  l.Append(what);
  l.Append(": ");
  l.AppendNumber(value);
  l.Emit();
}

// The kernel service's memory statistics: KernelSpace's free pages and its table size.
void Statistics(uint32_t* pages, uint32_t* table) {
  uint32_t words[6] = {};
  MessageBuffer list[4] = {{kBufferValue | kBufferLastInput, 7, 0, 0},
                           {kBufferValue, 0, 0, 0},
                           {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(words)),
                            sizeof words, 0},
                           {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  SynchronousSend(kService, list);
  *pages = words[4];
  *table = words[5];
}

// A load request with a result list of two pairs in buffer.
struct Result {
  uint8_t buffer[2 * 32 + 256];
  MessageBuffer* Entries() { return reinterpret_cast<MessageBuffer*>(buffer); }
  void Prepare() {
    memset(buffer, 0, sizeof buffer);
    for (uint32_t i = 0; i < 4; i++) Entries()[i].Flags = kBufferReceiveAny;
    Entries()[0] = {kBufferReceiveAny, uint32_t(uintptr_t(buffer + 64)), sizeof buffer - 64, 0};
    Entries()[3].Flags |= kBufferLast;
  }
  const char* Name(uint32_t pair) {
    MessageBuffer& e = Entries()[2 * pair];
    if ((e.Flags & kBufferTypeMask) != kBufferData || !e.Length) return "";
    reinterpret_cast<char*>(uintptr_t(e.Address))[e.Length - 1] = 0;
    return reinterpret_cast<const char*>(uintptr_t(e.Address));
  }
  Object Task(uint32_t pair) {
    MessageBuffer& e = Entries()[2 * pair + 1];
    return e.Transferred ? e.Address : 0;
  }
  // A load through the client with this buffer as its result list; *found counts the pairs.
  Error LoadInto(const char* name, uint32_t* found) {
    Prepare();
    MessageBuffer* list = nullptr;
    *found = 0;
    return LoadImageThroughLoader(name, 0, 2, found, &list, buffer, sizeof buffer);
  }
};

const Time kTick = {0, uint32_t((uint64_t(10) << 32) / 1000)};

// The kernel's free pages once they hold still: start-up's late range clear gives pages back
// for a while after start-up (at the lowest priority, while the processor idles), so the count
// is taken when three looks a tick apart agree.
void SteadyStatistics(uint32_t* pages, uint32_t* table) {
  uint32_t same = 0, previous = ~0u;
  for (uint32_t look = 0; look < 1000 && same < 3; look++) {
    Statistics(pages, table);
    same = *pages == previous ? same + 1 : 0;
    previous = *pages;
    Sleep(&kTick);
  }
}

// Waits until the task's status is wanted (the loaded program halts itself once it has printed
// its line, a module returns from its entry): a bounded number of looks, a tick apart.
bool ReachedInTime(Object task, uint32_t wanted) {
  for (uint32_t look = 0; task && look < 1000; look++) {
    uint32_t status = 0, a = 0, b = 0;
    if (GetTaskStatus(task, &status, &a, &b) == Success && status == wanted) return true;
    Sleep(&kTick);
  }
  return false;
}
bool HaltedInTime(Object task) { return ReachedInTime(task, kHaltedStatus); }

void LoadByPathAndUnloadByTask() {
  uint32_t pages = 0, table = 0, pages_after = 0, table_after = 0;
  SteadyStatistics(&pages, &table);
  Result r;
  r.Prepare();
  Error e = SendLoaderRequest(1, 0, 1, "one_space.elf", r.Entries(), 0, 0, 0, "apps");
  Line l{};
  l.Append("loader by path: ");
  l.AppendNumber(e);
  l.Append(" [");
  l.Append(r.Name(0));
  l.Append("] task ");
  l.Append(r.Task(0) ? "given" : "none");
  l.Emit();
  Say("the program ran", HaltedInTime(r.Task(0)) ? 1 : 0);
  Error u = SendLoaderRequest(4, 0, 0, "", nullptr, r.Task(0), 0, 0, nullptr);
  Say("unload by task", u);
  Statistics(&pages_after, &table_after);
  Say("free pages as before", pages_after == pages ? 1 : int32_t(pages_after - pages));
  Say("table size as before", table_after == table ? 1 : int32_t(table_after - table));
}

}  // namespace

// Unloads the image of that base name (code 0), the client's answer.
Error UnloadByName(const char* name) {
  return SendLoaderRequest(0, 0, 0, name, nullptr, 0, 0, 0, nullptr);
}

Error Load(const char* name, uint32_t flags = 0) {
  return LoadImageThroughLoader(name, flags, 0, nullptr, nullptr, nullptr, 0);
}

// A load of a name already loaded replaces it; code 3 keeps both.
void SameNames() {
  Line l{};
  l.Append("loader replace:");
  for (Error e : {Load("apps/one_space.elf"), Load("apps/one_space.elf"),
                  UnloadByName("one_space.elf"), UnloadByName("one_space.elf")}) {
    l.Append(" ");
    l.AppendNumber(e);
  }
  l.Emit();
  l.Append("loader keep both:");
  for (Error e : {Load("apps/one_space.elf", kLoadAnotherInstance),
                  Load("apps/one_space.elf", kLoadAnotherInstance),
                  UnloadByName("one_space.elf"), UnloadByName("one_space.elf"),
                  UnloadByName("one_space.elf")}) {
    l.Append(" ");
    l.AppendNumber(e);
  }
  l.Emit();
}

// Code 4 of the kernel service (lend the download region): its status; a lending that went
// through is given back at once.
int32_t LendAndGiveBack() {
  uint32_t size = 0;
  MessageBuffer list[4] = {{kBufferValue | kBufferLastInput, 4, 0, 0},
                           {kBufferValue, 0, 0, 0},
                           {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(&size)),
                            sizeof size, 0},
                           {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t sent = SynchronousSend(kService, list);
  if (list[3].Transferred && list[3].Address) CloseObject(list[3].Address);
  return sent ? sent : int32_t(list[1].Address);
}

// The test kernel claims the download region from inside this load, as code 4 would while
// the load holds it: refused, and the load goes on; afterwards the region can be lent.
void ClaimDuringLoad() {
  Say("load with a claim during it", Load("apps/claim_during_load.elf"));
  Say("the claimed load unload", UnloadByName("claim_during_load.elf"));
  Say("the region after the load", LendAndGiveBack());
}

// The gzip form loads like the plain one.
void Gzip() {
  Say("gzip load", Load("apps/one_space.elf.gz"));
  Say("gzip unload", UnloadByName("one_space.elf.gz"));
}

// Names of 1024 characters go to the loader (which finds no such file); 1025 never leave.
void NameLengths() {
  static char name[1026];
  memset(name, 'n', 1025);
  name[1025] = 0;
  Say("1025-character name", Load(name));
  name[1024] = 0;
  Say("1024-character name", Load(name));
}

// A buffer too small for its pairs sends no list and leaves the count; a failing load with a
// list counts 0.
void ResultLists() {
  uint8_t buffer[2 * 32 + 64];
  MessageBuffer* list = nullptr;
  uint32_t found = 77;
  Error e = LoadImageThroughLoader("apps/one_space.elf", 0, 2, &found, &list, buffer, 63);
  Line l{};
  l.Append("loader short buffer: ");
  l.AppendNumber(e);
  l.Append(" count ");
  l.AppendNumber(int32_t(found));
  l.Emit();
  UnloadByName("one_space.elf");
  found = 5;
  e = LoadImageThroughLoader("apps/missing.elf", 0, 2, &found, &list, buffer, sizeof buffer);
  l.Append("loader failing load: ");
  l.AppendNumber(e);
  l.Append(" count ");
  l.AppendNumber(int32_t(found));
  l.Emit();
  found = 0;
  e = LoadImageThroughLoader("apps/one_space.elf", 0, 2, &found, &list, buffer, sizeof buffer);
  l.Append("loader load with a list: ");
  l.AppendNumber(e);
  l.Append(" count ");
  l.AppendNumber(int32_t(found));
  l.Append(" [");
  l.Append(found ? reinterpret_cast<const char*>(uintptr_t(list[0].Address)) : "");
  l.Append("]");
  l.Emit();
  UnloadByName("one_space.elf");
}

// Images the loader refuses: each prints its reason, answers non-zero and leaves no pages
// taken.
void BrokenImages() {
  uint32_t pages = 0, table = 0, after = 0, table_after = 0;
  SteadyStatistics(&pages, &table);
  Say("version 3", Load("apps/version3.elf"));
  Say("no AddressSpaces", Load("apps/no_spaces.elf"));
  Say("a program, not an image", Load("apps/program.elf"));
  Say("unbacked zero pages", Load("apps/zero_pages.elf"));
  Statistics(&after, &table_after);
  Say("broken images left the pages", after == pages ? 1 : int32_t(after - pages));
}

// A network request with mode 0 goes out as 1 (the debug host); without the network it ends
// in host I/O.
void NetworkFallback() {
  SetLoaderRequestMode(0);
  Say("network load", Load("apps/one_space.elf", 1));
  Say("network unload", UnloadByName("one_space.elf"));
}

// The two-space image: one space goes quietly, the second takes the image with it.
void TwoSpaces() {
  uint32_t pages = 0, table = 0, with = 0, table_with = 0, after = 0, table_after = 0;
  SteadyStatistics(&pages, &table);
  Result r;
  uint32_t found = 0;
  Error e = r.LoadInto("apps/two_spaces.elf", &found);
  Line l{};
  l.Append("loader two spaces: ");
  l.AppendNumber(e);
  l.Append(" [");
  l.Append(r.Name(0));
  l.Append("] [");
  l.Append(r.Name(1));
  l.Append("]");
  l.Emit();
  HaltedInTime(r.Task(0));
  HaltedInTime(r.Task(1));
  Statistics(&with, &table_with);
  Say("first space unloaded", SendLoaderRequest(4, 0, 0, "", nullptr, r.Task(0), 0, 0, nullptr));
  Say("second space unloaded", SendLoaderRequest(4, 0, 0, "", nullptr, r.Task(1), 0, 0, nullptr));
  Say("the image is gone", UnloadByName("two_spaces.elf"));
  Statistics(&after, &table_after);
  Say("two spaces took pages", with < pages ? 1 : 0);
  Say("two spaces gave them back", after == pages ? 1 : int32_t(after - pages));
  Say("table size with them", int32_t(table_with - table));
  Say("table size after them", int32_t(table_after - table));
}

// Relocatable modules: each runs as a KernelSpace task once the client lets the processor go,
// and goes with its name; the faults are refused with their reasons and leave no pages taken.
void Modules() {
  Say("module", Load("apps/mod.elf"));
  Say("module with SSE", Load("apps/mod_sse.elf"));
  Sleep(&kTick);
  Say("module unload", UnloadByName("mod.elf"));
  Say("module with SSE unload", UnloadByName("mod_sse.elf"));
  uint32_t pages = 0, table = 0, after = 0, table_after = 0;
  SteadyStatistics(&pages, &table);
  Say("module, wrong checksum", Load("apps/mod_checksum.elf"));
  Say("module, no checksum", Load("apps/mod_no_checksum.elf"));
  Say("module, 16-bit field out of range", Load("apps/mod_short.elf"));
  Say("module, data before text", Load("apps/mod_data_first.elf"));
  Say("module, machine 40", Load("apps/mod_machine40.elf"));
  Say("module, position-independent code", Load("apps/mod_pic.elf"));
  Say("module, cut short", Load("apps/mod_cut.elf"));
  Statistics(&after, &table_after);
  Say("module faults left the pages", after == pages ? 1 : int32_t(after - pages));
}

// An application image whose AddressSpace record is a relocatable module: the module runs as
// a KernelSpace task (the result list hands it over), returns through its exit address, and
// goes with the image, its blocks and stack back in the kernel heap.
void ModuleRecord() {
  uint32_t pages = 0, table = 0, after = 0, table_after = 0;
  SteadyStatistics(&pages, &table);
  Result r;
  uint32_t found = 0;
  Error e = r.LoadInto("apps/module_space.elf", &found);
  Line l{};
  l.Append("loader relocatable record: ");
  l.AppendNumber(e);
  l.Append(" count ");
  l.AppendNumber(int32_t(found));
  l.Append(" [");
  l.Append(r.Name(0));
  l.Append("]");
  l.Emit();
  Say("relocatable record returned", ReachedInTime(r.Task(0), kExitedStatus) ? 1 : 0);
  Say("relocatable record unload", UnloadByName("module_space.elf"));
  Statistics(&after, &table_after);
  Say("relocatable record left the pages", after == pages ? 1 : int32_t(after - pages));
  Say("relocatable record left the table", table_after == table ? 1 : int32_t(table_after - table));
  // The word the loader keeps a record's placement in starts at 0 whatever the file held.
  Say("a record whose reserved word the file filled", Load("apps/module_reserved.elf"));
  Say("that record unload", UnloadByName("module_reserved.elf"));
}

// Sparse downloads (code bit 3): the image's tables come into the download region and the
// programs are read from the open file as the pages are built; a module of a relocatable
// record is made compact the same way, a damaged one is read whole (and refused as no ELF
// file), and a file that is no ELF image (the gzip form) is read whole after a warning.
void SparseDownloads() {
  uint32_t pages = 0, table = 0, after = 0, table_after = 0;
  SteadyStatistics(&pages, &table);
  Result r;
  r.Prepare();
  Error e = SendLoaderRequest(kSparseLoad, 0, 1, "apps/one_space.elf",
                              r.Entries(), 0, 0, 0, nullptr);
  Line l{};
  l.Append("loader sparse load: ");
  l.AppendNumber(e);
  l.Append(" [");
  l.Append(r.Name(0));
  l.Append("]");
  l.Emit();
  Say("the sparse program ran", HaltedInTime(r.Task(0)) ? 1 : 0);
  Say("sparse unload", UnloadByName("one_space.elf"));
  r.Prepare();
  e = SendLoaderRequest(kSparseLoad, 0, 1, "apps/module_space.elf", r.Entries(),
                        0, 0, 0, nullptr);
  Say("sparse relocatable record", e);
  Say("sparse relocatable record returned", ReachedInTime(r.Task(0), kExitedStatus) ? 1 : 0);
  Say("sparse relocatable record unload", UnloadByName("module_space.elf"));
  // A module without a table: its tables come in, its sections are read from the file.
  Say("sparse module", SendLoaderRequest(kSparseLoad, 0, 0, "apps/mod_sparse.elf", nullptr, 0, 0,
                                         0, nullptr));
  Say("sparse module unload", UnloadByName("mod_sparse.elf"));
  Say("sparse damaged module",
      SendLoaderRequest(kSparseLoad, 0, 0, "apps/module_damaged.elf", nullptr, 0,
                        0, 0, nullptr));
  Say("sparse gzip", SendLoaderRequest(kSparseLoad, 0, 0, "apps/one_space.elf.gz",
                                       nullptr, 0, 0, 0, nullptr));
  Say("sparse gzip unload", UnloadByName("one_space.elf.gz"));
  Statistics(&after, &table_after);
  Say("sparse loads left the pages", after == pages ? 1 : int32_t(after - pages));
}

// The loader's own status for a load by path with two argument regions (the client library
// answers 138 for every failure).
int32_t RawLoadWithArguments(const char* name, Object first, Object second) {
  Object connection = 0;
  if (ProcureResource(&connection, "__LoaderConnection", nullptr) != Success) return -1;
  int32_t status = SendRawLoaderRequest(connection, 1, name, first, second);
  CloseObject(connection);
  return status;
}

// A page of this space's free pages holding bytes at offset.
Object PageWith(const uint8_t* bytes, uint32_t length) {
  Object page = 0;
  uint32_t first = 0, last = 0;
  if (AllocatePageRegion(OwnAddressSpace(), &page) != Success ||
      GetMemoryRegionAddresses(page, &first, &last) != Success)
    return 0;
  WriteMemoryRegion(page, first, uint32_t(uintptr_t(bytes)), length);
  return page;
}

void Put32(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v >> 24);
  at[1] = uint8_t(v >> 16);
  at[2] = uint8_t(v >> 8);
  at[3] = uint8_t(v);
}

// Two argument regions: the first holds the block and argv, the second (copied right behind
// it in the argument section) the environment.  A region that is not whole pages is refused.
void ArgumentRegions() {
  constexpr uint32_t kPage = 0x4000;
  static uint8_t first[256], second[256];
  memset(first, 0, sizeof first);
  memset(second, 0, sizeof second);
  // Block: argc 2, envc 1, no descriptors, argv at 24, envp in the second region.
  Put32(first + 0, 2);
  Put32(first + 4, 1);
  Put32(first + 16, 24);
  Put32(first + 20, kPage);
  Put32(first + 24, 40);
  Put32(first + 28, 48);
  memcpy(first + 40, "loaded", 7);
  memcpy(first + 48, "--two", 6);
  Put32(second + 0, kPage + 16);
  memcpy(second + 16, "ANSWER=42", 10);
  Object a = PageWith(first, sizeof first), b = PageWith(second, sizeof second);
  Say("argument regions", RawLoadWithArguments("apps/one_space.elf", a, b));
  // The program runs (and prints what it was given) while this task sleeps.
  Sleep(&kTick);
  Say("argument regions unload", UnloadByName("one_space.elf"));
  Object c = PageWith(first, sizeof first), half = 0;
  SplitMemoryRegion(c, kPage / 2, &half);
  Object d = PageWith(second, sizeof second);
  Say("an unaligned argument region", RawLoadWithArguments("apps/one_space.elf", half, d));
}

// The supervisor's start-up settings: its heap segment and heap regions.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count,
    kStartupPriorityOption, 5};

int main(int, char**, char**) {
  // The kernel service answers once start-up is over, when the loader serves requests too.
  uint32_t pages = 0, table = 0;
  Statistics(&pages, &table);
  LoadByPathAndUnloadByTask();
  SameNames();
  Gzip();
  ClaimDuringLoad();
  NameLengths();
  ResultLists();
  BrokenImages();
  NetworkFallback();
  TwoSpaces();
  Modules();
  ModuleRecord();
  SparseDownloads();
  ArgumentRegions();
  Say("cases done", 0);
  for (;;) HaltTask(CurrentTask());
}
