// Activities: the rendezvous of senders and receivers, cancelling, suspending and resuming,
// their buffers, priority and user error, and closing and moving them.
#include "kernel/activities/activity.h"

#include <stddef.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity_detail.h"
#include "kernel/activities/semaphore.h"
#include "kernel/activities/transfer.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/user_memory.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"

using namespace activity_detail;

// Brings senders and receivers together. ActivitySend and ActivityReceive look for a partner on
// the object; a pair is linked, marked TransferringMessage and readied, and an activity without a
// partner usually waits in the object's queue. A connection end has one queue for both directions,
// and kObjectSendersQueued tells which side is in it. Cancelling, suspending and resuming act on
// the partner as well, and closing or moving an activity also deals with its queue, its task's
// list and its peer link.
extern volatile uint32_t InterruptWorkFlag __attribute__((weak));

// ---- the operations -------------------------------------------------------------------------

namespace activity_detail {

// The receiver found no sender: it waits on the object, in arrival order where a connection
// asks for it.
void WaitForSender(KernelObject* object, KernelObject* receiver) {
  SetActivityStatus(receiver, WaitingForSend);
  // The queue now holds receivers; ActivitySend takes a partner from it only while this flag is
  // clear.
  object->StateFlags &= ~kObjectSendersQueued;
  bool arrival = IsConnection(object) && (ConnectionOptions(object) & kConnectionArrivalOrder);
  EnqueueWaiterOrdered(object, receiver, arrival);
  // Told after the queueing, so that the semaphore sees the new waiter.
  if (IsBinarySemaphore(object)) SemaphoreWaitersChanged(object);
}

// The sender found no receiver: it waits on the connection's other end, which now queues
// senders.
void WaitForReceiver(KernelObject* connection, KernelObject* other, KernelObject* sender) {
  SetActivityStatus(sender, WaitingForReceive);
  // The flag goes on the far end because that is the object a receiver there will pass to
  // ActivityReceive.
  other->StateFlags |= kObjectSendersQueued;
  EnqueueWaiterOrdered(other, sender, ConnectionOptions(connection) & kConnectionArrivalOrder);
}

}  // namespace activity_detail

// Flags hide the stored status, in this order: halted, suspended, then a notify activity that is
// still waiting.
Error GetActivityStatus(KernelObject* activity) {
  uint32_t f = activity->StateFlags;
  if (f & kActivityHalted) return NotRestartable;
  if (f & kActivitySuspended) return UserSuspended;
  if ((f & kActivityNotify) && (f & kActivityWaiting)) return Waiting;
  return ActivityStatus(activity);
}

// An activity already waiting for a partner gets that status back instead of a second place in a
// queue. All refusals come before the first change, so a refused call leaves the activity as it
// was.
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
  // An object that cannot be waited on leaves the activity in WaitingForSend but in no queue.
  if (!object->Class->Waitable) {
    SetActivityStatus(activity, WaitingForSend);
    return Success;
  }
  // Takes one unit. Answer 0 means it was there and completes the receive at once, as does the
  // too-many-resources error; other answers fall through to the queue. CancelActivity gives the
  // unit of a queued waiter back with +1.
  if (object->Class->Consume) {
    int32_t answer = object->Class->Consume(object, -1);
    if (answer == 0 || answer == MaximumNumberOfResourcesExceeded) {
      CompleteActivity(activity, Error(answer));
      return Error(answer);
    }
  } else if (IsConnection(object) && (object->StateFlags & kObjectSendersQueued)) {
    KernelObject* sender = TakeBestWaiter(object);
    if (sender) {
      // When the last sender has left, the end no longer counts as holding senders.
      if (!object->Waiters) object->StateFlags &= ~kObjectSendersQueued;
      // The link and both statuses are in place before either side is readied, since the
      // dispatcher goes by them.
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
// An undefined weak symbol has a null address, so the address is tested before the flag is
// written.
void ClearInterruptWork() {
  if (&InterruptWorkFlag) InterruptWorkFlag = 0;
}

}  // namespace


// Send-only activities and asynchronous-only connections go together: either one without the other
// is refused, and so is a send-only activity on an object that is no connection.
Error ActivitySend(KernelObject* activity, KernelObject* object, uint32_t list) {
  bool connection = IsConnection(object);
  bool timed = connection && (ConnectionOptions(object) & kConnectionAsynchronousOnly);
  bool send_only = activity->StateFlags & kActivitySendOnly;
  if (send_only != timed) return NotSupported;
  uint64_t start = 0;
  if (timed) {
    // The flag is cleared and the clock read before any work that depends on a receiver, so the
    // measurement covers the whole send.
    ClearInterruptWork();
    start = BSP_ReadTimeBase();
  }
  Error status = ActivityStatus(activity);
  if (status == WaitingForReceive || status == WaitingForSend) return status;
  if (KernelObject* old = ActivityPeer(activity)) {
    if (!timed) return ActivityIsAlreadyInUse;
    // A timed send gives up its earlier transfer instead of being refused. The link goes first,
    // then the old partner completes as aborted.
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
  // Taken only while the far end queues receivers; otherwise the best waiter would be another
  // sender.
  if (other && !(other->StateFlags & kObjectSendersQueued)) receiver = TakeBestWaiter(other);
  if (receiver) {
    LinkActivities(activity, receiver);
    SetActivityStatus(activity, TransferringMessage);
    SetActivityStatus(receiver, TransferringMessage);
    ReadyActivity(activity);
    ReadyActivity(receiver);
  } else if (!timed && other) {
    // Only an ordinary send queues here. A timed send with no receiver waits nowhere and still
    // answers Success.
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
  // The record is raised before the deadline is worked out, so the deadline is not earlier than
  // the end of the work just measured.
  if (took > LongestTimedSend[disturbed]) LongestTimedSend[disturbed] = took;
  // The margin is a quarter of the undisturbed record. With records of 400 and 1000 ticks, an
  // undisturbed send of 300 lasts until 500 and a disturbed one until 1100.
  uint64_t until = start + LongestTimedSend[disturbed] + (uint32_t(LongestTimedSend[0]) >> 2);
  while (BSP_ReadTimeBase() < until) {
  }
  RequestReschedule();
  return Success;
}

// Takes the activity out of whatever it is doing and completes its partner as aborted. An activity
// that is running an interrupt keeps its place on the stack; others go back to idle.
Error CancelActivity(KernelObject* activity, uint32_t* previous) {
  // Read before any flag changes, so the caller gets the status as it was, suspension included.
  if (previous) *previous = uint32_t(GetActivityStatus(activity));
  Error status = ActivityStatus(activity);
  void** queue = QueueOf(activity);
  if (status == WaitingForSend && queue) {
    auto* object = reinterpret_cast<KernelObject*>(reinterpret_cast<uintptr_t>(queue) -
                                                   offsetof(KernelObject, Waiters));
    // The receive that queued this activity had asked for a unit with -1, so the cancel returns
    // it.
    if (object->Class && object->Class->Consume) object->Class->Consume(object, +1);
  }
  // Remembered now because the steps below take the activity off its queue, while the semaphore
  // can be told only after that.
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
    // A running activity that is neither ready nor waiting is readied again, unless it is inside a
    // wait for another activity.
    if (!(activity->StateFlags & kActivityWaitPending) &&
        !(activity->StateFlags & (kActivityReady | kActivityWaiting)))
      ReadyActivity(activity);
  } else {
    SetActivityStatus(activity, IdleActivity);
    activity->StateFlags &= ~kActivityWaiting;
  }
  if (waited_on && IsBinarySemaphore(waited_on)) SemaphoreWaitersChanged(waited_on);
  // While a wait is pending the peer word holds a result address of FinishWait, not a partner.
  if (peer && !(activity->StateFlags & kActivityWaitPending)) {
    UnlinkActivities(activity);
    CompleteActivity(peer, OtherEndOfTransferAborted);
  }
  return Success;
}

// An activity still looking for a partner is not paused but cancelled, as is one that has no
// partner and is neither a notify activity nor waiting.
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
  // Both ends of a running transfer stop together, and ResumeActivity readies both again.
  if (status == TransferringMessage && peer && ActivityStatus(peer) == TransferringMessage &&
      !(peer->StateFlags & kActivitySuspended)) {
    Unqueue(peer);
    peer->StateFlags |= kActivitySuspended;
  }
  return Success;
}

// Decides on the flags as they were on entry, since the flags themselves are cleared along the
// way.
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
  // The operation had already ended when the activity was suspended, so its completion is
  // delivered now with the stored status.
  if ((f & kActivitySuspended) && !(f & kActivityRunning) &&
      (f & (kActivityNotify | kActivityWaiting)) && status != TransferringMessage) {
    activity->StateFlags &= ~(kActivitySuspended | kActivityWaiting);
    CompleteActivity(activity, status);
    return Success;
  }
  activity->StateFlags &= ~(kActivitySuspended | kActivityWaiting);
  // Activities outside an interrupt go back to transferring. A running one does so only if it was
  // transferring, and is otherwise just readied.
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
  // During a wait the list word holds the address for the user word, so it stays untouched and the
  // call still answers Success.
  if (!(activity->StateFlags & kActivityWaitPending)) SetActivityList(activity, list);
  return Success;
}

Error SetActivityPriority(KernelObject* activity, uint32_t priority) {
  if (activity->StateFlags & kActivitySendOnly) return NotSupported;
  if (priority > kActivityMaximumPriority) return IllegalActivityPriority;
  TaskRecord* task = ActivityTask(activity);
  // The interrupt stack stays strictly ordered with the most urgent at its head. In a stack of 8,
  // 5 and 2, the middle one may take 3 to 7, but not 8 or 2.
  if (activity->StateFlags & kActivityRunning) {
    auto* lower = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, activity));
    // The list is a ring, so the entry after the last is the head, which means there is nothing
    // lower.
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
  // The priority takes the low 16 bits and the upper half is kept: 0x00070003 set to 5 becomes
  // 0x00070005.
  activity->ClassWords[kActivityPriorityWord] =
      (activity->ClassWords[kActivityPriorityWord] & 0xffff0000u) | (priority & 0xffff);
  void** q = QueueOf(activity);
  if (q && !(activity->StateFlags & kActivityInWaitList))
    HeapReposition(&ActivityHeapDescriptor, q, activity, int32_t(priority) > old ? 1 : -1);
  // Priority 0 switches the activity off: one that is ready, or a notify activity waiting to
  // start, goes back to idle.
  if (priority == 0 && task) {
    bool queued_notify = (activity->StateFlags & kActivityNotify) && q == &task->StartHeap;
    if ((activity->StateFlags & kActivityReady) || queued_notify)
      SetActivityStatus(activity, IdleActivity);
  }
  if (!task) return Success;
  if (CurrentActivity(task) != old_root) RequestReschedule();
  if (q == &task->StartHeap && int32_t(priority) > InterruptPriority(task)) RequestReschedule();
  KernelObject* cia = CurrentInterruptActivity(task);
  // The interrupt activity sleeps in FinishWait, and this completed one is now urgent enough to
  // end that wait. The test matches the one there, so equal priorities wake it too.
  if (cia && cia != activity && (cia->StateFlags & kActivityWaiting) &&
      (cia->StateFlags & kActivityWaitPending) && q == &task->CompletedHeap &&
      int32_t(priority) >= ActivityPriority(cia)) {
    cia->StateFlags &= ~kActivityWaiting;
    ReadyActivity(cia);
  }
  return Success;
}

// Accepted only while the transfer waits for this answer, and only with success or one of the two
// listed errors.
Error SetActivityUserError(KernelObject* activity, uint32_t value) {
  Error status = ActivityStatus(activity);
  if (status != WaitingForUserError && status != WaitingForAReply)
    return ActivityNotWaitingForUserError;
  if (value != 0 && value != TransferFailed && value != OtherEndOfTransferAborted)
    return IllegalError;
  KernelObject* peer = ActivityPeer(activity);
  // With no partner, or inside an interrupt, the value is not passed on and the activity is just
  // resumed.
  if (!peer || (activity->StateFlags & kActivityRunning)) return ResumeActivity(activity);
  UnlinkActivities(activity);
  // This side ends with Success whatever the value; the partner receives the value as its status.
  CompleteActivity(activity, Success);
  CompleteActivity(peer, Error(value));
  return Success;
}

// ---- close and move --------------------------------------------------------------------------

void CancelActivityForClose(KernelObject* activity) { CancelActivity(activity, nullptr); }

Error CloseActivity(KernelObject* activity, Object*) {
  // A fault of this activity waiting to be settled goes with it.
  if (ForgetAddressFaults) ForgetAddressFaults(activity);
  // Cancelling comes first, while the queue and the partner can still be found. It can leave a
  // running activity with ActivityReset, so idle is stored afterwards.
  CancelActivity(activity, nullptr);
  StoreActivityStatus(activity, IdleActivity);
  Unqueue(activity);
  TaskRecord* task = ActivityTask(activity);
  if (task) {
    // A running activity is on the interrupt stack and any other on the task's activity list, so
    // the flag picks the list to remove it from.
    if (activity->StateFlags & kActivityRunning)
      ListRemove(&ObjectListDescriptor, &task->InterruptStack, activity);
    else
      ListRemove(&ObjectListDescriptor, &task->ActivityList, activity);
  }
  activity->StateFlags |= kObjectUseless;
  // A zero owner marks an activity without a task, which MoveActivity also tests for.
  activity->ClassWords[kActivityOwnerWord] = 0;
  return Success;
}

// Puts the destination in the source's place everywhere, without cancelling anything. A source
// with no owner and no queue has nothing to hand over if the destination has no owner either.
Error MoveActivity(KernelObject* source, KernelObject* destination) {
  if (destination->ClassWords[kActivityOwnerWord] == source->ClassWords[kActivityOwnerWord] &&
      source->ClassWords[kActivityOwnerWord] == 0 && !QueueOf(source))
    return Success;
  // The destination takes the words and every place of the source.
  uint32_t generic = destination->StateFlags & 0xf8000000u;
  // The top five bits stay the destination's own and the rest come from the source: 0x90000001 and
  // 0x08004000 give 0x90004000.
  destination->StateFlags = generic | (source->StateFlags & 0x07ffffffu);
  for (unsigned w = 0; w < 5; w++) destination->ClassWords[w] = source->ClassWords[w];
  // The copied queue word is cleared until the destination really stands in the queue.
  destination->ClassWords[kActivityQueueWord] = 0;
  void** q = QueueOf(source);
  if (q) {
    // Replacing in place keeps the waiter's turn, which removing and queueing again could lose.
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
    // The partner is redirected only if it points back at the source.
    if (ActivityPeer(peer) == source) SetActivityPeer(peer, destination);
  }
  // With no owner, queue or partner left, the source no longer leads to anything the destination
  // has taken over.
  source->ClassWords[kActivityOwnerWord] = 0;
  SetActivityPeer(source, nullptr);
  return Success;
}
