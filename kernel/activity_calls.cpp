// The Activity calls, and the Task and AddressSpace calls that create and drive activities,
// connections and tasks.
#include "kernel/call_table.h"

namespace calls {

// The frame parameter is unnamed because the answer depends on nothing in it: no argument is read
// and no output is written, so a caller must test the Error before using a result.
Error CreateTask(CallFrame&) { return KernelCallNotImplemented; }
Error ContinueTask(CallFrame&) { return KernelCallNotImplemented; }
Error RunTask(CallFrame&) { return KernelCallNotImplemented; }
Error HaltTask(CallFrame&) { return KernelCallNotImplemented; }
Error CheckForActivity(CallFrame&) { return KernelCallNotImplemented; }
Error CreateConnection(CallFrame&) { return KernelCallNotImplemented; }
Error AsynchronousReceive(CallFrame&) { return KernelCallNotImplemented; }
Error AsynchronousSend(CallFrame&) { return KernelCallNotImplemented; }
Error GetActivityStatus(CallFrame&) { return KernelCallNotImplemented; }
Error CreateActivity(CallFrame&) { return KernelCallNotImplemented; }
Error CancelActivity(CallFrame&) { return KernelCallNotImplemented; }
Error SuspendActivity(CallFrame&) { return KernelCallNotImplemented; }
Error ResumeActivity(CallFrame&) { return KernelCallNotImplemented; }
Error GetCurrentActivityPriority(CallFrame&) { return KernelCallNotImplemented; }
Error SetCurrentActivityPriority(CallFrame&) { return KernelCallNotImplemented; }
Error ExitTask(CallFrame&) { return KernelCallNotImplemented; }
// Leaves both activities as they are: a receiver that the transfer engine set to
// WaitingForUserError keeps that status after this call.
Error SetActivityUserError(CallFrame&) { return KernelCallNotImplemented; }
Error SetActivityBuffers(CallFrame&) { return KernelCallNotImplemented; }
Error GetCurrentActivity(CallFrame&) { return KernelCallNotImplemented; }
Error CreateSendActivity(CallFrame&) { return KernelCallNotImplemented; }
Error SetActivityPriority(CallFrame&) { return KernelCallNotImplemented; }
Error RaiseTaskException(CallFrame&) { return KernelCallNotImplemented; }
// Distinct from the global ObtainMutexSemaphore, which takes the semaphore and two words and
// answers an int32_t; this one does not forward to it.
Error ObtainMutexSemaphore(CallFrame&) { return KernelCallNotImplemented; }
Error ReleaseMutexSemaphore(CallFrame&) { return KernelCallNotImplemented; }
// Returns at once and never blocks, so the caller gets KernelCallNotImplemented here, not
// Preempted.
Error WaitForActivity(CallFrame&) { return KernelCallNotImplemented; }

}  // namespace calls
