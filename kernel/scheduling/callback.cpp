// Kernel callbacks.  A post is an atomic exchange of the record's state (so a second post
// before the routine ran is refused) and of the list head (so a post from interrupt level is
// safe against the main loop taking the list).  Lists are last-in first-out, and a whole list
// is taken at once: callbacks posted while it runs go to the next pass.
#include "kernel/scheduling/callback.h"

#include "kernel/calls/call_interface.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"

KernelCallback* PendingCallbacks;
KernelCallback* TickCallbacks;
KernelCallback* TickRoutines;

namespace {

bool TakeState(KernelCallback* callback) {
  return AtomicUpdate(&callback->State, 0xffffffffu, 1) == 0;
}

void Push(KernelCallback** head, KernelCallback* callback) {
  callback->Next = AtomicExchangePointer(head, callback);
}

void RunList(KernelCallback* callback) {
  while (callback) {
    void (*routine)(uint32_t) = callback->Routine;
    uint32_t argument = callback->Argument;
    KernelCallback* next = callback->Next;
    callback->State = 0;
    routine(argument);
    callback = next;
  }
}

}  // namespace

void InitializeKernelCallback(KernelCallback* callback, void (*routine)(uint32_t),
                              const char* name) {
  callback->State = 0;
  callback->Argument = 0;
  callback->Next = nullptr;
  callback->Routine = routine;
  callback->Name = name;
}

int PostKernelCallbackQuietly(KernelCallback* callback, uint32_t argument) {
  if (!TakeState(callback)) return 0;
  callback->Argument = argument;
  Push(&PendingCallbacks, callback);
  return 1;
}

int PostKernelCallback(KernelCallback* callback, uint32_t argument) {
  if (!PostKernelCallbackQuietly(callback, argument)) return 0;
  RequestReschedule();
  return 1;
}

int PostKernelCallbackAtTick(KernelCallback* callback, uint32_t argument) {
  if (!TakeState(callback)) return 0;
  callback->Argument = argument;
  Push(&TickCallbacks, callback);
  return 1;
}

int PostTaskCallback(TaskRecord* task, KernelCallback* callback, uint32_t argument) {
  KernelObject* object = task->TaskObject;
  if (!object || (object->StateFlags & (kObjectBeingClosed | kObjectUseless))) return 0;
  if (!TakeState(callback)) return 0;
  callback->Argument = argument;
  Push(&task->Callbacks, callback);
  RequestReschedule();
  PostKernelCallback(&task->ScheduleCallback, uint32_t(uintptr_t(task)));
  return 1;
}

void RunKernelCallbacks() {
  KernelCallback* list = AtomicExchangePointer(&PendingCallbacks, static_cast<KernelCallback*>(nullptr));
  uint32_t caller = KernelLastCaller;
  RunList(list);
  KernelLastCaller = caller;
}

void RunTickCallbacks() {
  RunList(AtomicExchangePointer(&TickCallbacks, static_cast<KernelCallback*>(nullptr)));
}

void RunTaskCallbacks(TaskRecord* task) {
  uint32_t caller = KernelLastCaller;
  while (task->Callbacks) {
    KernelCallback* callback;
    do {
      callback = task->Callbacks;
    } while (CompareAndSwap(reinterpret_cast<volatile uint32_t*>(&task->Callbacks),
                            uint32_t(uintptr_t(callback)), uint32_t(uintptr_t(callback->Next))));
    void (*routine)(uint32_t) = callback->Routine;
    uint32_t argument = callback->Argument;
    callback->State = 0;
    routine(argument);
    if (RescheduleRequested) break;
  }
  KernelLastCaller = caller;
  // A task made ready only to run its synchronous calls leaves the ready queue again.
  if (!task->Callbacks && task->Status != kTaskRunning && task->Status != kTaskStepping)
    DequeueReadyTask(task);
}

void ScheduleSynchronousCalls(uint32_t argument) {
  TaskRecord* task = reinterpret_cast<TaskRecord*>(uintptr_t(argument));
  if (task->Callbacks) EnqueueReadyTask(task, 1);
}

void AddTickRoutine(KernelCallback* node, void (*routine)(uint32_t), uint32_t argument,
                    const char* name) {
  InitializeKernelCallback(node, routine, name);
  node->Argument = argument;
  node->State = 1;
  KernelCallback** at = &TickRoutines;
  while (*at) at = &(*at)->Next;
  *at = node;
}

void RunTickRoutines() {
  for (KernelCallback* node = TickRoutines; node; node = node->Next)
    if (node->State == 1) node->Routine(node->Argument);
}
