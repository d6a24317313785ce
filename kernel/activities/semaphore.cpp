// Semaphores and the priority that held locks give their owners.
#include "kernel/activities/semaphore.h"

#include <stddef.h>

#include "kernel/memory/address_space.h"
#include "kernel/scheduling/heap.h"
#include "kernel/scheduling/list.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/calls/call_interface.h"
#include "kernel/processor/exception.h"
#include "kernel/memory/user_memory.h"

namespace {

constexpr uint32_t WordOffset(unsigned word) {
  return uint32_t(offsetof(KernelObject, ClassWords) + 4 * word);
}

uint32_t WaiterPriority(KernelObject* semaphore) {
  uint32_t priority = 0;
  if (BestWaiterPriority && semaphore->Waiters && BestWaiterPriority(semaphore, &priority))
    return priority;
  return 0;
}

// The holder heap puts the semaphore whose best waiter is most urgent at the root.
int CompareHeld(const void* a, const void* b) {
  uint32_t pa = WaiterPriority(const_cast<KernelObject*>(static_cast<const KernelObject*>(a)));
  uint32_t pb = WaiterPriority(const_cast<KernelObject*>(static_cast<const KernelObject*>(b)));
  return pa > pb ? 1 : pa < pb ? -1 : 0;
}

const HeapDescriptor HolderHeap = {WordOffset(kSemaphoreHolderLeftWord),
                                   WordOffset(kSemaphoreHolderRightWord),
                                   WordOffset(kSemaphoreHolderParentWord), CompareHeld};

int32_t& Count(KernelObject* s) { return reinterpret_cast<int32_t&>(s->ClassWords[kSemaphoreCountWord]); }
TaskRecord* Owner(KernelObject* s) { return ClassPointer<TaskRecord>(s, kSemaphoreOwnerWord); }
uint32_t Ceiling(KernelObject* s) { return s->ClassWords[kSemaphoreCeilingWord]; }
bool IsCounting(KernelObject* s) { return s->ClassWords[kSemaphoreKindWord] == kCountingSemaphore; }

// Puts a taken lock among its owner's held semaphores.
void JoinOwner(KernelObject* s, TaskRecord* task) {
  SetClassPointer(s, kSemaphoreOwnerWord, task);
  Count(s) = 1;
  if (Ceiling(s))
    ListInsertHead(&ObjectListDescriptor, &task->HeldHighestLockers, s);
  else
    HeapInsert(&HolderHeap, &task->HeldBinarySemaphores, s);
}

void Disown(KernelObject* s) {
  TaskRecord* task = Owner(s);
  if (!task) return;
  if (Ceiling(s))
    ListRemove(&ObjectListDescriptor, &task->HeldHighestLockers, s);
  else
    HeapRemove(&HolderHeap, &task->HeldBinarySemaphores, s);
  Count(s) = 0;
  SetClassPointer(s, kSemaphoreOwnerWord, nullptr);
  UpdateTaskPriority(task, 1);
}

// A lock that was let go goes to its best waiter, whose task becomes the owner; the waiters
// left behind lend their priority to the new owner.
void HandToBestWaiter(KernelObject* s) {
  TaskRecord* next = BestWaiterTask && s->Waiters ? BestWaiterTask(s) : nullptr;
  if (!next || !CompleteOneWaiter) return;
  JoinOwner(s, next);
  CompleteOneWaiter(s, Success);
  SemaphoreWaitersChanged(s);
  UpdateTaskPriority(next, 1);
}

// The checks of taking a lock, in their order; answers 0 when taken (or taken again).
Error ObtainLock(KernelObject* s, TaskRecord* caller) {
  if (Owner(s) == caller && Count(s) > 0) {
    if (Count(s) == INT32_MAX) return MaximumNumberOfResourcesExceeded;
    Count(s) = Count(s) + 1;
    return Success;
  }
  uint32_t ceiling = Ceiling(s);
  if (ceiling && ceiling < caller->SchedulingPriority)
    return TaskPriorityTooHighToObtainHighestLockerSemaphore;
  if (Owner(s)) return ResourceNotAvailable;
  if (ceiling > caller->MaximumPriority)
    return TaskMaximumPriorityLessThanHighestLockerSemaphorePriority;
  if (ceiling && ceiling != caller->SchedulingPriority) {
    SetTaskSchedulingPriority(caller, ceiling, 0);
    if (ceiling == caller->MaximumPriority && caller->SchedulingWeight > caller->MaximumWeight)
      SetTaskWeight(caller, caller->MaximumWeight);
  }
  JoinOwner(s, caller);
  return Success;
}

Error CreateSemaphore(KernelObject* space_object, uint32_t kind, int32_t count, uint32_t ceiling,
                      Object* semaphore) {
  Object handle = 0;
  KernelObject* s =
      AllocateObject(SpaceOfObject(space_object), &handle, ClassRecord(kClassSemaphore));
  if (!s) return ObjectTableIsFull;
  s->ClassWords[kSemaphoreKindWord] = kind;
  Count(s) = count;
  s->ClassWords[kSemaphoreCeilingWord] = ceiling;
  if (semaphore) *semaphore = handle;
  return Success;
}

bool OwnSpace(KernelObject* space_object) {
  return SpaceOfObject(space_object) == CallerAddressSpace();
}

}  // namespace

void UpdateTaskPriority(TaskRecord* task, int at_head) {
  uint32_t priority = task->BasePriority;
  if (auto* locker = static_cast<KernelObject*>(task->HeldHighestLockers))
    priority = Ceiling(locker);
  if (auto* held = static_cast<KernelObject*>(task->HeldBinarySemaphores)) {
    uint32_t lent = WaiterPriority(held);
    if (lent > priority) priority = lent;
  }
  if (priority > task->MaximumPriority) priority = task->MaximumPriority;
  if (priority != task->SchedulingPriority) SetTaskSchedulingPriority(task, priority, at_head);
  // At the maximum priority the weight may not exceed the maximum weight.
  if (priority == task->MaximumPriority && task->SchedulingWeight > task->MaximumWeight)
    SetTaskWeight(task, task->MaximumWeight);
}

void SemaphoreWaitersChanged(KernelObject* s) {
  TaskRecord* owner = Owner(s);
  if (IsCounting(s) || Ceiling(s) || !owner) return;
  HeapReposition(&HolderHeap, &owner->HeldBinarySemaphores, s, 0);
  UpdateTaskPriority(owner, 1);
}

Error CreateCountingSemaphore(KernelObject* space_object, uint32_t initial_value, Object* semaphore) {
  if (initial_value > 0x7fffffffu) return InitialValueExceedsMaximum;
  if (!OwnSpace(space_object)) return TaskMustBeCurrentTask;
  return CreateSemaphore(space_object, kCountingSemaphore, int32_t(initial_value), 0, semaphore);
}

Error CreateBinarySemaphore(KernelObject* space_object, Object* semaphore) {
  if (!OwnSpace(space_object)) return MustBeCurrentAddressSpace;
  return CreateSemaphore(space_object, kLockSemaphore, 0, 0, semaphore);
}

Error CreateHighestLockerSemaphore(KernelObject* space_object, uint32_t priority, Object* semaphore) {
  if (!OwnSpace(space_object)) return MustBeCurrentAddressSpace;
  if (priority > kMaximumPriority) return ExceedsMaximumPriority;
  if (priority == 0) return IllegalPriority;
  return CreateSemaphore(space_object, kLockSemaphore, 0, priority, semaphore);
}

Error TryObtainSemaphore(KernelObject* s) {
  if (IsCounting(s)) {
    if (Count(s) <= 0) return ResourceNotAvailable;
    Count(s) = Count(s) - 1;
    return Success;
  }
  return ObtainLock(s, CurrentTaskRecord);
}

Error KernelReleaseSemaphore(KernelObject* s) {
  if (IsCounting(s)) {
    if (Count(s) >= 0) {
      if (Count(s) == INT32_MAX) return MaximumNumberOfResourcesExceeded;
      Count(s) = Count(s) + 1;
      return Success;
    }
    Count(s) = Count(s) + 1;
    // A negative count is the number of waiters; one that finds none left is corrected.
    if (!(CompleteOneWaiter && s->Waiters && CompleteOneWaiter(s, Success))) Count(s) = 0;
    return Success;
  }
  if (Owner(s) != CurrentTaskRecord || Count(s) <= 0) return CallerDoesntOwnTheSemaphore;
  Count(s) = Count(s) - 1;
  if (Count(s) > 0) return Success;
  Disown(s);
  HandToBestWaiter(s);
  return Success;
}

Error GetSemaphoreValue(KernelObject* s, uint32_t* value) {
  if (value) *value = s->ClassWords[kSemaphoreCountWord];
  return Success;
}

Error ClearSemaphore(KernelObject* s, uint32_t* value) {
  if (!IsCounting(s)) return SemaphoreMustBeACountingSemaphore;
  if (Count(s) < 0) return SemaphoreHasWaiters;
  if (value) *value = uint32_t(Count(s));
  Count(s) = 0;
  return Success;
}

int32_t ConsumeSemaphore(KernelObject* s, int32_t delta) {
  if (delta != -1) {
    if (IsCounting(s)) Count(s) = Count(s) + delta;
    return Success;
  }
  if (!IsCounting(s)) {
    if (Ceiling(s)) return CannotBlockOnHighestLockerSemaphore;
    return ObtainLock(s, CurrentTaskRecord);
  }
  int32_t* count = &Count(s);
  if (KernelObject* partner = s->MovePartner) {
    if (Count(partner) != 0) count = &Count(partner);
  }
  if (*count > 0) {
    *count = *count - 1;
    return Success;
  }
  if (*count == INT32_MIN) return MaximumNumberOfResourcesExceeded;
  *count = *count - 1;
  return ResourceNotAvailable;
}

Error CloseSemaphore(KernelObject* s, Object*) {
  if (!IsCounting(s)) Disown(s);
  return Success;
}

Error MoveSemaphore(KernelObject* source, KernelObject* destination) {
  // Run again after a preempted move: the source's words are cleared once they are taken.
  Count(destination) = Count(destination) + Count(source);
  Count(source) = 0;
  destination->ClassWords[kSemaphoreKindWord] = source->ClassWords[kSemaphoreKindWord];
  destination->ClassWords[kSemaphoreCeilingWord] = Ceiling(source);
  TaskRecord* owner = Owner(source);
  if (owner) {
    SetClassPointer(destination, kSemaphoreOwnerWord, owner);
    if (Ceiling(source))
      ListReplace(&ObjectListDescriptor, &owner->HeldHighestLockers, source, destination);
    else
      HeapReplace(&HolderHeap, &owner->HeldBinarySemaphores, source, destination);
    SetClassPointer(source, kSemaphoreOwnerWord, nullptr);
  }
  return Success;
}

void HandOverHeldSemaphores(TaskRecord* task) {
  for (;;) {
    auto* s = static_cast<KernelObject*>(task->HeldBinarySemaphores);
    if (!s) s = static_cast<KernelObject*>(task->HeldHighestLockers);
    if (!s) return;
    Disown(s);
    HandToBestWaiter(s);
  }
}

// --- The contended path of a task mutex ---------------------------------------------------------

namespace {

// A task's owner value in a space: in KernelSpace the address of its Task object (or of the
// first Link to it for a task under run control), elsewhere twice the index of its Task object
// when that space's table holds it, or else of the first of its Links the space holds; 0 when
// the space names the task nowhere.
uint32_t OwnerValue(TaskRecord* task, AddressSpaceRecord* space) {
  KernelObject* object = task->TaskObject;
  if (!object) return 0;
  if (!space->Virtual) {
    if ((task->RunFlags & 0x01) && object->Links) return uint32_t(uintptr_t(object->Links));
    return uint32_t(uintptr_t(object));
  }
  // An object's index is only its handle in the table that holds it: a Task object of another
  // space (the space's initial task made by its creator, say) is named here by a Link, and its
  // own index means some other object of this table.
  if (LookupObjectIndex(space, object->Index) == object) return HandleOf(space, object) * 2;
  // The first of the task's Links that this space holds; a task linked from several spaces may
  // have its Links of other spaces first.  The walk ends at the first slot that is no longer a
  // Link to the task, so a list left stale can never lead it astray.
  KernelObject* first = object->Links;
  KernelObject* link = first;
  while (link && IsClass(link, kClassLink) && LinkTarget(link) == object) {
    if (LinkOwner(link) == space && LookupObjectIndex(space, link->Index) == link)
      return HandleOf(space, link) * 2;
    link = static_cast<KernelObject*>(ListNext(&ObjectListDescriptor, link));
    if (link == first) break;
  }
  return 0;
}

void SayHexOnConsole(uint32_t value) {
  if (!ConsolePutChar) return;
  for (int i = 7; i >= 0; i--) ConsolePutChar("0123456789abcdef"[(value >> (4 * i)) & 15]);
}

Error ReadUserWord(AddressSpaceRecord* space, uint32_t address, uint32_t* value) {
  uint32_t at = address;
  return CopyFromAddressSpace(space, &at, value, 4, kAccessRead, nullptr);
}

Error WriteUserWord(AddressSpaceRecord* space, uint32_t address, uint32_t value) {
  uint32_t at = address;
  return CopyToAddressSpace(space, &at, &value, 4, nullptr);
}

}  // namespace

int32_t ObtainMutexSemaphore(KernelObject* s, uint32_t owner_word, uint32_t waiter_count) {
  if (IsCounting(s) || Ceiling(s)) return IncorrectObjectType;
  AddressSpaceRecord* space = CallerAddressSpace();
  TaskRecord* caller = CurrentTaskRecord;
  uint32_t owner;
  Error error = ReadUserWord(space, owner_word, &owner);
  if (error != Success) return error;
  if (owner == 0) {
    uint32_t mine = OwnerValue(caller, space);
    if (!mine) return MustNotBeNULL;
    return WriteUserWord(space, owner_word, mine);
  }
  if (!Owner(s)) {
    KernelObject* object;
    if (!space->Virtual) {
      object = reinterpret_cast<KernelObject*>(uintptr_t(owner & ~1u));
    } else {
      object = LookupObjectIndex(space, owner >> 1);
      if (!object || !object->Class) {
        if (ConsolePutString) ConsolePutString("Illegal owner val:");
        SayHexOnConsole(owner);
        if (ConsolePutChar) ConsolePutChar('\n');
        return IllegalObjectNumber;
      }
    }
    if (IsClass(object, kClassLink)) {
      if (object->StateFlags & kObjectStateErrorBits) return GetObjectStateError(object);
      object = LinkTarget(object);
    }
    if (object->StateFlags & kObjectStateErrorBits) return GetObjectStateError(object);
    if (!IsClass(object, kClassTask)) return IncorrectObjectType;
    JoinOwner(s, TaskOfObject(object));
    UpdateTaskPriority(TaskOfObject(object), 1);
    error = WriteUserWord(space, owner_word, owner | 1);
    if (error != Success) return error;
  }
  uint32_t waiters;
  error = ReadUserWord(space, waiter_count, &waiters);
  if (error == Success) error = WriteUserWord(space, waiter_count, waiters + 1);
  if (error != Success) return error;
  return SynchronousReceiveCall ? SynchronousReceiveCall(s, 0) : KernelCallNotImplemented;
}

Error ReleaseMutexSemaphore(KernelObject* s, uint32_t owner_word, uint32_t waiter_count) {
  if (IsCounting(s) || Ceiling(s)) return IncorrectObjectType;
  AddressSpaceRecord* space = CallerAddressSpace();
  if (Owner(s) != CurrentTaskRecord) return CallerDoesntOwnTheSemaphore;
  Disown(s);
  TaskRecord* next = BestWaiterTask && s->Waiters ? BestWaiterTask(s) : nullptr;
  if (!next) {
    Error error = WriteUserWord(space, owner_word, 0);
    if (error == Success) error = WriteUserWord(space, waiter_count, 0);
    return error;
  }
  uint32_t value = OwnerValue(next, space);
  uint32_t waiters;
  Error error = ReadUserWord(space, waiter_count, &waiters);
  if (error != Success) return error;
  if (waiters) waiters--;
  error = WriteUserWord(space, waiter_count, waiters);
  if (error != Success) return error;
  if (CompleteOneWaiter) CompleteOneWaiter(s, Success);
  if (s->Waiters) {
    JoinOwner(s, next);
    SemaphoreWaitersChanged(s);
    value |= 1;
  }
  return WriteUserWord(space, owner_word, value);
}
