// The kernel debug shell on the firmware's own kernel: a boot module starts a kernel task that
// types a table of shell lines once the system is up and prints every output line on the
// console as "shell| " and the line (tabs and line ends shown as \t and \n), each command
// after a "shell| > " line of its own.  Queued commands and listings print from the worker's
// callbacks; the script waits for them by state before it goes on.  The transcript is
// compared with the golden by kernel_shell_transcripts.py.
#include "kernel/activities/semaphore.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/console/console.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_worker.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/task_data_block.h"
#include "kernel/memory/user_memory.h"
#include "shell_space_symbols.h"

#include <stdlib.h>

namespace {

constexpr uint32_t kScriptPriority = 10, kTargetPriority = 5;

// Memory the script reads and writes: sixteen known bytes, then one word.
alignas(16) volatile uint8_t Pattern[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                            0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
alignas(16) volatile uint32_t Word = 0xcafe0001;
uint32_t Printed;
Object nap_clock;
TaskRecord* Target;

void Print(const char* text) {
  char shown[512];
  uint32_t n = 0;
  for (const char* p = text; *p && n + 3 < sizeof shown; p++) {
    if (*p == '\n' || *p == '\t') {
      shown[n++] = '\\';
      shown[n++] = *p == '\n' ? 'n' : 't';
    } else {
      shown[n++] = *p;
    }
  }
  shown[n] = 0;
  KernelPrintf("shell| %s\n", shown);
  Printed++;
}

void Nap() {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  if (!nap_clock) DuplicateClock(StandardTickClock, 7, &nap_clock);
  SetClockAlarm(nap_clock, 0, nullptr, &tick);
  SynchronousReceive(nap_clock, nullptr);
}

// A line with the script's own addresses in it: %x as the kernel console prints them.
void Hex(char* out, uint32_t value) {
  for (int i = 7; i >= 0; i--) out[7 - i] = "0123456789abcdef"[(value >> (4 * i)) & 15];
  out[8] = 0;
}

// An object index in decimal, as the lines typed give it: the digits at out, their count back.
uint32_t Decimal(char* out, uint32_t value) {
  char digits[12];
  uint32_t d = 0, n = 0;
  do {
    digits[d++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  while (d) out[n++] = digits[--d];
  return n;
}

void Type(const char* line) {
  KernelPrintf("shell| > %s\n", line);
  uint32_t answer = DebugShellCommand(line, 80, Print);
  if (!answer) KernelPrintf("shell| = not a command\n");
}

// The number "%" stands for in the lines typed (the worker tasks' entry).
uint32_t PercentValue;

// Types a line with "@" standing for a number given in hexadecimal (and "%" for PercentValue), then waits until the
// worker has run what the line queued and a listing's last line came.
void TypeWith(const char* pattern, uint32_t value) {
  char line[128];
  uint32_t n = 0;
  for (const char* p = pattern; *p && n + 9 < sizeof line; p++) {
    if (*p == '@' || *p == '%') {
      Hex(line + n, *p == '@' ? value : PercentValue);
      n += 8;
    } else {
      line[n++] = *p;
    }
  }
  line[n] = 0;
  Type(line);
}

void Settle() {
  // The worker's callbacks run at the next preemption point; a nap passes several.
  for (uint32_t i = 0; i < 100 && ShellCommandPending(); i++) Nap();
  Nap();
}

// Waits for good on a clock of its own whose alarm is never set (the script's naps keep theirs).
void Idle(uint32_t) {
  Object never = 0;
  DuplicateClock(StandardTickClock, 7, &never);
  for (;;) SynchronousReceive(never, nullptr);
}

// What the worker's command ran with: the block library code saw, and the one it should see.
TaskDataBlock* HookBlock;
void WorkerHook() { HookBlock = CurrentTaskDataBlock(); }

// The entry of the tasks the script makes with "crt": library code on its own block (the top
// of its stack), the heap and the console, then a wait for "kt".
volatile uint32_t WorkerRuns;
void WorkerEntry(uint32_t) {
  TaskDataBlock* own = CurrentTaskDataBlock();
  TaskRecord* me = CurrentTaskRecord;
  // The stack's limits end where the block begins.
  bool on_stack = own && uint32_t(uintptr_t(own)) == me->StackHigh;
  own->Errno = 42;
  void* p = malloc(100);
  KernelPrintf("shell| worker task: block at the top of its stack %s, errno %d, heap %s\n",
               on_stack ? "yes" : "no", int(CurrentTaskDataBlock()->Errno), p ? "yes" : "no");
  free(p);
  WorkerRuns++;
  Idle(0);
}

// The receiving end of the connection "sm" injects into, and the task that receives on it.
Object ReceiveEnd;
Object ReceiverTask;
void Receiver(uint32_t) {
  char text[80];
  MessageBuffer list[1] = {{kBufferLast | kBufferData, uint32_t(uintptr_t(text)), sizeof text - 1, 0}};
  int32_t r = SynchronousReceive(ReceiveEnd, list);
  uint32_t n = list[0].Transferred < sizeof text ? list[0].Transferred : 0;
  text[n] = 0;
  KernelPrintf("shell| receiver: %d, \"%s\"\n", int(r), text);
  Idle(0);
}

uint32_t IndexOf(Object handle) {
  Error e;
  KernelObject* o = ResolveObject(KernelSpace, handle, &e, false);
  return o ? o->Index : 0;
}

// A word of the test AddressSpace's memory (0 while the address is not mapped there).
uint32_t SpaceWord(AddressSpaceRecord* space, uint32_t address) {
  uint32_t physical = 0, left = 0;
  if (!space || TranslateUserAddress(space, address, kAccessRead, &physical, &left) != Success ||
      left < 4)
    return 0;
  return *reinterpret_cast<volatile uint32_t*>(uintptr_t(physical));
}

// Naps until the test AddressSpace's word at address has reached at least value.
void AwaitSpaceWord(AddressSpaceRecord* space, uint32_t address, uint32_t value) {
  for (uint32_t i = 0; i < 1000 && SpaceWord(space, address) < value; i++) Nap();
}

// The stack the worker gave a task of the test AddressSpace, and whether its block (register
// 14) lies at the stack's top.
void ShowSpaceStack(AddressSpaceRecord* space, const char* name) {
  TaskRecord* task = FindTaskByName(space, name);
  if (!task) {
    KernelPrintf("shell| %s: no such task\n", name);
    return;
  }
  uint32_t bytes = task->StackHigh - task->StackLow + kTaskDataBlockSize;
  KernelPrintf("shell| %s: stack of %d bytes, its block at the top: %s\n", name, int(bytes),
               task->Context.R14 == task->StackHigh ? "yes" : "no");
}

// Tasks the worker makes in a virtual AddressSpace (the test program in the health server's
// place): their stacks come from the reserve its start-up kept, the stack sizes as in
// KernelSpace but below one page kept as given; a running task is not closed, an ended one is
// and its pages serve again; a message is injected into its connection.
void SpaceRows() {
  AddressSpaceRecord* space = FindAddressSpaceByName("health");
  KernelPrintf("shell| the test AddressSpace: %s\n", space && space->Virtual ? "found" : "missing");
  if (!space) return;
  AwaitSpaceWord(space, ShellSpaceSendEndAddress, 1);
  PercentValue = ShellSpaceTaskAddress;
  const char* const creations[] = {
      "crt health Space1 0x% 0x4000",
      "crt health Space2 0x% 0x4001",
      "crt health Space3 0x% 0x3000",
      "crt health Space1 0x%",
      "crt health SpaceTooLarge 0x% 0x200000",
  };
  for (const char* c : creations) {
    TypeWith(c, 0);
    Settle();
  }
  const char* const made[] = {"Space1", "Space2", "Space3"};
  for (const char* name : made) ShowSpaceStack(space, name);
  Type("rt health Space1");
  Settle();
  AwaitSpaceWord(space, ShellSpaceTaskRunsAddress, 1);
  const char* const endings[] = {
      "clt health Space1", "kt health Space1", "clt health Space1",
      "crt health Space4 0x% 0x8000", "rt health Space4",
  };
  for (const char* c : endings) {
    TypeWith(c, 0);
    Settle();
  }
  AwaitSpaceWord(space, ShellSpaceTaskRunsAddress, 2);
  ShowSpaceStack(space, "Space4");
  char line[64] = "sm health ";
  uint32_t n = 10;
  n += Decimal(line + n, SpaceWord(space, ShellSpaceSendEndAddress));
  for (const char* p = " \"hello, space\""; *p; p++) line[n++] = *p;
  line[n] = 0;
  KernelPrintf("shell| > sm health <connection> \"hello, space\"\n");
  DebugShellCommand(line, 80, Print);
  Settle();
  AwaitSpaceWord(space, ShellSpaceReceivedAddress, 1);
  // Once every task is closed the reserve's pieces have joined again: the whole of it (1 MiB)
  // makes one stack.
  const char* const closings[] = {
      "kt health Space2",  "clt health Space2",  "kt health Space3",
      "clt health Space3", "kt health Space4",   "clt health Space4",
      "crt health Whole 0x% 0x100000", "kt health Whole", "clt health Whole",
  };
  for (const char* c : closings) {
    TypeWith(c, 0);
    Settle();
  }
}

void Script(uint32_t) {
  // The boot's own tasks finish before the script types.
  for (uint32_t i = 0; i < 300; i++) Nap();
  KernelPrintf("shell| BEGIN\n");
  uint32_t ks = AgentSpaceId(KernelSpace);
  uint32_t pattern = uint32_t(uintptr_t(Pattern)), word = uint32_t(uintptr_t(&Word));
  Object target = 0;
  StartKernelTaskOnHeapStack("ShellTarget", Idle, kTargetPriority, 4096, &target);
  {
    Error e;
    KernelObject* o = ResolveObject(KernelSpace, target, &e, false);
    Target = o ? TaskOfObject(o) : nullptr;
  }
  // Exact and folded command words.
  Type("LT");
  Type("LT2");
  Type("Lm");
  Type("lm");
  // Memory: an unaligned start, a count of 0, the usage, a named AddressSpace not found.
  TypeWith("MR nosuch 0x@ 7", pattern + 1);
  TypeWith("mr nosuch x@ 16", pattern);
  TypeWith("mr nosuch @z 16", pattern);
  TypeWith("mr nosuch 0x@ 0", pattern);
  Type("mr");
  Type("mr nosuch 0x12z");
  TypeWith("mw nosuch 0x@ 0x12345678", word);
  TypeWith("mw nosuch 0x@ 1", word + 2);
  TypeWith("mr nosuch 0x@ 4", word);
  Type("mw nosuch 0x10000");
  // Halting by AddressSpace identifier and task name; then the task's line.
  TypeWith("ht 0x@ ShellTarg", ks);
  TypeWith("ht 0x@ NoSuchTask", ks);
  // KernelSpace by its name, as every AddressSpace is found.
  Type("ht kern NoSuchTask");
  Type("ht");
  TypeWith("ti 0x@", AgentTaskId(Target));
  Type("ti 0x1000");
  Type("ti 0x00004000");
  Type("ti");
  // Object lines under the filter of the latest listing.
  Object counting = 0, binary = 0;
  CreateCountingSemaphore(3, &counting);
  CreateBinarySemaphore(&binary);
  TryObtainSemaphore(binary);
  uint32_t c = IndexOf(counting), b = IndexOf(binary);
  Type("lA");
  Settle();
  TypeWith("oi 1 0x@", ks);
  TypeWith("oi 0x1 @", ks);
  Type("lo +s nosuch");
  Settle();
  TypeWith("oi 99999 0x@", ks);
  TypeWith("oi 1 0x@", ks + 0x4000);
  Type("oi x 0");
  // "oi" of the two semaphores: each under the semaphore filter, neither under the task one.
  const uint32_t includes[] = {kFilterSemaphore, kFilterTask};
  const uint32_t semaphores[] = {c, b};
  for (uint32_t include : includes) {
    ShellObjectFilter = {include, 0};
    for (uint32_t semaphore : semaphores) {
      char text[64] = "oi ";
      uint32_t n = 3;
      n += Decimal(text + n, semaphore);
      text[n++] = ' ';
      Hex(text + n, ks);
      KernelPrintf("shell| > oi <%s> <KernelSpace> under %s\n", semaphore == c ? "counting" : "binary",
                   include == kFilterTask ? "+t" : "+s");
      DebugShellCommand(text, 80, Print);
    }
  }
  ShellObjectFilter = {0, 0};
  // Settings routing: any line beginning "bl" or "nc".
  Type("bl");
  Type("blue 12");
  Type("bl");
  Type("nc d9");
  Type("ncppp");
  // The agent's serial switch and the debug switches.
  Type("is");
  Type("IS off");
  Type("is");
  Type("is on");
  Type("is maybe");
  Type("setflag");
  Type("setflag 13");
  Type("setflag 0x0a");
  Type("setflag 10");
  Type("setflag 169 0 1");
  KernelPrintf("shell| alternative halt %d\n", int(AlternativeHaltSwitch));
  Type("setflag 169 0 0");
  TypeWith("setflag 12 0x@ 1", AgentTaskId(Target));
  Type("setflag 12 0x4000 1");
  // Queued commands: one at a time, and never a line the worker cannot hold whole.
  Type("crt nosuch task 0x1000");
  Type("crt nosuch second 0x1000");
  Settle();
  // 79 characters are queued, 80 refused whole.
  Type("crt nosuch task 0x1000 0x4000 100 1 ...........................................");
  Settle();
  Type("crt nosuch task 0x1000 0x4000 100 1 ............................................");
  Settle();
  Type("clt");
  Settle();
  // Tasks made by the worker in KernelSpace: stack rules, names, run, kill and close.
  ShellWorkerTestHook = WorkerHook;
  uint32_t entry = uint32_t(uintptr_t(&WorkerEntry));
  PercentValue = entry;
  const char* const creations[] = {
      "crt 0x@ Worker1 0x%",
      "crt 0x@ Worker1 0x% 0x4000 100",
      "crt 0x@ Worker1 0x% 0x4000",
      "crt 0x@ Worker2 0x% 0x8000",
      "crt 0x@ Worker3 0x% 0x4001",
      "crt 0x@ Worker4 0",
      "crt 0x@ abcdefghijklmnopqrstuvwxyz01234 0x% 0x3000",
      "crt 0x@ abcdefghijklmnopqrstuvwxyz012345 0x% 0x3000",
      "crt nosuch Worker5 0x%",
      "crt 0x@",
  };
  for (const char* c : creations) {
    TypeWith(c, ks);
    Settle();
  }
  TaskDataBlock* initial = reinterpret_cast<TaskDataBlock*>(uintptr_t(KernelSpace->Tasks->Context.R14));
  KernelPrintf("shell| the worker ran on KernelSpace's first task's block: %s\n",
               HookBlock && HookBlock == initial ? "yes" : "no");
  ShellWorkerTestHook = nullptr;
  TypeWith("rt 0x@ Worker1", ks);
  Settle();
  for (uint32_t i = 0; i < 100 && !WorkerRuns; i++) Nap();
  TypeWith("rt 0x@ ShellTarget", ks);
  Settle();
  TypeWith("kt 0x@ Worker1", ks);
  Settle();
  TypeWith("kt 0x@ NoSuchTask", ks);
  Settle();
  TypeWith("clt 0x@ NoSuchTask", ks);
  Settle();
  TypeWith("clt 0x@ Worker1", ks);
  Settle();
  TypeWith("crt 0x@ Worker1 0x% 0x4000", ks);
  Settle();
  TypeWith("clt 0x@ Worker1", ks);
  Settle();
  Type("clt nosuch Worker1");
  Settle();
  SpaceRows();
  // Tracepoints through the agent's own operations: nothing printed, the agent holds them.
  TaskRecord* script = CurrentTaskRecord;
  TypeWith("tps 0x@ ShellScript 0x10000 1 3", ks);
  Settle();
  KernelPrintf("shell| tracepoint set: %s\n",
               AgentFindTracepoint && AgentFindTracepoint(AgentTaskId(script), 0x10000) ? "yes" : "no");
  TypeWith("tpc 0x@ ShellScript 0x10000", ks);
  Settle();
  KernelPrintf("shell| tracepoint set: %s\n",
               AgentFindTracepoint && AgentFindTracepoint(AgentTaskId(script), 0x10000) ? "yes" : "no");
  // A message injected into a connection whose other end a task receives on.
  Object send_end = 0;
  CreateConnection(OwnAddressSpace(), 0, 0, &send_end, &ReceiveEnd);
  StartKernelTaskOnHeapStack("ShellReceiver", Receiver, kScriptPriority + 1, 4096, &ReceiverTask);
  {
    char text[96] = "sm 0x";
    Hex(text + 5, ks);
    uint32_t n = 13;
    text[n++] = ' ';
    n += Decimal(text + n, IndexOf(send_end));
    const char* rest = " \"hello, receiver\"";
    for (const char* p = rest; *p; p++) text[n++] = *p;
    text[n] = 0;
    KernelPrintf("shell| > sm <KernelSpace> <connection> \"hello, receiver\"\n");
    DebugShellCommand(text, 80, Print);
  }
  Settle();
  for (uint32_t i = 0; i < 20; i++) Nap();
  // The receiver now waits on its clock: "pending" and the object it waits on.
  {
    Error e;
    KernelObject* o = ResolveObject(KernelSpace, ReceiverTask, &e, false);
    if (o) TypeWith("ti 0x@", AgentTaskId(TaskOfObject(o)));
  }
  TypeWith("sm 0x@ 1", ks);
  Settle();
  TypeWith("sm 0x@ 99999 \"x\"", ks);
  Settle();
  Type("dbghelp");
  Type("map");
  Type("lt");
  Type("lt2");
  KernelPrintf("shell| END\n");
  for (;;) Nap();
}

int StartScript() {
  return StartKernelTaskOnHeapStack("ShellScript", Script, kScriptPriority, 8192, nullptr) ==
                 Success
             ? 0
             : 1;
}

BootModule script = {StartScript, nullptr, "Shell Script", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, script);
