// Kernel callbacks on the board: a driver task posts them and lets the main loop run by passing
// a kernel-space form's preemption point; the tick interrupt posts one from interrupt level.
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/scheduling/callback.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_callbacks";

namespace {

TaskRecord* driver;
char log_text[64];
volatile uint32_t log_length;
uint32_t last_argument;
TaskRecord* current_when_run;

void Note(char c) {
  uint32_t n = log_length;
  if (n < sizeof log_text - 1) {
    log_text[n++] = c;
    log_text[n] = 0;
    log_length = n;
  }
}

void Reset() {
  log_length = 0;
  log_text[0] = 0;
}

void First(uint32_t a) { Note('1'), last_argument = a; }
void Second(uint32_t) { Note('2'); }
void Third(uint32_t) { Note('3'); }
void Marker(uint32_t) { Note('M'); }

// A routine that makes a kernel call of its own changes the last-caller word; the run of the
// callbacks puts back the word of the call that was in progress.
uint32_t caller_in_callback;
void OverwritesLastCaller(uint32_t) {
  caller_in_callback = KernelLastCaller;
  KernelLastCaller = 0xdead;
  Note('L');
}

KernelCallback first, second, third, marker, again, at_tick, from_interrupt, task_call,
    tick_node, last_caller;

void Again(uint32_t count) {
  Note('R');
  if (count) PostKernelCallback(&again, count - 1);
}

uint32_t tick_callback_tick;
void AtTick(uint32_t) { tick_callback_tick = TicksProcessed, Note('T'); }

uint32_t interrupt_argument;
void FromInterrupt(uint32_t a) { interrupt_argument = a, Note('I'); }

void InTask(uint32_t) {
  current_when_run = CurrentTaskRecord;
  Note('S');
}

volatile uint32_t tick_routine_runs;
void TickRoutine(uint32_t) { tick_routine_runs = tick_routine_runs + 1; }

volatile uint32_t posted_from_interrupt;
void PostFromTick() {
  if (!posted_from_interrupt) {
    posted_from_interrupt = 1;
    PostKernelCallback(&from_interrupt, TicksCounted);
  }
}

// With nothing ready the main loop itself waits: ticks and tick callbacks go on, at interrupt
// level 0, until a callback makes the driver ready again.
uint32_t wake_ticks[4];
uint32_t wake_levels[4];
volatile uint32_t wakes;
KernelCallback wake;
void Wake(uint32_t) {
  uint32_t n = wakes;
  if (n < 4) {
    wake_ticks[n] = TicksProcessed;
    wake_levels[n] = InterruptLevels.Requested;
  }
  wakes = n + 1;
  if (n + 1 < 3) PostKernelCallbackAtTick(&wake, 0);
  else EnqueueReadyTask(driver, 0);
}

// A more urgent task that is ready when the driver lets the loop run: the loop runs the posted
// callbacks first, then enters it.
KernelCallback before_pick;
void BeforePick(uint32_t) { Note('C'); }
void Urgent(uint32_t) {
  Note('U');
  CurrentTaskRecord->Status = kTaskHalted;
  DequeueReadyTask(CurrentTaskRecord);
  for (;;) PassPreemptionPoint();
}

volatile uint32_t sleeper_ran;
void Sleeper(uint32_t) {
  sleeper_ran = 1;
  for (;;) BSP_Idle();
}

void DriverTask(uint32_t) {
  InitializeKernelCallback(&first, First, "first");
  InitializeKernelCallback(&second, Second, "second");
  InitializeKernelCallback(&third, Third, "third");
  InitializeKernelCallback(&marker, Marker, "marker");
  InitializeKernelCallback(&again, Again, "again");
  InitializeKernelCallback(&at_tick, AtTick, "at tick");
  InitializeKernelCallback(&from_interrupt, FromInterrupt, "from interrupt");
  InitializeKernelCallback(&task_call, InTask, "in task");

  // Both posts come before any pass of the main loop: with external interrupts off, no tick's
  // return can honour the first post's reschedule in between.
  Reset();
  DisableInterrupts();
  RescheduleRequested = 0;
  int one = PostKernelCallback(&first, 11);
  Check(RescheduleRequested == 1, "posting requests a reschedule");
  int two = PostKernelCallback(&first, 22);
  EnableInterrupts();
  Check(one == 1 && two == 0, "the second post before the run is refused");
  PassPreemptionPoint();
  Check(strcmp(log_text, "1") == 0 && last_argument == 11,
        "the routine ran once, with the first argument", last_argument);
  Check(first.State == 0, "and the callback is idle again");

  Reset();
  PostKernelCallback(&first, 1);
  PostKernelCallback(&second, 0);
  PostKernelCallback(&third, 0);
  Note('<');
  PassPreemptionPoint();
  Note('>');
  Check(strcmp(log_text, "<321>") == 0,
        "first, second, third run third, second, first, before the driver goes on");

  // Quiet posts and tick posts leave RescheduleRequested alone; the quiet one still runs at
  // the next pass of the loop, and the last-caller word survives the routines.
  Reset();
  InitializeKernelCallback(&last_caller, OverwritesLastCaller, "last caller");
  RescheduleRequested = 0;
  PostKernelCallbackQuietly(&last_caller, 0);
  PostKernelCallbackAtTick(&at_tick, 0);
  uint32_t requested = RescheduleRequested;
  Check(requested == 0, "quiet and tick posts request no reschedule", requested);
  while (log_length == 0) BSP_Idle();
  Check(log_text[0] == 'L' && KernelLastCaller == caller_in_callback &&
            caller_in_callback != 0xdead,
        "the quiet one runs at the next pass; the last-caller word is put back",
        KernelLastCaller, caller_in_callback);
  while (log_length < 2) BSP_Idle();

  // A callback posted while a more urgent task is ready runs before that task is entered.
  Reset();
  InitializeKernelCallback(&before_pick, BeforePick, "before pick");
  TaskRecord* urgent = CreateHaltedScenarioTask("Urgent", Urgent, 0, 120, 1);
  Note('<');
  PostKernelCallback(&before_pick, 0);
  urgent->Status = kTaskRunning;
  EnqueueReadyTask(urgent, 0);
  PassPreemptionPoint();
  Note('>');
  Check(strcmp(log_text, "<CU>") == 0,
        "the loop runs the callbacks before it enters the task it picks");

  // Again re-posts itself: the list of one pass is taken at once, so Marker (posted before it)
  // runs between its first and second run.
  Reset();
  PostKernelCallback(&marker, 0);
  PostKernelCallback(&again, 1);
  PassPreemptionPoint();
  Check(strcmp(log_text, "RMR") == 0, "a routine that re-posts itself runs in the next pass");

  // The tick list runs at the next processed tick.
  Reset();
  uint32_t posted_at = TicksProcessed;
  PostKernelCallbackAtTick(&at_tick, 0);
  Check(log_length == 0, "a tick callback waits for the tick");
  while (!log_length) BSP_Idle();
  Check(strcmp(log_text, "T") == 0 && tick_callback_tick == posted_at + 1,
        "and runs at the next processed tick", tick_callback_tick, posted_at);

  // From interrupt level: the tick handler posts one; it runs in the main loop.
  Reset();
  uint32_t counted = TicksCounted;
  ScenarioTickHook = PostFromTick;
  while (!log_length) BSP_Idle();
  ScenarioTickHook = nullptr;
  Check(strcmp(log_text, "I") == 0 && interrupt_argument == counted + 1,
        "a callback posted from the tick interrupt runs with its argument", interrupt_argument);

  // The tick routine list runs every tick.
  AddTickRoutine(&tick_node, TickRoutine, 0, "tick routine");
  uint32_t start = TicksProcessed;
  while (TicksProcessed < start + 3) BSP_Idle();
  Check(tick_routine_runs >= 3, "a tick routine runs on every tick", tick_routine_runs);
  tick_node.State = 0;

  // Nothing ready: the Idle task and the driver leave the ready queues.
  DequeueReadyTask(ScenarioIdleTask);
  InitializeKernelCallback(&wake, Wake, "wake");
  PostKernelCallbackAtTick(&wake, 0);
  uint32_t idle_from = TicksProcessed;
  DequeueReadyTask(driver);
  PassPreemptionPoint();
  Check(wakes == 3 && wake_ticks[0] == idle_from + 1 && wake_ticks[1] == idle_from + 2 &&
            wake_ticks[2] == idle_from + 3,
        "with nothing ready the loop goes on processing ticks", wakes, wake_ticks[2] - idle_from);
  Check(wake_levels[0] == 0 && wake_levels[1] == 0 && wake_levels[2] == 0,
        "at interrupt level 0", wake_levels[0]);
  EnqueueReadyTask(ScenarioIdleTask, 0);

  // A task callback for a halted task, more urgent than the driver: the task runs it in its own
  // context (it is the current task then) and leaves the ready queue again, never entered.
  TaskRecord* sleeper = CreateHaltedScenarioTask("Sleeper", Sleeper, 0, 110, 1);
  Reset();
  Check(PostTaskCallback(sleeper, &task_call, 5) == 1, "PostTaskCallback");
  PassPreemptionPoint();
  Check(strcmp(log_text, "S") == 0 && current_when_run == sleeper,
        "the task's synchronous call ran as that task");
  Check(!TaskIsQueued(sleeper) && !sleeper_ran, "a halted task leaves the queue, never entered");

  // A running task keeps its place after its synchronous call.
  Reset();
  Check(PostTaskCallback(driver, &task_call, 6) == 1, "PostTaskCallback to the running task");
  PassPreemptionPoint();
  Check(strcmp(log_text, "S") == 0 && current_when_run == driver && TaskIsQueued(driver),
        "it ran before the task went on, and the task stays queued");

  // A task whose object is being closed takes no synchronous call.
  sleeper->TaskObject->StateFlags |= kObjectBeingClosed | kObjectUseless;
  Check(PostTaskCallback(sleeper, &task_call, 7) == 0 && task_call.State == 0 &&
            !sleeper->Callbacks,
        "PostTaskCallback to a task being closed answers 0 and changes nothing");
  FinishScenario();
}

}  // namespace

void ScenarioMain() { driver = CreateScenarioTask("Driver", DriverTask, 0, 100, 1, 1); }
