// Activities: their queues, completion, the rendezvous of senders and receivers, cancelling and
// suspending, and the per-task activity dispatch of the main loop with the interrupt delivery
// of notify activities.
//
// Where an activity sits:
//  - its task's interrupt stack (while Running) or activity list (otherwise), through the
//    object's own Next/Prev words;
//  - at most one heap or first-come list through its two link words, its Waiters word (heap
//    parent) and its Queue word: the task's run, start or completed heap, or the Waiters of the
//    object it waits on.
#include "kernel/activities/activity.h"

#include <stddef.h>
#include <string.h>

#include "bsp/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"
#include "kernel/activities/transfer.h"
#include "kernel/memory/user_memory.h"

extern volatile uint32_t InterruptWorkFlag __attribute__((weak));

#include "kernel/memory/user_memory.h"

namespace {

// Internal: queued in a first-come list rather than a heap.
constexpr uint32_t kActivityInWaitList = 0x4000;

constexpr uint32_t kLinkAOffset = offsetof(KernelObject, ClassWords) + 4 * kActivityLinkAWord;
constexpr uint32_t kLinkBOffset = offsetof(KernelObject, ClassWords) + 4 * kActivityLinkBWord;

uint32_t UrgencyOf(const KernelObject* a) {
  if (a->StateFlags & kActivityUrgencyStamped) return ActivityUrgency(a);
  TaskRecord* task = ActivityTask(a);
  return task ? task->BasePriority : 0;
}

int CompareActivities(const void* pa, const void* pb) {
  auto* a = static_cast<const KernelObject*>(pa);
  auto* b = static_cast<const KernelObject*>(pb);
  return CompareActivityOrder(UrgencyOf(a), int16_t(ActivityPriority(a)),
                              uint16_t(a->ClassWords[kActivityPriorityWord] >> 16), UrgencyOf(b),
                              int16_t(ActivityPriority(b)),
                              uint16_t(b->ClassWords[kActivityPriorityWord] >> 16),
                              ActivitySequence);
}

void Stamp(KernelObject* a) {
  uint32_t stamp = ++ActivitySequence;
  a->ClassWords[kActivityPriorityWord] =
      (a->ClassWords[kActivityPriorityWord] & 0xffff) | (stamp << 16);
}

void** QueueOf(const KernelObject* a) {
  return reinterpret_cast<void**>(uintptr_t(a->ClassWords[kActivityQueueWord]));
}

void InsertHeap(KernelObject* a, void** root) {
  Stamp(a);
  a->ClassWords[kActivityLinkAWord] = a->ClassWords[kActivityLinkBWord] = 0;
  a->Waiters = nullptr;
  HeapInsert(&ActivityHeapDescriptor, root, a);
  a->ClassWords[kActivityQueueWord] = uint32_t(uintptr_t(root));
  a->StateFlags &= ~kActivityInWaitList;
}

void InsertWaitList(KernelObject* a, void** head) {
  Stamp(a);
  a->ClassWords[kActivityLinkAWord] = a->ClassWords[kActivityLinkBWord] = 0;
  ListInsertTail(&ActivityListDescriptor, head, a);
  a->ClassWords[kActivityQueueWord] = uint32_t(uintptr_t(head));
  a->StateFlags |= kActivityInWaitList;
}

void Unqueue(KernelObject* a) {
  void** q = QueueOf(a);
  if (!q) return;
  if (a->StateFlags & kActivityInWaitList) ListRemove(&ActivityListDescriptor, q, a);
  else HeapRemove(&ActivityHeapDescriptor, q, a);
  a->ClassWords[kActivityQueueWord] = 0;
  a->ClassWords[kActivityLinkAWord] = a->ClassWords[kActivityLinkBWord] = 0;
  a->Waiters = nullptr;
  a->StateFlags &= ~(kActivityInWaitList | kActivityReady | kActivityUrgencyStamped);
}

int32_t InterruptPriority(const TaskRecord* task) {
  KernelObject* cia = CurrentInterruptActivity(task);
  return cia ? ActivityPriority(cia) : 0;
}

bool TaskClosing(const TaskRecord* task) {
  return !task->TaskObject || (task->TaskObject->StateFlags & (kObjectBeingClosed | kObjectUseless));
}

bool IsConnection(const KernelObject* o) { return IsClass(o, kClassConnection); }

bool IsHighestLocker(const KernelObject* o) {
  return IsClass(o, kClassSemaphore) && o->ClassWords[kSemaphoreKindWord] == kLockSemaphore &&
         o->ClassWords[kSemaphoreCeilingWord] != 0;
}
bool IsBinarySemaphore(const KernelObject* o) {
  return IsClass(o, kClassSemaphore) && o->ClassWords[kSemaphoreKindWord] == kLockSemaphore &&
         o->ClassWords[kSemaphoreCeilingWord] == 0;
}

// The waiters of an object, looking at the move partner while a move is in progress.
KernelObject* PeekWaiter(KernelObject* object) {
  auto* head = static_cast<KernelObject*>(object->Waiters);
  return head;
}

}  // namespace

const HeapDescriptor ActivityHeapDescriptor = {kLinkAOffset, kLinkBOffset,
                                               offsetof(KernelObject, Waiters),
                                               CompareActivities};
const ListDescriptor ActivityListDescriptor = {kLinkAOffset, kLinkBOffset};

KernelObject* CurrentActivity(const TaskRecord* task) {
  return static_cast<KernelObject*>(task->RunHeap);
}
KernelObject* CurrentInterruptActivity(const TaskRecord* task) {
  return static_cast<KernelObject*>(task->InterruptStack);
}
KernelObject* StartHeapRoot(const TaskRecord* task) {
  return static_cast<KernelObject*>(task->StartHeap);
}

void DequeueActivity(KernelObject* activity) { Unqueue(activity); }

void EnqueueWaiterOrdered(KernelObject* object, KernelObject* activity, bool arrival_order) {
  Unqueue(activity);
  TaskRecord* task = ActivityTask(activity);
  uint32_t urgency = task ? task->SchedulingPriority : 0;
  activity->ClassWords[kActivityOwnerWord] =
      (activity->ClassWords[kActivityOwnerWord] & ((1u << kOwnerPageBits) - 1)) |
      (urgency << kOwnerPageBits);
  activity->StateFlags |= kActivityUrgencyStamped;
  if (arrival_order) InsertWaitList(activity, &object->Waiters);
  else InsertHeap(activity, &object->Waiters);
}

void EnqueueWaiter(KernelObject* object, KernelObject* activity) {
  EnqueueWaiterOrdered(object, activity, false);
}

KernelObject* BestWaiter(KernelObject* object) {
  KernelObject* best = PeekWaiter(object);
  KernelObject* partner = object->MovePartner;
  if (partner && (object->StateFlags & (kObjectBeingMoved | kObjectBeingMovedTo))) {
    KernelObject* other = PeekWaiter(partner);
    if (!best || (other && CompareActivities(other, best) > 0)) best = other;
  }
  return best;
}

KernelObject* TakeBestWaiter(KernelObject* object) {
  KernelObject* best = BestWaiter(object);
  if (best) Unqueue(best);
  return best;
}

// The hooks through which semaphores, clocks and the generic close reach the waiters.
int CompleteOneWaiter(KernelObject* object, Error status) {
  KernelObject* waiter = TakeBestWaiter(object);
  if (!waiter) return 0;
  CompleteActivity(waiter, status);
  return 1;
}

int MoveOneWaiter(KernelObject* source, KernelObject* destination) {
  KernelObject* waiter = PeekWaiter(source);
  if (!waiter) return 0;
  bool list = waiter->StateFlags & kActivityInWaitList;
  uint32_t stamped = waiter->StateFlags & kActivityUrgencyStamped;
  Unqueue(waiter);
  waiter->StateFlags |= stamped;
  if (list) InsertWaitList(waiter, &destination->Waiters);
  else InsertHeap(waiter, &destination->Waiters);
  return 1;
}

int BestWaiterPriority(KernelObject* object, uint32_t* priority) {
  KernelObject* best = BestWaiter(object);
  if (!best) return 0;
  *priority = UrgencyOf(best);
  return 1;
}

TaskRecord* BestWaiterTask(KernelObject* object) {
  KernelObject* best = BestWaiter(object);
  return best ? ActivityTask(best) : nullptr;
}

void LinkActivities(KernelObject* sender, KernelObject* receiver) {
  SetActivityPeer(sender, receiver);
  SetActivityPeer(receiver, sender);
}

void UnlinkActivities(KernelObject* activity) {
  KernelObject* peer = ActivityPeer(activity);
  if (peer && ActivityPeer(peer) == activity) SetActivityPeer(peer, nullptr);
  SetActivityPeer(activity, nullptr);
}

void SetActivityStatus(KernelObject* activity, Error status) {
  StoreActivityStatus(activity, status);
  Unqueue(activity);
  activity->StateFlags &= ~kActivityReady;
  TaskRecord* task = ActivityTask(activity);
  if (!task || !task->Ready) return;
  KernelObject* current = CurrentActivity(task);
  KernelObject* start = StartHeapRoot(task);
  int32_t interrupt_priority = InterruptPriority(task);
  bool nothing_current = !current || ActivityPriority(current) < interrupt_priority;
  bool nothing_to_start = !start || ActivityPriority(start) == 0 ||
                          ActivityPriority(start) <= interrupt_priority;
  if (nothing_current && nothing_to_start) {
    StopTask(task, kTaskPending);
  } else if (task == CurrentTaskRecord && activity == CurrentInterruptActivity(task)) {
    RequestReschedule();
  }
}

void ReadyActivity(KernelObject* activity) {
  Unqueue(activity);
  TaskRecord* task = ActivityTask(activity);
  if (ActivityPriority(activity) > 0 && task) {
    activity->StateFlags &= ~kActivityUrgencyStamped;
    InsertHeap(activity, &task->RunHeap);
    activity->StateFlags |= kActivityReady;
  }
  if (!task) return;
  if (task->Status == kTaskPending && ActivityPriority(activity) >= InterruptPriority(task)) {
    ResumeTask(task, 0);
  } else if (task == CurrentTaskRecord && activity == CurrentActivity(task)) {
    RequestReschedule();
  }
}

void CompleteActivity(KernelObject* activity, Error status) {
  activity->StateFlags &= ~kActivitySuspended;
  TaskRecord* task = ActivityTask(activity);
  if (!task || (activity->StateFlags & kActivitySendOnly) || TaskClosing(task)) {
    StoreActivityStatus(activity, status);
    return;
  }
  if (activity->StateFlags & kActivityRunning) {
    if (activity->StateFlags & kActivitySynchronous) {
      StoreActivityStatus(activity, status);
      if (!(activity->StateFlags & kActivityReady)) ReadyActivity(activity);
    } else {
      activity->StateFlags |= kActivityCompletedWhileRunning;
    }
    return;
  }
  SetActivityStatus(activity, status);
  if (activity->StateFlags & kActivityNotify) {
    InsertHeap(activity, &task->StartHeap);
    int32_t priority = ActivityPriority(activity);
    if (priority > 0 && priority > InterruptPriority(task)) {
      RequestReschedule();
      uint32_t s = task->Status;
      if (s == kTaskPending) {
        ResumeTask(task, 0);
      } else if ((task->Options & kTaskWakeOnInterruptActivity) &&
                 (s == kTaskStoppedByException || s == kTaskExited || s == kTaskTerminated ||
                  s == kTaskNoProcess)) {
        task->Status = kTaskPending;
        ResumeTask(task, 0);
      }
    }
    return;
  }
  activity->StateFlags |= kActivityWaiting;
  InsertHeap(activity, &task->CompletedHeap);
  KernelObject* cia = CurrentInterruptActivity(task);
  if (cia && (cia->StateFlags & kActivityWaiting) && ActivityPriority(cia) > 0 &&
      ActivityPriority(cia) <= ActivityPriority(activity)) {
    cia->StateFlags &= ~kActivityWaiting;
    ReadyActivity(cia);
  }
}

void StartActivity(KernelObject* activity, int deliver) {
  TaskRecord* task = ActivityTask(activity);
  ListRemove(&ObjectListDescriptor, &task->ActivityList, activity);
  ListInsertHead(&ObjectListDescriptor, &task->InterruptStack, activity);
  activity->StateFlags |= kActivityRunning;
  if (deliver) activity->StateFlags |= kActivityDeliverPending;
  else StoreActivityStatus(activity, RunningTheTask);
  ReadyActivity(activity);
}

KernelObject* EndActivity(TaskRecord* task, int keep_halt) {
  KernelObject* ended = CurrentInterruptActivity(task);
  if (!ended) return nullptr;
  ListRemove(&ObjectListDescriptor, &task->InterruptStack, ended);
  ended->StateFlags &= ~(kActivityRunning | kActivityFinished);
  ListInsertTail(&ObjectListDescriptor, &task->ActivityList, ended);
  StoreActivityStatus(ended, IdleActivity);
  Unqueue(ended);
  KernelObject* next = CurrentInterruptActivity(task);
  if (next) {
    if (next->StateFlags & kActivityHalted) {
      if (keep_halt) {
        next->StateFlags &= ~kActivityHalted;
      } else {
        if (!task->Callbacks) DequeueReadyTask(task);
        task->Status = task->ExceptionReason ? task->ExceptionReason : kTaskHalted;
      }
    }
    if ((next->StateFlags & kActivityWaiting) && ActivityPriority(next) > 0) {
      auto* done = static_cast<KernelObject*>(task->CompletedHeap);
      if (done && ActivityPriority(done) >= ActivityPriority(next)) {
        next->StateFlags &= ~kActivityWaiting;
        ReadyActivity(next);
      }
    }
  }
  return ended;
}

KernelObject* NewActivity(AddressSpaceRecord* space, TaskRecord* task, uint32_t priority,
                          bool notify, uint32_t user_word, Object* handle, Error* error) {
  if (priority > kActivityMaximumPriority) {
    *error = IllegalActivityPriority;
    return nullptr;
  }
  if (notify && !task->HasInterruptVector) {
    *error = NoInterruptVector;
    return nullptr;
  }
  KernelObject* a = AllocateObject(space, handle, ClassRecord(kClassActivity));
  if (!a) {
    *error = ObjectTableIsFull;
    return nullptr;
  }
  for (uint32_t& w : a->ClassWords) w = 0;
  a->Waiters = nullptr;
  a->ClassWords[kActivityOwnerWord] = uint32_t(uintptr_t(task) / kPageSize);
  a->ClassWords[kActivityPriorityWord] = priority & 0xffff;
  a->ClassWords[kActivityUserWord] = user_word;
  a->StateFlags = (a->StateFlags & 0xf8000000u) | (notify ? kActivityNotify : 0);
  StoreActivityStatus(a, IdleActivity);
  ListInsertTail(&ObjectListDescriptor, &task->ActivityList, a);
  *error = Success;
  return a;
}

// ---- the operations -------------------------------------------------------------------------

namespace {

// The receiver found no sender: it waits on the object, in arrival order where a connection
// asks for it.
void WaitForSender(KernelObject* object, KernelObject* receiver) {
  SetActivityStatus(receiver, WaitingForSend);
  object->StateFlags &= ~kObjectSendersQueued;
  bool arrival = IsConnection(object) && (ConnectionOptions(object) & kConnectionArrivalOrder);
  EnqueueWaiterOrdered(object, receiver, arrival);
  if (IsBinarySemaphore(object)) SemaphoreWaitersChanged(object);
}

// The sender found no receiver: it waits on the connection's other end, which now queues
// senders.
void WaitForReceiver(KernelObject* connection, KernelObject* other, KernelObject* sender) {
  SetActivityStatus(sender, WaitingForReceive);
  other->StateFlags |= kObjectSendersQueued;
  EnqueueWaiterOrdered(other, sender, ConnectionOptions(connection) & kConnectionArrivalOrder);
}

}  // namespace

Error GetActivityStatus(KernelObject* activity) {
  uint32_t f = activity->StateFlags;
  if (f & kActivityHalted) return NotRestartable;
  if (f & kActivitySuspended) return UserSuspended;
  if ((f & kActivityNotify) && (f & kActivityWaiting)) return Waiting;
  return ActivityStatus(activity);
}

Error ActivityReceive(KernelObject* activity, KernelObject* object, uint32_t list) {
  if (IsConnection(object) && (ConnectionOptions(object) & kConnectionAsynchronousOnly)) return NotSupported;
  Error status = ActivityStatus(activity);
  if (status == WaitingForReceive || status == WaitingForSend) return status;
  if (ActivityPeer(activity)) return ActivityIsAlreadyInUse;
  if (activity->StateFlags & kActivityRunning) return InterruptNotDismissed;
  if (IsHighestLocker(object)) return CannotBlockOnHighestLockerSemaphore;
  activity->StateFlags &= ~(kActivitySender | kActivitySynchronous | kActivitySuspended |
                            kActivityWaiting);
  SetActivityList(activity, list);
  if (!object->Class->Waitable) {
    SetActivityStatus(activity, WaitingForSend);
    return Success;
  }
  if (object->Class->Consume) {
    int32_t answer = object->Class->Consume(object, -1);
    if (answer == 0 || answer == MaximumNumberOfResourcesExceeded) {
      CompleteActivity(activity, Error(answer));
      return Error(answer);
    }
  } else if (IsConnection(object) && (object->StateFlags & kObjectSendersQueued)) {
    KernelObject* sender = TakeBestWaiter(object);
    if (sender) {
      if (!object->Waiters) object->StateFlags &= ~kObjectSendersQueued;
      LinkActivities(sender, activity);
      SetActivityStatus(sender, TransferringMessage);
      SetActivityStatus(activity, TransferringMessage);
      ReadyActivity(sender);
      ReadyActivity(activity);
      return Success;
    }
  }
  WaitForSender(object, activity);
  return Success;
}

namespace {

// The longest timed sends, with and without interference.
uint64_t LongestTimedSend[2];

// The interrupt-work flag belongs to the exception code, which host builds leave out.
bool InterruptWorkSeen() { return &InterruptWorkFlag && InterruptWorkFlag; }
void ClearInterruptWork() {
  if (&InterruptWorkFlag) InterruptWorkFlag = 0;
}

}  // namespace


Error ActivitySend(KernelObject* activity, KernelObject* object, uint32_t list) {
  bool connection = IsConnection(object);
  bool timed = connection && (ConnectionOptions(object) & kConnectionAsynchronousOnly);
  bool send_only = activity->StateFlags & kActivitySendOnly;
  if (send_only != timed) return NotSupported;
  uint64_t start = 0;
  if (timed) {
    ClearInterruptWork();
    start = BSP_ReadTimeBase();
  }
  Error status = ActivityStatus(activity);
  if (status == WaitingForReceive || status == WaitingForSend) return status;
  if (KernelObject* old = ActivityPeer(activity)) {
    if (!timed) return ActivityIsAlreadyInUse;
    UnlinkActivities(activity);
    StoreActivityStatus(activity, IdleActivity);
    CompleteActivity(old, OtherEndOfTransferAborted);
  }
  if (activity->StateFlags & kActivityRunning) return InterruptNotDismissed;
  activity->StateFlags |= kActivitySender;
  activity->StateFlags &= ~kActivitySynchronous;
  SetActivityList(activity, list);
  if (!connection) {
    SetActivityStatus(activity, WaitingForReceive);
    return Success;
  }
  KernelObject* other = ConnectionPeer(object);
  KernelObject* receiver = nullptr;
  if (other && !(other->StateFlags & kObjectSendersQueued)) receiver = TakeBestWaiter(other);
  if (receiver) {
    LinkActivities(activity, receiver);
    SetActivityStatus(activity, TransferringMessage);
    SetActivityStatus(receiver, TransferringMessage);
    ReadyActivity(activity);
    ReadyActivity(receiver);
  } else if (!timed && other) {
    WaitForReceiver(object, other, activity);
  } else if (!timed) {
    SetActivityStatus(activity, WaitingForReceive);
  }
  if (!timed) {
    activity->StateFlags &= ~(kActivitySuspended | kActivityWaiting);
    return Success;
  }
  // A timed send spends the same time whether or not a receiver was waiting.
  uint64_t took = BSP_ReadTimeBase() - start;
  uint32_t disturbed = (InterruptWorkSeen() || RescheduleRequested) ? 1 : 0;
  if (took > LongestTimedSend[disturbed]) LongestTimedSend[disturbed] = took;
  uint64_t until = start + LongestTimedSend[disturbed] + (uint32_t(LongestTimedSend[0]) >> 2);
  while (BSP_ReadTimeBase() < until) {
  }
  RequestReschedule();
  return Success;
}

Error CancelActivity(KernelObject* activity, uint32_t* previous) {
  if (previous) *previous = uint32_t(GetActivityStatus(activity));
  Error status = ActivityStatus(activity);
  void** queue = QueueOf(activity);
  if (status == WaitingForSend && queue) {
    auto* object = reinterpret_cast<KernelObject*>(reinterpret_cast<uintptr_t>(queue) -
                                                   offsetof(KernelObject, Waiters));
    if (object->Class && object->Class->Consume) object->Class->Consume(object, +1);
  }
  KernelObject* waited_on = nullptr;
  if (queue && (status == WaitingForSend || status == WaitingForReceive))
    waited_on = reinterpret_cast<KernelObject*>(reinterpret_cast<uintptr_t>(queue) -
                                                offsetof(KernelObject, Waiters));
  activity->StateFlags &= ~kActivitySuspended;
  KernelObject* peer = ActivityPeer(activity);
  if (activity->StateFlags & kActivityRunning) {
    if (peer || (activity->StateFlags & kActivityCompletedWhileRunning) ||
        status == WaitingForReceive || status == WaitingForSend) {
      if (status == WaitingForReceive || status == WaitingForSend) Unqueue(activity);
      StoreActivityStatus(activity, ActivityReset);
    }
    activity->StateFlags &= ~kActivityCompletedWhileRunning;
    if (!(activity->StateFlags & kActivityWaitPending) &&
        !(activity->StateFlags & (kActivityReady | kActivityWaiting)))
      ReadyActivity(activity);
  } else {
    SetActivityStatus(activity, IdleActivity);
    activity->StateFlags &= ~kActivityWaiting;
  }
  if (waited_on && IsBinarySemaphore(waited_on)) SemaphoreWaitersChanged(waited_on);
  if (peer && !(activity->StateFlags & kActivityWaitPending)) {
    UnlinkActivities(activity);
    CompleteActivity(peer, OtherEndOfTransferAborted);
  }
  return Success;
}

Error SuspendActivity(KernelObject* activity) {
  Error status = ActivityStatus(activity);
  if (status == IdleActivity) return Success;
  uint32_t f = activity->StateFlags;
  KernelObject* peer = ActivityPeer(activity);
  if (status == WaitingForReceive || status == WaitingForSend ||
      (!peer && !(f & (kActivityNotify | kActivityWaiting))))
    return CancelActivity(activity, nullptr);
  if (f & kActivityNotify) activity->StateFlags &= ~kActivityWaiting;
  Unqueue(activity);
  activity->StateFlags |= kActivitySuspended;
  if (status == TransferringMessage && peer && ActivityStatus(peer) == TransferringMessage &&
      !(peer->StateFlags & kActivitySuspended)) {
    Unqueue(peer);
    peer->StateFlags |= kActivitySuspended;
  }
  return Success;
}

Error ResumeActivity(KernelObject* activity) {
  uint32_t f = activity->StateFlags;
  Error status = ActivityStatus(activity);
  if ((f & kActivityReady) || ((f & kActivityNotify) && (f & kActivityWaiting)) ||
      status == WaitingForReceive || status == WaitingForSend)
    return ActivityIsNotSuspended;
  KernelObject* peer = ActivityPeer(activity);
  if (!peer) {
    if (status == IdleActivity) return Success;
    if (QueueOf(activity) || !(f & (kActivityNotify | kActivityWaiting)))
      return ActivityIsNotConnected;
  }
  if ((f & kActivitySuspended) && !(f & kActivityRunning) &&
      (f & (kActivityNotify | kActivityWaiting)) && status != TransferringMessage) {
    activity->StateFlags &= ~(kActivitySuspended | kActivityWaiting);
    CompleteActivity(activity, status);
    return Success;
  }
  activity->StateFlags &= ~(kActivitySuspended | kActivityWaiting);
  if (!(f & kActivityRunning) || status == TransferringMessage) {
    StoreActivityStatus(activity, TransferringMessage);
    if (peer && ActivityStatus(peer) == TransferringMessage) {
      peer->StateFlags &= ~kActivitySuspended;
      ReadyActivity(peer);
    }
  }
  ReadyActivity(activity);
  return Success;
}

Error SetActivityBuffers(KernelObject* activity, uint32_t list) {
  if (ActivityStatus(activity) == TransferringMessage) return TransferringMessage;
  if (!(activity->StateFlags & kActivityWaitPending)) SetActivityList(activity, list);
  return Success;
}

Error SetActivityPriority(KernelObject* activity, uint32_t priority) {
  if (activity->StateFlags & kActivitySendOnly) return NotSupported;
  if (priority > kActivityMaximumPriority) return IllegalActivityPriority;
  TaskRecord* task = ActivityTask(activity);
  if (activity->StateFlags & kActivityRunning) {
    auto* lower = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, activity));
    if (lower == task->InterruptStack) lower = nullptr;
    KernelObject* higher =
        activity == task->InterruptStack
            ? nullptr
            : static_cast<KernelObject*>(ListPrev(&ObjectListDescriptor, activity));
    if ((lower && int32_t(priority) <= ActivityPriority(lower)) ||
        (higher && int32_t(priority) >= ActivityPriority(higher)))
      return CannotReorderActivitiesOnInterruptStack;
  }
  int32_t old = ActivityPriority(activity);
  KernelObject* old_root = task ? CurrentActivity(task) : nullptr;
  activity->ClassWords[kActivityPriorityWord] =
      (activity->ClassWords[kActivityPriorityWord] & 0xffff0000u) | (priority & 0xffff);
  void** q = QueueOf(activity);
  if (q && !(activity->StateFlags & kActivityInWaitList))
    HeapReposition(&ActivityHeapDescriptor, q, activity, int32_t(priority) > old ? 1 : -1);
  if (priority == 0 && task) {
    bool queued_notify = (activity->StateFlags & kActivityNotify) && q == &task->StartHeap;
    if ((activity->StateFlags & kActivityReady) || queued_notify)
      SetActivityStatus(activity, IdleActivity);
  }
  if (!task) return Success;
  if (CurrentActivity(task) != old_root) RequestReschedule();
  if (q == &task->StartHeap && int32_t(priority) > InterruptPriority(task)) RequestReschedule();
  KernelObject* cia = CurrentInterruptActivity(task);
  if (cia && cia != activity && (cia->StateFlags & kActivityWaiting) &&
      (cia->StateFlags & kActivityWaitPending) && q == &task->CompletedHeap &&
      int32_t(priority) >= ActivityPriority(cia)) {
    cia->StateFlags &= ~kActivityWaiting;
    ReadyActivity(cia);
  }
  return Success;
}

Error SetActivityUserError(KernelObject* activity, uint32_t value) {
  Error status = ActivityStatus(activity);
  if (status != WaitingForUserError && status != WaitingForAReply)
    return ActivityNotWaitingForUserError;
  if (value != 0 && value != TransferFailed && value != OtherEndOfTransferAborted)
    return IllegalError;
  KernelObject* peer = ActivityPeer(activity);
  if (!peer || (activity->StateFlags & kActivityRunning)) return ResumeActivity(activity);
  UnlinkActivities(activity);
  CompleteActivity(activity, Success);
  CompleteActivity(peer, Error(value));
  return Success;
}

// ---- close and move --------------------------------------------------------------------------

void CancelActivityForClose(KernelObject* activity) { CancelActivity(activity, nullptr); }

Error CloseActivity(KernelObject* activity, Object*) {
  // A fault of this activity waiting to be settled goes with it.
  if (ForgetAddressFaults) ForgetAddressFaults(activity);
  CancelActivity(activity, nullptr);
  StoreActivityStatus(activity, IdleActivity);
  Unqueue(activity);
  TaskRecord* task = ActivityTask(activity);
  if (task) {
    if (activity->StateFlags & kActivityRunning)
      ListRemove(&ObjectListDescriptor, &task->InterruptStack, activity);
    else
      ListRemove(&ObjectListDescriptor, &task->ActivityList, activity);
  }
  activity->StateFlags |= kObjectUseless;
  activity->ClassWords[kActivityOwnerWord] = 0;
  return Success;
}

Error MoveActivity(KernelObject* source, KernelObject* destination) {
  if (destination->ClassWords[kActivityOwnerWord] == source->ClassWords[kActivityOwnerWord] &&
      source->ClassWords[kActivityOwnerWord] == 0 && !QueueOf(source))
    return Success;
  // The destination takes the words and every place of the source.
  uint32_t generic = destination->StateFlags & 0xf8000000u;
  destination->StateFlags = generic | (source->StateFlags & 0x07ffffffu);
  for (unsigned w = 0; w < 5; w++) destination->ClassWords[w] = source->ClassWords[w];
  destination->ClassWords[kActivityQueueWord] = 0;
  void** q = QueueOf(source);
  if (q) {
    if (source->StateFlags & kActivityInWaitList) ListReplace(&ActivityListDescriptor, q, source, destination);
    else HeapReplace(&ActivityHeapDescriptor, q, source, destination);
    destination->ClassWords[kActivityQueueWord] = uint32_t(uintptr_t(q));
    source->ClassWords[kActivityQueueWord] = 0;
  }
  TaskRecord* task = ActivityTask(source);
  if (task) {
    void** list = (source->StateFlags & kActivityRunning) ? &task->InterruptStack
                                                           : &task->ActivityList;
    ListReplace(&ObjectListDescriptor, list, source, destination);
  }
  if (KernelObject* peer = ActivityPeer(source)) {
    if (ActivityPeer(peer) == source) SetActivityPeer(peer, destination);
  }
  source->ClassWords[kActivityOwnerWord] = 0;
  SetActivityPeer(source, nullptr);
  return Success;
}

// ---- the main loop's activity dispatch --------------------------------------------------------

namespace {

constexpr uint32_t kFrameBytes = 32;

bool DeliverInterrupt(TaskRecord* task, KernelObject* activity) {
  uint32_t frame[5] = {activity->ClassWords[kActivityUserWord], 0, 0, 0,
                       GetTaskProgramCounter(task)};
  uint32_t sp = GetTaskStackPointer(task) - kFrameBytes;
  uint32_t at = sp;
  if (CopyToAddressSpace(task->Space, &at, frame, sizeof frame, activity) != Success) {
    // The task's stack cannot take the frame: the task's own fault.  It stops with the
    // exception instead of being picked for the same delivery again and again; the delivery
    // stays pending for when it is resumed.
    ReportTaskException(0xdead0200, at, frame[4], task);
    return false;
  }
  SetTaskStackPointer(task, sp);
  SetTaskProgramCounter(task, task->InterruptVector);
  activity->StateFlags &= ~kActivityDeliverPending;
  return true;
}

void EndInterrupt(TaskRecord* task, KernelObject* activity) {
  uint32_t frame[5];
  uint32_t sp = GetTaskStackPointer(task);
  uint32_t at = sp;
  if (CopyFromAddressSpace(task->Space, &at, frame, sizeof frame, kAccessRead, activity) !=
      Success) {
    // The frame cannot be read back: the task's fault, and the interrupt ends without it, so
    // that the task is not picked for the same end again and again.
    EndActivity(task, 0);
    ReportTaskException(0xdead0100, at, GetTaskProgramCounter(task), task);
    return;
  }
  SetTaskProgramCounter(task, frame[4]);
  SetTaskStackPointer(task, sp + kFrameBytes);
  KernelObject* ended = EndActivity(task, 0);
  if (KernelObject* peer = ActivityPeer(ended)) {
    StoreActivityStatus(ended, TransferringMessage);
    StoreActivityStatus(peer, TransferringMessage);
    ReadyActivity(ended);
    ReadyActivity(peer);
  } else if (frame[0] && !(ended->StateFlags & kActivityCompletedWhileRunning)) {
    Error error;
    KernelObject* object = ResolveObject(task->Space, frame[0], &error, frame[1] != 0);
    if (object) {
      if (frame[1]) ActivitySend(ended, object, frame[2]);
      else ActivityReceive(ended, object, frame[2]);
    }
  }
  if (frame[3]) {
    Error error;
    KernelObject* other = ResolveObject(task->Space, frame[3], &error, false);
    if (other && IsClass(other, kClassTask)) {
      TaskRecord* t = TaskOfObject(other);
      if (KernelObject* cia = CurrentInterruptActivity(t)) {
        cia->StateFlags &= ~kActivityHalted;
        if ((t->Options & kTaskWakeOnInterruptActivity) &&
            ListHasSeveral(&ObjectListDescriptor, &t->InterruptStack)) {
          auto* below = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, cia));
          below->StateFlags &= ~kActivityHalted;
        }
      }
      ResumeTask(t, 0);
    }
  }
  if (ended->StateFlags & kActivityCompletedWhileRunning) {
    ended->StateFlags &= ~kActivityCompletedWhileRunning;
    CompleteActivity(ended, OtherEndOfTransferAborted);
  }
}

bool FinishWait(TaskRecord* task, KernelObject* current) {
  auto* done = static_cast<KernelObject*>(task->CompletedHeap);
  if (!done || ActivityPriority(done) < ActivityPriority(current)) {
    current->StateFlags |= kActivityWaiting;
    SetActivityStatus(current, ActivityStatus(current));
    return false;
  }
  Unqueue(done);
  done->StateFlags &= ~kActivityWaiting;
  uint32_t user_address = ActivityList(current);
  uint32_t status_address = uint32_t(uintptr_t(ActivityPeer(current)));
  uint32_t values[2] = {done->ClassWords[kActivityUserWord], uint32_t(ActivityStatus(done)) & 0xff};
  Error result = Success;
  if (!task->Space->Virtual && ((user_address | status_address) & 3)) {
    result = ImplementationDependentAlignmentRestriction;
  } else {
    uint32_t at = user_address;
    if (user_address) result = CopyToAddressSpace(task->Space, &at, &values[0], 4, current);
    at = status_address;
    if (result == Success && status_address)
      result = CopyToAddressSpace(task->Space, &at, &values[1], 4, current);
  }
  SetActivityPeer(current, nullptr);
  current->StateFlags &= ~kActivityWaitPending;
  SetTaskReturnValue(task, uint32_t(result));
  return true;
}

}  // namespace

int PrepareTaskActivity(TaskRecord* task) {
  KernelObject* start = StartHeapRoot(task);
  KernelObject* cia = CurrentInterruptActivity(task);
  if (start && ActivityPriority(start) > 0 && task->Status != kTaskStepping &&
      (!cia || ActivityPriority(start) > ActivityPriority(cia))) {
    Unqueue(start);
    start->StateFlags &= ~kActivityWaiting;
    StartActivity(start, 1);
  }
  KernelObject* current = CurrentActivity(task);
  if (!current) {
    // Nothing to run: the task waits for an activity.
    StopTask(task, kTaskPending);
    return 0;
  }
  uint32_t f = current->StateFlags;
  if (f & kActivityWaitPending) return FinishWait(task, current) ? 1 : 0;
  if (f & kActivityDeliverPending) return DeliverInterrupt(task, current) ? 1 : 0;
  if (f & kActivityFinished) {
    EndInterrupt(task, current);
    return 0;
  }
  if (f & kActivitySynchronous) {
    if (ActivityStatus(current) == TransferringMessage && ActivityPeer(current)) {
      KernelObject* peer = ActivityPeer(current);
      Error answer = (f & kActivitySender) ? TransferMessage(current, peer)
                                           : TransferMessage(peer, current);
      if (answer == Preempted && (current->StateFlags & kActivitySynchronous) &&
          ActivityStatus(current) == TransferringMessage)
        return 0;
    }
    current->StateFlags &= ~kActivitySynchronous;
    SetTaskReturnValue(task, uint32_t(ActivityStatus(current)));
    return 1;
  }
  if (f & kActivityRunning) return 1;
  KernelObject* peer = ActivityPeer(current);
  if (peer) {
    if (f & kActivitySender) TransferMessage(current, peer);
    else TransferMessage(peer, current);
  } else {
    Unqueue(current);
  }
  return 0;
}

void RestampCurrentActivity(TaskRecord* task) {
  KernelObject* current = CurrentActivity(task);
  if (!current) return;
  Stamp(current);
  void** q = QueueOf(current);
  if (q && !(current->StateFlags & kActivityInWaitList))
    HeapReposition(&ActivityHeapDescriptor, q, current, -1);
}

// The finish trap of a task's interrupt routine.
void FinishTaskInterrupt(TaskRecord* task) {
  if (KernelObject* cia = CurrentInterruptActivity(task)) cia->StateFlags |= kActivityFinished;
  RequestReschedule();
}

void ReheapActivities(uint32_t argument) {
  auto* task = reinterpret_cast<TaskRecord*>(uintptr_t(argument));
  // Every activity queued on an object takes the task's scheduling priority as its urgency.
  void* lists[2] = {task->InterruptStack, task->ActivityList};
  for (void* head : lists) {
    auto* first = static_cast<KernelObject*>(head);
    if (!first) continue;
    KernelObject* a = first;
    do {
      void** q = QueueOf(a);
      if (q && (a->StateFlags & kActivityUrgencyStamped) && !(a->StateFlags & kActivityInWaitList)) {
        a->ClassWords[kActivityOwnerWord] =
            (a->ClassWords[kActivityOwnerWord] & ((1u << kOwnerPageBits) - 1)) |
            (task->SchedulingPriority << kOwnerPageBits);
        HeapReposition(&ActivityHeapDescriptor, q, a, 0);
        auto* object = reinterpret_cast<KernelObject*>(reinterpret_cast<uintptr_t>(q) -
                                                       offsetof(KernelObject, Waiters));
        if (IsBinarySemaphore(object)) SemaphoreWaitersChanged(object);
      }
      a = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, a));
    } while (a && a != first);
  }
}

// ---- the synchronous trap modes and the calls on the current activity ------------------------

namespace {

// A synchronous call on activity a that met its partner: link them, ready the partner and run
// the transfer at once.  Preempted while a still waits (its result reaches the task when the
// transfer ends), else a's status.
int32_t TransferNow(KernelObject* a, KernelObject* partner, KernelObject* sender,
                    KernelObject* receiver) {
  LinkActivities(sender, receiver);
  StoreActivityStatus(a, TransferringMessage);
  SetActivityStatus(partner, TransferringMessage);
  ReadyActivity(partner);
  Error answer = TransferMessage(sender, receiver);
  if (answer == Preempted && (a->StateFlags & kActivitySynchronous) &&
      ActivityStatus(a) == TransferringMessage)
    return Preempted;
  a->StateFlags &= ~kActivitySynchronous;
  return ActivityStatus(a);
}

}  // namespace

int32_t SynchronousSendCall(KernelObject* object, uint32_t list, bool no_wait) {
  TaskRecord* task = CurrentTaskRecord;
  KernelObject* a = task ? CurrentInterruptActivity(task) : nullptr;
  if (!a) return NotSupported;
  if (ConnectionOptions(object) & kConnectionAsynchronousOnly) return NotSupported;
  if (ActivityPeer(a)) return ActivityIsAlreadyInUse;
  a->StateFlags |= kActivitySynchronous | kActivitySender;
  a->StateFlags &= ~kActivityWaiting;
  SetActivityList(a, list);
  KernelObject* other = ConnectionPeer(object);
  KernelObject* receiver = nullptr;
  if (other && !(other->StateFlags & kObjectSendersQueued)) receiver = TakeBestWaiter(other);
  if (receiver) return TransferNow(a, receiver, a, receiver);
  if (no_wait || !other) {
    a->StateFlags &= ~kActivitySynchronous;
    return no_wait ? SendWouldBlock : ObjectIsUseless;
  }
  WaitForReceiver(object, other, a);
  return Preempted;
}

int32_t SynchronousReceiveCall(KernelObject* object, uint32_t list) {
  TaskRecord* task = CurrentTaskRecord;
  KernelObject* a = task ? CurrentInterruptActivity(task) : nullptr;
  if (!a) return NotSupported;
  if (IsConnection(object) && (ConnectionOptions(object) & kConnectionAsynchronousOnly)) return NotSupported;
  if (IsHighestLocker(object)) return CannotBlockOnHighestLockerSemaphore;
  if (ActivityPeer(a)) return ActivityIsAlreadyInUse;
  if (object->Class->Consume) {
    int32_t answer = object->Class->Consume(object, -1);
    if (answer == 0 || answer == MaximumNumberOfResourcesExceeded) return answer;
  }
  a->StateFlags |= kActivitySynchronous;
  a->StateFlags &= ~(kActivitySender | kActivityWaiting);
  SetActivityList(a, list);
  if (!object->Class->Waitable) {
    SetActivityStatus(a, WaitingForSend);
    return Preempted;
  }
  if (IsConnection(object) && (object->StateFlags & kObjectSendersQueued)) {
    if (KernelObject* sender = TakeBestWaiter(object)) {
      if (!object->Waiters) object->StateFlags &= ~kObjectSendersQueued;
      return TransferNow(a, sender, sender, a);
    }
  }
  WaitForSender(object, a);
  return Preempted;
}

namespace {

bool TakeCompleted(TaskRecord* task, uint32_t* user_word, uint32_t* status) {
  auto* done = static_cast<KernelObject*>(task->CompletedHeap);
  if (!done || ActivityPriority(done) < InterruptPriority(task)) return false;
  Unqueue(done);
  done->StateFlags &= ~kActivityWaiting;
  if (user_word) *user_word = done->ClassWords[kActivityUserWord];
  if (status) *status = uint32_t(ActivityStatus(done));
  return true;
}

}  // namespace

Error CheckForActivity(KernelObject* task_object, uint32_t* user_word, uint32_t* status) {
  TaskRecord* task = TaskOfObject(task_object);
  if (task != CurrentTaskRecord) return TaskMustBeCurrentTask;
  if (KernelObject* cia = CurrentInterruptActivity(task)) {
    if (cia->StateFlags & kActivityWaitPending) {
      cia->StateFlags &= ~(kActivityWaitPending | kActivityWaiting);
      SetActivityPeer(cia, nullptr);
    }
  }
  return TakeCompleted(task, user_word, status) ? Success : NoActivityReady;
}

Error WaitForActivity(KernelObject* task_object, uint32_t user_word_address,
                      uint32_t status_address, uint32_t* user_word, uint32_t* status) {
  TaskRecord* task = TaskOfObject(task_object);
  if (task != CurrentTaskRecord) return TaskMustBeCurrentTask;
  KernelObject* cia = CurrentInterruptActivity(task);
  if (cia && (cia->StateFlags & kActivityWaitPending)) {
    cia->StateFlags &= ~(kActivityWaitPending | kActivityWaiting);
    SetActivityPeer(cia, nullptr);
  }
  if (TakeCompleted(task, user_word, status)) return Success;
  if (!cia) return NoActivityReady;
  cia->StateFlags |= kActivityWaiting | kActivityWaitPending;
  SetActivityList(cia, user_word_address);
  cia->ClassWords[kActivityPeerWord] = status_address;
  SetActivityStatus(cia, ActivityStatus(cia));
  return Preempted;
}

Error CreateActivity(KernelObject* task_object, uint32_t priority, uint32_t notify,
                     uint32_t user_word, Object* activity) {
  Error error;
  NewActivity(CallerAddressSpace(), TaskOfObject(task_object), priority, notify != 0, user_word,
              activity, &error);
  return error;
}

Error CreateSendActivity(KernelObject* task_object, Object* activity) {
  Error error;
  KernelObject* a =
      NewActivity(CallerAddressSpace(), TaskOfObject(task_object), 0, false, 0, activity, &error);
  if (a) a->StateFlags |= kActivitySendOnly;
  return error;
}

Error GetCurrentActivity(KernelObject* task_object, Object* activity) {
  TaskRecord* task = TaskOfObject(task_object);
  if (task != CurrentTaskRecord) return TaskMustBeCurrentTask;
  KernelObject* cia = CurrentInterruptActivity(task);
  AddressSpaceRecord* caller = CallerAddressSpace();
  Object handle = cia ? HandleOf(caller, cia) : 0;
  if (!handle) return IllegalObjectNumber;
  if (activity) *activity = handle;
  return Success;
}

Error GetCurrentActivityPriority(KernelObject* task_object, uint32_t* priority) {
  TaskRecord* task = TaskOfObject(task_object);
  if (task != CurrentTaskRecord) return TaskMustBeCurrentTask;
  if (priority) *priority = uint32_t(InterruptPriority(task));
  return Success;
}

Error SetCurrentActivityPriority(KernelObject* task_object, uint32_t priority) {
  TaskRecord* task = TaskOfObject(task_object);
  if (task != CurrentTaskRecord) return TaskMustBeCurrentTask;
  if (priority > kActivityMaximumPriority) return IllegalActivityPriority;
  KernelObject* cia = CurrentInterruptActivity(task);
  if (!cia) return Success;
  // A lower priority first ends the interrupts it would otherwise rank below.
  if (int32_t(priority) < ActivityPriority(cia)) {
    for (;;) {
      auto* below = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, cia));
      if (!below || below == cia || ActivityPriority(below) < int32_t(priority)) break;
      if (KernelObject* peer = ActivityPeer(cia)) {
        UnlinkActivities(cia);
        CompleteActivity(peer, OtherEndOfTransferAborted);
      }
      EndActivity(task, 1);
      below->StateFlags &= ~(kActivityWaitPending | kActivitySynchronous |
                             kActivityDeliverPending | kActivityWaiting);
      ReadyActivity(below);
      cia = below;
      if (RescheduleDue()) return Preempted;
    }
  }
  cia->ClassWords[kActivityPriorityWord] =
      (cia->ClassWords[kActivityPriorityWord] & 0xffff0000u) | (priority & 0xffff);
  void** q = QueueOf(cia);
  if (q && !(cia->StateFlags & kActivityInWaitList))
    HeapReposition(&ActivityHeapDescriptor, q, cia, 0);
  return Success;
}

void TaskSchedulingPriorityChanged(TaskRecord* task) {
  ReheapActivities(uint32_t(uintptr_t(task)));
}
