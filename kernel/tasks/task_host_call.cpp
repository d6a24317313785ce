// A kernel task's builtin host call while the host debugger serves them: the agent stops the
// task in TaskStatus 13 and its answer ("sc", or the end of the session) sets the task's call
// result and runs it again.  A trap returns into the task with that result in its registers;
// a kernel task that called as a function parks at the preemption point instead, and finds
// the same result in its record when it is entered again.
#include "kernel/tasks/task_host_call.h"

#include "kernel/memory/address_space.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"

TaskRecord* RunningKernelTask() {
  TaskRecord* task = CurrentTaskRecord;
  if (!task || !task->Space || task->Space->Virtual) return nullptr;
  // While a kernel task runs, SPRG3 points at its context; anywhere else (the main loop, a
  // callback, an exception level) at a nesting frame.
  if (GetSPRG3() != uint32_t(uintptr_t(&task->Context))) return nullptr;
  return task;
}

BuiltinResult AwaitHostAnswer(TaskRecord* task) {
  // Parked, the task is entered again only once it is ready: after the answer.  A pass while
  // it still waits (its synchronous calls run) parks it again.
  while (task->Status == kTaskInSystemCall) {
    RequestReschedule();
    PreemptionPoint(0);
  }
  uint32_t value = task->Context.Frame.R3;
  if (task->Context.Frame.Cr & kCrEqual) return {int32_t(value), 0};
  return {-1, int32_t(value)};
}
