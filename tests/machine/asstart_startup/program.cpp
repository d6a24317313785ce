// The start-up scenario's program, started through AddressSpaceStartup.  As a parent it
// registers the argument and environment records of a child; as a child it reports what its main was given, prints it,
// writes to the descriptors it inherited and registers exit handlers that record their order.
#include <stdlib.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/exit_handlers.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/arguments.h"
#include "oslib/startup/program_name.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/asstart_startup/fixture_files.h"
#include "tests/machine/asstart_startup/startup_layout.h"

// Which image's settings the program was built with (its settings file names them).
extern "C" const char FixtureSettingsName[];

namespace {

#if ASSTART_RESULTS_IN_IMAGE
// Started from a boot table: no results page; the report is the console line.
StartupResults Results;
StartupResults* const R = &Results;
#else
StartupResults* const R = reinterpret_cast<StartupResults*>(kResultsVa);
#endif

}  // namespace

StartupResults* ProgramResults() { return R; }

namespace {

void Append(char* to, const char* text, size_t size = kTextBytes) {
  size_t at = strlen(to), n = strlen(text);
  if (at + n + 1 >= size) n = size - 1 - at;
  memcpy(to + at, text, n);
  to[at + n] = 0;
}

void Join(char* to, char** strings, int32_t count) {
  to[0] = 0;
  for (int32_t i = 0; i < count; i++) {
    if (i) Append(to, "|");
    Append(to, strings[i] ? strings[i] : "(null)");
  }
}

// A record with the text and a continuation to the entries, as a parent of another system
// might send it: no check of what the entries hold.
Error RegisterRaw(const char* name, const char* password, MessageBuffer* entries) {
  char text[kResourceRequestLimit];
  Error error = FormatResourceRequest(text, name, password, kReglinkPrefix, sizeof kReglinkPrefix);
  if (error != Success) return error;
  MessageBuffer request[2] = {
      {kBufferData, uint32_t(uintptr_t(text)), uint32_t(strlen(text)) + 1, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(entries)), 0, 0},
  };
  if (SynchronousSend(ResourceManagerConnection, request) != 0) return ResourceManagerNotAvailable;
  MessageBuffer reply[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  error = ReceiveWithTimeout(ResourceManagerConnection, reply, &kResourceReplyBound);
  return error != Success ? error : Error(reply[0].Address);
}

void Parent() {
  int32_t* s = R->Registered;
  switch (R->Case) {
    case kParentArgumentsEnvironment: {
      const char* stale[] = {"child", "stale"};
      const char* args[] = {"child", "-v", "two words"};
      const char* env[] = {"HOME=/home/probe", "TERM=vt100"};
      s[0] = RegisterArguments("child", 2, stale);
      s[1] = RegisterArguments("child", 3, args);  // the stale record gives way
      s[2] = RegisterArgumentStrings(kRecordEnvironment, "child", 2, env);
      s[3] = RegisterArguments("child", 0, args);  // nothing to register
      break;
    }
    case kParentToolArguments: {
      const char* args[] = {"tool", "from-tool"};
      s[0] = RegisterArguments("tool", 2, args);
      break;
    }
    case kParentUnendedString: {
      static const char good[] = "bad";
      static const char unended[4] = {'x', 'y', 'z', 'w'};
      MessageBuffer list[2] = {{kBufferData, uint32_t(uintptr_t(good)), 4, 0},
                               {kBufferData | kBufferLast, uint32_t(uintptr_t(unended)), 4, 0}};
      s[0] = RegisterRaw("__args_bad", ArgumentRecordPassword, list);
      break;
    }
    case kParentOtherChild: {
      const char* args[] = {"other", "--second"};
      const char* env[] = {"WHO=other"};
      s[0] = RegisterArguments("other", 2, args);
      s[1] = RegisterArgumentStrings(kRecordEnvironment, "other", 1, env);
      break;
    }
    case kParentNoname: {
      const char* args[] = {"noname", "found"};
      s[0] = RegisterArguments("noname", 2, args);
      break;
    }
    default:
      s[0] = -1;
  }
}

ExitHandler Handlers[3];
void Handler1() { Append(R->ExitOrder, "1"); }
void Handler2() { Append(R->ExitOrder, "2"); }
void Handler3() {
  Append(R->ExitOrder, "3");
  char line[64] = "";
  Append(line, FixtureSettingsName, sizeof line);
  Append(line, ": exit handlers ran\n", sizeof line);
  WriteConsoleString(line);
}

// The report goes out in whole console writes, so that the lines of programs that run side by
// side never interleave.
char Report[2 * kTextBytes];
void Print(const char* label, const char* text) {
  Append(Report, label, sizeof Report);
  Append(Report, text, sizeof Report);
  Append(Report, "\n", sizeof Report);
}

int Child(int argc, char** argv, char** envp, bool through_trap) {
  R->EnteredThroughTrap = through_trap;
  R->Argc = argc;
  Join(R->Argv, argv, argc);
  int32_t envc = 0;
  while (envp && envp[envc]) envc++;
  R->Envc = envc;
  Join(R->Envp, envp, envc);
  Append(R->Cwd, ImportedDirectory());
  Append(R->Descriptors, InstalledDescriptors());
  R->MainArgumentsMatch = argc == ProgramArgumentCount && argv == ProgramArguments &&
                          envp == ProgramEnvironment;
  TaskDataBlock* block = CurrentTaskDataBlock();
  R->StartupAllocation = block ? block->StartupAllocation : 0xffffffffu;
  uint32_t weight = 0;
  GetTaskPriorityAndWeight(LibraryInitialTask, &R->Priority, &weight);

  char number[kDecimalTextSize];
  Report[0] = 0;
  Print("argc=", FormatDecimalInto(number, argc));
  Print("argv=", R->Argv);
  Print("envp=", R->Envp);
  Print("cwd=", R->Cwd);
  WriteConsoleString(Report);
  WriteThroughDescriptors("written to the inherited descriptor\n");
  PrintThroughCLibrary();
  Report[0] = 0;
  Append(Report, FixtureSettingsName, sizeof Report);
  Append(Report, " start-up: priority=", sizeof Report);
  Append(Report, FormatDecimalInto(number, int32_t(R->Priority)), sizeof Report);
  Append(Report, R->StartupAllocation ? " start-up allocation=kept" : " start-up allocation=none",
         sizeof Report);
  Append(Report, through_trap ? " main=through the run-control trap\n" : " main=called\n",
         sizeof Report);
  WriteConsoleString(Report);

  // The heap is the AddressSpace's own: the text stays what this program wrote.
  char* mine = static_cast<char*>(malloc(64));
  R->HeapWord = uint32_t(uintptr_t(mine));
  if (mine) strcpy(mine, argv[0] ? argv[0] : "");
  Time pause = {0, 0x0147ae14};
  Sleep(&pause);
  R->HeapKept = mine && argv[0] && strcmp(mine, argv[0]) == 0;

  // Exit handlers: the number the child's name asks for ("other" registers two).
  void (*routines[3])() = {Handler1, Handler2, Handler3};
  int handlers = argv[0] && strcmp(argv[0], "other") == 0 ? 2 : 3;
  for (int i = 0; i < handlers; i++) {
    Handlers[i].Routine = routines[i];
    RegisterExitHandler(&Handlers[i]);
  }
  R->Done = 1;
  return 7;
}

}  // namespace

// An entry in each of the start-up's routine lists.
void PreInitialisation() { WriteConsoleString("the pre-initialisation list ran\n"); }
// The initialisation list runs after the memory pool and priority steps: it shows both.
void Initialisation() {
  uint32_t priority = 0, weight = 0;
  GetTaskPriorityAndWeight(LibraryInitialTask, &priority, &weight);
  TaskDataBlock* block = CurrentTaskDataBlock();
  char number[kDecimalTextSize];
  WriteConsoleString("the initialisation list ran: priority=");
  WriteConsoleString(FormatDecimalInto(number, int32_t(priority)));
  WriteConsoleString(block && block->StartupAllocation ? " start-up allocation=kept\n"
                                                       : " start-up allocation=none\n");
}
STARTUP_PREINIT_ROUTINE(PreInitialisationEntry, PreInitialisation);
STARTUP_INIT_ROUTINE(InitialisationEntry, Initialisation);

// The image's built-in environment.
extern "C" const char* const ImageEnvironmentStrings[] = {"BUILTIN=yes", nullptr};

int main(int argc, char** argv, char** envp) {
  bool through_trap = __builtin_return_address(0) == MainReturn;
  if (R->Role == kRoleParent) {
    Parent();
    R->Done = 1;
    return 0;
  }
  return Child(argc, argv, envp, through_trap);
}
