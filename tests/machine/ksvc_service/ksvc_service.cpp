// The kernel service on the board, called by a hand-built AddressSpace that stands in for the
// supervisor: its object 13 is the client end of the Connection whose kernel end is KernelSpace
// object 52.  The task "Initial" starts the library and the clocks, makes the download region
// (never registered: the service is handed its object), a stand-in "LoaderTask" that sets the
// loader's two kernel words, the client space, and then becomes the service.  A lower task
// checks what the client recorded.  The service reads the update program through the kernel's
// POSIX layer from the run's host-file directory, where the client puts each file in place.
//
// Three images share this source:
//   ksvc_requests  the request table: cookies, boot interface, statistics, the region lent,
//                  mapped, refused and given back, the loader's busy byte, FPGA loads through
//                  a fixture loader, the update's failures, unknown codes and short buffers;
//   ksvc_reboot    an FPGA load without any FPGA loader, then the right cookie restarts the
//                  board, which comes up a second time;
//   ksvc_update    a good update: the program is read, copied and entered (it reports).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/tasks/task.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/kernel_service/whole_file.h"
#include "oslib/calls/library_calls.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "kernel/board/bsp.h"
#include "libc/c_library.h"
#include "probe/lib/pb_error.h"
#include "tests/machine/kernel_common/hand_built_program.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/scenario_spaces.h"
#include "tests/machine/ksvc_service/program_layout.h"

#if defined(KSVC_REBOOT)
const char ScenarioName[] = "ksvc_reboot";
constexpr uint32_t kRole = kRoleReboot;
#elif defined(KSVC_BENCH)
const char ScenarioName[] = "bench_ksvc";
constexpr uint32_t kRole = kRoleRoundTrips;
#elif defined(KSVC_UPDATE)
const char ScenarioName[] = "ksvc_update";
constexpr uint32_t kRole = kRoleUpdate;
#else
const char ScenarioName[] = "ksvc_requests";
constexpr uint32_t kRole = kRoleRequests;
#endif

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

// ---- the console the service prints on, kept for the checks ---------------------------------

namespace {
char console[2048];
uint32_t console_length;
}  // namespace

void ConsolePutChar(char c) {
  if (console_length + 1 < sizeof console) console[console_length++] = c;
  console[console_length] = 0;
  char text[2] = {c, 0};
  Say(text);
}
void ConsolePutString(const char* text) {
  for (; *text; text++) ConsolePutChar(*text);
}

// ---- the board routines of the boot interface, over a current-interface word ----------------

namespace {
uint32_t current_interface = 7;
}
uint32_t BSP_SelectNetworkInterface0() {
  current_interface = 0;
  return 0;
}
uint32_t BSP_SelectNetworkInterface1() {
  current_interface = 1;
  return 0;
}
uint32_t BSP_IsNetworkInterface0Selected() { return current_interface == 0; }

// ---- the FPGA loader of the request table: "good.bit" loads, anything else fails -------------

#if !defined(KSVC_REBOOT)
namespace {
uint32_t post_load_setups;
char last_fpga_name[32];
}  // namespace
uint32_t pb_fpga_load(const char* path, int32_t mode) {
  strncpy(last_fpga_name, path, sizeof last_fpga_name - 1);
  if (mode != 0) return ERR_INVALID_PARAMETER;
  return strcmp(path, "good.bit") == 0 ? 0u : uint32_t(ERR_CRC);
}
void pb_fpga_post_load_setup() { post_load_setups++; }
#endif

// ---- the download region, from start-up's memory-map walk -----------------------------------

namespace {
Object download_region;
}
Object KernelDownloadRegion() { return download_region; }

namespace {

constexpr uint32_t kPage = 0x4000;
SharedPage* shared;

// A chip reset ends the board and keeps only its board directory; the runner boots the second
// start with 128 MB of RAM, which is how the scenario tells it from the first.
constexpr uint32_t kSecondStartRam = 128u << 20;

void SleepMs(uint32_t ms) {
  Time t = {0, uint32_t((uint64_t(ms) << 32) / 1000)};
  Sleep(&t);
}

// ---- the stand-in loader --------------------------------------------------------------------

volatile uint8_t loader_busy;
// What the loader found in the region when it first ran after the client wrote its pattern.
uint32_t seen_first, seen_last;

void LoaderMain() {
  LoaderBusyWord = &loader_busy;
  LoaderTaskObject = CurrentTask();
  for (;;) {
    shared->LoaderRuns = shared->LoaderRuns + 1;
    if (shared->PatternWritten == 1) {
      auto* region = reinterpret_cast<volatile uint32_t*>(uintptr_t(kDownloadFirst));
      seen_first = region[0];
      seen_last = region[kDownloadSize / 4 - 1];
      shared->PatternWritten = 2;
    }
    if (shared->LoadRequest && !shared->LoadFinish) {
      // One load from start to end holds the busy byte.
      loader_busy = 1;
      shared->LoaderBusy = 1;
      while (!shared->LoadFinish) SleepMs(2);
      loader_busy = 0;
      shared->LoaderBusy = 0;
    }
    SleepMs(2);
  }
}

// ---- the client space -----------------------------------------------------------------------

struct ClientSpace {
  AddressSpaceRecord* record;
  Object handle;
  Object task;
};

// A space with objects 1 to 4 as the library's start-up wants them (its clock a duplicate of
// the StandardTick), a virtual region for the borrowed download region as object 12 and the
// service's client end as object 13.
ClientSpace BuildClientSpace(Object service_end) {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(UserProgramImage);
  HandBuiltProgramLayout layout = {40, 24, UserProgramImage,
                                   uint32_t(UserProgramImageEnd - UserProgramImage), kProgramVa,
                                   words[2], nullptr, 0, kStackVa, kStackPages, kHeapVa,
                                   kHeapPages, kSharedVa, StandardTickClock};
  HandBuiltProgram h = BuildHandBuiltProgram(layout);
  ClientSpace c{h.record, h.handle, h.task};
  shared = reinterpret_cast<SharedPage*>(h.results);
  shared->Role = kRole;
  Object view = 0;
  Check(CreateMemoryRegionObject(KernelSpace, c.record, kViewVa, kViewVa + kDownloadSize - 1,
                                 kRegionRead | kRegionWrite, &view) != nullptr &&
            MoveObjectToIndex(c.handle, kViewObject, view) == Success &&
            MoveObjectToIndex(c.handle, kServiceObject, service_end) == Success,
        "the client's view of the region as object 12, the service's end as object 13");
  return c;
}

// ---- the checks -----------------------------------------------------------------------------

struct Row {
  const char* what;
  int32_t status;
  uint32_t word;
  bool check_word;
  const char* text;  // the reply text, when one is expected
};

void CheckRows(const Row* rows, uint32_t count) {
  Check(shared->Count == count, "the client recorded every step", shared->Count, count);
  for (uint32_t i = 0; i < count && i < shared->Count; i++) {
    bool ok = shared->Status[i] == rows[i].status &&
              (!rows[i].check_word || shared->Word[i] == rows[i].word) &&
              (!rows[i].text || strcmp(shared->Text[i], rows[i].text) == 0);
    Check(ok, rows[i].what, uint32_t(shared->Status[i]), shared->Word[i]);
    if (!ok && rows[i].text) {
      Say("  text: \"");
      Say(shared->Text[i]);
      Say("\"\n");
    }
  }
}

void WaitForClient(uint32_t done) {
  for (int i = 0; i < 20000 && shared->Done < done; i++) SleepMs(10);
  Check(shared->Done >= done, "the client ran its steps", shared->Done);
}

// The loader's whole-file reads over the kernel's own descriptors, on the run's host files:
// the update program whole into a buffer that holds it, exactly or with room to spare; one
// byte less is too large; the cut stream is damaged; the caller's descriptor stays open.
alignas(16) uint8_t whole_file_buffer[64 * 1024];

void CheckWholeFiles() {
  struct Case {
    const char* what;
    const char* path;
    int32_t room;  // the buffer's size; -1: the program's size, -2: one byte less
    int expected;
    const char* text;
  };
  const Case cases[] = {
      {"the update program, whole", "//f/sys/good.gz", int32_t(sizeof whole_file_buffer), 0, ""},
      {"into exactly its size", "//f/sys/good.gz", -1, 0, ""},
      {"into one byte less: too large", "//f/sys/good.gz", -2, 1,
       "Load image too large for the buffer."},
      {"a stream cut short", "//f/sys/damaged.gz", int32_t(sizeof whole_file_buffer), 1,
       "Error decoding gzip file."},
  };
  uint32_t program_size = 0;
  for (const Case& c : cases) {
    StatRecord info{};
    int32_t fd = stat(c.path, &info) == 0 ? open(c.path, kOpenReadOnly) : -1;
    uint32_t room = c.room >= 0 ? uint32_t(c.room) : program_size - (c.room == -2 ? 1 : 0);
    char text[48] = {};
    uint32_t length = 0;
    int result = fd >= 0 ? ReadWholeFile(fd, uint32_t(info.Size), whole_file_buffer, room, text,
                                         sizeof text, &length)
                         : -1;
    if (c.room == int32_t(sizeof whole_file_buffer) && result == 0) program_size = length;
    bool ok = result == c.expected && strcmp(text, c.text) == 0 &&
              (result != 0 || (length > 0 && length == program_size));
    Check(ok, c.what, uint32_t(result), length);
    if (!ok) {
      Say("  text: ");
      Say(text);
      Say("\n");
    }
    Check(fd >= 0 && close(fd) == 0, "  and the caller's descriptor was still open");
  }
}

void CheckRequests() {
  WaitForClient(1);
  CheckWholeFiles();
  constexpr int32_t kFailure = int32_t(Failure);
  const Row rows[] = {
      {"a reboot before any cookie: 1, and the board runs on", kFailure, 0, false, nullptr},
      {"code 0: a cookie in 4 bytes", 0, 4, true, nullptr},
      {"code 0 again", 0, 0, false, nullptr},
      {"a reboot with a stale cookie: 1", kFailure, 0, false, nullptr},
      {"a reboot with a cookie never issued: 1", kFailure, 0, false, nullptr},
      {"code 2 with 1 selects interface 0", 0, 0, false, nullptr},
      {"code 3 reports it: 1", 0, 1, true, nullptr},
      {"code 2 with 0 selects interface 1", 0, 0, false, nullptr},
      {"code 3 reports it: 0", 0, 0, true, nullptr},
      {"code 7: 24 bytes", 0, 24, true, nullptr},
      {"code 4: the region's size and a Connection", 0, kDownloadSize, true, nullptr},
      {"the call on it maps the region onto the client's view", 0, 1, true, nullptr},
      {"a second code 4 while lent: 138", int32_t(ResourceNotAvailable), 0, false, nullptr},
      {"the loader stays halted while the region is lent, its busy byte set", 0, 0, false, nullptr},
      {"the client closes its end", 0, 0, false, nullptr},
      {"after the close the loader runs again, not busy", 0, 0, true, nullptr},
      {"code 4 succeeds again", 0, kDownloadSize, true, nullptr},
      {"and the region maps again", 0, 1, true, nullptr},
      {"the second borrower closes its end", 0, 0, false, nullptr},
      {"during a load that uses the region, code 4: 138", int32_t(ResourceNotAvailable), 1, true, nullptr},
      {"nor does an update run then", 1, 0, false, "Unable to perform system update at this time"},
      {"once the load ended, code 4 succeeds", 0, 0, true, nullptr},
      {"code 5 with a good image: 0", 0, 0, false, nullptr},
      {"code 5 with a bad image: 1", 1, 0, false, nullptr},
      {"code 6 without the program: non-zero, with errno", 1, 0, false,
       "Update program does not exist (errno=2)"},
      {"the text is cut to the size asked for", 1, 8, true, "Update "},
      {"an update program past the room: too large", 1, 0, false, "Update program too large."},
      {"and the region was released: code 4 succeeds", 0, 0, false, nullptr},
      {"a damaged update program", 1, 0, false, "Error decoding gzip file."},
      {"an update while the region is lent", 1, 0, false,
       "Unable to perform system update at this time"},
      {"code 8: 146", int32_t(OperationNotImplemented), 0, false, nullptr},
      {"a code far above 7: 146", int32_t(OperationNotImplemented), 0, false, nullptr},
      {"reply text larger than the reply buffer: 86", int32_t(IllegalLength), 0, true, ""},
      {"the service still answers", 0, 0, false, nullptr},
  };
  CheckRows(rows, sizeof rows / sizeof rows[0]);
  Check(shared->Word[2] != shared->Extra[2], "the cookie changes with every code 0 request",
        shared->Word[2], shared->Extra[2]);
  const uint32_t* s = shared->Statistics;
  uint32_t table = 0;
  GetObjectTableSize(OwnAddressSpace(), &table);
  Check(s[0] == 0xffffffffu && s[1] == 0xffffffffu && s[2] == 0xffffffffu &&
            s[3] == 0xffffffffu,
        "code 7: four words of -1", s[0], s[3]);
  Check(s[4] > 0 && s[4] <= 256 && s[5] == table,
        "then KernelSpace's free pages and its object table size", s[4], s[5]);
  Check(seen_first == kPattern && seen_last == kPattern + 1,
        "the kernel reads the pattern the client wrote through its mapping", seen_first,
        seen_last);
#if !defined(KSVC_REBOOT)
  Check(post_load_setups == 1 && strcmp(last_fpga_name, "bad.bit") == 0,
        "the post-load set-up ran after the good load only", post_load_setups);
  Check(strstr(console, "Failed to load FPGA image bad.bit: CRC check error\n") != nullptr,
        "the failed load printed its line with the error text");
#endif
  Check(loader_busy == 0 && !DownloadRegionLent(), "at the end the region is free");
  Check(shared->FileFailures == 0, "the client put each update file in place and back",
        shared->FileFailures);
  FinishScenario();
}

void CheckReboot() {
  WaitForClient(2);
  const Row rows[] = {
      {"code 5 without an FPGA loader: 1", 1, 0, false, nullptr},
      {"code 0: a cookie", 0, 0, false, nullptr},
  };
  CheckRows(rows, sizeof rows / sizeof rows[0]);
  Check(strstr(console, "Failed to load FPGA image main.bit: ") != nullptr,
        "and its failure line");
  if (ScenarioFailures()) FinishScenario();
  shared->Go = 1;
  // The right cookie: the board restarts before this task runs again.
  for (int i = 0; i < 200; i++) SleepMs(10);
  Check(false, "the right cookie restarts the board");
  FinishScenario();
}

void CheckUpdate() {
  WaitForClient(1);
  Check(false, "a good update never comes back", uint32_t(shared->Status[0]));
  Say("  text: ");
  Say(shared->Text[0]);
  Say("\n");
  FinishScenario();
}

#if defined(KSVC_BENCH)
}  // namespace
// The benchmark's record of the code-7 requests the service served (bench/ksvc).
extern uint32_t BenchStatisticsCalls;
extern uint64_t BenchFirstCall, BenchLastCall;
namespace {
constexpr uint32_t kBenchRounds = 20000;
void Bench() {
  WaitForClient(1);
  char line[96];
  if (shared->Count != 1 || shared->Status[0] != 0 || BenchStatisticsCalls != kBenchRounds) {
    snprintf(line, sizeof line, "ksvc_code7_round_trip not measured: status %d, %u calls\n",
             int(shared->Status[0]), unsigned(BenchStatisticsCalls));
  } else {
    // From the first request's service to the last one's: kBenchRounds - 1 round trips.
    uint64_t ticks = BenchLastCall - BenchFirstCall;
    uint64_t ps = ticks * 1000000000000ull / BSP_GetTimeBaseFrequency() / (kBenchRounds - 1);
    snprintf(line, sizeof line, "ksvc_code7_round_trip %u.%03u ns\n", unsigned(ps / 1000),
             unsigned(ps % 1000));
  }
  Say(line);
  FinishScenario();
}
#endif

void Checker() {
#if defined(KSVC_BENCH)
  Bench();
#endif
  if (kRole == kRoleReboot) CheckReboot();
  else if (kRole == kRoleUpdate) CheckUpdate();
  else CheckRequests();
}

void InitialMain(uint32_t) {
  InitializeOsLibrary();
  Check(InitializeCLibrary() == 0, "the kernel's C library, for the service's file reads");
  InitializeStandardTick();
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock);
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  StandardTickClock = LibraryClock;

  if (kRole == kRoleReboot && BoardOperations->ram_size == kSecondStartRam) {
    Say("the board came up a second time\n");
    Check(true, "the right cookie restarted the board: a second start");
    FinishScenario();
  }

  Check(CreateMemoryRegionObject(KernelSpace, KernelSpace, kDownloadFirst,
                                 kDownloadFirst + kDownloadSize - 1,
                                 kRegionRead | kRegionWrite | kRegionExecute,
                                 &download_region) != nullptr,
        "the download region");
  Object kernel_end = 0, client_end = 0;
  Check(CreateConnection(OwnAddressSpace(), 0, 0, &kernel_end, &client_end) == Success &&
            MoveObjectToIndex(OwnAddressSpace(), kKernelServiceObjectIndex, kernel_end) == Success,
        "the service's Connection, its kernel end as KernelSpace object 52");
  ClientSpace client = BuildClientSpace(client_end);
#if defined(KSVC_BENCH)
  shared->RoundTrips = kBenchRounds;
#endif

  Object loader = 0, checker = 0;
  CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&LoaderMain)), 4096, "LoaderTask", &loader);
  RunTask(loader);
  CreateTaskWithHeapStack(120, uint32_t(uintptr_t(&Checker)), 8192, "Checker", &checker);
  RunTask(checker);
  // The loader sets its words before the first request comes.
  while (!LoaderTaskObject) SleepMs(1);
  RunTask(client.task);
  KernelServiceMain();
}

}  // namespace

void ScenarioMain() {
  TaskRecord* initial = CreateScenarioTask("Initial", InitialMain, 0, 200, 1, 1);
  initial->MaximumPriority = 255;
  initial->MaximumWeight = 16;
}
