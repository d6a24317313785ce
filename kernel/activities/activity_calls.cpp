// The Activity calls, and the Task and AddressSpace calls that create and drive activities,
// connections and tasks.
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/processor/exception.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"

namespace calls {

// The handlers here unpack a CallFrame: f.Self is the object the call is made on, f.V(n) an input
// value, and OutObject and OutWord are where results go. The :: picks the kernel's own function
// over the handler of the same name.
Error CreateTask(CallFrame& f) {
  return ::CreateTask(f.Self, f.V(0), f.V(1), f.V(2), f.OutObject(0), f.OutObject(1));
}
Error ContinueTask(CallFrame& f) { return ResumeTask(TaskOfObject(f.Self), 1); }
Error RunTask(CallFrame& f) { return KernelRunTask(TaskOfObject(f.Self)); }
Error HaltTask(CallFrame& f) { return HaltTaskRecord(TaskOfObject(f.Self)); }
Error ExitTask(CallFrame& f) { return ExitTaskRecord(TaskOfObject(f.Self), f.V(0)); }
// Inputs are the code, then the address; the program counter is read from the task itself. The
// caller gets Success whatever the report leads to.
Error RaiseTaskException(CallFrame& f) {
  TaskRecord* task = TaskOfObject(f.Self);
  ReportTaskException(f.V(0), f.V(1), GetTaskProgramCounter(task), task);
  return Success;
}

Error CheckForActivity(CallFrame& f) {
  return ::CheckForActivity(f.Self, f.OutWord[0], f.OutWord[1]);
}
// Takes the result places twice: the addresses in V(2) and V(3) are kept for a task that has to
// block, while the OutWords are filled at once if an activity has already completed.
Error WaitForActivity(CallFrame& f) {
  return ::WaitForActivity(f.Self, f.V(2), f.V(3), f.OutWord[0], f.OutWord[1]);
}

// Both options travel in input 0, the second one in that entry's second word, so V(1) is not read.
Error CreateConnection(CallFrame& f) {
  return ::CreateConnection(f.Self, f.V(0), *f.InSecondWord(0), f.OutObject(0), f.OutObject(1));
}

// Unlike AsynchronousSend, which finds its object ready in f.Objects[0], this resolves the handle
// itself in the caller's AddressSpace; error is meaningful only when no object comes back.
Error AsynchronousReceive(CallFrame& f) {
  Error error;
  KernelObject* object = ResolveObject(f.Caller, f.V(0), &error, false);
  if (!object) return error;
  return ActivityReceive(f.Self, object, f.V(1));
}
Error AsynchronousSend(CallFrame& f) { return ActivitySend(f.Self, f.Objects[0], f.V(1)); }
Error GetActivityStatus(CallFrame& f) { return ::GetActivityStatus(f.Self); }
Error CreateActivity(CallFrame& f) {
  return ::CreateActivity(f.Self, f.V(0), f.V(1), f.V(2), f.OutObject(0));
}
Error CancelActivity(CallFrame& f) { return ::CancelActivity(f.Self, f.OutWord[0]); }
Error SuspendActivity(CallFrame& f) { return ::SuspendActivity(f.Self); }
Error ResumeActivity(CallFrame& f) { return ::ResumeActivity(f.Self); }
Error GetCurrentActivityPriority(CallFrame& f) {
  return ::GetCurrentActivityPriority(f.Self, f.OutWord[0]);
}
Error SetCurrentActivityPriority(CallFrame& f) {
  return ::SetCurrentActivityPriority(f.Self, f.V(0));
}
Error SetActivityUserError(CallFrame& f) { return ::SetActivityUserError(f.Self, f.V(0)); }
Error SetActivityBuffers(CallFrame& f) { return ::SetActivityBuffers(f.Self, f.V(0)); }
Error GetCurrentActivity(CallFrame& f) { return ::GetCurrentActivity(f.Self, f.OutObject(0)); }
Error CreateSendActivity(CallFrame& f) { return ::CreateSendActivity(f.Self, f.OutObject(0)); }
Error SetActivityPriority(CallFrame& f) { return ::SetActivityPriority(f.Self, f.V(0)); }

Error ObtainMutexSemaphore(CallFrame& f) {
  return Error(::ObtainMutexSemaphore(f.Self, f.V(0), f.V(1)));
}
Error ReleaseMutexSemaphore(CallFrame& f) { return ::ReleaseMutexSemaphore(f.Self, f.V(0), f.V(1)); }

}  // namespace calls
