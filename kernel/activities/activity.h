// Activities: the kernel objects through which a task sends, receives or waits, one operation
// at a time.  Each belongs to one task and sits in at most one of that task's heaps and lists
// (run heap, start heap, completed heap, interrupt stack, activity list) or in the Waiters
// queue of the object it waits on; the rendezvous of senders and receivers and the delivery of
// a completed notify activity as an interrupt of its task live here too.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/scheduling/heap.h"
#include "kernel/scheduling/list.h"
#include "kernel/objects/object.h"
#include "kernel/objects/types.h"

struct TaskRecord;
struct AddressSpaceRecord;

// StateFlags bits of an Activity (below the generic object bits).
constexpr uint32_t kActivitySender = 0x04000000;
constexpr uint32_t kActivityNotify = 0x02000000;
constexpr uint32_t kActivityReady = 0x01000000;
constexpr uint32_t kActivityStatusMask = 0x00ff0000;
constexpr uint32_t kActivityStatusShift = 16;
constexpr uint32_t kActivityRunning = 0x0100;
constexpr uint32_t kActivitySynchronous = 0x0200;
constexpr uint32_t kActivityDeliverPending = 0x0400;
constexpr uint32_t kActivityFinished = 0x0800;
constexpr uint32_t kActivityWaitPending = 0x1000;
constexpr uint32_t kActivityCompletedWhileRunning = 0x2000;
constexpr uint32_t kActivityUrgencyStamped = 0x80;
constexpr uint32_t kActivitySendOnly = 0x40;
constexpr uint32_t kActivityWaiting = 0x20;
constexpr uint32_t kActivitySuspended = 0x10;
constexpr uint32_t kActivityHalted = 0x08;

// Class words of an Activity.  Its Waiters word is its parent link in heaps (nothing waits on
// an Activity).
constexpr unsigned kActivityOwnerWord = 0;     // urgency << 18 | TaskRecord page number
constexpr unsigned kActivityListWord = 1;      // current MessageBuffer entry (task's space)
constexpr unsigned kActivityPeerWord = 2;      // the other end of the transfer
constexpr unsigned kActivityPriorityWord = 3;  // priority (low 16, signed), stamp (high 16)
constexpr unsigned kActivityUserWord = 4;
constexpr unsigned kActivityLinkAWord = 5;     // heap left child / list next
constexpr unsigned kActivityLinkBWord = 6;     // heap right child / list previous
constexpr unsigned kActivityQueueWord = 7;     // the heap root or list head it sits in

constexpr uint32_t kActivityMaximumPriority = 0x7fff;
constexpr uint32_t kOwnerPageBits = 18;

extern const HeapDescriptor ActivityHeapDescriptor;
extern const ListDescriptor ActivityListDescriptor;

inline TaskRecord* ActivityTask(const KernelObject* activity) {
  uint32_t page = activity->ClassWords[kActivityOwnerWord] & ((1u << kOwnerPageBits) - 1);
  return reinterpret_cast<TaskRecord*>(uintptr_t(page) * kPageSize);
}
inline uint32_t ActivityUrgency(const KernelObject* activity) {
  return activity->ClassWords[kActivityOwnerWord] >> kOwnerPageBits;
}
inline Error ActivityStatus(const KernelObject* activity) {
  return Error((activity->StateFlags & kActivityStatusMask) >> kActivityStatusShift);
}
// Stores the status field only (no queue changes).
inline void StoreActivityStatus(KernelObject* activity, Error status) {
  activity->StateFlags = (activity->StateFlags & ~kActivityStatusMask) |
                         ((uint32_t(status) << kActivityStatusShift) & kActivityStatusMask);
}
inline int32_t ActivityPriority(const KernelObject* activity) {
  return int16_t(activity->ClassWords[kActivityPriorityWord] & 0xffff);
}
inline KernelObject* ActivityPeer(const KernelObject* activity) {
  return ClassPointer<KernelObject>(activity, kActivityPeerWord);
}
inline void SetActivityPeer(KernelObject* activity, KernelObject* peer) {
  SetClassPointer(activity, kActivityPeerWord, peer);
}
inline uint32_t ActivityList(const KernelObject* activity) {
  return activity->ClassWords[kActivityListWord];
}
inline void SetActivityList(KernelObject* activity, uint32_t list) {
  activity->ClassWords[kActivityListWord] = list;
}
inline AddressSpaceRecord* ActivitySpace(const KernelObject* activity);

// The task's current activity (its run heap's root) and its current interrupt activity (the
// head of its interrupt stack); 0 when none.
KernelObject* CurrentActivity(const TaskRecord* task);
KernelObject* CurrentInterruptActivity(const TaskRecord* task);
KernelObject* StartHeapRoot(const TaskRecord* task);

// The operations the rest of the kernel calls.
void CompleteActivity(KernelObject* activity, Error status);
// Stores status, takes the activity off whatever it is queued in and clears Ready; may leave
// its task with nothing to run (TaskStatus 21).
void SetActivityStatus(KernelObject* activity, Error status);
void ReadyActivity(KernelObject* activity);
void DequeueActivity(KernelObject* activity);
void StartActivity(KernelObject* activity, int deliver);
KernelObject* EndActivity(TaskRecord* task, int keep_halt);
void EnqueueWaiter(KernelObject* object, KernelObject* activity);
KernelObject* TakeBestWaiter(KernelObject* object);
KernelObject* BestWaiter(KernelObject* object);
// Links two activities as the ends of one transfer.
void LinkActivities(KernelObject* sender, KernelObject* receiver);
void UnlinkActivities(KernelObject* activity);

// Creation (the activity is idle, in the table of space, on the task's activity list).
KernelObject* NewActivity(AddressSpaceRecord* space, TaskRecord* task, uint32_t priority,
                          bool notify, uint32_t user_word, Object* handle, Error* error);

// The class's methods.
Error CloseActivity(KernelObject* activity, Object* output);
Error MoveActivity(KernelObject* source, KernelObject* destination);

// Connection ends.
Error CreateConnection(KernelObject* space_object, uint32_t option1, uint32_t option2,
                       Object* end1, Object* end2);
Error CreatePeerConnection(KernelObject* space_object, Object* connection, Object other_space,
                           uint32_t index);
Error CloseConnectionEnd(KernelObject* end, Object* output);
Error MoveConnectionEnd(KernelObject* source, KernelObject* destination);

// The asynchronous and synchronous operations.
Error ActivityReceive(KernelObject* activity, KernelObject* object, uint32_t list);
Error ActivitySend(KernelObject* activity, KernelObject* object, uint32_t list);
Error GetActivityStatus(KernelObject* activity);
Error CancelActivity(KernelObject* activity, uint32_t* previous);
Error SuspendActivity(KernelObject* activity);
Error ResumeActivity(KernelObject* activity);
Error SetActivityBuffers(KernelObject* activity, uint32_t list);
Error SetActivityPriority(KernelObject* activity, uint32_t priority);
Error SetActivityUserError(KernelObject* activity, uint32_t value);

// The trap modes 1 and 2 on the caller's current interrupt activity (bound into the call
// interface), and the task calls on the current activity.
int32_t SynchronousSendCall(KernelObject* object, uint32_t list, bool no_wait);
int32_t SynchronousReceiveCall(KernelObject* object, uint32_t list);
Error CheckForActivity(KernelObject* task_object, uint32_t* user_word, uint32_t* status);
Error WaitForActivity(KernelObject* task_object, uint32_t user_word_address,
                      uint32_t status_address, uint32_t* user_word, uint32_t* status);
Error CreateActivity(KernelObject* task_object, uint32_t priority, uint32_t notify,
                     uint32_t user_word, Object* activity);
Error CreateSendActivity(KernelObject* task_object, Object* activity);
Error GetCurrentActivity(KernelObject* task_object, Object* activity);
Error GetCurrentActivityPriority(KernelObject* task_object, uint32_t* priority);
Error SetCurrentActivityPriority(KernelObject* task_object, uint32_t priority);

// Kernel-space forms (a kernel task's send, receive and wait).
Error SynchronousSend(Object object, uint32_t list, uint32_t no_wait);
Error SynchronousReceive(Object object, uint32_t list);
Error AsynchronousSend(Object activity, Object connection, uint32_t list);
Error AsynchronousReceive(Object activity, Object object, uint32_t list);
Error CancelActivity(Object activity, uint32_t* previous);
Error ResumeActivity(Object activity);
Error SetActivityBuffers(Object activity, uint32_t list);
Error SetActivityUserError(Object activity, uint32_t value);
Error SetActivityPriority(Object activity, uint32_t priority);
Error GetActivityStatus(Object activity);
Error SuspendActivity(Object activity);
Error CheckForActivity(Object task, uint32_t* user_word, uint32_t* status);
Error WaitForActivity(Object task, uint32_t* user_word, uint32_t* status);
Error CreateActivity(Object task, uint32_t priority, uint32_t notify, uint32_t user_word,
                     Object* activity);
Error CreateSendActivity(Object task, Object* activity);
Error CreateConnection(Object space, uint32_t option1, uint32_t option2, Object* end1,
                       Object* end2);
Error CreatePeerConnection(Object space, Object* connection, Object other_space, uint32_t index);
Error CreateTask(Object space, uint32_t entry, uint32_t name_size, uint32_t executable_size,
                 Object* task, Object* activity);
Error RunTask(Object task);
Error HaltTask(Object task);
Error ContinueTask(Object task);
Error ExitTask(Object task, uint32_t status);
Error RaiseTaskException(Object task, uint32_t code, uint32_t address);
Error GetCurrentActivity(Object task, Object* activity);
Error GetCurrentActivityPriority(Object task, uint32_t* priority);
Error SetCurrentActivityPriority(Object task, uint32_t priority);

// The activity work of the main loop for the task about to be entered: 1 to enter it.
int PrepareTaskActivity(TaskRecord* task);

#include "kernel/tasks/task.h"

inline AddressSpaceRecord* ActivitySpace(const KernelObject* activity) {
  TaskRecord* task = ActivityTask(activity);
  return task ? task->Space : nullptr;
}

// Where the activity's lists live: its task's AddressSpace; an activity without a task is the
// kernel's own and works on KernelSpace lists.
extern AddressSpaceRecord* KernelSpace;
inline AddressSpaceRecord* ActivityListSpace(const KernelObject* activity) {
  TaskRecord* task = ActivityTask(activity);
  return task ? task->Space : KernelSpace;
}
