// Activities: their queues (the task's run, start and completed heaps and the waiters of the
// object waited on), completion, starting and ending, and the making of a new activity.  The
// rendezvous and the calls on an activity are activity_operations.cpp, the main loop's
// dispatch activity_dispatch.cpp, the synchronous traps and the calls on the current activity
// activity_current.cpp.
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

// Byte offsets of the two link words inside a KernelObject. Word n of ClassWords lies 4 * n bytes
// after its start, and both descriptors below use the same pair, which is why an activity can be
// in only one heap or list at a time.
constexpr uint32_t kLinkAOffset = offsetof(KernelObject, ClassWords) + 4 * kActivityLinkAWord;
constexpr uint32_t kLinkBOffset = offsetof(KernelObject, ClassWords) + 4 * kActivityLinkBWord;

// A waiter is ranked by the urgency stored in it when it was queued; without that stamp the task's
// base priority counts, and an activity without a task ranks as 0.
uint32_t UrgencyOf(const KernelObject* a) {
  if (a->StateFlags & kActivityUrgencyStamped) return ActivityUrgency(a);
  TaskRecord* task = ActivityTask(a);
  return task ? task->BasePriority : 0;
}

// Orders by urgency, then by the signed activity priority, then by the 16-bit stamp in the upper
// half of the priority word. The running ActivitySequence goes along because the stamps are only
// its low 16 bits and start over after 65536 of them.
int CompareActivities(const void* pa, const void* pb) {
  auto* a = static_cast<const KernelObject*>(pa);
  auto* b = static_cast<const KernelObject*>(pb);
  return CompareActivityOrder(UrgencyOf(a), int16_t(ActivityPriority(a)),
                              uint16_t(a->ClassWords[kActivityPriorityWord] >> 16), UrgencyOf(b),
                              int16_t(ActivityPriority(b)),
                              uint16_t(b->ClassWords[kActivityPriorityWord] >> 16),
                              ActivitySequence);
}

// The stamp must be set before HeapInsert, since the comparison reads it. A caller that wants the
// stored urgency to count must likewise have set kActivityUrgencyStamped by then.
void InsertHeap(KernelObject* a, void** root) {
  Stamp(a);
  a->ClassWords[kActivityLinkAWord] = a->ClassWords[kActivityLinkBWord] = 0;
  a->Waiters = nullptr;
  HeapInsert(&ActivityHeapDescriptor, root, a);
  // The queue word holds the address of the root pointer, not of the root activity, so it stays
  // right when the root changes. Unqueue depends on it.
  a->ClassWords[kActivityQueueWord] = uint32_t(uintptr_t(root));
  a->StateFlags &= ~kActivityInWaitList;
}

// Keeps arrival order by adding at the tail. The kActivityInWaitList flag tells Unqueue and
// MoveOneWaiter that this queue is a list and not a heap.
void InsertWaitList(KernelObject* a, void** head) {
  Stamp(a);
  a->ClassWords[kActivityLinkAWord] = a->ClassWords[kActivityLinkBWord] = 0;
  ListInsertTail(&ActivityListDescriptor, head, a);
  a->ClassWords[kActivityQueueWord] = uint32_t(uintptr_t(head));
  a->StateFlags |= kActivityInWaitList;
}

bool TaskClosing(const TaskRecord* task) {
  return !task->TaskObject || (task->TaskObject->StateFlags & (kObjectBeingClosed | kObjectUseless));
}

// The waiters of an object, looking at the move partner while a move is in progress.
KernelObject* PeekWaiter(KernelObject* object) {
  auto* head = static_cast<KernelObject*>(object->Waiters);
  return head;
}

}  // namespace

namespace activity_detail {

// Puts the low 16 bits of the new sequence number above the priority, which is kept: sequence
// 0x12345 with priority 5 gives the word 0x23450005.
void Stamp(KernelObject* a) {
  uint32_t stamp = ++ActivitySequence;
  a->ClassWords[kActivityPriorityWord] =
      (a->ClassWords[kActivityPriorityWord] & 0xffff) | (stamp << 16);
}

// Takes the activity out of whatever queue its queue word names. If it is in none, nothing
// changes, flags included, so callers that need kActivityReady or kActivityUrgencyStamped off
// clear them themselves.
void Unqueue(KernelObject* a) {
  void** q = QueueOf(a);
  if (!q) return;
  // The flag chooses the kind of removal and so must be read before it is cleared below; the links
  // too are needed until the removal is done.
  if (a->StateFlags & kActivityInWaitList) ListRemove(&ActivityListDescriptor, q, a);
  else HeapRemove(&ActivityHeapDescriptor, q, a);
  a->ClassWords[kActivityQueueWord] = 0;
  a->ClassWords[kActivityLinkAWord] = a->ClassWords[kActivityLinkBWord] = 0;
  a->Waiters = nullptr;
  a->StateFlags &= ~(kActivityInWaitList | kActivityReady | kActivityUrgencyStamped);
}

}  // namespace activity_detail

const HeapDescriptor ActivityHeapDescriptor = {kLinkAOffset, kLinkBOffset,
                                               offsetof(KernelObject, Waiters),
                                               CompareActivities};
const ListDescriptor ActivityListDescriptor = {kLinkAOffset, kLinkBOffset};

// The root of the run heap is the task's best ready activity by CompareActivities; null when none
// is ready.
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

// Unqueue has to come first, because it clears the urgency flag that is set here for the new
// queue.
void EnqueueWaiterOrdered(KernelObject* object, KernelObject* activity, bool arrival_order) {
  Unqueue(activity);
  TaskRecord* task = ActivityTask(activity);
  uint32_t urgency = task ? task->SchedulingPriority : 0;
  // The owner word is shared: the low kOwnerPageBits hold the task's page number and must survive,
  // the bits above take the task's scheduling priority as it is now.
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

// While a move is in progress waiters may hang on both objects, so the better of the two heads is
// chosen; on a tie this object's own waiter stays ahead.
KernelObject* BestWaiter(KernelObject* object) {
  KernelObject* best = PeekWaiter(object);
  KernelObject* partner = object->MovePartner;
  if (partner && (object->StateFlags & (kObjectBeingMoved | kObjectBeingMovedTo))) {
    KernelObject* other = PeekWaiter(partner);
    if (!best || (other && CompareActivities(other, best) > 0)) best = other;
  }
  return best;
}

// The waiter may come from the move partner. Unqueue still removes it from the right queue, as it
// goes by the activity's queue word and not by the object given here.
KernelObject* TakeBestWaiter(KernelObject* object) {
  KernelObject* best = BestWaiter(object);
  if (best) Unqueue(best);
  return best;
}

// The hooks through which semaphores, clocks and the generic close reach the waiters.
int CompleteOneWaiter(KernelObject* object, Error status) {
  // The waiter is taken off before it is completed, because CompleteActivity has paths that return
  // without unqueuing, and the same waiter would then be found again.
  KernelObject* waiter = TakeBestWaiter(object);
  if (!waiter) return 0;
  CompleteActivity(waiter, status);
  return 1;
}

int MoveOneWaiter(KernelObject* source, KernelObject* destination) {
  // Only the source's own queue is looked at. BestWaiter would also see the move partner and could
  // return a waiter that has already been moved.
  KernelObject* waiter = PeekWaiter(source);
  if (!waiter) return 0;
  bool list = waiter->StateFlags & kActivityInWaitList;
  // Unqueue clears the flag but leaves the urgency in the owner word, so putting the flag back
  // before the insertion lets the waiter keep its rank. Its sequence stamp is renewed, and
  // repeated calls move a list head first, which preserves its order.
  uint32_t stamped = waiter->StateFlags & kActivityUrgencyStamped;
  Unqueue(waiter);
  waiter->StateFlags |= stamped;
  if (list) InsertWaitList(waiter, &destination->Waiters);
  else InsertHeap(waiter, &destination->Waiters);
  return 1;
}

// Answers 0 and leaves *priority untouched when nothing waits.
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

// The peer's pointer is cleared only if it still points back, so a peer that has since been linked
// to another activity keeps its new partner.
void UnlinkActivities(KernelObject* activity) {
  KernelObject* peer = ActivityPeer(activity);
  if (peer && ActivityPeer(peer) == activity) SetActivityPeer(peer, nullptr);
  SetActivityPeer(activity, nullptr);
}

// Stores the status, takes the activity out of its queue and then decides whether its task still
// has something to run.
void SetActivityStatus(KernelObject* activity, Error status) {
  StoreActivityStatus(activity, status);
  Unqueue(activity);
  // Needed besides Unqueue, which leaves the flag alone when the activity was in no queue.
  activity->StateFlags &= ~kActivityReady;
  TaskRecord* task = ActivityTask(activity);
  if (!task || !task->Ready) return;
  KernelObject* current = CurrentActivity(task);
  KernelObject* start = StartHeapRoot(task);
  // A ready activity may run at the interrupt priority or above, but one waiting to start must be
  // strictly above it. With interrupt priority 3, a current activity of 2 and a start root of 3
  // leave nothing to do, and the task becomes pending.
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

// Only an activity with a positive priority enters the run heap; others are merely taken out of
// their queue.
void ReadyActivity(KernelObject* activity) {
  Unqueue(activity);
  TaskRecord* task = ActivityTask(activity);
  if (ActivityPriority(activity) > 0 && task) {
    // Without the stamp UrgencyOf gives the task's base priority, equal for the whole run heap, so
    // activity priority and then sequence decide there.
    activity->StateFlags &= ~kActivityUrgencyStamped;
    InsertHeap(activity, &task->RunHeap);
    activity->StateFlags |= kActivityReady;
  }
  if (!task) return;
  if (task->Status == kTaskPending && ActivityPriority(activity) >= InterruptPriority(task)) {
    ResumeTask(task, 0);
  } else if (task == CurrentTaskRecord && activity == CurrentActivity(task)) {
    // The activity has just become the root of the running task's run heap, so the processor must
    // switch to it.
    RequestReschedule();
  }
}

// Delivers a result according to what the activity is doing: a bare status, a resumed synchronous
// call, a flag on a running activity, or an entry in the start or completed heap.
void CompleteActivity(KernelObject* activity, Error status) {
  activity->StateFlags &= ~kActivitySuspended;
  TaskRecord* task = ActivityTask(activity);
  // With no task to tell, a send-only activity or a task going away, the status is stored and no
  // heap is touched.
  if (!task || (activity->StateFlags & kActivitySendOnly) || TaskClosing(task)) {
    StoreActivityStatus(activity, status);
    return;
  }
  if (activity->StateFlags & kActivityRunning) {
    if (activity->StateFlags & kActivitySynchronous) {
      StoreActivityStatus(activity, status);
      // An activity already in the run heap is left there; queuing it again would give it a new
      // stamp and lose its turn.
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
      // Read only now: SetActivityStatus ran before this activity was in the start heap and may
      // itself have made the task pending, which is undone here.
      uint32_t s = task->Status;
      if (s == kTaskPending) {
        ResumeTask(task, 0);
      } else if ((task->Options & kTaskWakeOnInterruptActivity) &&
                 (s == kTaskStoppedByException || s == kTaskExited || s == kTaskTerminated ||
                  s == kTaskNoProcess)) {
        // With kTaskWakeOnInterruptActivity even a stopped or ended task is revived, by first
        // making it pending like the tasks resumed above.
        task->Status = kTaskPending;
        ResumeTask(task, 0);
      }
    }
    return;
  }
  activity->StateFlags |= kActivityWaiting;
  InsertHeap(activity, &task->CompletedHeap);
  KernelObject* cia = CurrentInterruptActivity(task);
  // The top interrupt activity waits for completions of at least its own priority: at 4 it is
  // woken by a completion of 4 or 5, not by one of 3. Clearing its flag keeps a second completion
  // from readying it again.
  if (cia && (cia->StateFlags & kActivityWaiting) && ActivityPriority(cia) > 0 &&
      ActivityPriority(cia) <= ActivityPriority(activity)) {
    cia->StateFlags &= ~kActivityWaiting;
    ReadyActivity(cia);
  }
}

// The activity must be on its task's activity list. Put at the head of the interrupt stack it
// becomes the current interrupt activity, and ReadyActivity then moves it from the start heap to
// the run heap.
void StartActivity(KernelObject* activity, int deliver) {
  TaskRecord* task = ActivityTask(activity);
  ListRemove(&ObjectListDescriptor, &task->ActivityList, activity);
  ListInsertHead(&ObjectListDescriptor, &task->InterruptStack, activity);
  activity->StateFlags |= kActivityRunning;
  // When the completion is still to be delivered its status is kept; otherwise it is overwritten
  // with RunningTheTask.
  if (deliver) activity->StateFlags |= kActivityDeliverPending;
  else StoreActivityStatus(activity, RunningTheTask);
  ReadyActivity(activity);
}

// Pops the top of the interrupt stack, makes it idle and lets the activity beneath carry on.
// Answers null if the stack is empty.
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
    // A nonzero keep_halt clears the mark and leaves the task's status alone; zero leaves the mark
    // and gives the task its exception reason as status, or kTaskHalted if there is none.
    if (next->StateFlags & kActivityHalted) {
      if (keep_halt) {
        next->StateFlags &= ~kActivityHalted;
      } else {
        if (!task->Callbacks) DequeueReadyTask(task);
        task->Status = task->ExceptionReason ? task->ExceptionReason : kTaskHalted;
      }
    }
    // CompleteActivity looks only at the top of the stack, so completions that came while the
    // ended activity covered this one did not wake it. The best of them is checked here.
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

// The arguments are checked before an object is allocated, so a refusal leaves nothing to undo.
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
  // A zero queue word means the activity is in no queue, which Unqueue relies on.
  for (uint32_t& w : a->ClassWords) w = 0;
  a->Waiters = nullptr;
  // The task is stored as a page number, so its record must start on a page boundary; this leaves
  // the upper bits free for the urgency.
  a->ClassWords[kActivityOwnerWord] = uint32_t(uintptr_t(task) / kPageSize);
  a->ClassWords[kActivityPriorityWord] = priority & 0xffff;
  a->ClassWords[kActivityUserWord] = user_word;
  // Keeps the top five state bits and replaces the lower 27, leaving only the notify flag as
  // asked.
  a->StateFlags = (a->StateFlags & 0xf8000000u) | (notify ? kActivityNotify : 0);
  StoreActivityStatus(a, IdleActivity);
  ListInsertTail(&ObjectListDescriptor, &task->ActivityList, a);
  *error = Success;
  return a;
}
