// The kernel's access to a task's saved registers (see exception_frame.h for which x86
// register each word stands for).
#include "kernel/processor/exception.h"
#include "kernel/tasks/task.h"

// The accessors of this file work on the saved frame in the task's record alone and check neither
// the task pointer nor its status. R3 carries a call's result and Cr its success mark, so
// SetTaskPreempted touches only the first.
uint32_t GetTaskStackPointer(const TaskRecord* task) { return task->Context.Frame.R1; }
void SetTaskStackPointer(TaskRecord* task, uint32_t value) { task->Context.Frame.R1 = value; }
uint32_t GetTaskProgramCounter(const TaskRecord* task) { return task->Context.Frame.Pc; }
void SetTaskProgramCounter(TaskRecord* task, uint32_t value) { task->Context.Frame.Pc = value; }
void SetTaskReturnValue(TaskRecord* task, uint32_t value) { task->Context.Frame.R3 = value; }
void SetTaskLinkRegister(TaskRecord* task, uint32_t value) { task->Context.Frame.Lr = value; }
void SetTaskPreempted(TaskRecord* task) { task->Context.Frame.R3 = uint32_t(Preempted); }

// AwaitHostAnswer reads this pair back: with the equal bit set it returns {value, 0}, with it
// clear {-1, value}, so after a failure value is the errno. The other bits of Cr keep their state.
void SetTaskCallResult(TaskRecord* task, uint32_t value, uint32_t failed) {
  task->Context.Frame.R3 = value;
  if (failed) task->Context.Frame.Cr &= ~kCrEqual;
  else task->Context.Frame.Cr |= kCrEqual;
}
