// The Task calls that read and set a task's words: status, priorities and weights, timers,
// counters, names and the plain accessors.
#include "kernel/call_table.h"

namespace calls {

// Like every handler in this namespace, it answers KernelCallNotImplemented without touching the
// frame: the CallFrame parameter has no name, so no argument is read, no task record is looked up
// and no output word is written. A caller must test the Error before it uses a result.
Error GetTaskStatus(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskProcessorWord(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskNotificationCount(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskPriorityAndWeight(CallFrame&) { return KernelCallNotImplemented; }
// The setters refuse just as the getters do, so the task's priorities, weight and place in the
// ready queues stay as they were.
Error SetTaskPriorityAndWeight(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskMaximumPriorityAndWeight(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskMaximumPriorityAndWeight(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskArgument(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskArgument(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskCounter(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskCounter(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskTimer(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskTimer(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskInterruptVector(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskName(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskName(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskExecutableFile(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskExecutableFile(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskStackLimits(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskStackLimits(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskNotificationMask(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskNotificationMask(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskExceptionRecord(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskOptions(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskOptions(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskUniqueId(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskRunFlags(CallFrame&) { return KernelCallNotImplemented; }
Error GetTaskRunFlags(CallFrame&) { return KernelCallNotImplemented; }
// Nothing is posted to the debug agent here; the answer is the same constant whatever the
// arguments, so repeating the call changes nothing.
Error PostTaskAgentEvent(CallFrame&) { return KernelCallNotImplemented; }
Error SetTaskInheritedWords(CallFrame&) { return KernelCallNotImplemented; }

}  // namespace calls
