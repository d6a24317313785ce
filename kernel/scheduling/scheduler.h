// The scheduler: 256 priority levels (larger is more urgent), each with a main and an overflow
// ready queue between which the tasks of a level rotate by weight, the kernel words that ask
// for a reschedule, tick accounting, and the main loop that runs callbacks and ticks and enters
// the most urgent ready task.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/objects/types.h"
#include "kernel/hooks/agent_hooks.h"

struct TaskRecord;
struct AddressSpaceRecord;
struct KernelObject;

struct ReadyQueue {
  TaskRecord* Head;
  TaskRecord* Tail;
  ReadyQueue* Overflow;  // main queue: its level's overflow queue; overflow queue: 0
  uint32_t Level;
};
static_assert(sizeof(ReadyQueue) == 16, "ReadyQueue has four words");

constexpr uint32_t kPriorityLevels = 256;
constexpr uint32_t kMaximumPriority = 255;

extern volatile uint32_t RescheduleRequested;
extern volatile uint32_t PreemptionAllowed;
extern volatile uint32_t TicksCounted;
extern uint32_t TicksProcessed;
extern TaskRecord* CurrentTaskRecord;
extern AddressSpaceRecord* CurrentAddressSpace;
extern ReadyQueue* HighestReadyQueue;
extern uint32_t ActivitySequence;
extern ReadyQueue MainReadyQueues[kPriorityLevels];
extern ReadyQueue OverflowReadyQueues[kPriorityLevels];
extern uint32_t ReadyBitmap[8];
extern uint32_t ReadySummary;
// Set by the debug agent while it holds the system: only run-while-halted kernel tasks run.
extern volatile uint32_t SystemHalted;

// The test every restartable kernel operation makes after each bounded step: whether a
// reschedule has been requested.  A firmware image tests the word alone; scenario images link
// a counting form in place of the image's own (a link-time hook, so that no firmware image
// carries it).
bool RescheduleDue();
inline void RequestReschedule() { RescheduleRequested = 1; }

#if !defined(FIRMWARE_IMAGE) || defined(FIRMWARE_TEST_HOOKS)
// Tests' one deterministic preemption source: when non-zero, the k-th evaluation of
// RescheduleDue() from now requests a reschedule itself (k = the value written).  Host tests
// and scenario images only.
extern volatile uint32_t RescheduleTestCountdown;
// The counting form of RescheduleDue.
inline bool CountedRescheduleDue() {
  if (RescheduleTestCountdown) {
    RescheduleTestCountdown = RescheduleTestCountdown - 1;
    if (RescheduleTestCountdown == 0) RescheduleRequested = 1;
  }
  return RescheduleRequested != 0;
}
#endif

void InitializeReadyQueues();
void InitializeTaskScheduling(TaskRecord* task);
void EnqueueReadyTask(TaskRecord* task, int at_head);
void DequeueReadyTask(TaskRecord* task);
bool TaskIsQueued(const TaskRecord* task);
uint32_t SetTaskSchedulingPriority(TaskRecord* task, uint32_t priority, int at_head);
Error RaiseTaskPriority(KernelObject* task_object, uint32_t priority, uint32_t* previous);
Error LowerTaskPriority(KernelObject* task_object, uint32_t priority, uint32_t* previous);
Error GetTaskActivePriority(KernelObject* task_object, uint32_t* priority);
Error RequeueTask(KernelObject* task_object);
void DeferTaskToNextCycle(TaskRecord* task);
void SetTaskSliceTime(TaskRecord* task, const Time* slice);
void SetTaskSliceTicks(TaskRecord* task, uint32_t ticks);
uint32_t GetTaskPriority(const TaskRecord* task);
uint32_t GetTaskWeight(const TaskRecord* task);
void SetTaskWeight(TaskRecord* task, uint32_t weight);
// The most urgent non-empty level (only meaningful while something is ready).
uint32_t HighestReadyLevel();
// The task the main loop would enter now: the head of the highest queue, or while the system
// is halted the most urgent ready task that may run then; 0 when none.
TaskRecord* PickNextTask();
bool TaskIsEligible(const TaskRecord* task);

void CountTick();
void ProcessTick();

// The main loop; entered once at the end of start-up, never left.
[[noreturn]] void RunSchedulerLoop();
// Called by every kernel-space call form after its operation: honours a due reschedule by
// parking the calling kernel task, and answers result when the task runs again.
extern "C" int32_t PreemptionPoint(int32_t result);

// Activities: chooses and prepares the task's activity; answers 1 to enter the task, 0 when
// the work was done in the kernel and the loop starts a new pass.
int PrepareTaskActivity(TaskRecord* task) __attribute__((weak));
// Gives the task's current activity a fresh sequence stamp and moves it away from the root of
// the heap it waits in.
void RestampCurrentActivity(TaskRecord* task) __attribute__((weak));
// The activities of a task whose scheduling priority changed take the new urgency in the queues
// they wait in (so that priority is lent along chains of waiting tasks).
void TaskSchedulingPriorityChanged(TaskRecord* task) __attribute__((weak));
// The MMU context switch for a task of another AddressSpace.
void ActivateAddressSpace(AddressSpaceRecord* space) __attribute__((weak));
