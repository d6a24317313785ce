// The Task calls that read and set a task's words: status, priorities and weights, timers,
// counters and the plain accessors, with the dispatcher operations of these and of the name
// calls (whose copies live with the status names).
#include "kernel/tasks/task_info.h"

#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/clocks/clock.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"

namespace {

// Lets an operation with several outputs serve a caller that wants only some of them: a null
// pointer skips the store. Operations that insist on their output test the pointer themselves and
// answer MustNotBeNULL.
void Put(uint32_t* out, uint32_t value) {
  if (out) *out = value;
}

// Cuts a task's weight to its quota when it runs at its maximum priority.
void LimitWeightAtMaximum(TaskRecord* task) {
  // A weight above the quota is legal below the maximum priority, so both conditions are needed.
  // With MaximumWeight 100 and Weight 300, a task scheduled at its maximum is cut to 100, while
  // one scheduled lower keeps 300. The test reads SchedulingPriority, so that must be up to date
  // before the call.
  if (task->SchedulingPriority == task->MaximumPriority && task->Weight > task->MaximumWeight)
    SetTaskWeight(task, task->MaximumWeight);
}

}  // namespace

// --- Status, exception record and accessors --------------------------------------------------

Error GetTaskStatus(KernelObject* task_object, uint32_t* status, uint32_t* detail1,
                    uint32_t* detail2) {
  TaskRecord* task = TaskOfObject(task_object);
  Put(status, task->Status);
  // Only some statuses carry details; the outputs of the others are left as they were.
  switch (task->Status) {
    // Exceptions and exits carry one detail word; detail2 is not written for them, so a caller
    // must look at the status before it uses either output.
    case kTaskStoppedByException:
    case kTaskExited:
      Put(detail1, task->Detail1);
      break;
    case kTaskStoppedByWatchpoint:
    case kTaskInSystemCall:
      Put(detail1, task->Detail1);
      Put(detail2, task->Detail2);
      break;
    default:
      break;
  }
  return Success;
}

Error GetTaskProcessorWord(KernelObject* task_object, uint32_t* value) {
  Put(value, TaskOfObject(task_object)->ProcessorWord);
  return Success;
}

Error GetTaskNotificationCount(KernelObject* task_object, uint32_t* count) {
  // The count is the only result, so a null output is an error here rather than an output not
  // wanted.
  if (!count) return MustNotBeNULL;
  // A negative count is waits outstanding, not notifications to take.
  int32_t n = TaskOfObject(task_object)->NotificationCount;
  *count = n < 0 ? 0 : uint32_t(n);
  return Success;
}

Error SetTaskNotificationMask(KernelObject* task_object, uint32_t mask) {
  TaskOfObject(task_object)->NotificationMask = mask;
  return Success;
}

Error GetTaskNotificationMask(KernelObject* task_object, uint32_t* mask) {
  if (!mask) return MustNotBeNULL;
  *mask = TaskOfObject(task_object)->NotificationMask;
  return Success;
}

Error GetTaskExceptionRecord(KernelObject* task_object, uint32_t* reason, uint32_t* pc,
                             uint32_t* code, uint32_t* address) {
  TaskRecord* task = TaskOfObject(task_object);
  Put(reason, task->ExceptionReason);
  Put(pc, task->ExceptionPc);
  Put(code, task->ExceptionCode);
  Put(address, task->ExceptionAddress);
  return Success;
}

Error SetTaskArgument(KernelObject* task_object, uint32_t value) {
  TaskOfObject(task_object)->Argument = value;
  return Success;
}

Error GetTaskArgument(KernelObject* task_object, uint32_t* value) {
  if (!value) return MustNotBeNULL;
  *value = TaskOfObject(task_object)->Argument;
  return Success;
}

Error SetTaskRunFlags(KernelObject* task_object, uint32_t flags) {
  // The field is a full word but holds one byte of flags: 0x1c1 is stored as 0xc1, which is
  // kRunSpaceForm, kRunTrapAllowed and kRunUnderControl. The whole byte is replaced, so a caller
  // that changes one flag must read the others first.
  TaskOfObject(task_object)->RunFlags = flags & 0xff;
  return Success;
}

Error GetTaskRunFlags(KernelObject* task_object, uint32_t* flags) {
  if (!flags) return MustNotBeNULL;
  *flags = TaskOfObject(task_object)->RunFlags & 0xff;
  return Success;
}

Error SetTaskOptions(KernelObject* task_object, uint32_t options) {
  TaskOfObject(task_object)->Options = options;
  return Success;
}

Error GetTaskOptions(KernelObject* task_object, uint32_t* options) {
  if (!options) return MustNotBeNULL;
  *options = TaskOfObject(task_object)->Options;
  return Success;
}

Error SetTaskInheritedWords(KernelObject* task_object, uint32_t word1, uint32_t word2) {
  TaskRecord* task = TaskOfObject(task_object);
  task->InheritedWords[0] = word1;
  task->InheritedWords[1] = word2;
  return Success;
}

Error SetTaskInterruptVector(KernelObject* task_object, uint32_t address) {
  TaskRecord* task = TaskOfObject(task_object);
  task->InterruptVector = address;
  // The separate flag tells a vector at address 0 from no vector. Passing 0 therefore still marks
  // the vector as present; it does not remove it.
  task->HasInterruptVector = 1;
  return Success;
}

Error SetTaskStackLimits(KernelObject* task_object, uint32_t low, uint32_t high) {
  TaskRecord* task = TaskOfObject(task_object);
  // Both limits are replaced together; a caller that wants to move only one must pass the other's
  // current value.
  task->StackLow = low;
  task->StackHigh = high;
  return Success;
}

Error GetTaskStackLimits(KernelObject* task_object, uint32_t* low, uint32_t* high) {
  TaskRecord* task = TaskOfObject(task_object);
  Put(low, task->StackLow);
  Put(high, task->StackHigh);
  return Success;
}

Error PostTaskAgentEvent(KernelObject* task_object, uint32_t word) {
  TaskRecord* task = TaskOfObject(task_object);
  // The word is stored before the event is posted, so that it is already in the record when the
  // agent looks for the reason.
  task->AgentWords[kAgentHostCallReasonWord] = word;
  // The hook may be absent. The word then stays in the record, no event is posted and the call
  // still succeeds.
  if (AgentPostTaskEvent) AgentPostTaskEvent(task, kAgentHostCallReasonEvent);
  return Success;
}

Error GetTaskUniqueId(KernelObject* task_object, uint32_t* id) {
  // The id is the record's address XORed with UniqueIdWord. For one value of that word, different
  // records always give different ids: if it were 0x1234, the record at 0x80014000 would get
  // 0x80015234.
  Put(id, uint32_t(uintptr_t(TaskOfObject(task_object))) ^ UniqueIdWord);
  return Success;
}

// --- Priorities and weights ------------------------------------------------------------------

Error GetTaskPriorityAndWeight(KernelObject* task_object, uint32_t* priority, uint32_t* weight) {
  // This reports the base priority, which may differ from the SchedulingPriority that the limit
  // checks in this file use.
  TaskRecord* task = TaskOfObject(task_object);
  Put(priority, task->BasePriority);
  Put(weight, task->Weight);
  return Success;
}

Error GetTaskMaximumPriorityAndWeight(KernelObject* task_object, uint32_t* priority,
                                      uint32_t* weight) {
  // The weight reported here is the quota, which binds the task only at its maximum priority.
  TaskRecord* task = TaskOfObject(task_object);
  Put(priority, task->MaximumPriority);
  Put(weight, task->MaximumWeight);
  return Success;
}

Error SetTaskPriorityAndWeight(KernelObject* task_object, uint32_t priority, uint32_t weight,
                               uint32_t front) {
  // Every check comes before the first store, so a refused call leaves priority and weight as they
  // were.
  TaskRecord* task = TaskOfObject(task_object);
  // This may be null when no task is current; the rule about the front of the queue is then
  // skipped.
  TaskRecord* caller = CurrentTaskRecord;
  if (priority > task->MaximumPriority) return ExceedsMaximumPriority;
  if (weight > kMaximumWeight) return WeightExceedsMaximum;
  // The quota counts only at the maximum priority. With maximum priority 10 and quota 100, weight
  // 300 is refused at priority 10 but accepted at 9.
  if (priority == task->MaximumPriority && weight > task->MaximumWeight) return TooMuchWeight;
  // Only a task itself may go ahead of the others at the top of the caller's range.
  if (front && caller && task != caller && priority >= caller->MaximumPriority)
    return CantPutAnotherTaskAtTheFrontOfItsMaximumPriority;
  // UpdateTaskPriority is given no priority, only the task, so the new base must be in the record
  // before the call.
  task->BasePriority = priority;
  UpdateTaskPriority(task, front ? 1 : 0);
  SetTaskWeight(task, weight);
  return Success;
}

Error SetTaskMaximumPriorityAndWeight(KernelObject* task_object, KernelObject* source_object,
                                      uint32_t maximum_priority, uint32_t maximum_weight) {
  TaskRecord* task = TaskOfObject(task_object);
  TaskRecord* source = TaskOfObject(source_object);
  // With one task in both roles its quota would be counted twice in the sum below, and the second
  // store would overwrite the first.
  if (task == source) return DestinationTaskAndSourceTaskMustBeDifferent;
  if (maximum_priority > source->MaximumPriority) return ExceedsMaximumPriority;
  if (maximum_weight > kMaximumWeight) return WeightExceedsMaximum;
  // The quota at the source's maximum priority: its own, and the destination's when that
  // comes back to the same level.  Counted in 64 bits, since neither word is bounded here.
  uint64_t available = source->MaximumWeight;
  // Example: the source has maximum priority 10 and quota 100, the destination 10 and 50, so 150
  // is available. Giving the destination 70 at priority 10 leaves the source 80.
  if (task->MaximumPriority == source->MaximumPriority) available += task->MaximumWeight;
  // A destination set to a lower maximum costs the source nothing, and the source takes back what
  // the destination held at its level. A source with 65535 that gets back 1 would keep 65536,
  // which the check below refuses.
  uint64_t keeps = available;
  if (maximum_priority == source->MaximumPriority) {
    // This must come before the subtraction, which is unsigned and would wrap to a huge value.
    if (maximum_weight > available) return WeightExceedsQuota;
    keeps = available - maximum_weight;
  }
  // What the source keeps is a weight like any other.
  if (keeps > kMaximumWeight) return WeightExceedsMaximum;
  // The active priority may not be left above the new maximum: a task scheduled at 8 cannot be
  // given maximum 7. The caller has to lower it first.
  if (task->SchedulingPriority > maximum_priority)
    return CannotSetMaximumPriorityBelowActivePriority;

  // Nothing has been written up to this point, so a refusal leaves both tasks unchanged.
  source->MaximumWeight = uint32_t(keeps);
  // The source's quota may now be smaller than its weight: if it fell from 100 to 30, a source
  // running at its maximum with weight 80 is cut to 30.
  LimitWeightAtMaximum(source);
  task->MaximumPriority = maximum_priority;
  task->MaximumWeight = maximum_weight;
  // The check above covers only the scheduling priority. The base is a field of its own and is
  // lowered here, to keep it within the maximum as SetTaskPriorityAndWeight does.
  if (task->BasePriority > maximum_priority) task->BasePriority = maximum_priority;
  // The scheduling priority is brought up to date before the limit is applied, since
  // LimitWeightAtMaximum compares it with the new maximum.
  UpdateTaskPriority(task, 0);
  LimitWeightAtMaximum(task);
  return Success;
}

// --- Timers and counters ---------------------------------------------------------------------

Error GetTaskTimer(KernelObject* task_object, uint32_t timer, Time* value) {
  // The index is tested before anything else, so an illegal timer is reported even when no output
  // is wanted.
  if (timer >= kTaskTimers) return IllegalTimer;
  if (value) *value = TaskOfObject(task_object)->Timers[timer];
  return Success;
}

Error SetTaskTimer(KernelObject* task_object, uint32_t timer, const Time* value) {
  if (timer >= kTaskTimers) return IllegalTimer;
  if (!value) return MustNotBeNULL;
  TaskRecord* task = TaskOfObject(task_object);
  // Only the time slice has rules on its value and is passed to the scheduler; timers 1 to 4 are
  // stored as given.
  if (timer == 0) {
    if (value->Seconds < 0) return IllegalTimerValue;
    // A task with a slice of its own may hand out only slices, and none longer than its own.
    TaskRecord* caller = CurrentTaskRecord;
    // A zero slice means no slicing, so it counts as longer than any other. A caller with a slice
    // of 2 seconds may give 2 seconds or less, but neither 3 seconds nor zero. Without a current
    // task, or with an unsliced one, there is no upper limit.
    if (caller && !TimeIsZero(caller->Timers[0]) &&
        (TimeIsZero(*value) || CompareTime(value, &caller->Timers[0]) > 0))
      return SliceTooLong;
    SetTaskSliceTime(task, value);
  }
  // Timer 0 is stored here too: GetTaskTimer reads this copy, and so does the check above when
  // this task is later the caller.
  task->Timers[timer] = *value;
  return Success;
}

Error GetTaskCounter(KernelObject* task_object, uint32_t counter, uint32_t* value) {
  if (counter >= kTaskCounters) return IllegalCounter;
  Put(value, TaskOfObject(task_object)->Counters[counter]);
  return Success;
}

Error SetTaskCounter(KernelObject* task_object, uint32_t counter, uint32_t value) {
  if (counter >= kTaskCounters) return IllegalCounter;
  TaskOfObject(task_object)->Counters[counter] = value;
  return Success;
}

// --- Dispatcher operations -------------------------------------------------------------------

namespace calls {

namespace {

// A Time output is two words of its entry: seconds, then fraction.
Error TimeOutput(uint32_t* word, Error answer, const Time& t) {
  // After a failure the caller's two words stay untouched, so the initial value of t is never
  // handed out as a time.
  if (answer == Success && word) {
    word[0] = uint32_t(t.Seconds);
    word[1] = t.Fraction;
  }
  return answer;
}

// The buffer entry of a name call: address and length advance, Transferred is the progress.
MessageBuffer* NameEntry(CallFrame& f) { return f.In[0]; }

}  // namespace

// In these wrappers the leading :: selects the operation on the resolved Task object, not the
// dispatcher form of the same name in this namespace.
Error GetTaskStatus(CallFrame& f) {
  return ::GetTaskStatus(f.Self, f.OutWord[0], f.OutWord[1], f.OutWord[2]);
}

Error GetTaskProcessorWord(CallFrame& f) { return ::GetTaskProcessorWord(f.Self, f.OutWord[0]); }

Error GetTaskNotificationCount(CallFrame& f) {
  return ::GetTaskNotificationCount(f.Self, f.OutWord[0]);
}

Error GetTaskPriorityAndWeight(CallFrame& f) {
  return ::GetTaskPriorityAndWeight(f.Self, f.OutWord[0], f.OutWord[1]);
}

Error SetTaskPriorityAndWeight(CallFrame& f) {
  return ::SetTaskPriorityAndWeight(f.Self, f.V(0), f.V(1), f.V(2));
}

Error GetTaskMaximumPriorityAndWeight(CallFrame& f) {
  return ::GetTaskMaximumPriorityAndWeight(f.Self, f.OutWord[0], f.OutWord[1]);
}

// The source task comes as an object in entry 0, so the numbers start at V(1).
Error SetTaskMaximumPriorityAndWeight(CallFrame& f) {
  return ::SetTaskMaximumPriorityAndWeight(f.Self, f.Objects[0], f.V(1), f.V(2));
}

Error SetTaskArgument(CallFrame& f) { return ::SetTaskArgument(f.Self, f.V(0)); }

Error GetTaskArgument(CallFrame& f) { return ::GetTaskArgument(f.Self, f.OutWord[0]); }

Error GetTaskCounter(CallFrame& f) { return ::GetTaskCounter(f.Self, f.V(0), f.OutWord[0]); }

Error SetTaskCounter(CallFrame& f) { return ::SetTaskCounter(f.Self, f.V(0), f.V(1)); }

Error GetTaskTimer(CallFrame& f) {
  Time t = {0, 0};
  // TimeOutput takes t by reference, which matters here: arguments may be evaluated in any order,
  // and a copy could be made before GetTaskTimer has filled t. Through the reference it is read
  // only once the answer is known.
  return TimeOutput(f.OutWord[0], ::GetTaskTimer(f.Self, f.V(0), &t), t);
}

Error SetTaskTimer(CallFrame& f) {
  // The wanted word tells whether the Time is given.
  Time t = {int32_t(f.V(1)), f.In[1]->Length};
  // When no Time is given, the null pointer makes the operation answer MustNotBeNULL, but only
  // after the timer number has passed its check.
  return ::SetTaskTimer(f.Self, f.V(0), f.Wanted[0] ? &t : nullptr);
}

Error SetTaskInterruptVector(CallFrame& f) { return ::SetTaskInterruptVector(f.Self, f.V(0)); }

Error GetTaskName(CallFrame& f) {
  MessageBuffer* e = NameEntry(f);
  // The operation gets pointers into the call's own entry, so its progress outlives a Preempted
  // answer. If 40 of 100 bytes are done, the address is 40 further on, Length is 60 and
  // Transferred 40, and the repeated call goes on from there.
  return ::GetTaskName(f.Self, f.Caller, &e->Address, &e->Length, &e->Transferred);
}

Error SetTaskName(CallFrame& f) {
  MessageBuffer* e = NameEntry(f);
  return ::SetTaskName(f.Self, f.Caller, &e->Address, &e->Length, &e->Transferred);
}

Error GetTaskExecutableFile(CallFrame& f) {
  MessageBuffer* e = NameEntry(f);
  return ::GetTaskExecutableFile(f.Self, f.Caller, &e->Address, &e->Length, &e->Transferred);
}

Error SetTaskExecutableFile(CallFrame& f) {
  MessageBuffer* e = NameEntry(f);
  return ::SetTaskExecutableFile(f.Self, f.Caller, &e->Address, &e->Length, &e->Transferred);
}

Error GetTaskStackLimits(CallFrame& f) {
  return ::GetTaskStackLimits(f.Self, f.OutWord[0], f.OutWord[1]);
}

Error SetTaskStackLimits(CallFrame& f) { return ::SetTaskStackLimits(f.Self, f.V(0), f.V(1)); }

Error SetTaskNotificationMask(CallFrame& f) { return ::SetTaskNotificationMask(f.Self, f.V(0)); }

Error GetTaskNotificationMask(CallFrame& f) {
  return ::GetTaskNotificationMask(f.Self, f.OutWord[0]);
}

Error GetTaskExceptionRecord(CallFrame& f) {
  return ::GetTaskExceptionRecord(f.Self, f.OutWord[0], f.OutWord[1], f.OutWord[2], f.OutWord[3]);
}

Error GetTaskOptions(CallFrame& f) { return ::GetTaskOptions(f.Self, f.OutWord[0]); }

Error SetTaskOptions(CallFrame& f) { return ::SetTaskOptions(f.Self, f.V(0)); }

Error GetTaskUniqueId(CallFrame& f) { return ::GetTaskUniqueId(f.Self, f.OutWord[0]); }

Error SetTaskRunFlags(CallFrame& f) { return ::SetTaskRunFlags(f.Self, f.V(0)); }

Error GetTaskRunFlags(CallFrame& f) { return ::GetTaskRunFlags(f.Self, f.OutWord[0]); }

Error PostTaskAgentEvent(CallFrame& f) { return ::PostTaskAgentEvent(f.Self, f.V(0)); }

Error SetTaskInheritedWords(CallFrame& f) {
  return ::SetTaskInheritedWords(f.Self, f.V(0), f.V(1));
}

}  // namespace calls
