// The synchronous trap modes (send and receive that complete in the caller's registers) and
// the calls on a task's current activity: checking and waiting for completed activities,
// making activities, and the current activity's priority.
#include "kernel/activities/activity.h"

#include <stddef.h>
#include <string.h>

#include "kernel/activities/activity_detail.h"
#include "kernel/activities/semaphore.h"
#include "kernel/activities/transfer.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/user_memory.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/calls/call_interface.h"

using namespace activity_detail;

namespace {

// A synchronous call on activity a that met its partner: link them, ready the partner and run
// the transfer at once.  Preempted while a still waits (its result reaches the task when the
// transfer ends), else a's status.
int32_t TransferNow(KernelObject* a, KernelObject* partner, KernelObject* sender,
                    KernelObject* receiver) {
  // Both ends must be linked and marked TransferringMessage before the transfer runs. The caller's
  // activity gets only its status field changed, so it stays in its queue; the partner goes
  // through SetActivityStatus, which takes it off any queue, and is then made ready.
  LinkActivities(sender, receiver);
  StoreActivityStatus(a, TransferringMessage);
  SetActivityStatus(partner, TransferringMessage);
  ReadyActivity(partner);
  Error answer = TransferMessage(sender, receiver);
  // Preempted alone does not mean that a is unfinished: if its status has already moved on from
  // TransferringMessage, the result is known and is returned directly below.
  if (answer == Preempted && (a->StateFlags & kActivitySynchronous) &&
      ActivityStatus(a) == TransferringMessage)
    return Preempted;
  a->StateFlags &= ~kActivitySynchronous;
  return ActivityStatus(a);
}

}  // namespace

// Sends from the caller's current interrupt activity. A receiver already waiting at the other end
// gets the message at once; otherwise the activity queues there and Preempted tells the caller
// that the result comes later.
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
  // An end has one Waiters queue for both directions, and kObjectSendersQueued says that it holds
  // senders. With the flag set there is no receiver to take, and taking a waiter would pair two
  // senders.
  if (other && !(other->StateFlags & kObjectSendersQueued)) receiver = TakeBestWaiter(other);
  if (receiver) return TransferNow(a, receiver, a, receiver);
  // no_wait is tested first in the answer, so a non-waiting send gives SendWouldBlock even when
  // the other end is gone.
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
  // Objects with a Consume method may satisfy the receive without any transfer. Success or
  // MaximumNumberOfResourcesExceeded ends the call before the activity is touched; any other
  // answer falls through to waiting.
  if (object->Class->Consume) {
    int32_t answer = object->Class->Consume(object, -1);
    if (answer == 0 || answer == MaximumNumberOfResourcesExceeded) return answer;
  }
  a->StateFlags |= kActivitySynchronous;
  a->StateFlags &= ~(kActivitySender | kActivityWaiting);
  SetActivityList(a, list);
  // An object that cannot be waited on still blocks the caller, but the activity is not put in its
  // Waiters queue.
  if (!object->Class->Waitable) {
    SetActivityStatus(a, WaitingForSend);
    return Preempted;
  }
  if (IsConnection(object) && (object->StateFlags & kObjectSendersQueued)) {
    if (KernelObject* sender = TakeBestWaiter(object)) {
      // Once the last sender is taken the flag must go, or later sends would take receivers queued
      // here for senders and pass them over.
      if (!object->Waiters) object->StateFlags &= ~kObjectSendersQueued;
      return TransferNow(a, sender, sender, a);
    }
  }
  WaitForSender(object, a);
  return Preempted;
}

namespace {

// Takes only the root of the completed heap, and only if it ranks at least as high as the task's
// interrupt priority. At interrupt priority 10, a root of 10 is taken, while one of 5 stays in the
// heap and the answer is false.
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
    // A wait left pending is dropped first. Its peer word holds a status address, not an activity,
    // so it is cleared before anything can follow it as a pointer or report the activity as in
    // use.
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
  // Without an interrupt activity there is nothing to record the wait in, so the call cannot
  // block.
  if (!cia) return NoActivityReady;
  cia->StateFlags |= kActivityWaiting | kActivityWaitPending;
  // While kActivityWaitPending is set, the list and peer words are borrowed for the two addresses
  // where the results are to go.
  SetActivityList(cia, user_word_address);
  cia->ClassWords[kActivityPeerWord] = status_address;
  // Writes back the same status for its side effect: the activity leaves its queue and loses
  // Ready, so the task stops running it.
  SetActivityStatus(cia, ActivityStatus(cia));
  return Preempted;
}

// The handle goes into the caller's AddressSpace, which need not be that of the task owning the
// activity.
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
  // A missing interrupt activity and one the caller holds no handle for both end as handle 0, and
  // so as IllegalObjectNumber.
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
  // The unsigned compare also turns away negative values; what passes fits the signed 16-bit
  // priority field.
  if (priority > kActivityMaximumPriority) return IllegalActivityPriority;
  KernelObject* cia = CurrentInterruptActivity(task);
  if (!cia) return Success;
  // A lower priority first ends the interrupts it would otherwise rank below.
  if (int32_t(priority) < ActivityPriority(cia)) {
    // Ends interrupts from the top while the one below ranks at or above the new priority. With 20
    // over 12 over 5 and a new priority of 8, 20 is ended, the loop stops because 5 is below 8,
    // and 12 becomes 8.
    for (;;) {
      auto* below = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, cia));
      if (!below || below == cia || ActivityPriority(below) < int32_t(priority)) break;
      // An interrupt ended in mid-transfer must not leave its partner waiting, so the partner
      // completes with an error after the link is cut.
      if (KernelObject* peer = ActivityPeer(cia)) {
        UnlinkActivities(cia);
        CompleteActivity(peer, OtherEndOfTransferAborted);
      }
      EndActivity(task, 1);
      // The uncovered activity becomes the current one, so its old waiting and delivery marks are
      // cleared before it is made ready.
      below->StateFlags &= ~(kActivityWaitPending | kActivitySynchronous |
                             kActivityDeliverPending | kActivityWaiting);
      ReadyActivity(below);
      cia = below;
      // Returns with the new priority not yet stored; the interrupts ended so far stay ended.
      if (RescheduleDue()) return Preempted;
    }
  }
  // Replaces the low half only, keeping the stamp: 0x00030014 set to priority 8 becomes
  // 0x00030008.
  cia->ClassWords[kActivityPriorityWord] =
      (cia->ClassWords[kActivityPriorityWord] & 0xffff0000u) | (priority & 0xffff);
  void** q = QueueOf(cia);
  // The key has changed, so the activity must move within its heap; one in a wait list is left
  // where it is, as that queue is no activity heap.
  if (q && !(cia->StateFlags & kActivityInWaitList))
    HeapReposition(&ActivityHeapDescriptor, q, cia, 0);
  return Success;
}

void TaskSchedulingPriorityChanged(TaskRecord* task) {
  ReheapActivities(uint32_t(uintptr_t(task)));
}
