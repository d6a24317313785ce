// The run-control trap word on the board.  A task of a virtual AddressSpace allowed the trap
// (run flag 0x40) enters its main routine through it, as the AddressSpace start-up does, and
// when main returns the return-from-main trap word takes it into its exit routine.  The single
// form stops the task and goes on only when a run was requested; a start that does not fit
// the task's flags, a second start and a task not allowed the trap stop the task with the
// program exception instead of looping on the trap.  The AddressSpace form starts, at the
// caller's maximum priority, every other task of its space that waits under run control, and
// a walk cut short by a due reschedule goes on at its cursor.  A kernel task takes the same
// trap through the program vector.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel/memory/vm.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/space_tasks.h"

const char ScenarioName[] = "kernel_run_control";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];
extern "C" void KernelRunControlTask(uint32_t);
extern "C" const uint8_t KernelMainReturnedAt[];
extern "C" volatile uint32_t KernelMainRan;

// The host debugger's side, as far as the run-control start asks it: the tasks it holds, the
// events the kernel posts, and a connected session.
uint32_t DebugSessionWord;
uint32_t AlternativeHaltSwitch;

namespace {

TaskRecord* attached[4];
TaskRecord* reschedule_on_resume;  // the resume of this task makes a reschedule due
TaskRecord* resumed_after_cut;     // ... and this one's shows whether the main loop ran between
bool later_pass_resumed;
TaskRecord* start_on_cut;          // started, more urgent, when the walk is cut short
TaskRecord* watched;               // the task whose first start is recorded ...
TaskRecord* watched_started_by;    // ... with the task that started it
uint32_t reschedules, caller_priority_at_resume;
TaskRecord* pending_removed;
uint32_t held_events;
// Run by the main loop between two passes of a walk that was cut short: where the walk stood.
KernelCallback between_passes;
TaskRecord* cursor_between_passes[2];
bool between_passes_ran;

void BetweenPasses(uint32_t space) {
  auto* record = reinterpret_cast<AddressSpaceRecord*>(uintptr_t(space));
  cursor_between_passes[0] = record->TaskCursor[0];
  cursor_between_passes[1] = record->TaskCursor[1];
  between_passes_ran = true;
}

}  // namespace

int AgentTaskAttached(TaskRecord* task) {
  for (TaskRecord* t : attached)
    if (t && t == task) return 1;
  return 0;
}
// The fixture's attached tasks are the host debugger's too.
int AgentTaskHostAttached(TaskRecord* task) { return AgentTaskAttached(task); }

void AgentPostTaskEvent(TaskRecord* task, uint32_t event) {
  if (event == 0x020) held_events++;
  if (task == watched && event == 0x001 && task->Status == kTaskRunning) {
    watched = nullptr;
    watched_started_by = CurrentTaskRecord;
  }
  if (task == reschedule_on_resume && event == 0x001 && task->Status == kTaskRunning) {
    reschedule_on_resume = nullptr;
    reschedules++;
    caller_priority_at_resume = CurrentTaskRecord ? CurrentTaskRecord->SchedulingPriority : 0;
    PostKernelCallback(&between_passes, uint32_t(uintptr_t(task->Space)));
    if (TaskRecord* urgent = start_on_cut) {
      start_on_cut = nullptr;
      SetTaskSchedulingPriority(urgent, 125, 0);
      ResumeTask(urgent, 0);
    }
    RequestReschedule();
  }
  if (task == resumed_after_cut && event == 0x001 && task->Status == kTaskRunning) {
    resumed_after_cut = nullptr;
    later_pass_resumed = between_passes_ran;
  }
}

void AgentRemovePendingTask(TaskRecord* task) { pending_removed = task; }

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kSlot = 0x400, kSlots = 32;
constexpr uint32_t kMainArgument = 0x130, kMainRan = 0x134, kExitRan = 0x138,
                   kWentPast = 0x13c;

enum Case : uint32_t { kSingle, kSpace, kBadForm, kWaiter };
enum Label : uint32_t { LRunControl, LMain, LExitBreakpoint, LWaiterBreakpoint };

struct Space {
  AddressSpaceRecord* record;
  Object handle;
  uint8_t* code;
  uint8_t* stack[2];
  uint32_t slots;
} space;

uint32_t At(Label label) { return reinterpret_cast<const uint32_t*>(space.code + 8)[label]; }

// The program's page and two stack pages, in which each task has a slot of its own: its data
// block at the bottom, its stack above it.
void MakeSpace() {
  space.record = NewHandBuiltSpace(40, 40, &space.handle);
  space.code = NewKernelPage();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize, "the program fits its page", size);
  memcpy(space.code, UserProgramImage, size);
  bool mapped = MapPages(space.record, kCodeVa, uint32_t(uintptr_t(space.code)), kPageSize,
                         kRegionRead | kRegionWrite | kRegionExecute) == Success;
  for (uint32_t i = 0; i < 2; i++) {
    space.stack[i] = NewKernelPage();
    mapped = mapped && MapPages(space.record, kStackVa + i * kPageSize,
                                uint32_t(uintptr_t(space.stack[i])), kPageSize,
                                kRegionRead | kRegionWrite) == Success;
  }
  Check(mapped && space.record->Executor > 0, "the space's pages are mapped, its executor runs");
}

struct Task {
  TaskRecord* record;
  uint32_t block;  // the data block's virtual address
};

uint32_t Word(const Task& t, uint32_t offset) {
  uint32_t at = t.block + offset - kStackVa;
  return *reinterpret_cast<uint32_t*>(space.stack[at / kPageSize] + at % kPageSize);
}

// A halted task of the space running case c, at base priority 100 (maximum `maximum`), with
// its run flags.
Task NewTask(Case c, uint32_t flags, uint32_t maximum = 100) {
  Task t = {nullptr, 0};
  Object task = 0, primary = 0;
  if (!Check(space.slots < kSlots && CreateTask(space.handle, kCodeVa, 8, 0, &task, &primary) ==
                                         Success,
             "CreateTask", c))
    return t;
  t.block = kStackVa + space.slots++ * kSlot;
  t.record = PrepareSpaceTask(task, t.block + kSlot - 16, 100);
  t.record->MaximumPriority = maximum;
  t.record->Context.Frame.R3 = c;
  t.record->Context.R14 = t.block;
  t.record->Context.R17To30[0] = t.block;  // ebx: the program addresses its block through it
  t.record->RunFlags = flags;
  return t;
}


// Lets the others run until every task given has stopped (bounded by passes, not time).
void UntilStopped(std::initializer_list<TaskRecord*> tasks) {
  for (int i = 0; i < 100; i++) {
    bool all = true;
    for (TaskRecord* t : tasks) all = all && Stopped(t);
    if (all) return;
    YieldToOtherTasks();
  }
}

// The task runs from its entry: resumed as RunTask resumes it, with its flags as given, at a
// scheduling priority above its base so that the start's return to the base shows.
void Start(Task& t) {
  SetTaskSchedulingPriority(t.record, 110, 0);
  ResumeTask(t.record, 0);
  UntilStopped({t.record});
}

bool StoppedAt(const TaskRecord* t, uint32_t status, uint32_t pc) {
  return t->Status == status && GetTaskProgramCounter(t) == pc;
}

// The single form and the refusals: each row one task, started with its flags.
void SingleForm() {
  struct {
    Case c;
    uint32_t flags;
    bool enters_main;  // else the program exception (code 4) stops it at the trap
    const char* what;
  } rows[] = {
      {kSingle, 0x42, true, "flags 0x42, single form: main, then the exit routine"},
      {kSingle, 0x43, true, "flags 0x43 (under run control, run requested): the same"},
      {kSingle, 0xc2, false, "flag 0x80 with the single form: refused (164)"},
      {kSpace, 0x42, false, "the AddressSpace form without flag 0x80: refused (164)"},
      {kSingle, 0x46, false, "flag 0x04, started before: the trap is not taken"},
      {kSingle, 0x02, false, "no flag 0x40: the trap is not allowed"},
      {kBadForm, 0x42, false, "r3 names no form: not a run-control trap"},
  };
  for (auto& row : rows) {
    Task t = NewTask(row.c, row.flags);
    if (!t.record) continue;
    Start(t);
    TaskRecord* r = t.record;
    if (row.enters_main) {
      Check(StoppedAt(r, kTaskStoppedByBreakpoint, At(LExitBreakpoint)) &&
                Word(t, kMainRan) == 1 && Word(t, kMainArgument) == 0x0a &&
                Word(t, kExitRan) == 1 && Word(t, kWentPast) == 0,
            row.what, r->Status, Word(t, kMainRan));
      Check(r->RunFlags == (row.flags | 0x84) && r->SchedulingPriority == r->BasePriority,
            "  flags |= 0x84, the scheduling priority back at the base", r->RunFlags,
            r->SchedulingPriority);
    } else {
      Check(StoppedAt(r, kTaskStoppedByException, At(LRunControl)) && r->Detail1 == 4 &&
                r->RunFlags == row.flags && Word(t, kMainRan) == 0 && Word(t, kWentPast) == 0,
            row.what, r->Status, r->RunFlags);
    }
  }

  // No run requested: the task stops at main, and runs from there once it is run.
  Task t = NewTask(kSingle, 0x40);
  Start(t);
  Check(StoppedAt(t.record, kTaskHalted, At(LMain)) && Word(t, kMainRan) == 0 &&
            t.record->RunFlags == 0xc4,
        "no run requested: the task stops halted at main, flags 0xc4", t.record->Status,
        GetTaskProgramCounter(t.record));
  Check(RunTask(Object(uintptr_t(t.record->TaskObject))) == Success, "RunTask");
  UntilStopped({t.record});
  Check(StoppedAt(t.record, kTaskStoppedByBreakpoint, At(LExitBreakpoint)) &&
            Word(t, kMainRan) == 1 && Word(t, kExitRan) == 1,
        "run afterwards, it goes on at main and into its exit routine", t.record->Status);

  // The host debugger connected and new tasks held: the start leaves the task for the
  // debugger at main, its pending events replaced by the hold.
  t = NewTask(kSingle, 0x42);
  NewTaskHold = 1;
  DebugSessionWord = 1;
  held_events = 0;
  pending_removed = nullptr;
  ResumeTask(t.record, 0);
  for (int i = 0; i < 20 && GetTaskProgramCounter(t.record) != At(LMain); i++)
    YieldToOtherTasks();
  Check(StoppedAt(t.record, kTaskHalted, At(LMain)) && !TaskIsQueued(t.record) &&
            pending_removed == t.record && held_events >= 1 && t.record->RunFlags == 0xc6,
        "with new tasks held, the started task waits halted at main for the debugger",
        t.record->Status, held_events);
  NewTaskHold = 0;
  DebugSessionWord = 0;
  Check(RunTask(Object(uintptr_t(t.record->TaskObject))) == Success, "RunTask");
  UntilStopped({t.record});
  Check(StoppedAt(t.record, kTaskStoppedByBreakpoint, At(LExitBreakpoint)) &&
            Word(t, kExitRan) == 1,
        "released, it runs main and its exit routine", t.record->Status);

  // The answers themselves: a started task gets 208 whichever form it asks for.
  struct {
    uint32_t flags, form;
    Error answer;
  } answers[] = {
      {0x44, kRunControlSingle, OperationAlreadyPerformed},
      {0xc4, kRunControlSpace, OperationAlreadyPerformed},
      {0xc0, kRunControlSingle, IllegalAlignment},
      {0x40, kRunControlSpace, IllegalAlignment},
  };
  Task probe = NewTask(kWaiter, 0);
  for (auto& a : answers) {
    probe.record->RunFlags = a.flags;
    Error e = RunControlTrap(probe.record, a.form);
    Check(e == a.answer && probe.record->RunFlags == a.flags && probe.record->Status == kTaskHalted,
          "RunControlTrap answers its refusal and leaves the task as it was", a.flags, e);
  }
}

// A task the debugger holds: the single form leaves it halted at main unless the shell's
// alternative-halt switch is on or the debugger itself resumed it (flag 0x08).
void DebuggerHold() {
  struct {
    uint32_t flags, alternative_halt;
    bool runs;
    const char* what;
  } rows[] = {
      {0x42, 0, false, "held by the debugger: it stays halted at main"},
      {0x42, 1, true, "held, the alternative-halt switch on: it runs main"},
      {0x4a, 0, true, "held, resumed by the debugger (0x08): it runs main"},
  };
  for (auto& row : rows) {
    Task t = NewTask(kSingle, row.flags);
    if (!t.record) continue;
    attached[0] = t.record;
    AlternativeHaltSwitch = row.alternative_halt;
    Start(t);
    bool ran = StoppedAt(t.record, kTaskStoppedByBreakpoint, At(LExitBreakpoint)) &&
               Word(t, kExitRan) == 1;
    bool held = StoppedAt(t.record, kTaskHalted, At(LMain)) && Word(t, kMainRan) == 0;
    Check((row.runs ? ran : held) && t.record->RunFlags == (row.flags | 0x84), row.what,
          t.record->Status, GetTaskProgramCounter(t.record));
  }
  attached[0] = nullptr;
  AlternativeHaltSwitch = 0;
}

// The AddressSpace form: the caller's walk over its space.
void SpaceForm() {
  // The tasks of the rows above leave run control, so that the walk meets only the rows below.
  TaskRecord* walk = space.record->Tasks;
  for (uint32_t i = 0; i < space.slots; i++, walk = walk->SpaceNext)
    walk->RunFlags &= ~kRunUnderControl;
  struct {
    uint32_t flags;
    bool exited, held_by_debugger, started;
    const char* what;
  } rows[] = {
      {0x01, false, false, true, "under run control and halted: started"},
      {0x00, false, false, false, "not under run control: left alone"},
      {0x01, true, false, false, "exited: cannot be run, left alone"},
      {0x01, false, true, false, "held by the debugger: left alone"},
      {0x09, false, true, true, "held by the debugger, but resumed by it (0x08): started"},
      {0x01, false, false, true, "under run control, after the reschedule: started"},
  };
  Task others[6];
  for (uint32_t i = 0; i < 6; i++) {
    others[i] = NewTask(kWaiter, rows[i].flags);
    if (!others[i].record) return;
    if (rows[i].exited) ExitTaskRecord(others[i].record, 7);
  }
  attached[0] = others[3].record;
  attached[1] = others[4].record;
  Task caller = NewTask(kSpace, 0xc2, 120);
  // The first started task's resume makes a reschedule due: the walk stops after it and goes
  // on where it stopped.
  reschedule_on_resume = others[0].record;
  resumed_after_cut = others[4].record;
  InitializeKernelCallback(&between_passes, BetweenPasses, "between the walk's passes");
  reschedules = 0;
  Start(caller);
  UntilStopped({others[0].record, others[4].record, others[5].record});
  for (uint32_t i = 0; i < 6; i++) {
    TaskRecord* r = others[i].record;
    bool ran = StoppedAt(r, kTaskStoppedByBreakpoint, At(LWaiterBreakpoint)) &&
               Word(others[i], kMainRan) == 1 && r->SchedulingPriority == 120;
    bool left = Word(others[i], kMainRan) == 0 &&
                r->Status == (rows[i].exited ? kTaskExited : kTaskHalted);
    Check(rows[i].started ? ran : left, rows[i].what, r->Status, Word(others[i], kMainRan));
  }
  Check(reschedules == 1 && caller_priority_at_resume == 120,
        "the walk ran at the caller's maximum priority and was cut short once", reschedules,
        caller_priority_at_resume);
  Check(between_passes_ran && later_pass_resumed &&
            cursor_between_passes[0] == others[1].record &&
            cursor_between_passes[1] == caller.record,
        "the main loop ran between the passes, the record's cursor on the next task",
        later_pass_resumed, uint32_t(uintptr_t(cursor_between_passes[0])));
  TaskRecord* c = caller.record;
  Check(StoppedAt(c, kTaskStoppedByBreakpoint, At(LExitBreakpoint)) &&
            Word(caller, kMainRan) == 1 && Word(caller, kExitRan) == 1,
        "the caller went on once at main and into its exit routine", c->Status,
        Word(caller, kMainRan));
  Check(c->RunFlags == 0xc6 && c->SchedulingPriority == 100 &&
            space.record->TaskCursor[0] == nullptr && space.record->TaskCursor[1] == nullptr,
        "the caller back at its base priority, flags 0xc6, the cursors cleared", c->RunFlags,
        c->SchedulingPriority);
  attached[0] = attached[1] = nullptr;

  // A caller without a run requested: the others start, the caller stops at main.
  for (auto& o : others) o.record->RunFlags = 0;
  Task waiter = NewTask(kWaiter, 0x01);
  Task second = NewTask(kSpace, 0xc0, 120);
  Start(second);
  UntilStopped({waiter.record});
  Check(StoppedAt(waiter.record, kTaskStoppedByBreakpoint, At(LWaiterBreakpoint)) &&
            StoppedAt(second.record, kTaskHalted, At(LMain)) &&
            second.record->RunFlags == 0xc4 && Word(second, kMainRan) == 0,
        "no run requested: the waiter starts, the caller stops halted at main",
        second.record->Status, second.record->RunFlags);
}

// Two callers: a more urgent one starts while the first one's walk is cut short; it makes its
// own walk to the end, and the first goes on with its own afterwards.
void TwoWalkers() {
  TaskRecord* walk = space.record->Tasks;
  for (uint32_t i = 0; i < space.slots; i++, walk = walk->SpaceNext)
    walk->RunFlags &= ~kRunUnderControl;
  Task w1 = NewTask(kWaiter, 0x01), w2 = NewTask(kWaiter, 0x01);
  Task first = NewTask(kSpace, 0xc2, 120), second = NewTask(kSpace, 0xc2, 125);
  if (!second.record) return;
  reschedule_on_resume = w1.record;
  start_on_cut = second.record;
  watched = w2.record;
  reschedules = 0;
  Start(first);
  UntilStopped({first.record, second.record, w1.record, w2.record});
  bool both = true;
  for (Task* t : {&first, &second})
    both = both && StoppedAt(t->record, kTaskStoppedByBreakpoint, At(LExitBreakpoint)) &&
           Word(*t, kMainRan) == 1 && Word(*t, kExitRan) == 1 && t->record->RunFlags == 0xc6;
  Check(reschedules == 1 && both, "both callers went on at main and into their exit routines",
        reschedules, second.record->Status);
  Check(Word(w1, kMainRan) == 1 && Word(w2, kMainRan) == 1 &&
            watched_started_by == second.record &&
            space.record->TaskCursor[0] == nullptr && space.record->TaskCursor[1] == nullptr,
        "the second caller's own walk started the rest; the record's cursors end clear",
        Word(w2, kMainRan), uint32_t(uintptr_t(watched_started_by)));
}

// A kernel task takes the single form through the program vector.
void KernelTask() {
  uint8_t* stack = NewKernelPage();
  TaskRecord* t = nullptr;
  Time slice = {0, 0};
  uint32_t low = uint32_t(uintptr_t(stack));
  if (!Check(CreateKernelTask("RunControl", uint32_t(uintptr_t(KernelRunControlTask)), 0, 100, 1,
                              &slice, low, low + kPageSize, &t) == Success,
             "CreateKernelTask"))
    return;
  t->RunFlags = 0x42;
  ResumeTask(t, 0);
  UntilStopped({t});
  Check(StoppedAt(t, kTaskStoppedByBreakpoint, uint32_t(uintptr_t(KernelMainReturnedAt))) &&
            KernelMainRan == 1 && t->RunFlags == 0xc6,
        "a kernel task enters its main routine through the trap word", t->Status, KernelMainRan);
}

void Driver(uint32_t) {
  MakeSpace();
  SingleForm();
  DebuggerHold();
  SpaceForm();
  TwoWalkers();
  KernelTask();
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
