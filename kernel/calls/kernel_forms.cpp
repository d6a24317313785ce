/*
 * Lets kernel code run address space and semaphore operations by a direct call. A form records its
 * caller's address with FORM_SITE, then hands a lambda to RunForm, which sets PreemptionAllowed to
 * 0, checks the object, runs the operation and starts over while the answer is Preempted. The
 * lambdas capture by reference, so a form's parameters outlive each attempt and carry whatever the
 * operation writes into them to the next one. The mutex obtain uses RunWaitingForm instead, which
 * runs its operation once and then waits for the outcome. The two index helpers at the end have no
 * loop and bracket a single lookup by hand.
 */
#include "kernel/calls/kernel_forms.h"
#include "kernel/calls/kernel_form_support.h"

#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/memory/user_memory.h"


Error EndCloseObject(Object space, uint32_t index, uint32_t want_output, Object* resource) {
  // FORM_SITE has to be expanded in the form's own body, where the return address is that of the
  // form's caller.
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* o) {
    // This is no recursion: o is a KernelObject pointer, not an Object, so the overload that
    // carries out the operation is chosen.
    return EndCloseObject(o, index, want_output, resource);
  });
}

Error MoveObjectToIndex(Object space, uint32_t index, Object object) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return MoveObjectToIndex(o, index, object); });
}

Error GetObjectTableSize(Object space, uint32_t* size) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return GetObjectTableSize(o, size); });
}

Error SetObjectTableSize(Object space, uint32_t size) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return SetObjectTableSize(o, size); });
}

Error BeginCloseObject(Object space, uint32_t index, uint32_t refuse_resources) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return BeginCloseObject(o, index, refuse_resources); });
}

Error GetPhysicalAddress(Object space, uint32_t address, uint32_t length, uint32_t* physical,
                         uint32_t done) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* o) {
    // The operation gets the address of this form's own copy of done, so a value it leaves there
    // is still present when RunForm repeats it. The caller's variable is not changed.
    return GetPhysicalAddress(o, address, length, physical, &done);
  });
}

Error GetAddressSpaceUniqueId(Object space, uint32_t* id) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return GetAddressSpaceUniqueId(o, id); });
}

Error GetFreePageCount(Object space, uint32_t* count) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return GetFreePageCount(o, count); });
}

Error WriteAddressSpaceMemory(Object space, uint32_t address, uint32_t buffer, uint32_t length) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* o) {
    // Buffer, address and length are passed by address, so a copy that answers Preempted after
    // updating them goes on from those values on the next attempt.
    return CopyBetweenAddressSpaces(CallerAddressSpace(), &buffer, SpaceOfObject(o), &address,
                                    &length, kCopyRestartable, nullptr);
  });
}

Error GetUnusedObjectIndex(Object space, uint32_t* index) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return GetUnusedObjectIndex(o, index); });
}

Error CreateLink(Object space, Object object, Object* link) {
  FORM_SITE();
  // The operation checks that the space is the caller's own.
  return RunForm(space, kObjectClassCount,
                 [&](KernelObject* o) { return CreateLink(o, object, link); });
}

Error CompareObjects(Object space, Object first, Object second) {
  FORM_SITE();
  // With kObjectClassCount RunForm skips CheckObject and only casts the handle, so state and class
  // are left to the operation. A zero handle still ends in NULLObjectSpecified without running it.
  return RunForm(space, kObjectClassCount,
                 [&](KernelObject* o) { return CompareObjects(o, first, second); });
}

Error CreateCountingSemaphore(Object space, uint32_t initial_value, Object* semaphore) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* o) {
    return CreateCountingSemaphore(o, initial_value, semaphore);
  });
}

Error CreateBinarySemaphore(Object space, Object* semaphore) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace,
                 [&](KernelObject* o) { return CreateBinarySemaphore(o, semaphore); });
}

Error CreateHighestLockerSemaphore(Object space, uint32_t priority, Object* semaphore) {
  FORM_SITE();
  return RunForm(space, kClassAddressSpace, [&](KernelObject* o) {
    return CreateHighestLockerSemaphore(o, priority, semaphore);
  });
}

Error TryObtainSemaphore(Object semaphore) {
  FORM_SITE();
  return RunForm(semaphore, kClassSemaphore,
                 [&](KernelObject* o) { return TryObtainSemaphore(o); });
}

Error ReleaseSemaphore(Object semaphore) {
  FORM_SITE();
  return RunForm(semaphore, kClassSemaphore,
                 [&](KernelObject* o) { return KernelReleaseSemaphore(o); });
}

Error GetSemaphoreValue(Object semaphore, uint32_t* value) {
  FORM_SITE();
  return RunForm(semaphore, kClassSemaphore,
                 [&](KernelObject* o) { return GetSemaphoreValue(o, value); });
}

Error ClearSemaphore(Object semaphore, uint32_t* value) {
  FORM_SITE();
  return RunForm(semaphore, kClassSemaphore,
                 [&](KernelObject* o) { return ClearSemaphore(o, value); });
}

Error ObtainMutexSemaphore(Object semaphore, uint32_t owner_word, uint32_t waiter_count) {
  FORM_SITE();
  // Preempted means here that the caller has been left waiting, so the operation must not be run a
  // second time. AwaitOutcome parks the task until the result has been replaced by the real
  // outcome.
  return RunWaitingForm(semaphore, kClassSemaphore, [&](KernelObject* o) {
    return ObtainMutexSemaphore(o, owner_word, waiter_count);
  });
}

Error ReleaseMutexSemaphore(Object semaphore, uint32_t owner_word, uint32_t waiter_count) {
  FORM_SITE();
  return RunForm(semaphore, kClassSemaphore, [&](KernelObject* o) {
    return ReleaseMutexSemaphore(o, owner_word, waiter_count);
  });
}

KernelObject* ObjectFromIndex(uint32_t index) {
  FORM_SITE();
  // Preemption is held off across the lookup, and the preemption point is passed only after the
  // pointer has been fetched.
  PreemptionAllowed = 0;
  KernelObject* object = LookupObjectIndex(CallerAddressSpace(), index);
  PreemptionPoint(0);
  return object;
}

uint32_t IndexOfObject(KernelObject* object) {
  FORM_SITE();
  PreemptionAllowed = 0;
  uint32_t index = object ? object->Index : 0;
  PreemptionPoint(0);
  return index;
}
