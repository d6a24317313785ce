// The debug agent's target operations on a task of a virtual AddressSpace, with a host session
// open whose datagrams a capture routine takes (and acknowledges at once, as a host does).
#include <string.h>

#include "kernel/clocks/clock.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

const char ScenarioName[] = "debug_agent_target";


namespace {

constexpr uint32_t kCodeVa = kProgramCodeVa, kDataVa = 0x30000;

ProgramSpace space;
uint8_t* data_page;

uint32_t Function() { return space.At(0); }
uint32_t Counter() { return *reinterpret_cast<volatile uint32_t*>(data_page); }

// Notifications the host got: the task ID, the code and the tick it came at.
struct Seen {
  uint32_t task, code, tick;
};
Seen seen[256];
uint32_t seen_count;

uint32_t DecodeId(const uint8_t* p, uint32_t* at) {
  uint8_t first = p[(*at)++];
  if (first < 0x80) return first;
  uint32_t v = 0;
  for (uint32_t i = 0; i < uint32_t(first - 0x80); i++) v = v << 8 | p[(*at)++];
  return v;
}

void Capture(const uint8_t* bytes, uint32_t count) {
  if (count > 5 && bytes[0] == 1 && seen_count < 256) {
    uint32_t at = 6;
    seen[seen_count++] = {DecodeId(bytes, &at), bytes[5], TicksProcessed};
    LinkSetAcknowledged(1);  // the host acknowledges at once
  }
}

uint32_t SeenFor(uint32_t task) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < seen_count; i++) n += seen[i].task == task;
  return n;
}

void WaitTicks(uint32_t ticks) {
  uint32_t until = TicksProcessed + ticks;
  while (int32_t(TicksProcessed - until) < 0) YieldToOtherTasks();
}

void WaitStopped(TaskRecord* t) {
  while (!Stopped(t)) YieldToOtherTasks();
}

void MakeSpace() {
  MakeProgramSpace(&space, 20, kRegionRead | kRegionExecute);
  data_page = NewKernelPage();
  Check(MapProgramPage(&space, kDataVa, data_page, kRegionRead | kRegionWrite),
        "the data page is mapped");
}

bool PageMapped(uint32_t va) {
  uint32_t* slot = PageTableSlot(space.record->PageTableRoot, va, 2);
  return slot && *slot;
}

void Busy(uint32_t) {
  for (;;) YieldToOtherTasks();
}

void Driver(uint32_t) {
  // A host session whose datagrams the capture takes.
  uint32_t tid, flags, id, version, count, size;
  const void* name;
  Check(AgentConnect(0, &tid, &flags, &id, &version, &count, &name, &size) == 1, "in");
  Check(tid == AgentTaskId(&AgentSystemTask) && version == 10 && size == 220,
        "in names the System task", tid);
  AgentTransport = kAgentTransportUdp;
  AgentUdpSession.Send = Capture;
  LinkCheckMode = 1;

  MakeSpace();
  TaskRecord* t = NewProgramTask(space, 0);
  t->SliceTicks = 1;  // it takes turns with the driver at its level
  uint32_t id_t = AgentTaskId(t);
  Check(AgentTaskAttached(t), "the agent holds every task from its creation");

  // Breakpoints: a duplicate and a seventeenth fail.
  uint32_t f = Function();
  Check(AgentSetBreakpoint(id_t, f, 0, 0, 0) == 1, "sb on the function");
  Check(AgentSetBreakpoint(id_t, f, 0, 0, 0) == 0, "a duplicate sb fails");
  for (uint32_t i = 1; i < 16; i++)
    Check(AgentSetBreakpoint(id_t, kCodeVa + 0x200 + i, 0, 0, 0) == 1, "sb", i);
  Check(AgentSetBreakpoint(id_t, kCodeVa + 0x300, 0, 0, 0) == 0, "a seventeenth sb fails");
  for (uint32_t i = 1; i < 16; i++) AgentClearBreakpoint(id_t, kCodeVa + 0x200 + i, 0);
  Check(AgentSetBreakpoint(0x1234, f, 0, 0, 0) == 0, "an invented ID is refused");

  // The task runs into it: TaskStatus 1 at the function, and "rr" of PC says so.
  Check(RunTask(TaskHandle(t)) == Success, "the task is run");
  WaitStopped(t);
  uint32_t pc = 0;
  Check(t->Status == kTaskStoppedByBreakpoint, "stopped by the breakpoint", t->Status);
  Check(AgentReadRegister(id_t, 96, &pc) == 1 && pc == f, "rr of PC is the function", pc, f);
  Check(space.code[f - kCodeVa] == UserProgramImage[f - kCodeVa],
        "the breakpoint is out of the code while the task is stopped",
        space.code[f - kCodeVa]);

  // Watchpoints: never on the task page or the call gate's; a write stops the task.
  uint32_t slot = 0, second = 0;
  Check(AgentSetWatchpoint(id_t, 2, 0xBFFFC000, 4, ~3u, 0, &slot) == 0, "no watch on the task page");
  Check(AgentSetWatchpoint(id_t, 2, 0xBFFF5000, 4, ~3u, 0, &slot) == 0, "no watch on the gate page");
  Check(AgentSetWatchpoint(id_t, 2, kDataVa, 4, ~3u, 0, &slot) == 1, "a write watch");
  Check(AgentSetWatchpoint(id_t, 2, kDataVa + 0x100, 4, ~3u, 0, &second) == 1, "a second");
  Check(!PageMapped(kDataVa), "the watched page is out of the table");
  Check(AgentClearWatchpoint(id_t, second) == 1 && !PageMapped(kDataVa),
        "clearing one of two keeps the page protected");
  // A write watch on the word the function only reads: its read is let through for one
  // instruction, and the write right after it must still fault and stop the task.
  Check(AgentSetWatchpoint(id_t, 2, kDataVa + 4, 4, ~3u, 0, &second) == 1, "a watch on the word read");
  uint32_t before = Counter();
  Check(AgentClearBreakpoint(id_t, f, 0) == 1, "cb");
  Check(AgentGoTask(id_t, 0, 0) == 1, "go");
  WaitStopped(t);
  Check(t->Status == kTaskStoppedByWatchpoint, "the write stops the task", t->Status);
  Check(Counter() == before, "before the write was done", Counter(), before);
  Check(AgentClearWatchpoint(id_t, second) == 1 && AgentClearWatchpoint(id_t, slot) == 1 &&
            PageMapped(kDataVa),
        "the last watch gone, the page is mapped again");

  // The system halt: "ha" type 4 fails while it holds, "cb" type 5 ends it.
  uint32_t halted_at, changed;
  const void* regs;
  Check(AgentGroupAction(0, 1, 1, 0, 0) == 1 && SystemHalted, "ga halts the system");
  Check(AgentHaltTask(0, 4, &halted_at, &changed, &regs) == 0, "ha type 4 while halted");
  Check(AgentClearBreakpoint(0, 0, 5) == 1 && !SystemHalted, "cb type 5 resumes");

  // Tasks named "__HT_" are let go unreported, and keep running.
  TaskRecord* hidden = CreateScenarioTask("__HT_hidden", Busy, 0, 50, 1, 1);
  uint32_t hidden_id = AgentTaskId(hidden);
  while (AgentTaskAttached(hidden)) YieldToOtherTasks();
  Check(SeenFor(hidden_id) == 0, "a __HT_ task is never reported");
  Check(hidden->Status == kTaskRunning, "and keeps running", hidden->Status);

  // The rate limit: a running task's second status change within two seconds waits for them;
  // a task that stops is reported at once.
  TaskRecord* busy = CreateScenarioTask("busy", Busy, 0, 50, 1, 1);
  uint32_t busy_id = AgentTaskId(busy);
  while (SeenFor(busy_id) < 1) YieldToOtherTasks();
  WaitTicks(3 * GetTickRate());
  uint32_t n = SeenFor(busy_id);
  AgentPostTaskEvent(busy, kAgentEventStatus);
  while (SeenFor(busy_id) < n + 1) YieldToOtherTasks();
  uint32_t first_tick = TicksProcessed;
  AgentPostTaskEvent(busy, kAgentEventStatus);
  while (SeenFor(busy_id) < n + 2) YieldToOtherTasks();
  uint32_t held = TicksProcessed - first_tick;
  Check(held >= 2 * GetTickRate(), "the second change waits two seconds", held);
  uint32_t m = SeenFor(busy_id);
  uint32_t stop_tick = TicksProcessed;
  HaltTaskRecord(busy);
  while (SeenFor(busy_id) < m + 1) YieldToOtherTasks();
  Check(TicksProcessed - stop_tick < 2 * GetTickRate(), "a stop is reported at once",
        TicksProcessed - stop_tick);

  // Quit: the breakpoints go, the program runs past the old one, its text as it was.
  Check(AgentSetBreakpoint(id_t, f, 0, 0, 0) == 1, "sb again");
  Check(AgentQuit(0) == 1, "qu");
  before = Counter();
  Check(ResumeTask(t, 0) == Success, "the task goes on");
  while (Counter() < before + 100) YieldToOtherTasks();
  Check(t->Status == kTaskRunning, "it runs past the old breakpoint", t->Status);
  bool same = true;
  for (uint32_t i = 0; i < uint32_t(UserProgramImageEnd - UserProgramImage); i++) {
    uint32_t b = 0;
    if (!AgentReadMemory(id_t, 0, kCodeVa + i, &b, 1) || uint8_t(b) != UserProgramImage[i]) {
      same = false;
      break;
    }
  }
  Check(same, "its text reads as the program was");
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  AgentStart();
  CreateScenarioTask("driver", Driver, 0, 100, 1, 1);
}
