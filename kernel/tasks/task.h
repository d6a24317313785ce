// The kernel's record of a task: one 16 KB page that begins with the task's register context.
// The scheduler, the callbacks and the call interface rely on the fields below; the task
// calls, activities and the debug agent fill in the rest.
#pragma once

#include <stdint.h>

#include "kernel/scheduling/callback.h"
#include "kernel/processor/exception_frame.h"
#include "kernel/objects/object.h"
#include "kernel/objects/types.h"
#include "kernel/hooks/agent_hooks.h"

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

// Run-control flags (the record's one byte), as the kernel uses them.
constexpr uint32_t kRunUnderControl = 0x01;     // RunTask only records the request
constexpr uint32_t kRunRequested = 0x02;
constexpr uint32_t kRunStarted = 0x04;          // the run-control start has been done
constexpr uint32_t kRunResumedByDebugger = 0x08;
constexpr uint32_t kRunTrapAllowed = 0x40;      // the run-control trap word may start the task
constexpr uint32_t kRunSpaceForm = 0x80;        // its start is the AddressSpace form

// The two forms of the run-control trap: the task alone, or the task with every task of its
// AddressSpace that waits under run control.
enum RunControlForm : uint32_t { kRunControlSingle = 0, kRunControlSpace = 1 };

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
  // 1 from CreateTask until the task first runs: its link register is then pushed below its
  // stack pointer, as an x86 entry routine expects its return address.
  uint32_t EntryLinkPending;
  // The name buffers take the rest of the page.
};
static_assert(sizeof(TaskRecord) <= 1024, "the task record's fixed part leaves the page to names");

// Set by the debug agent: new tasks are held for the host debugger (TaskStatus 14).
extern uint32_t NewTaskHold;

Error InitializeTaskRecord(AddressSpaceRecord* creator, AddressSpaceRecord* space,
                           Object* task_handle, Object* activity_handle, void* page,
                           uint32_t priority, uint32_t weight, const Time* slice,
                           uint32_t name_size, uint32_t executable_size, uint32_t entry,
                           TaskRecord** out);
Error CreateTask(KernelObject* space_object, uint32_t entry, uint32_t name_size,
                 uint32_t executable_size, Object* task_handle, Object* activity_handle);
// A kernel task on a stack of its own: entered with argument, its free stack filled with
// "FREESTAK"; halted with the given weight until it is run.
Error CreateKernelTask(const char* name, uint32_t entry, uint32_t argument, uint32_t priority,
                       uint32_t weight, const Time* slice, uint32_t stack_low,
                       uint32_t stack_high, TaskRecord** out);
void FillFreeStack(uint32_t low, uint32_t high);
Error CloseTask(KernelObject* task_object, Object* output);
Error MoveTask(KernelObject* source, KernelObject* destination);
int32_t ConsumeTaskNotification(KernelObject* task_object, int32_t delta);

void StopTask(TaskRecord* task, uint32_t status);
Error ResumeTask(TaskRecord* task, uint32_t step);
Error KernelRunTask(TaskRecord* task);
Error CheckTaskCanRun(TaskRecord* task);
void HaltTaskActivity(TaskRecord* task, uint32_t status);
void ClearActivityHalt(TaskRecord* task);
void NotifyTask(TaskRecord* task, uint32_t agent_event);
void CountTaskNotification(TaskRecord* task);
void ReportTaskException(uint32_t code, uint32_t address, uint32_t pc, TaskRecord* task);
// The run-control trap of the current task: Success (the task goes on at the trap's
// continuation), Preempted (the AddressSpace form stopped at its cursor; the trap runs again),
// IllegalAlignment (the form does not fit flag 0x80) or OperationAlreadyPerformed (started
// before).
Error RunControlTrap(TaskRecord* task, uint32_t form);
Error ExitTaskRecord(TaskRecord* task, uint32_t status);
Error HaltTaskRecord(TaskRecord* task);
// The debugger's access to a task's saved registers and its memory.
Error ReadTaskStackPointer(KernelObject* task_object, uint32_t* value, uint32_t live);
Error WriteTaskStackPointer(KernelObject* task_object, uint32_t value, uint32_t live);
Error ReadTaskProgramCounter(KernelObject* task_object, uint32_t* value, uint32_t live);
Error WriteTaskProgramCounter(KernelObject* task_object, uint32_t value, uint32_t live);
Error ReadTaskMemoryValue(KernelObject* task_object, uint32_t address, uint32_t size,
                          uint32_t* value);
Error WriteTaskMemoryValue(KernelObject* task_object, uint32_t address, uint32_t size,
                           uint32_t value);
// The caller's buffer into the task's AddressSpace; the three words advance as it goes.
Error WriteTaskMemory(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t* address,
                      uint32_t* buffer, uint32_t* length);
// A live access needs a task other than the caller; otherwise the task must be stopped (a
// read also accepts a task that has exited, was terminated or is being closed).
Error CheckRegisterAccess(TaskRecord* task, uint32_t live, bool write);
// One register by debugger register number, for a caller in the given AddressSpace (a caller
// in a virtual AddressSpace reaches only the saved context).
Error ReadTaskRegister(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t number,
                       uint32_t* value, uint32_t live);
Error WriteTaskRegister(KernelObject* task_object, AddressSpaceRecord* caller, uint32_t number,
                        uint32_t value, uint32_t live);
// A task register by debugger register number: a word of the saved context, or (unless
// context_only) a live processor register.  1 for the numbers accepted and ignored.
// The debugger's register numbering: the context index of each register number (0 to 45 the
// TaskContext's words, 0x66 to 0x74 live processor registers, 0xffff no such register).
constexpr uint32_t kDebugRegisterNumbers = 812;
extern const uint16_t (&DebugRegisterNumber)[kDebugRegisterNumbers];
Error GetTaskRegister(TaskRecord* task, uint32_t number, uint32_t* value, bool context_only);
Error SetTaskRegister(TaskRecord* task, uint32_t number, uint32_t value, bool context_only);
// The finish trap of a task's interrupt routine.
void FinishTaskInterrupt(TaskRecord* task);
// The "ReheapActivities callback": re-sorts the task's activities after a priority change.
void ReheapActivities(uint32_t task);

// The kernel shell's alternative-halt switch: while it is on, the debugger's hold on a task
// does not keep the kernel from running it.
extern uint32_t AlternativeHaltSwitch __attribute__((weak));
// The processor identifier every task record keeps (kernel/processor/debug_support.cpp).
uint32_t ProcessorDescriptorWord();
extern "C" void ExitCurrentTask() __attribute__((weak));
// The read-only page of a virtual space where the entered task's register 14 is published;
// made when the space's first task is given a TaskDataBlock.  False when it cannot be made.
bool EnsureTaskPage(AddressSpaceRecord* space);
extern const char* const KernelExecutableName __attribute__((weak));

// The floating-point save area of a task of a virtual AddressSpace: near the end of its record
// page, beyond the largest name buffers the record may hold.
constexpr uint32_t kTaskFpuOffset = kPageSize - 640;
static_assert(sizeof(TaskRecord) + 14617 <= kTaskFpuOffset, "names and the save area stay apart");

inline TaskRecord* TaskOfObject(const KernelObject* task_object) {
  return ClassPointer<TaskRecord>(task_object, kRecordWord);
}
