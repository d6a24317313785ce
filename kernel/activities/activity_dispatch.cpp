// The main loop's per-task activity dispatch: delivering a notify activity as an interrupt of
// its task and ending that interrupt, finishing a wait, and re-sorting a task's activities
// after a priority change.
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

using namespace activity_detail;

namespace {

// Works out what a task's current activity needs before the task can go on. PrepareTaskActivity
// first starts a queued notify activity that outranks the running interrupt, then branches on the
// current activity's flags to finish a wait, deliver or end an interrupt, settle a synchronous
// call, or move a message. DeliverInterrupt and EndInterrupt share a five-word frame on the task's
// own stack, which the interrupt routine can fill with requests in between. The remaining
// functions keep heap order right when an activity's stamp or its task's priority changes.
constexpr uint32_t kFrameBytes = 32;

// Pushes the user word, three zero words and the interrupted program counter, 20 bytes in a
// 32-byte slot. With the stack pointer at 0x1000 the frame starts at 0xfe0.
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
  // The registers and the pending flag change only after the copy has succeeded, so a failed
  // delivery leaves the task exactly where it was.
  SetTaskStackPointer(task, sp);
  SetTaskProgramCounter(task, task->InterruptVector);
  activity->StateFlags &= ~kActivityDeliverPending;
  return true;
}

// Reads the frame back: word 4 is where to resume, words 0 to 2 ask for a new transfer (object,
// nonzero for send, list), and word 3 names a task to resume.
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
  // A partner linked while the routine ran takes precedence over the transfer the frame asks for.
  // Both ends are marked before either is readied.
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
        // The activity below is released too, but only if the stack holds several: the list is a
        // ring, so with one entry ListNext would lead back to the same activity.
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

// Ends the wait if the best completed activity is at least as urgent as the waiting one: 5 against
// 5 is enough, 3 against 5 is not.
bool FinishWait(TaskRecord* task, KernelObject* current) {
  auto* done = static_cast<KernelObject*>(task->CompletedHeap);
  if (!done || ActivityPriority(done) < ActivityPriority(current)) {
    current->StateFlags |= kActivityWaiting;
    SetActivityStatus(current, ActivityStatus(current));
    return false;
  }
  Unqueue(done);
  done->StateFlags &= ~kActivityWaiting;
  // During a wait, the list and peer words hold the caller's two result addresses, not a buffer
  // list and a partner.
  uint32_t user_address = ActivityList(current);
  uint32_t status_address = uint32_t(uintptr_t(ActivityPeer(current)));
  uint32_t values[2] = {done->ClassWords[kActivityUserWord], uint32_t(ActivityStatus(done)) & 0xff};
  Error result = Success;
  // Or-ing tests both addresses at once: 0x1000 and 0x2002 give 0x3002, whose low bits are not
  // zero. A null address adds nothing and is skipped below.
  if (!task->Space->Virtual && ((user_address | status_address) & 3)) {
    result = ImplementationDependentAlignmentRestriction;
  } else {
    uint32_t at = user_address;
    if (user_address) result = CopyToAddressSpace(task->Space, &at, &values[0], 4, current);
    at = status_address;
    if (result == Success && status_address)
      result = CopyToAddressSpace(task->Space, &at, &values[1], 4, current);
  }
  // The peer word held an address, so it is cleared together with the flag that says so; otherwise
  // later code would take it for a partner.
  SetActivityPeer(current, nullptr);
  current->StateFlags &= ~kActivityWaitPending;
  SetTaskReturnValue(task, uint32_t(result));
  return true;
}

}  // namespace

int PrepareTaskActivity(TaskRecord* task) {
  KernelObject* start = StartHeapRoot(task);
  KernelObject* cia = CurrentInterruptActivity(task);
  // Priority 0 never starts, a stepping task is not interrupted, and an equal priority does not
  // nest.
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
  // Tested first because the peer word is no partner while a wait is pending.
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
      // A preempted transfer that is still under way keeps its synchronous flag, so the next pass
      // carries on with it and no result is stored yet.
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

// The new stamp puts the activity behind its equals, hence the move towards the less urgent side.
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
  // Only marks the end; PrepareTaskActivity sees the flag on a later pass and calls EndInterrupt.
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
        // The owner word keeps the owner in its low bits and the urgency above them, so only the
        // upper part is replaced.
        a->ClassWords[kActivityOwnerWord] =
            (a->ClassWords[kActivityOwnerWord] & ((1u << kOwnerPageBits) - 1)) |
            (task->SchedulingPriority << kOwnerPageBits);
        HeapReposition(&ActivityHeapDescriptor, q, a, 0);
        // The queue pointer is the address of the object's Waiters field, so subtracting the
        // field's offset gives the object.
        auto* object = reinterpret_cast<KernelObject*>(reinterpret_cast<uintptr_t>(q) -
                                                       offsetof(KernelObject, Waiters));
        if (IsBinarySemaphore(object)) SemaphoreWaitersChanged(object);
      }
      a = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, a));
    } while (a && a != first);
  }
}
