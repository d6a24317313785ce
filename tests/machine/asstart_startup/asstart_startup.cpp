// Programs started through AddressSpaceStartup in AddressSpaces built as the boot table builds
// them (objects 1 to 5, heap regions at the image's configured objects, the executable's name on
// the initial task, the run-control trap allowed): a parent registers records for a child, the
// child reports and prints what its main got, writes to what it inherited, and exits through
// its handlers; a loader-written argument block in the supervisor's settings; two spaces of one
// program kept apart.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/user_memory.h"
#include "kernel/processor/processor.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/resource_manager/resource_registry.h"
#include "oslib/startup/arguments.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_byteorder.h"
#include "tests/machine/asstart_startup/startup_layout.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/resmgr_common/descriptor_record.h"
#include "tests/machine/kernel_common/scenario_spaces.h"
#include "tests/machine/resmgr_server/console_capture.h"

// Builds AddressSpaces by hand from linked-in program images, runs them, and compares what each
// program wrote into its results page and onto the captured console with expected texts. Build
// makes a space with its initial task halted, RunAll starts one or more and waits for them, and
// CheckChild does the comparing. A case usually runs a parent or registers a descriptor record
// first, since a child looks for its records while it starts. Records live in the Resource Manager
// from one case to the next, so the names used and the order of the cases matter. LibraryInitial
// sets up the clock and the Resource Manager before the first case.
const char ScenarioName[] = "asstart_startup";

extern "C" const uint8_t SupervisorProgramImage[], SupervisorProgramImageEnd[];
extern "C" const uint8_t TcpipProgramImage[], TcpipProgramImageEnd[];
extern "C" const uint8_t PosixProgramImage[], PosixProgramImageEnd[];
extern "C" uint8_t __image_end[];

namespace {

constexpr uint32_t kRWX = kRegionRead | kRegionWrite | kRegionExecute;
constexpr uint32_t kRW = kRegionRead | kRegionWrite;
constexpr uint32_t kImagePages = 8;  // text, data and uninitialised data of either program
// The scenario builds some thirty spaces and keeps them: KernelSpace gets this many pages
// beside the harness's own.
constexpr uint32_t kExtraKernelPages = 1536;

// A program image and the layout its settings expect. first_region is the object index where Build
// puts the first heap region, the second going to the next index: 24 and 25 for the supervisor, 11
// and 12 for the TCP/IP server.
struct Program {
  const char* name;
  const uint8_t* image;
  const uint8_t* end;
  uint32_t first_region;
  uint32_t region_bytes;  // each of the two heap regions
};
const Program kSupervisor = {"supervisor", SupervisorProgramImage, SupervisorProgramImageEnd, 24,
                             0x100000};
const Program kPosix = {"supervisor over the POSIX layer", PosixProgramImage, PosixProgramImageEnd,
                        24, 0x100000};
// Two regions of 256 KB: less than the 1 MiB start-up allocation.
const Program kTcpip = {"TCP/IP server", TcpipProgramImage, TcpipProgramImageEnd, 11, 0x40000};

// A built space as the scenario holds it. r is the kernel's address of the program's results page,
// so it can be read after the program has ended; it stays null if a mapping step failed. record is
// null when there is no task to run, which RunAll and Finished both accept.
struct Space {
  ScenarioSpace u;
  Object task;
  TaskRecord* record;
  StartupResults* r;
};

// Starts at 1 because LibraryInitial opens KernelSpace's own connection with number 0. The
// scenario builds 37 spaces, so the numbers stay below the 99 under which RegisterDescriptorRecord
// sends its requests.
uint32_t next_space_number = 1;

// Maps each page as a region of its own and hands back the kernel address of the first page alone.
// A caller that must fill several pages therefore maps them one at a time, as Build does for the
// image. A failure part of the way leaves the earlier pages mapped.
bool MapFresh(ScenarioSpace& u, uint32_t va, uint32_t pages, uint32_t rights, uint8_t** first) {
  for (uint32_t i = 0; i < pages; i++) {
    Object page = KernelPageRegion();
    if (!page) return false;
    if (i == 0 && first) *first = reinterpret_cast<uint8_t*>(uintptr_t(RegionFirstAddress(page)));
    if (MapSpaceRegion(u, va + i * kSpacePage, rights, page) != Success) return false;
  }
  return true;
}

// A space running the program, its initial task halted: executable (length bytes; none when
// 0) as its executable file name, block (when given) in its argument section.
uint32_t missing_region;  // 0, or the heap region (1 or 2) the next spaces go without

// Each step runs only if the ones before it succeeded, carried along in ok. On failure the Space
// comes back partly filled, with record null so that the task is not run. block_bytes may be at
// most one page, the size of the argument section.
Space Build(const Program& p, uint32_t role, uint32_t parent_case, const char* executable,
            uint32_t length, const uint8_t* block = nullptr, uint32_t block_bytes = 0) {
  Space s{};
  s.u = BuildScenarioSpace(8);
  ScenarioSpace& u = s.u;
  // The fixed object indexes used below go up to 25 (first_region 24 plus 1), so the table is
  // given its size before any object is moved to its index.
  SetObjectTableSize(u.space, 64);
  uint32_t image_bytes = uint32_t(p.end - p.image);
  bool ok = image_bytes <= kImagePages * kSpacePage;
  // Pages are cleared and then overlaid with the image, so whatever lies past the image's end
  // reads as zero. An image of two and a half pages fills pages 0 and 1, half of page 2, and
  // leaves pages 3 to 7 zero for uninitialised data.
  for (uint32_t i = 0; ok && i < kImagePages; i++) {
    uint8_t* page = nullptr;
    ok = MapFresh(u, kProgramVa + i * kSpacePage, 1, kRWX, &page);
    uint32_t offset = i * kSpacePage;
    if (ok) memset(page, 0, kSpacePage);
    // The offset test also protects the unsigned subtraction in the copy: once offset passes
    // image_bytes, the difference would wrap to a huge length.
    if (ok && offset < image_bytes)
      memcpy(page, p.image + offset, image_bytes - offset < kSpacePage ? image_bytes - offset : kSpacePage);
  }
  uint8_t* section = nullptr;
  ok = ok && MapFresh(u, kArgumentSectionVa, 1, kRW, &section);
  if (ok) {
    // Without a block the section stays zero, so its count words read as 0.
    memset(section, 0, kSpacePage);
    if (block) memcpy(section, block, block_bytes);
  }
  uint8_t* results = nullptr;
  ok = ok && MapFresh(u, kStackVa, kStackPages, kRW, nullptr) &&
       MapFresh(u, kResultsVa, 1, kRW, &results) && MapFresh(u, kHeapVa, kHeapPages, kRW, nullptr);
  // The two heap regions are laid side by side from kPoolVa, the second starting p.region_bytes
  // after the first.
  Object first = ok ? SpaceRegionAt(u, kPoolVa, p.region_bytes, kRW) : 0;
  Object second = first ? SpaceRegionAt(u, kPoolVa + p.region_bytes, p.region_bytes, kRW) : 0;
  // A heap region the scenario leaves out (missing_region 1 or 2) leaves its index empty.
  ok = ok && second &&
       (missing_region == 1 || MoveObjectToIndex(u.space, p.first_region, first) == Success) &&
       (missing_region == 2 || MoveObjectToIndex(u.space, p.first_region + 1, second) == Success);
  Check(ok, "the program, its argument section, stack, results, heap and heap regions");
  if (!ok) return s;
  s.r = reinterpret_cast<StartupResults*>(results);
  // Clearing the page first makes a result the program never reached read as zero or an empty
  // text. Role and Case are the scenario's input to the program, so they are written after the
  // clearing and before the task runs.
  memset(s.r, 0, sizeof *s.r);
  s.r->Role = role;
  s.r->Case = parent_case;

  Object primary = 0, tick = 0, link = 0, rm = 0;
  Error created = CreateTask(u.space, kProgramVa, 7, 320, &s.task, &primary);
  Check(created == Success, "its initial task", uint32_t(created));
  ok = created == Success;
  // The initial stack pointer is 16 bytes below the top of the mapped stack, so the first words
  // stored above it still fall on mapped memory.
  s.record = ok ? PrepareSpaceTask(s.task, kStackVa + kStackPages * kSpacePage - 16, 100) : nullptr;
  if (s.record) {
    // The start-up raises its own task to priority 127, which CheckChild tests, so the task's
    // maximum has to lie above that.
    s.record->MaximumPriority = 200;
    s.record->MaximumWeight = 16;
    // CheckChild expects main to be entered through the run-control trap and kRunStarted to be set
    // afterwards; the task needs this flag to be allowed that trap.
    s.record->RunFlags |= kRunTrapAllowed;
  }
  // A length of 0 leaves the task without an executable name, which is the case WithoutRecords
  // uses to get "noname".
  if (ok && length) ok = SetTaskExecutableFile(s.task, uint32_t(uintptr_t(executable)), length) == Success;
  uint32_t permissions = 0;
  GetClockPermissions(LibraryClock, &permissions);
  // The clock is duplicated because moving an object to an index in the new space gives it away;
  // LibraryClock itself must stay with KernelSpace for Sleep and for the next Build. The indexes
  // are fixed: 3 for the clock, 4 for the link to the initial task, 5 for the Resource Manager
  // connection.
  ok = ok && DuplicateClock(LibraryClock, permissions, &tick) == Success &&
       MoveObjectToIndex(u.space, 3, tick) == Success &&
       CreateLink(KernelSpaceObject(), s.task, &link) == Success &&
       MoveObjectToIndex(u.space, 4, link) == Success &&
       CreateResourceManagerConnection(next_space_number++, &rm) == Success &&
       MoveObjectToIndex(u.space, 5, rm) == Success;
  Check(ok, "its clock, initial task, executable name and Resource Manager connection");
  if (!ok) s.record = nullptr;
  return s;
}

// A space without a task record counts as finished, so a failed Build does not hold RunAll until
// its bound. Finished does not mean success: a task stopped by an exception counts too, and RunAll
// tells the two apart afterwards.
bool Finished(const Space& s) {
  return !s.record || s.record->Status == kTaskExited || s.record->Status == kTaskStoppedByException;
}

// Runs the spaces' initial tasks until each has exited; bounded by sleeps of the virtual clock.
bool RunAll(Space* spaces, uint32_t count) {
  // Every task is started before the first sleep, so several spaces are alive at the same time, as
  // TwoSpacesOneProgram needs.
  for (uint32_t i = 0; i < count; i++)
    if (spaces[i].record) RunTask(spaces[i].task);
  // 2000 sleeps of 10 ms bound the wait at about 20 seconds of virtual time. A program that hangs
  // is then reported below as not having exited.
  for (uint32_t idle = 0; idle < 2000; idle++) {
    bool all = true;
    for (uint32_t i = 0; i < count; i++) all = all && Finished(spaces[i]);
    if (all) break;
    // The second word is a fraction of a second in units of 1/2^32: 0x028f5c29 is 42949673, and
    // 42949673 / 4294967296 is 0.01.
    Time ten = {0, 0x028f5c29};  // 10 ms of the virtual clock: each sleep lets the spaces run
    Sleep(&ten);
  }
  bool ok = true;
  for (uint32_t i = 0; i < count; i++) {
    const Space& s = spaces[i];
    // Only a real exit passes. Otherwise the report gives the task's status and exception address,
    // or 0xff and 0 when the space had no task record.
    bool exited = s.record && s.record->Status == kTaskExited;
    if (!exited) {
      Check(false, "  the program ran to its exit", s.record ? s.record->Status : 0xff,
            s.record ? s.record->ExceptionAddress : 0);
      if (s.record) {
        // The return addresses on the stopped program's stack, for the report.
        uint32_t at = s.record->Context.Frame.R1, words[12] = {};
        CopyFromAddressSpace(s.u.record, &at, words, sizeof words, kAccessRead, nullptr);
        Say("  stack:");
        for (uint32_t w : words) {
          Say(" ");
          SayHex(w);
        }
        Say("\n");
      }
    }
    ok = ok && exited;
  }
  return ok;
}

bool Run(Space& s) { return RunAll(&s, 1); }

// Runs the parent to its end before returning, so its records are in place when the caller starts
// the child. Registered holds one result for each registration; slots the parent did not use are
// still zero from Build and pass as success.
void RunParent(uint32_t parent_case) {
  Space parent = Build(kSupervisor, kRoleParent, parent_case, "parent", 6);
  Run(parent);
  for (int i = 0; i < 8; i++)
    if (parent.r && parent.r->Registered[i] != 0)
      Check(false, "  the parent's registration", uint32_t(i), uint32_t(parent.r->Registered[i]));
}

// The parent side of a descriptor record, sent to the Resource Manager as a parent AddressSpace
// (number 99) sends it: three {handle, kind} pairs, the directory, and (when given) an object
// for the socket kind's hand-over.  The earlier case's record gives way (its object is
// KernelSpace's own and stays open).
void RegisterDescriptorRecord(const char* child, const uint32_t (&pairs)[3][2], const char* path,
                              uint32_t path_bytes, Object object) {
  // path_bytes counts the closing NUL, so callers pass 10 for "/work/dir" (9 characters) and 1 for
  // an empty path.
  Error error = RegisterDescriptorRecordAs(99, child, pairs, path, path_bytes, object);
  Check(error == Success, "  the parent's descriptor record", uint32_t(error));
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". The text looked for must not be empty, since strstr matches an empty text
// everywhere.
uint32_t Occurrences(const char* text, const char* what) {
  uint32_t n = 0;
  for (const char* at = strstr(text, what); at; at = strstr(at + 1, what)) n++;
  return n;
}

// The texts a program should report. argv and envp are joined with '|', and each descriptor reads
// number=handle/kind; in the order reported. An empty cwd or descriptors text means that none was
// set or installed, and null console entries are skipped.
struct Expected {
  const char* argv;
  const char* envp;
  const char* cwd;
  const char* descriptors;
  const char* console[3];  // texts the console shows, each once
};

// A space whose Build failed before the results page was ready gets its title line and no
// comparisons, because Build has already reported the failure. A text that differs is printed in
// full next to the failed check.
void CheckChild(const char* what, const Space& s, const Expected& e) {
  Say(what);
  Say("\n");
  if (!s.r) return;
  const StartupResults* r = s.r;
  Check(strcmp(r->Argv, e.argv) == 0, "  argv", uint32_t(r->Argc));
  if (strcmp(r->Argv, e.argv) != 0) {
    Say("  got argv: ");
    Say(r->Argv);
    Say("\n");
  }
  Check(strcmp(r->Envp, e.envp) == 0, "  envp", uint32_t(r->Envc));
  if (strcmp(r->Envp, e.envp) != 0) {
    Say("  got envp: ");
    Say(r->Envp);
    Say("\n");
  }
  Check(strcmp(r->Cwd, e.cwd) == 0, "  the working directory");
  Check(strcmp(r->Descriptors, e.descriptors) == 0, "  the descriptors installed");
  if (strcmp(r->Descriptors, e.descriptors) != 0) {
    Say("  got descriptors: ");
    Say(r->Descriptors);
    Say("\n");
  }
  Check(r->MainArgumentsMatch == 1, "  main got the start-up's argc, argv and envp");
  Check(r->Priority == 127, "  the initial task runs at priority 127", r->Priority);
  Check((s.record->RunFlags & kRunStarted) != 0 && r->EnteredThroughTrap == 1,
        "  main was entered through the run-control trap and returned into the main-return trap",
        s.record->RunFlags);
  // Exactly one occurrence is required, so a line printed twice fails as well as a missing one.
  // The capture must hold this child's output and not that of an earlier one.
  for (const char* text : e.console)
    if (text)
      Check(Occurrences(CapturedConsole(), text) == 1, text,
            Occurrences(CapturedConsole(), text));
}

// Clears the capture before the child runs, so the console checks that follow see this child's
// output and not its parent's. Records must be registered before this call, as it returns only
// after the child has ended or the wait has run out.
Space StartChild(const Program& p, const char* name, uint32_t length, const uint8_t* block = nullptr,
                 uint32_t block_bytes = 0) {
  ClearCapturedConsole();
  Space child = Build(p, kRoleChild, 0, name, length, block, block_bytes);
  Run(child);
  return child;
}

// The row's position is the descriptor number and the row holds {handle, kind}. Row 0 therefore
// gives "0=0xffffdffd/console" and row 1 gives "1=0x1/host" in the expected text.
const uint32_t kChildPairs[3][2] = {
    {0xffffdffd, kRecordKindConsole}, {1, kRecordKindHost}, {2, kRecordKindHost}};

void RecordsFromParent() {
  RunParent(kParentArgumentsEnvironment);
  RegisterDescriptorRecord("child", kChildPairs, "/work/dir", 10, 0);
  // The records are registered under "child" while the executable is "//f/bin/child", so finding
  // them shows that the part after the last separator is the program's name.
  Space child = StartChild(kSupervisor, "//f/bin/child", 13);
  CheckChild("the supervisor's settings, records from a parent", child,
             {"child|-v|two words", "HOME=/home/probe|TERM=vt100", "/work/dir",
              "0=0xffffdffd/console;1=0x1/host;2=0x2/host;",
              {"argc=3\nargv=child|-v|two words\nenvp=HOME=/home/probe|TERM=vt100\ncwd=/work/dir\n",
               "[console 0xffffdffd: written to the inherited descriptor\n",
               "[host 0x2: written to the inherited descriptor\n"}});
  const StartupResults* r = child.r;
  if (!r) return;
  Check(r->StartupAllocation != 0, "  1 MiB of the heap regions kept in the start-up allocation word");
  // Each handler adds its mark as it runs. Handlers run in the reverse of their registration, so 3
  // comes first, and the socket library's "s", registered before main, comes last.
  Check(strcmp(r->ExitOrder, "321s") == 0,
        "  exit handlers newest first, the socket library's (registered at start-up) last");
  Check(r->SocketInitCalls == 1 && r->SocketExitCalls == 1,
        "  the socket library set up once and its exit routine run once", r->SocketInitCalls,
        r->SocketExitCalls);
  Check(Occurrences(CapturedConsole(), "exit handlers ran\n") == 1, "  the handlers' output reached the console");
  Check(Occurrences(CapturedConsole(), "the pre-initialisation list ran\n") == 1 &&
            Occurrences(CapturedConsole(),
                        "the initialisation list ran: priority=127 start-up allocation=kept\n") == 1,
        "  the routines of both linker-collected lists ran once");

  // The records were taken: a second start finds none.
  Space again = StartChild(kSupervisor, "child", 5);
  CheckChild("a second start of the child: its records were deleted, the descriptors stay", again,
             {"child", "BUILTIN=yes", "/work/dir", "0=0xffffdffd/console;1=0x1/host;2=0x2/host;", {}});
}

void WithoutRecords() {
  Space child = StartChild(kSupervisor, "lonely", 6);
  CheckChild("no records: argv[0] only and the built-in environment", child,
             {"lonely", "BUILTIN=yes", "", "", {"argc=1\nargv=lonely\nenvp=BUILTIN=yes\n"}});

  // Both arrays are static and thus start as zero, which leaves a NUL after the 300 and the 255
  // characters written. The expected text is what remains when the name is cut to 255.
  static char long_name[301], expected[256];
  memset(long_name, 'n', 300);
  memset(expected, 'n', 255);
  Space named = StartChild(kSupervisor, long_name, 300);
  CheckChild("a 300-character executable name gives a 255-character program name", named,
             {expected, "BUILTIN=yes", "", "", {}});

  // This parent registers its arguments under "noname", so the child's "found" shows that the
  // fallback name is used for looking up records and not just as argv[0].
  RunParent(kParentNoname);
  Space unnamed = StartChild(kSupervisor, nullptr, 0);
  CheckChild("no executable name: \"noname\", its records found under that name", unnamed,
             {"noname|found", "BUILTIN=yes", "", "", {}});
}

void ToolNames() {
  struct Row {
    const char* what;
    const char* path;
  } rows[] = {
      {"a path ending in /tool finds the records of tool", "//f/bin/tool"},
      {"a path ending in \\tool finds the records of tool", "c:\\bin\\tool"},
      {"a path ending in :tool finds the records of tool", "dev:tool"},
  };
  // The parent runs again for every row because a child deletes the argument record it takes.
  // Without that, the second and third rows would find nothing and report argv[0] alone.
  for (const Row& row : rows) {
    RunParent(kParentToolArguments);
    Space child = StartChild(kSupervisor, row.path, uint32_t(strlen(row.path)));
    CheckChild(row.what, child, {"tool|from-tool", "BUILTIN=yes", "", "", {}});
  }
}

void HostileRecords() {
  RunParent(kParentUnendedString);
  Space child = StartChild(kSupervisor, "bad", 3);
  CheckChild("a received argument that does not end within its length: one line, argv[0] only",
             child,
             {"bad", "BUILTIN=yes", "", "",
              {"arguments: a received string does not end within its length\n"}});

  // The whole buffer is filled with 'p' and its full size is sent, so no NUL ends the path.
  // Descriptor 1 is still expected, as the bad path costs the child its working directory and
  // nothing else.
  static char full[kRecordPathBytes];
  memset(full, 'p', sizeof full);
  // A pair of 0xffffffff values marks a descriptor that is not passed on: rows 0 and 2 install
  // nothing, leaving "1=0x1/host;".
  const uint32_t pairs[3][2] = {{0xffffffff, 0xffffffff}, {1, kRecordKindHost}, {0xffffffff, 0xffffffff}};
  RegisterDescriptorRecord("child", pairs, full, sizeof full, 0);
  Space dir = StartChild(kSupervisor, "child", 5);
  CheckChild("a working directory that fills its buffer without a NUL: one line, no chdir", dir,
             {"child", "BUILTIN=yes", "", "1=0x1/host;",
              {"descriptors: the working directory path does not end within its buffer\n"}});
}

void Sockets() {
  // Descriptor 1 is registered with handle 0x77 but expected as 0x5000. A socket descriptor gets
  // its handle from the object handed over with the record, here LibraryClock, and not from the
  // number in the pair.
  const uint32_t pairs[3][2] = {{0xffffffff, 0xffffffff}, {0x77, kRecordKindSocket},
                                {2, kRecordKindHost}};
  RegisterDescriptorRecord("child", pairs, "", 1, LibraryClock);
  Space child = StartChild(kSupervisor, "child", 5);
  CheckChild("a socket descriptor handed over through the socket kind's slot 25", child,
             {"child", "BUILTIN=yes", "", "1=0x5000/socket;2=0x2/host;",
              {"[socket 0x5000: written to the inherited descriptor\n"}});
  if (child.r)
    Check(child.r->HandOverCount == 1 && child.r->HandOverObject != 0,
          "  one handle made from the record's object", child.r->HandOverCount,
          child.r->HandOverObject);

  RegisterDescriptorRecord("child", pairs, "", 1, LibraryClock);
  Space server = StartChild(kTcpip, "child", 5);
  CheckChild("the TCP/IP server's settings: no socket library, so no socket descriptor", server,
             {"child", "BUILTIN=yes", "", "2=0x2/host;", {}});
  // With no socket step, the socket descriptor is dropped while host descriptor 2 is still
  // installed, and ExitOrder has no "s". Two regions of 256 KB give 512 KB, too little for the 1
  // MiB start-up allocation.
  if (server.r) {
    Check(server.r->SocketInitCalls == 0 && server.r->HandOverCount == 0,
          "  the server-side symbol keeps the socket library's step off");
    Check(server.r->StartupAllocation == 0,
          "  heap regions of less than 1 MiB: no start-up allocation", server.r->StartupAllocation);
    Check(strcmp(server.r->ExitOrder, "321") == 0, "  exit handlers newest first");
  }
}

// A heap region missing from the space: the pool's step prints its one line with the error's
// name, keeps no start-up allocation, and the program runs on.
void MissingHeapRegions() {
  struct Row {
    const char* what;
    uint32_t missing;
    const char* line;
  } rows[] = {
      {"the first heap region missing: InitializeMemoryPool's line", 1,
       "InitializeMemoryPool failed with error="},
      {"the second heap region missing: AddToMemoryPool's line", 2,
       "AddToMemoryPool failed with error="},
  };
  for (const Row& row : rows) {
    // Build reads this global when it places the heap regions, so it is set just around
    // StartChild. Left set, it would take a heap region from every space built later. The region
    // is still created; only its object index stays empty.
    missing_region = row.missing;
    Space s = StartChild(kSupervisor, "poolless", 8);
    missing_region = 0;
    CheckChild(row.what, s, {"poolless", "BUILTIN=yes", "", "", {row.line}});
    if (s.r)
      Check(s.r->StartupAllocation == 0, "  no start-up allocation", s.r->StartupAllocation);
    const char* at = strstr(CapturedConsole(), row.line);
    // The text after "error=" must be a real name: a line that ends right after the '=' fails, and
    // so does one with "bad enum value". The line must also be closed by a newline.
    Check(at && strchr(at, '\n') && !strstr(at, "bad enum value") && at[strlen(row.line)] != '\n',
          "  the line names the error");
  }
}

// An argument block as a loader writes it: big-endian counts and offsets from the block.
struct BlockWriter {
  uint8_t bytes[1024];
  // The first 24 bytes are six header words: argument count at 0, environment count at 4,
  // descriptor count at 8, then the offsets of the descriptors at 12, argv at 16 and envp at 20.
  // Strings and arrays are added after them.
  uint32_t used = 24;
  BlockWriter() { memset(bytes, 0, sizeof bytes); }
  void Word(uint32_t at, uint32_t value) { pb_be32_store(bytes + at, value); }
  // Returns the string's offset and keeps used a multiple of 4, so an array written next is
  // aligned: "blockprog" with its NUL takes 10 bytes, moving used from 24 to 34 and then up to 36.
  // Nothing checks the 1024-byte limit; callers keep their blocks small.
  uint32_t String(const char* text) {
    uint32_t at = used;
    memcpy(bytes + at, text, strlen(text) + 1);
    used += uint32_t(strlen(text)) + 1;
    used = (used + 3) & ~3u;
    return at;
  }
  // Writes the strings first and the array of their offsets after them, and returns the array's
  // offset. The array has one word more than count; it is never written and keeps the
  // constructor's zero, which ends the list. At most 8 strings fit in offsets.
  uint32_t Array(const char* const* strings, uint32_t count) {
    uint32_t offsets[8];
    for (uint32_t i = 0; i < count; i++) offsets[i] = String(strings[i]);
    uint32_t at = used;
    for (uint32_t i = 0; i < count; i++) Word(at + 4 * i, offsets[i]);
    used += 4 * (count + 1);
    return at;
  }
  // Each entry takes 4 bytes: the descriptor number and then its kind, both big-endian 16-bit
  // values.
  uint32_t Descriptors(const int16_t (*entries)[2], uint32_t count) {
    uint32_t at = used;
    for (uint32_t i = 0; i < count; i++) {
      pb_be16_store(bytes + at + 4 * i, uint16_t(entries[i][0]));
      pb_be16_store(bytes + at + 4 * i + 2, uint16_t(entries[i][1]));
    }
    used += 4 * count;
    return at;
  }
};

BlockWriter GoodBlock() {
  BlockWriter b;
  const char* argv[] = {"blockprog", "arg1"};
  const char* envp[] = {"K=V"};
  // Pairs of {number, kind}. The expected report shows how kinds are taken: 5 as host, 10 and 1 as
  // the two consoles, 2 as a socket; 4 and 99 install nothing, so descriptors 6 and 7 are absent.
  const int16_t fds[][2] = {{1, 5}, {2, 10}, {0, 1}, {5, 2}, {6, 4}, {7, 99}};
  // The parts are laid out in this order. The two argv strings lie at 24 and 36 and their array at
  // 44; "K=V" is at 56 and its array at 60; the descriptors are at 68, and used ends at 92. The
  // malformed cases below change words at these places.
  uint32_t a = b.Array(argv, 2), e = b.Array(envp, 1), d = b.Descriptors(fds, 6);
  b.Word(0, 2);
  b.Word(4, 1);
  b.Word(8, 6);
  b.Word(12, d);
  b.Word(16, a);
  b.Word(20, e);
  return b;
}

void ArgumentBlocks() {
  BlockWriter good = GoodBlock();
  Space child = StartChild(kSupervisor, "loaded", 6, good.bytes, good.used);
  CheckChild("a loader-written argument block: argv, envp and descriptors (kinds 4 and 99 skipped)",
             child,
             {"blockprog|arg1", "K=V", "",
              "1=0x1/host;2=0x0/console;0=0xffffdffd/console;5=0x5000/socket;",
              {"argc=2\nargv=blockprog|arg1\nenvp=K=V\n"}});

  Space tcpip = StartChild(kTcpip, "loaded", 6, good.bytes, good.used);
  CheckChild("mode 0 (the TCP/IP server's settings) leaves the block unused", tcpip,
             {"loaded", "BUILTIN=yes", "", "", {}});

  // Each row overwrites one header word of a fresh good block, so a single rule is broken at a
  // time. The child must print that rule's line, ignore the whole block, and start with its
  // executable's name and the built-in environment.
  struct Row {
    const char* what;
    uint32_t at;
    uint32_t value;
    const char* line;
  } rows[] = {
      {"a negative argument count", 0, 0xffffffffu, "argument block: negative count\n"},
      {"argv outside the section", 16, 0x10000, "argument block: argv outside the section\n"},
      {"envp outside the section", 20, 0x3ffc, "argument block: envp outside the section\n"},
      {"descriptors outside the section", 12, 0x7ffffff0, "argument block: descriptors outside the section\n"},
      {"a misaligned array", 16, 0, "argument block: misaligned array\n"},
  };
  for (const Row& row : rows) {
    BlockWriter bad = GoodBlock();
    uint32_t value = row.value;
    // A value of 0 for argv means "the good offset plus one", since that offset is known only once
    // the block is built: 44 becomes 45, inside the section but not a multiple of 4.
    if (row.at == 16 && value == 0) value = pb_be32_load(bad.bytes + 16) + 1;
    bad.Word(row.at, value);
    Space s = StartChild(kSupervisor, "malformed", 9, bad.bytes, bad.used);
    CheckChild(row.what, s, {"malformed", "BUILTIN=yes", "", "", {row.line}});
    Check(Occurrences(CapturedConsole(), "argument block:") == 1, "  one line only");
  }
  // A string whose NUL would lie past the section's end, and a negative descriptor number.
  static uint8_t page[kSpacePage];
  BlockWriter unended = GoodBlock();
  memcpy(page, unended.bytes, unended.used);
  // Everything after the 92 bytes of the good block becomes 'u', with no NUL up to the end of the
  // page. The next line points argv[1], the second word of the argv array, at byte 92, so that
  // string runs into the section's end.
  memset(page + unended.used, 'u', kSpacePage - unended.used);
  pb_be32_store(page + pb_be32_load(page + 16) + 4, unended.used);
  Space s = StartChild(kSupervisor, "malformed", 9, page, kSpacePage);
  CheckChild("an argument string not ended in the section", s,
             {"malformed", "BUILTIN=yes", "", "",
              {"argument block: argument string not ended in the section\n"}});
  BlockWriter negative = GoodBlock();
  // Overwrites the number of the first descriptor entry, which was 1, with 0xffff, or -1 as a
  // signed 16-bit value. The good argv is not used either: one bad descriptor rejects the block.
  pb_be16_store(negative.bytes + pb_be32_load(negative.bytes + 12), 0xffff);
  Space n = StartChild(kSupervisor, "malformed", 9, negative.bytes, negative.used);
  CheckChild("a negative descriptor number", n,
             {"malformed", "BUILTIN=yes", "", "", {"argument block: negative descriptor number\n"}});
}

// The program over the image's POSIX layer and C library: the start-up's descriptors land in
// the real table, write() on them and printf/stderr reach the kernel console with no debugger
// attached, the last line (never flushed by the program) when exit flushes the streams.
void OverThePosixLayer() {
  // The parent has to run again although an earlier case used the same records, because the child
  // of that case deleted its argument and environment records.
  RunParent(kParentArgumentsEnvironment);
  RegisterDescriptorRecord("child", kChildPairs, "/work/dir", 10, 0);
  Space child = StartChild(kPosix, "child", 5);
  CheckChild("over the POSIX layer: records from a parent", child,
             {"child|-v|two words", "HOME=/home/probe|TERM=vt100", "/work/dir",
              "0=0xffffdffd/console;1=0x1/host;2=0x2/host;",
              {"printf reached the console: 42\n", "stderr reached the console\n",
               "the last line, left unflushed"}});
  // The leading newline makes a match count only where the text starts a line of its own. Two
  // matches are wanted, one for descriptor 1 and one for descriptor 2.
  Check(Occurrences(CapturedConsole(), "\nwritten to the inherited descriptor\n") == 2,
        "  write() on descriptors 1 and 2 reached the console",
        Occurrences(CapturedConsole(), "written to the inherited descriptor\n"));
  if (child.r)
    Check(strcmp(child.r->ExitOrder, "321s") == 0, "  exit handlers newest first");

  Space plain = StartChild(kPosix, "lonely", 6);
  CheckChild("over the POSIX layer without records: the table's own descriptors", plain,
             {"lonely", "BUILTIN=yes", "", "0=0x0/host;1=0x1/host;2=0x2/host;", {}});

  // The same block as in ArgumentBlocks, but the report comes in ascending order of number here
  // (0, 1, 2, 5), not in the block's order (1, 2, 0, 5).
  BlockWriter good = GoodBlock();
  Space loaded = StartChild(kPosix, "loaded", 6, good.bytes, good.used);
  CheckChild("over the POSIX layer: an argument block's descriptors in the real table", loaded,
             {"blockprog|arg1", "K=V", "",
              "0=0xffffdffd/console;1=0x1/host;2=0x0/console;5=0x5000/socket;", {}});
}

// Two AddressSpaces of one program at once: each has its own arguments, descriptors, working
// directory, exit handlers and heap.
void TwoSpacesOneProgram() {
  RunParent(kParentArgumentsEnvironment);
  RegisterDescriptorRecord("child", kChildPairs, "/work/dir", 10, 0);
  RunParent(kParentOtherChild);
  const uint32_t other[3][2] = {{0, kRecordKindHost}, {0xffffdffd, kRecordKindConsole},
                                {0xffffffff, 0xffffffff}};
  RegisterDescriptorRecord("other", other, "/elsewhere", 11, 0);
  ClearCapturedConsole();
  // Both spaces are built before either runs, and RunAll starts them together. StartChild would
  // not do here, as it runs its child to the end before returning.
  Space both[2] = {Build(kSupervisor, kRoleChild, 0, "child", 5),
                   Build(kSupervisor, kRoleChild, 0, "other", 5)};
  RunAll(both, 2);
  CheckChild("two spaces of one program: the first", both[0],
             {"child|-v|two words", "HOME=/home/probe|TERM=vt100", "/work/dir",
              "0=0xffffdffd/console;1=0x1/host;2=0x2/host;", {}});
  CheckChild("two spaces of one program: the second", both[1],
             {"other|--second", "WHO=other", "/elsewhere", "0=0x0/host;1=0xffffdffd/console;", {}});
  if (!both[0].r || !both[1].r) return;
  // The two programs register different handlers, "321s" against "21s", so a handler list shared
  // between the spaces would show up in one of the texts.
  Check(strcmp(both[0].r->ExitOrder, "321s") == 0 && strcmp(both[1].r->ExitOrder, "21s") == 0,
        "  each ran its own exit handlers");
  // HeapWord is the address each program got and HeapKept says its own text was still there. Equal
  // addresses with both texts intact show that the same virtual address leads to separate memory
  // in each space.
  Check(both[0].r->HeapKept == 1 && both[1].r->HeapKept == 1 &&
            both[0].r->HeapWord == both[1].r->HeapWord,
        "  the same heap address in each held that space's own text", both[0].r->HeapWord,
        both[1].r->HeapWord);
}

void LibraryInitial(uint32_t) {
  // Skips 256 pages past the image's end and rounds up to a page boundary, so the extra pages stay
  // clear of what lies directly behind the image.
  uint32_t first = (uint32_t(uintptr_t(__image_end)) + 256 * kSpacePage + kSpacePage - 1) & ~(kSpacePage - 1);
  // The sum is made in 64 bits so that it cannot wrap and pass the test by mistake. Without room
  // the loop below adds no pages.
  bool room = uint64_t(first) + uint64_t(kExtraKernelPages) * kSpacePage <= BoardOperations->ram_size;
  Check(room, "the board's RAM holds the scenario's extra pages");
  for (uint32_t i = 0; room && i < kExtraKernelPages; i++) {
    void* page = reinterpret_cast<void*>(uintptr_t(first + i * kSpacePage));
    memset(page, 0, kSpacePage);
    ReturnPageToAddressSpace(KernelSpace, page);
  }
  // The order matters from here on: LibraryClock must exist before Sleep and before Build
  // duplicates it, and KernelSpace's connection is made before the Resource Manager is started and
  // the first record is registered.
  InitializeOsLibrary();
  InitializeStandardTick();
  CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock);
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  StandardTickClock = LibraryClock;
  Check(CreateResourceManagerConnection(0, &ResourceManagerConnection) == Success,
        "KernelSpace's Resource Manager connection");
  Check(StartResourceManager() == 0, "the Resource Manager runs");

  // The cases share one Resource Manager. A descriptor record stays after its child has ended, so
  // a later case under the name "child" registers its own first, while cases that expect no
  // records use names such as "lonely", "poolless" and "loaded".
  RecordsFromParent();
  WithoutRecords();
  ToolNames();
  HostileRecords();
  Sockets();
  MissingHeapRegions();
  ArgumentBlocks();
  OverThePosixLayer();
  TwoSpacesOneProgram();
  FinishScenario();
}

}  // namespace

// Creates the task and returns; the cases run in LibraryInitial, which ends the scenario itself
// through FinishScenario.
void ScenarioMain() {
  CreateLibraryScenarioTask("LibraryInitial", LibraryInitial);
}
