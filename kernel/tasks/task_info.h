// The words of a task that the Task calls read and set: its status and detail words, the
// exception record, priorities and weights with their quotas, the five timers and counters,
// the two names, and the plain accessors.  Each operation takes the resolved Task object; the
// kernel-space forms below take the handle, check it themselves and repeat while the operation
// answers Preempted.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

struct AddressSpaceRecord;
struct KernelObject;
struct TaskRecord;

// The agent word of the task record that holds the reason of a host call; it is reported with
// the agent event that PostTaskAgentEvent posts.
constexpr uint32_t kAgentHostCallReasonWord = 11;
constexpr uint32_t kAgentHostCallReasonEvent = 0x40;

constexpr uint32_t kMaximumWeight = 0xffff;

// Display names of TaskStatus values: 16 characters, blank-padded; any value beyond the table
// reads "BAD".
constexpr uint32_t kTaskStatusNames = 23;
constexpr uint32_t kTaskStatusNameLength = 16;
extern const char* const TaskStatusNames[kTaskStatusNames + 1];
const char* TaskStatusName(uint32_t status);

// Status, exception record and accessors.  An output pointer of 0 is an output not wanted.
Error GetTaskStatus(KernelObject* task, uint32_t* status, uint32_t* detail1, uint32_t* detail2);
Error GetTaskProcessorWord(KernelObject* task, uint32_t* value);
Error GetTaskNotificationCount(KernelObject* task, uint32_t* count);
Error SetTaskNotificationMask(KernelObject* task, uint32_t mask);
Error GetTaskNotificationMask(KernelObject* task, uint32_t* mask);
Error GetTaskExceptionRecord(KernelObject* task, uint32_t* reason, uint32_t* pc, uint32_t* code,
                             uint32_t* address);
Error SetTaskArgument(KernelObject* task, uint32_t value);
Error GetTaskArgument(KernelObject* task, uint32_t* value);
Error SetTaskRunFlags(KernelObject* task, uint32_t flags);
Error GetTaskRunFlags(KernelObject* task, uint32_t* flags);
Error SetTaskOptions(KernelObject* task, uint32_t options);
Error GetTaskOptions(KernelObject* task, uint32_t* options);
Error SetTaskInheritedWords(KernelObject* task, uint32_t word1, uint32_t word2);
Error SetTaskInterruptVector(KernelObject* task, uint32_t address);
Error SetTaskStackLimits(KernelObject* task, uint32_t low, uint32_t high);
Error GetTaskStackLimits(KernelObject* task, uint32_t* low, uint32_t* high);
Error PostTaskAgentEvent(KernelObject* task, uint32_t word);
Error GetTaskUniqueId(KernelObject* task, uint32_t* id);

// Priorities and weights.  The caller of the set operations is CurrentTaskRecord.
Error GetTaskPriorityAndWeight(KernelObject* task, uint32_t* priority, uint32_t* weight);
Error GetTaskMaximumPriorityAndWeight(KernelObject* task, uint32_t* priority, uint32_t* weight);
Error SetTaskPriorityAndWeight(KernelObject* task, uint32_t priority, uint32_t weight,
                               uint32_t front);
// The source's weight quota pays for the destination's maximum weight.
Error SetTaskMaximumPriorityAndWeight(KernelObject* task, KernelObject* source,
                                      uint32_t maximum_priority, uint32_t maximum_weight);

// Timers (timer 0 is the time slice) and counters, 0 to 4.  value 0: no Time given.
Error GetTaskTimer(KernelObject* task, uint32_t timer, Time* value);
Error SetTaskTimer(KernelObject* task, uint32_t timer, const Time* value);
Error GetTaskCounter(KernelObject* task, uint32_t counter, uint32_t* value);
Error SetTaskCounter(KernelObject* task, uint32_t counter, uint32_t value);

// The names: restartable copies between the caller's memory and the name buffers of the
// record.  *address and *length are advanced in place and *progress counts the bytes done, so
// a repeated call goes on where a preempted one stopped.  The get forms end with *progress =
// the name's length.
Error SetTaskName(KernelObject* task, AddressSpaceRecord* caller, uint32_t* address,
                  uint32_t* length, uint32_t* progress);
Error GetTaskName(KernelObject* task, AddressSpaceRecord* caller, uint32_t* address,
                  uint32_t* length, uint32_t* progress);
Error SetTaskExecutableFile(KernelObject* task, AddressSpaceRecord* caller, uint32_t* address,
                            uint32_t* length, uint32_t* progress);
Error GetTaskExecutableFile(KernelObject* task, AddressSpaceRecord* caller, uint32_t* address,
                            uint32_t* length, uint32_t* progress);

// Kernel-space forms (KernelSpace handles are KernelObject addresses).
Error GetTaskPriorityAndWeight(Object task, uint32_t* priority, uint32_t* weight);
Error GetTaskMaximumPriorityAndWeight(Object task, uint32_t* priority, uint32_t* weight);
Error SetTaskPriorityAndWeight(Object task, uint32_t priority, uint32_t weight, uint32_t front);
Error SetTaskMaximumPriorityAndWeight(Object task, Object source, uint32_t maximum_priority,
                                      uint32_t maximum_weight);
Error SetTaskArgument(Object task, uint32_t value);
Error GetTaskArgument(Object task, uint32_t* value);
Error GetTaskTimer(Object task, uint32_t timer, Time* value);
Error SetTaskTimer(Object task, uint32_t timer, const Time* value);
Error SetTaskInterruptVector(Object task, uint32_t address);
Error SetTaskName(Object task, uint32_t buffer, uint32_t length);
Error SetTaskExecutableFile(Object task, uint32_t buffer, uint32_t length);
// Copies at most length bytes of the name into buffer; *name_length (when given) receives the
// whole name's length, so a call with length 0 asks only for that.
Error GetTaskExecutableFile(Object task, uint32_t buffer, uint32_t length, uint32_t* name_length);
Error GetTaskStackLimits(Object task, uint32_t* low, uint32_t* high);
Error SetTaskStackLimits(Object task, uint32_t low, uint32_t high);
Error SetTaskRunFlags(Object task, uint32_t flags);
Error GetTaskRunFlags(Object task, uint32_t* flags);
Error PostTaskAgentEvent(Object task, uint32_t word);
Error SetTaskInheritedWords(Object task, uint32_t word1, uint32_t word2, uint32_t ignored);
// The debugger's access to a task's saved registers and memory, and the reserved call.
Error ReadTaskStackPointer(Object task, uint32_t* value, uint32_t live);
Error WriteTaskStackPointer(Object task, uint32_t value, uint32_t live);
Error ReadTaskRegister(Object task, uint32_t number, uint32_t* value, uint32_t live);
Error WriteTaskRegister(Object task, uint32_t number, uint32_t value, uint32_t live);
Error WriteTaskMemory(Object task, uint32_t address, uint32_t buffer, uint32_t length);
Error WriteTaskMemoryValue(Object task, uint32_t address, uint32_t size, uint32_t value);
Error ReservedTaskCallA(Object task, uint32_t a, uint32_t b, uint32_t c, uint32_t* d, uint32_t* e);
