// Tasks: creation and closing of the record, the TaskStatus machine (stop, resume, halt, exit,
// exception reports), notifications, and the kernel task start with its stack fill.
#include <stddef.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/list.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/user_memory.h"

uint32_t NewTaskHold;

// The processor's part of a new task (left out of host builds).
void InitializeTaskContext(TaskRecord* task) __attribute__((weak));

namespace {

constexpr uint32_t kNameRoom = 14617;  // bytes of the page the two name buffers may use
constexpr uint32_t kAgentStatusEvent = 0x001, kAgentHeldEvent = 0x020, kAgentHostCallEvent = 0x010,
                   kAgentGroupHaltEvent = 0x100;
constexpr uint32_t kClosePiece = 128;

bool HostDebuggerConnected() { return &DebugSessionWord && DebugSessionWord != 0; }

// Whether the host debugger's hold on a task leaves the kernel free to run it: not attached,
// the shell's alternative-halt switch on, or (where the debugger resumed it) flag 0x08.
bool DebuggerLetsRun(TaskRecord* task, bool resumed_by_debugger_counts) {
  if (!AgentTaskHostAttached || !AgentTaskHostAttached(task)) return true;
  if (&AlternativeHaltSwitch && AlternativeHaltSwitch) return true;
  return resumed_by_debugger_counts && (task->RunFlags & kRunResumedByDebugger);
}

void PostAgent(TaskRecord* task, uint32_t event) {
  if (AgentPostTaskEvent) AgentPostTaskEvent(task, event);
}

// The AddressSpace's circular task list, through the records' SpaceNext/SpacePrev.
const ListDescriptor SpaceTaskList = {offsetof(TaskRecord, SpaceNext), offsetof(TaskRecord, SpacePrev)};

void LinkIntoSpace(AddressSpaceRecord* space, TaskRecord* task) {
  ListInsertTail(&SpaceTaskList, ListHead(&space->Tasks), task);
}

void UnlinkFromSpace(AddressSpaceRecord* space, TaskRecord* task) {
  if (!task->SpaceNext) return;  // never linked (a record made by hand)
  // A run-control walk whose task goes is given up; one that stands on the task moves on.
  if (space->TaskCursor[1] == task) space->TaskCursor[0] = space->TaskCursor[1] = nullptr;
  TaskRecord*& cursor = space->TaskCursor[0];
  if (cursor == task) cursor = task->SpaceNext == task ? nullptr : task->SpaceNext;
  ListRemove(&SpaceTaskList, ListHead(&space->Tasks), task);
}

KernelObject* AnyActivity(TaskRecord* task) {
  if (task->InterruptStack) return static_cast<KernelObject*>(task->InterruptStack);
  if (task->ActivityList) return static_cast<KernelObject*>(task->ActivityList);
  return nullptr;
}

}  // namespace

void NotifyTask(TaskRecord* task, uint32_t agent_event) {
  uint32_t status = task->Status;
  if (task->TaskObject && !(status < 32 && (task->NotificationMask & (1u << status))))
    CountTaskNotification(task);
  PostAgent(task, agent_event);
}

void CountTaskNotification(TaskRecord* task) {
  if (task->NotificationCount != INT32_MAX) task->NotificationCount++;
  if (task->TaskObject && task->TaskObject->Waiters) CompleteOneWaiter(task->TaskObject, Success);
}

int32_t ConsumeTaskNotification(KernelObject* task_object, int32_t delta) {
  TaskRecord* task = TaskOfObject(task_object);
  if (!task) return 1;
  int32_t count = task->NotificationCount;
  if (!((delta > 0 && count > INT32_MAX - delta) || (delta < 0 && count < INT32_MIN - delta)))
    task->NotificationCount = count + delta;
  return task->NotificationCount >= 0 ? 0 : 1;
}

Error CheckTaskCanRun(TaskRecord* task) {
  switch (task->Status) {
    case kTaskStoppedByBreakpoint: case kTaskStepped: case kTaskStoppedByException:
    case kTaskHalted: case kTaskStoppedByWatchpoint: case kTaskNewProcess:
      return Success;
    case kTaskRunning: case kTaskInSystemCall: case kTaskStepping: case 17: case kTaskPending:
      return TaskIsNotStopped;
    default:
      return TaskCanNoLongerBeRun;
  }
}

void StopTask(TaskRecord* task, uint32_t status) {
  if (!task->Callbacks) DequeueReadyTask(task);
  task->Status = status;
  if (status == kTaskInSystemCall) {
    NotifyTask(task, kAgentHostCallEvent);
    if (AgentWakeUp) AgentWakeUp(0);
  } else if (status == kTaskGroupHalted) {
    NotifyTask(task, kAgentGroupHaltEvent);
    task->Status = kTaskHalted;
  } else {
    NotifyTask(task, kAgentStatusEvent);
  }
}

void HaltTaskActivity(TaskRecord* task, uint32_t status) {
  if (KernelObject* cia = CurrentInterruptActivity(task)) cia->StateFlags |= kActivityHalted;
  if (status == kTaskNoProcess) {
    task->Status = status;
    DequeueReadyTask(task);
  } else {
    StopTask(task, status);
  }
}

void ClearActivityHalt(TaskRecord* task) {
  if (KernelObject* cia = CurrentInterruptActivity(task)) cia->StateFlags &= ~kActivityHalted;
}

Error ResumeTask(TaskRecord* task, uint32_t step) {
  bool hold = task->Status == kTaskNewProcess && step == 0 && HostDebuggerConnected();
  if (hold) PostAgent(task, kAgentHeldEvent);
  if (task->Status != kTaskPending) {
    Error can = CheckTaskCanRun(task);
    if (can != Success) return can;
  }
  if (hold && NewTaskHold) {
    task->Status = kTaskHalted;
    return Success;
  }
  ClearActivityHalt(task);
  KernelObject* current = CurrentActivity(task);
  KernelObject* cia = CurrentInterruptActivity(task);
  KernelObject* start = StartHeapRoot(task);
  int32_t cia_priority = cia ? ActivityPriority(cia) : 0;
  uint32_t status;
  if (current) {
    if (!cia || ActivityPriority(current) >= cia_priority)
      status = step ? kTaskStepping : kTaskRunning;
    else if (step)
      status = kTaskHalted;
    else if (start && ActivityPriority(start) > cia_priority)
      status = kTaskRunning;
    else
      status = kTaskPending;
  } else if (step) {
    status = kTaskHalted;
  } else if (start && ActivityPriority(start) > 0 && ActivityPriority(start) > cia_priority) {
    status = kTaskRunning;
  } else {
    status = kTaskPending;
  }
  task->Status = status;
  if (status == kTaskRunning || status == kTaskStepping) EnqueueReadyTask(task, 0);
  else if (task->Callbacks) EnqueueReadyTask(task, 1);
  NotifyTask(task, kAgentStatusEvent);
  return Success;
}

// The first run of a task of a virtual AddressSpace made by CreateTask: the entry routine finds
// its return address (the link register, where the task's exit lies) at its stack pointer,
// below the zero word that ends the chain of frames.  (A kernel task's creator puts the return
// address on its stack itself.)
void PushEntryLink(TaskRecord* task) {
  task->EntryLinkPending = 0;
  uint32_t link = task->Context.Frame.Lr, sp = task->Context.Frame.R1;
  if (!link || sp < 4) return;
  uint32_t at = sp - 4;
  if (CopyToAddressSpace(task->Space, &at, &link, sizeof link, nullptr) == Success)
    task->Context.Frame.R1 = sp - 4;
}

Error KernelRunTask(TaskRecord* task) {
  if (!DebuggerLetsRun(task, false)) return Success;
  if (task->EntryLinkPending && task->Space->Virtual && CheckTaskCanRun(task) == Success)
    PushEntryLink(task);
  if ((task->RunFlags & kRunUnderControl) && !(task->RunFlags & kRunSpaceForm)) {
    task->RunFlags |= kRunRequested;
    return Success;
  }
  task->RunFlags |= kRunRequested;
  Error result = ResumeTask(task, 0);
  if (task->Space && task->Space->Virtual && (task->RunFlags & kRunUnderControl) &&
      !(task->RunFlags & kRunStarted))
    return Success;
  return result;
}

namespace {

// The single form: the task stops, and goes on only when a run was requested for it (a task
// the debugger holds waits for the debugger).
Error StartSingleTask(TaskRecord* task) {
  StopTask(task, kTaskHalted);
  SetTaskSchedulingPriority(task, task->BasePriority, 0);
  if ((task->RunFlags & kRunRequested) && DebuggerLetsRun(task, true)) {
    if (NewTaskHold && HostDebuggerConnected()) {
      // Held for the debugger: the resume below leaves it in "new process" for the host.
      task->Status = kTaskNewProcess;
      DequeueReadyTask(task);
      if (AgentRemovePendingTask) AgentRemovePendingTask(task);
      PostAgent(task, kAgentHeldEvent);
    }
    ResumeTask(task, 0);
  }
  task->RunFlags |= kRunSpaceForm | kRunStarted;
  return Success;
}

// Starts one task of the caller's space in the AddressSpace form, when it waits under run
// control, can be run and the debugger lets it.
void StartWaitingTask(TaskRecord* caller, TaskRecord* other) {
  if ((other->RunFlags & kRunUnderControl) && CheckTaskCanRun(other) == Success &&
      DebuggerLetsRun(other, true)) {
    other->Status = kTaskHalted;
    ResumeTask(other, 0);
    SetTaskSchedulingPriority(other, caller->MaximumPriority, 0);
  }
}

// The AddressSpace form: the caller, at its maximum priority, starts every other task of its
// space that waits under run control; the walk's position (cursor 0) and its owner (cursor 1)
// stay in the AddressSpace record, so a walk cut short by a due reschedule goes on where it
// stopped when the trap runs again.  The record keeps one walk's place: a second caller while
// a walk is cut short makes its own walk to the end at once (bounded by the space's tasks)
// rather than wait for a walker that may never run before it.
Error StartSpaceTasks(TaskRecord* task) {
  AddressSpaceRecord* space = task->Space;
  TaskRecord*& cursor = space->TaskCursor[0];
  TaskRecord*& owner = space->TaskCursor[1];
  if (owner && owner != task) {
    SetTaskSchedulingPriority(task, task->MaximumPriority, 1);
    for (TaskRecord* other = task->SpaceNext; other && other != task; other = other->SpaceNext)
      StartWaitingTask(task, other);
  } else {
    if (!owner) {
      owner = task;
      cursor = task->SpaceNext;
      SetTaskSchedulingPriority(task, task->MaximumPriority, 1);
    }
    while (cursor && cursor != task) {
      TaskRecord* other = cursor;
      cursor = other->SpaceNext;
      StartWaitingTask(task, other);
      if (cursor != task && RescheduleDue()) return Preempted;
    }
    cursor = nullptr;
    owner = nullptr;
  }
  SetTaskSchedulingPriority(task, task->BasePriority, 0);
  StopTask(task, kTaskHalted);
  if (task->RunFlags & kRunRequested) ResumeTask(task, 0);
  task->RunFlags |= kRunSpaceForm | kRunStarted;
  return Success;
}

}  // namespace

Error RunControlTrap(TaskRecord* task, uint32_t form) {
  if (task->RunFlags & kRunStarted) return OperationAlreadyPerformed;
  bool space_form = (task->RunFlags & kRunSpaceForm) != 0;
  if (space_form != (form == kRunControlSpace)) return IllegalAlignment;
  return space_form ? StartSpaceTasks(task) : StartSingleTask(task);
}

void ReportTaskException(uint32_t code, uint32_t address, uint32_t pc, TaskRecord* task) {
  task->Detail1 = code;
  task->Detail2 = address;
  task->ExceptionReason = kTaskStoppedByException;
  task->ExceptionPc = pc;
  task->ExceptionCode = code;
  task->ExceptionAddress = address;
  HaltTaskActivity(task, kTaskStoppedByException);
  if (task->NameBuffer && task->NameLength && ConsolePutChar) {
    for (const char* p = " *** Task "; *p; p++) ConsolePutChar(*p);
    for (uint32_t i = 0; i < task->NameLength; i++) ConsolePutChar(task->NameBuffer[i]);
    for (const char* p = " encountered an exception\n"; *p; p++) ConsolePutChar(*p);
  }
}

Error ExitTaskRecord(TaskRecord* task, uint32_t status) {
  uint32_t s = task->Status;
  if (s == kTaskExited || s == kTaskTerminated || s == kTaskNoProcess) return Success;
  task->Detail1 = status;
  HaltTaskActivity(task, kTaskExited);
  task->ExceptionReason = kTaskExited;
  task->ExceptionPc = GetTaskProgramCounter(task);
  task->ExceptionCode = status;
  return Success;
}

Error HaltTaskRecord(TaskRecord* task) {
  if (task->Status == kTaskExited || task->Status == kTaskTerminated) return Success;
  ClearActivityHalt(task);
  StopTask(task, kTaskHalted);
  return Success;
}

// ---- creation ---------------------------------------------------------------------------------

Error InitializeTaskRecord(AddressSpaceRecord* creator, AddressSpaceRecord* space,
                           Object* task_handle, Object* activity_handle, void* page,
                           uint32_t priority, uint32_t weight, const Time* slice,
                           uint32_t name_size, uint32_t executable_size, uint32_t entry,
                           TaskRecord** out) {
  auto* task = static_cast<TaskRecord*>(page);
  memset(task, 0, sizeof *task);
  Object handle = 0;
  KernelObject* object = AllocateObject(creator, &handle, ClassRecord(kClassTask));
  if (!object) return ObjectTableIsFull;
  SetClassPointer(object, kRecordWord, task);
  task->TaskObject = object;
  char* names = reinterpret_cast<char*>(task) + sizeof(TaskRecord);
  if (name_size) {
    task->NameBuffer = names;
    task->NameCapacity = name_size;
    names += name_size + 1;
  }
  if (executable_size) {
    task->ExecutableBuffer = names;
    task->ExecutableCapacity = executable_size;
  }
  task->Status = NewTaskHold ? kTaskNewProcess : kTaskHalted;
  task->MaximumPriority = priority;
  task->MaximumWeight = weight;
  if (AgentAddTask) AgentAddTask(task);
  InitializeTaskScheduling(task);
  task->BasePriority = priority;
  SetTaskSchedulingPriority(task, priority, 0);
  SetTaskWeight(task, weight);
  SetTaskSliceTime(task, slice);
  task->ProcessorWord = ProcessorDescriptorWord();
  InitializeKernelCallback(&task->ScheduleCallback, ScheduleSynchronousCalls,
                           "TaskScheduleSynchronousCalls callback");
  InitializeKernelCallback(&task->ReheapCallback, ReheapActivities, "ReheapActivities callback");
  task->ReheapCallback.Argument = uint32_t(uintptr_t(task));
  task->Space = space;
  if (space->Virtual) memset(reinterpret_cast<uint8_t*>(task) + kTaskFpuOffset, 0, 592);
  if (InitializeTaskContext) InitializeTaskContext(task);
  LinkIntoSpace(space, task);
  Error error;
  Object primary_handle = 0;
  KernelObject* primary = NewActivity(creator, task, 1, false, 0, &primary_handle, &error);
  if (!primary) {
    UnlinkFromSpace(space, task);
    FreeObject(creator, object);
    return error;
  }
  primary->StateFlags |= kActivityNotify;
  SetTaskProgramCounter(task, entry);
  if (!space->Virtual && ExitCurrentTask)
    SetTaskLinkRegister(task, uint32_t(uintptr_t(ExitCurrentTask)));
  task->EntryLinkPending = 1;
  StartActivity(primary, 0);
  if (task_handle) *task_handle = handle;
  if (activity_handle) *activity_handle = primary_handle;
  if (out) *out = task;
  return Success;
}

Error CreateTask(KernelObject* space_object, uint32_t entry, uint32_t name_size,
                 uint32_t executable_size, Object* task_handle, Object* activity_handle) {
  // Each size is checked alone before the sum, which could otherwise wrap.
  if (name_size >= kNameRoom || executable_size >= kNameRoom) return PageTooSmallForTask;
  uint32_t room = (name_size ? name_size + 1 : 0) + (executable_size ? executable_size + 1 : 0);
  if (room >= kNameRoom) return PageTooSmallForTask;
  AddressSpaceRecord* caller = CallerAddressSpace();
  if (!EnsureTwoUnusedObjects(caller)) return ObjectTableDoesNotHaveTwoUnusedEntries;
  AddressSpaceRecord* space = SpaceOfObject(space_object);
  void* page = TakePageFromAddressSpace(space);
  if (!page) return NoPagesOnFreeList;
  Time slice = {0, 0};
  TaskRecord* task = nullptr;
  Error error = InitializeTaskRecord(caller, space, task_handle, activity_handle, page, 1, 0,
                                     &slice, name_size, executable_size, entry, &task);
  if (error != Success) {
    ReturnPageToAddressSpace(space, page);
    return error;
  }
  // The name is bound weakly: an image without one has no word to read.
  if (space == KernelSpace && task->ExecutableBuffer && &KernelExecutableName &&
      KernelExecutableName) {
    uint32_t n = uint32_t(strlen(KernelExecutableName));
    if (n <= task->ExecutableCapacity) {
      memcpy(task->ExecutableBuffer, KernelExecutableName, n + 1);
      task->ExecutableLength = n;
    }
  }
  if (CurrentTaskRecord) {
    task->InheritedWords[0] = CurrentTaskRecord->InheritedWords[0];
    task->InheritedWords[1] = CurrentTaskRecord->InheritedWords[1];
  }
  return Success;
}

void FillFreeStack(uint32_t low, uint32_t high) {
  static const char kPattern[8] = {'F', 'R', 'E', 'E', 'S', 'T', 'A', 'K'};
  for (uint32_t at = low; at < high; at++) {
    *reinterpret_cast<char*>(uintptr_t(at)) = kPattern[at & 7];
    if (((at - low) & 255) == 255) BSP_KickWatchdog();
  }
}

Error CreateKernelTask(const char* name, uint32_t entry, uint32_t argument, uint32_t priority,
                       uint32_t weight, const Time* slice, uint32_t stack_low,
                       uint32_t stack_high, TaskRecord** out) {
  void* page = TakePageFromAddressSpace(KernelSpace);
  if (!page) return NoPagesOnFreeList;
  uint32_t name_size = name ? uint32_t(strlen(name)) : 0;
  TaskRecord* task = nullptr;
  Error error = InitializeTaskRecord(KernelSpace, KernelSpace, nullptr, nullptr, page, priority,
                                     weight, slice, name_size ? name_size : 1, 0, entry, &task);
  if (error != Success) {
    ReturnPageToAddressSpace(KernelSpace, page);
    return error;
  }
  if (name_size) {
    memcpy(task->NameBuffer, name, name_size + 1);
    task->NameLength = name_size;
  }
  task->StackLow = stack_low;
  task->StackHigh = stack_high;
  // The entry sees its argument above its return address, the task's exit.
  uint32_t sp = (stack_high - 16) & ~15u;
  FillFreeStack(stack_low, sp);
  auto* top = reinterpret_cast<uint32_t*>(uintptr_t(sp));
  top[0] = ExitCurrentTask ? uint32_t(uintptr_t(ExitCurrentTask)) : 0;
  top[1] = argument;
  top[2] = 0;
  SetTaskStackPointer(task, sp);
  if (out) *out = task;
  return Success;
}

// ---- closing ----------------------------------------------------------------------------------

namespace {

// A task the debug agent holds cannot be freed yet: it is stopped as terminated (so the host
// learns how it ended), the agent's pending-event step runs for it (without a host session
// that step detaches a dead task as soon as its event is taken), and while a host session is
// open the closing task waits, "pending", as the task's Closer until the agent lets the task
// go and resumes it.  Every such pass answers Preempted; the close repeats.
Error HoldCloseForDebugger(TaskRecord* task) {
  if (task->Status != kTaskTerminated) {
    task->ExceptionReason = kTaskTerminated;
    task->ExceptionPc = GetTaskProgramCounter(task);
    StopTask(task, kTaskTerminated);
  }
  // Without a host nothing else reports the task: its status event keeps it on the agent's
  // pending list until the step below has detached it (a task terminated before a session
  // ended may have had its event taken already, and would otherwise be held for ever).
  if (!HostDebuggerConnected()) PostAgent(task, kAgentStatusEvent);
  if (AgentProcessPendingEvent) AgentProcessPendingEvent(task);
  TaskRecord* closer = CurrentTaskRecord;
  if (AgentTaskAttached(task) && HostDebuggerConnected() && closer && closer != task) {
    task->Closer = closer;
    StopTask(closer, kTaskPending);
  }
  // The closer lets the main loop run (and so the agent) before its close is tried again.
  RequestReschedule();
  return Preempted;
}

}  // namespace

Error CloseTask(KernelObject* task_object, Object*) {
  TaskRecord* task = TaskOfObject(task_object);
  if (!task) return Success;
  // Ending oneself is ExitTask: the record the caller runs on cannot be freed under it.
  if (task == CurrentTaskRecord) return TaskMustNotBeCurrentTask;
  if (task->CloseProgress == 0) {
    task_object->StateFlags |= kObjectUseless;
    if (task->Callbacks) {
      RunTaskCallbacks(task);
      if (RescheduleDue()) return Preempted;
    }
    if (task->ScheduleCallback.State != 0) return Preempted;
    if (AgentTaskAttached && AgentTaskAttached(task)) return HoldCloseForDebugger(task);
    task->ExceptionReason = kTaskNoProcess;
    task->Status = kTaskNoProcess;
    DequeueReadyTask(task);
    task->Closer = nullptr;
    // Every activity, one at a time.
    while (KernelObject* a = AnyActivity(task)) {
      CloseActivity(a, nullptr);
      if (AnyActivity(task) == a) break;  // defensive: never spin on one activity
      if (RescheduleDue()) return Preempted;
    }
    HandOverHeldSemaphores(task);
    if (AgentDeleteTaskTracepoints) AgentDeleteTaskTracepoints(task);
    if (AgentClearTaskWatchpoints) AgentClearTaskWatchpoints(task);
    task->CloseProgress = sizeof(TaskRecord);
  }
  // Clear the page after the fixed part in pieces, then the fixed part at the end.
  auto* bytes = reinterpret_cast<uint8_t*>(task);
  while (task->CloseProgress < kPageSize) {
    uint32_t n = kPageSize - task->CloseProgress;
    if (n > kClosePiece) n = kClosePiece;
    memset(bytes + task->CloseProgress, 0, n);
    task->CloseProgress += n;
    BSP_KickWatchdog();
    if (task->CloseProgress < kPageSize && RescheduleDue()) return Preempted;
  }
  AddressSpaceRecord* space = task->Space;
  UnlinkFromSpace(space, task);
  SetClassPointer(task_object, kRecordWord, nullptr);
  memset(task, 0, sizeof(TaskRecord));
  if (CurrentTaskRecord == task) CurrentTaskRecord = nullptr;
  ReturnPageToAddressSpace(space, task);
  return Success;
}

Error MoveTask(KernelObject* source, KernelObject* destination) {
  TaskRecord* task = TaskOfObject(source);
  destination->ClassWords[kRecordWord] = source->ClassWords[kRecordWord];
  if (task && task->TaskObject == source) task->TaskObject = destination;
  return Success;
}

// An exception of the current task that no handler took: a fault on an address of a virtual
// AddressSpace goes to the space's fault delivery when there is one; everything else stops the
// task with the code, the address and the program counter.
void DeliverTaskException(ExceptionFrame* frame, uint32_t code, uint32_t address) {
  TaskRecord* task = CurrentTaskRecord;
  if (!task) return;
  uint32_t access = FaultCodeAccess(code);
  if (access && task->Space && task->Space->Virtual && DeliverAddressFault && task->Space->Object) {
    KernelObject* activity = CurrentInterruptActivity(task);
    int32_t answer =
        DeliverAddressFault(task->Space->Object, address, access, activity, false, AddressFault);
    if (AddressFaultTaken(answer)) {
      // The handler has it: the task waits, its instruction to be run again once the handler
      // has mapped the page and resumed the activity.
      if (activity && ParkFaultingActivity) ParkFaultingActivity(activity);
      return;
    }
  }
  ReportTaskException(code, address, frame->Pc, task);
}
