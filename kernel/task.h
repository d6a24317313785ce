// The kernel's record of a task: one 16 KB page that begins with the task's register context.
// The scheduler, the callbacks and the call interface rely on the fields below; the task
// calls, activities and the debug agent fill in the rest.
#pragma once

#include <stdint.h>

#include "kernel/callback.h"
#include "kernel/exception_frame.h"
#include "kernel/object.h"
#include "kernel/types.h"

struct AddressSpaceRecord;
struct ReadyQueue;

enum TaskStatus : uint32_t {
  kTaskRunning = 0, kTaskStoppedByBreakpoint = 1, kTaskStepped = 2, kTaskStoppedByException = 3,
  kTaskHalted = 4, kTaskExited = 5, kTaskTerminated = 6, kTaskNoProcess = 7,
  kTaskStoppedByWatchpoint = 10, kTaskInSystemCall = 13, kTaskNewProcess = 14,
  kTaskStepping = 16, kTaskPending = 21, kTaskGroupHalted = 22
};

// Task option bits.
constexpr uint32_t kTaskRunsWhileHalted = 0x80;
constexpr uint32_t kTaskActivitiesFollowPriority = 0x02;
constexpr uint32_t kTaskWakeOnInterruptActivity = 0x01;

constexpr uint32_t kTaskTimers = 5;
constexpr uint32_t kTaskCounters = 5;
constexpr uint32_t kTaskAgentWords = 24;

struct TaskRecord {
  TaskContext Context;               // SPRG3 points here while the task runs
  KernelObject* TaskObject;          // 0 after closing
  AddressSpaceRecord* Space;
  TaskRecord* SpaceNext;
  TaskRecord* SpacePrev;
  uint32_t ProcessorWord;
  uint32_t BasePriority;
  uint32_t MaximumPriority;
  uint32_t Weight;
  uint32_t MaximumWeight;
  char* NameBuffer;
  uint32_t NameCapacity;
  uint32_t NameLength;
  char* ExecutableBuffer;
  uint32_t ExecutableCapacity;
  uint32_t ExecutableLength;
  Time Timers[kTaskTimers];          // timer 0 is the time slice
  uint32_t Counters[kTaskCounters];
  void* RunHeap;                     // its root is the task's current activity
  void* StartHeap;
  void* CompletedHeap;
  void* InterruptStack;
  void* ActivityList;
  uint32_t Ready;                    // 1 while on a ready queue
  uint32_t Running;                  // 1 while it is CurrentTaskRecord
  uint32_t InterruptVector;
  uint32_t HasInterruptVector;
  int32_t NotificationCount;
  uint32_t Argument;
  uint32_t CloseProgress;
  uint32_t Status;                   // TaskStatus
  uint32_t RunFlags;                 // one byte of run-control flags
  uint32_t Detail1;
  uint32_t Detail2;
  // Scheduling, in the scheduler's order.
  ReadyQueue* Queue;                 // the queue the task heads or ends; 0 in the middle
  TaskRecord* QueueNext;
  TaskRecord* QueuePrev;
  uint32_t SchedulingPriority;
  uint32_t SliceTicks;               // 0: no time slicing
  uint32_t SliceUsed;
  uint32_t TotalTicks;
  uint32_t SchedulingWeight;         // slices per cycle; 0: never scheduled
  uint32_t SlicesUsed;
  uint32_t StackLow;
  uint32_t StackHigh;
  void* HeldHighestLockers;
  void* HeldBinarySemaphores;
  uint32_t NotificationMask;
  uint32_t AgentWords[kTaskAgentWords];
  TaskRecord* Closer;
  uint32_t ExceptionReason;
  uint32_t ExceptionPc;
  uint32_t ExceptionCode;
  uint32_t ExceptionAddress;
  uint32_t Options;
  KernelCallback* Callbacks;         // the task's synchronous calls
  KernelCallback ScheduleCallback;   // "TaskScheduleSynchronousCalls callback"
  void* InterruptToDo;
  void* OtherToDo;
  KernelCallback ReheapCallback;     // "ReheapActivities callback"
  TaskRecord* ReheapPoster;
  uint32_t InheritedWords[2];
  // The name buffers take the rest of the page.
};
static_assert(sizeof(TaskRecord) <= 1024, "the task record's fixed part leaves the page to names");

inline TaskRecord* TaskOfObject(const KernelObject* task_object) {
  return ClassPointer<TaskRecord>(task_object, kRecordWord);
}
