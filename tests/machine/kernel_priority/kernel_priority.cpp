// The scheduler's priority and queue operations, driven by a kernel task at level 20.  The
// driver works on the queues directly with external interrupts off, so that no tick can change
// RescheduleRequested between a case's operation and its check, and no interrupt's return can
// hand the processor to a more urgent helper that the driver has queued only to look at the
// queues: each case sees exactly the requests of the operation it makes.
#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_priority";

// The debug agent's event hook: the scenario counts the priority-change events.
uint32_t priority_events;
void AgentPostTaskEvent(TaskRecord*, uint32_t event) {
  if (event == 4) priority_events++;
}

namespace {

TaskRecord* driver;
volatile uint32_t order[8];
volatile uint32_t order_count;

KernelObject* ObjectOf(TaskRecord* task) { return task->TaskObject; }

TaskRecord* Helper(const char* name, void (*body)(uint32_t), uint32_t priority, uint32_t weight = 1) {
  TaskRecord* t = CreateHaltedScenarioTask(name, body, 0, priority, weight);
  t->Status = kTaskRunning;
  return t;
}

// A helper that notes that it ran and then leaves the ready queue for good.
void NoteAndLeave(uint32_t) {
  order[order_count] = 'U';
  order_count = order_count + 1;
  CurrentTaskRecord->Status = kTaskHalted;
  DequeueReadyTask(CurrentTaskRecord);
  for (;;) PassPreemptionPoint();
}

void Idle(uint32_t) {
  for (;;) BSP_Idle();
}

volatile uint32_t ordinary_ran;
void Ordinary(uint32_t) {
  ordinary_ran = 1;
  for (;;) BSP_Idle();
}

// Runs while the system is held: notes the ticks it sees, then takes the ordinary task away and
// lets the system go.
volatile uint32_t held_ticks_seen;
TaskRecord* ordinary_task;
void RunsWhileHalted(uint32_t) {
  uint32_t first = TicksProcessed;
  while (TicksProcessed < first + 5) BSP_Idle();
  held_ticks_seen = TicksProcessed - first;
  DequeueReadyTask(ordinary_task);
  SystemHalted = 0;
  CurrentTaskRecord->Status = kTaskHalted;
  DequeueReadyTask(CurrentTaskRecord);
  for (;;) PassPreemptionPoint();
}

void RaiseAndLower() {
  uint32_t previous = 0;
  RescheduleRequested = 0;
  Error e = RaiseTaskPriority(ObjectOf(driver), 30, &previous);
  Check(e == Success && previous == 20 && driver->SchedulingPriority == 30,
        "RaiseTaskPriority raises the current task", uint32_t(e), previous);
  Check(RescheduleRequested == 0, "raising the current task requests no reschedule");
  Check(HighestReadyQueue == &MainReadyQueues[30] && HighestReadyQueue->Head == driver,
        "it heads the highest queue");

  struct {
    bool raise;
    uint32_t priority;
    Error answer;
    const char* what;
  } const errors[] = {
      {true, 41, ExceedsMaximumPriority, "a raise above the maximum gives 26"},
      {true, 29, IllegalPriority, "a raise below the current priority gives 25"},
      {false, 31, IllegalPriority, "a lower above the current priority gives 25"},
      {false, 41, ExceedsMaximumPriority, "a lower above the maximum gives 26"},
  };
  for (const auto& c : errors) {
    Error got = c.raise ? RaiseTaskPriority(ObjectOf(driver), c.priority, &previous)
                        : LowerTaskPriority(ObjectOf(driver), c.priority, &previous);
    Check(got == c.answer && driver->SchedulingPriority == 30, c.what, uint32_t(got));
  }
  driver->MaximumWeight = 0;
  Check(RaiseTaskPriority(ObjectOf(driver), 40, &previous) == TooMuchWeight,
        "a raise to the maximum with more weight than its quota gives 29");
  driver->MaximumWeight = 1;

  TaskRecord* other = Helper("Other", Idle, 5);
  Check(RaiseTaskPriority(ObjectOf(other), 6, &previous) == TaskMustBeCurrentTask,
        "another task cannot be raised with it (96)");

  // U waits at 25.  Lowering to 26 and then to 25 (at the head) keeps the driver first; to 24
  // it is not, and the reschedule lets U run before the driver goes on.
  TaskRecord* u = Helper("U", NoteAndLeave, 25);
  EnqueueReadyTask(u, 0);
  RescheduleRequested = 0;
  Check(LowerTaskPriority(ObjectOf(driver), 26, &previous) == Success && RescheduleRequested == 0,
        "lowering while still heading the highest queue requests nothing");
  Check(LowerTaskPriority(ObjectOf(driver), 25, &previous) == Success && RescheduleRequested == 0 &&
            MainReadyQueues[25].Head == driver,
        "lowering to U's level puts the driver at the head, still first");
  Check(LowerTaskPriority(ObjectOf(driver), 24, &previous) == Success && RescheduleRequested == 1,
        "lowering below U requests a reschedule");
  order_count = 0;
  PassPreemptionPoint();
  order[order_count] = 'D';
  order_count = order_count + 1;
  Check(order_count == 2 && order[0] == 'U' && order[1] == 'D', "U ran before the driver went on");
  SetTaskSchedulingPriority(driver, 20, 1);
}

void WeightsAndLimits() {
  TaskRecord* w = Helper("W", Idle, 45, 0);
  EnqueueReadyTask(w, 0);
  Check(!TaskIsQueued(w) && !(ReadyBitmap[45 / 32] & (1u << (45 % 32))),
        "a task of weight 0 is never queued");
  TaskRecord* x = Helper("X", Idle, 46);
  EnqueueReadyTask(x, 0);
  Check(TaskIsQueued(x), "a task of weight 1 is");
  SetTaskWeight(x, 0);
  Check(!TaskIsQueued(x) && !(ReadyBitmap[46 / 32] & (1u << (46 % 32))),
        "setting a queued task's weight to 0 takes it off");

  priority_events = 0;
  uint32_t old = SetTaskSchedulingPriority(w, 300, 0);
  Check(old == 45 && w->SchedulingPriority == 255 && !TaskIsQueued(w),
        "SetTaskSchedulingPriority with 300 sets 255; an unqueued task only changes its word",
        w->SchedulingPriority);
  SetTaskSchedulingPriority(w, 255, 0);
  Check(priority_events == 1, "a change posts the priority event once; no change, none",
        priority_events);
  SetTaskWeight(x, 1);
  EnqueueReadyTask(x, 0);
  SetTaskSchedulingPriority(x, 300, 0);
  Check(MainReadyQueues[255].Head == x && HighestReadyQueue == &MainReadyQueues[255],
        "a queued task moves to the queue of 255");
  DequeueReadyTask(x);
  RescheduleRequested = 0;

  struct {
    Time slice;
    uint32_t ticks;
  } const slices[] = {{{0, 0}, 0},          {{0, 1}, 1},           {{0, 0x80000000u}, 30},
                      {{1, 0}, 60},         {{0, 0x02222222u}, 1}, {{0, 0x02000000u}, 0 + 1},
                      {{2, 0x04444445u}, 121}};
  bool rounded = true;
  for (const auto& c : slices) {
    SetTaskSliceTime(x, &c.slice);
    rounded = rounded && x->SliceTicks == c.ticks;
  }
  Check(rounded, "slice times in ticks, to the nearest tick, 0 only for no slicing");
}

// Which queue changes ask for a reschedule while the driver (20) heads the highest queue.
void EnqueueAndDequeueRequests() {
  TaskRecord* t = Helper("T", Idle, 20);
  struct {
    uint32_t priority;
    int at_head;
    uint32_t enqueue, dequeue;  // RescheduleRequested after each
    const char* what;
  } const cases[] = {
      {20, 0, 0, 0, "at the driver's level, at the tail: no reschedule either way"},
      {20, 1, 1, 0, "at the driver's level, at the head: a reschedule"},
      {15, 1, 0, 0, "below the highest level: none"},
      {25, 0, 1, 1, "above it: a reschedule, and another when the level empties again"},
  };
  for (const auto& c : cases) {
    SetTaskSchedulingPriority(t, c.priority, 0);
    RescheduleRequested = 0;
    EnqueueReadyTask(t, c.at_head);
    uint32_t on_enqueue = RescheduleRequested;
    RescheduleRequested = 0;
    DequeueReadyTask(t);
    uint32_t on_dequeue = RescheduleRequested;
    RescheduleRequested = 0;
    Check(on_enqueue == c.enqueue && on_dequeue == c.dequeue &&
              HighestReadyQueue == &MainReadyQueues[20] && MainReadyQueues[20].Head == driver,
          c.what, on_enqueue, on_dequeue);
  }

  // The driver defers itself to the next cycle: alone at its level it heads it again at once
  // and nothing is requested; with T waiting there, T heads the level and a reschedule is due.
  RescheduleRequested = 0;
  DeferTaskToNextCycle(driver);
  uint32_t alone = RescheduleRequested;
  SetTaskSchedulingPriority(t, 20, 0);
  EnqueueReadyTask(t, 0);
  RescheduleRequested = 0;
  DeferTaskToNextCycle(driver);
  uint32_t with_t = RescheduleRequested;
  bool behind = MainReadyQueues[20].Head == t && OverflowReadyQueues[20].Head == driver;
  DequeueReadyTask(t);  // the level's queues swap back to the driver
  RescheduleRequested = 0;
  Check(alone == 0 && with_t == 1 && behind && MainReadyQueues[20].Head == driver,
        "a deferral asks for a reschedule only when another task now heads the level", alone,
        with_t);
}

void QueueRepairs() {
  // A more urgent task made ready, then the current task raised in the same step: the raise
  // must not hide the other task.
  TaskRecord* x = Helper("Urgent", Idle, 50);
  EnqueueReadyTask(x, 0);
  SetTaskSchedulingPriority(driver, 30, 1);
  Check(HighestReadyQueue == &MainReadyQueues[50] && PickNextTask() == x,
        "raising the current task keeps a more urgent ready task the highest");
  DequeueReadyTask(x);
  SetTaskSchedulingPriority(driver, 20, 1);

  // The only task of the highest level, not the current one, lowered below where it was.
  TaskRecord* z = Helper("Z", Idle, 60);
  EnqueueReadyTask(z, 0);
  SetTaskSchedulingPriority(z, 40, 0);
  Check(PickNextTask() == z && HighestReadyQueue == &MainReadyQueues[40],
        "a lowered task that was alone at the top stays the one to run");
  // Lowered again, below the driver's level: the driver is now the most urgent, not the level
  // the task went to.
  RescheduleRequested = 0;
  SetTaskSchedulingPriority(z, 10, 0);
  Check(HighestReadyQueue == &MainReadyQueues[20] && PickNextTask() == driver &&
            RescheduleRequested == 1,
        "lowered below another ready level, the task leaves that level the highest",
        HighestReadyQueue->Level);
  DequeueReadyTask(z);

  // Two tasks at 70: deferring the first moves it behind into the overflow queue.
  TaskRecord* p = Helper("P", Idle, 70);
  TaskRecord* q = Helper("Q", Idle, 70);
  EnqueueReadyTask(p, 0);
  EnqueueReadyTask(q, 0);
  p->SliceUsed = 2;
  p->SlicesUsed = 1;
  DeferTaskToNextCycle(p);
  Check(MainReadyQueues[70].Head == q && OverflowReadyQueues[70].Head == p &&
            p->SliceUsed == 0 && p->SlicesUsed == 0,
        "RequeueTask's deferral: the next cycle, fresh counters");
  DequeueReadyTask(q);
  Check(MainReadyQueues[70].Head == p && !OverflowReadyQueues[70].Head,
        "the queues swap when the main one runs empty");
  DequeueReadyTask(p);
  RescheduleRequested = 0;
}

void WhileHalted() {
  // An ordinary task at 100 and a run-while-halted kernel task at 60.
  TaskRecord* ordinary = Helper("Ordinary", Ordinary, 100);
  ordinary_task = ordinary;
  TaskRecord* held = Helper("Held", RunsWhileHalted, 60);
  held->Options = kTaskRunsWhileHalted;
  EnqueueReadyTask(ordinary, 0);
  EnqueueReadyTask(held, 0);
  SystemHalted = 1;
  Check(PickNextTask() == held, "while halted the most urgent eligible task is chosen",
        uint32_t(uintptr_t(PickNextTask())));
  // The loop runs only it; ticks are processed, its slices are not charged.
  uint32_t before = TicksProcessed;
  PassPreemptionPoint();
  Check(held_ticks_seen == 5 && TicksProcessed >= before + 5, "ticks go on while halted",
        held_ticks_seen);
  Check(held->SliceUsed == 0 && held->TotalTicks == 0, "but no slice is charged",
        held->SliceUsed, held->TotalTicks);
  Check(!ordinary_ran, "the ordinary task never ran while the system was held");
}

void Driver(uint32_t) {
  DisableInterrupts();
  RaiseAndLower();
  WeightsAndLimits();
  EnqueueAndDequeueRequests();
  QueueRepairs();
  EnableInterrupts();
  WhileHalted();
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  driver = CreateScenarioTask("Driver", Driver, 0, 20, 1, 1);
  driver->MaximumPriority = 40;
}
