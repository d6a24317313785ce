// What every kernel-space call form shares: the check of its object, the loop that repeats the
// operation while it answers Preempted (parking the calling kernel task at the preemption point
// in between), and the record of the calling site.
#pragma once

#include "kernel/calls/call_interface.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"

namespace form_support {

// The form's own check of its object: state, one Link followed, class.
inline KernelObject* CheckObject(Object handle, ObjectClassId expected, Error* error) {
  if (handle == 0) {
    *error = NULLObjectSpecified;
    return nullptr;
  }
  auto* object = reinterpret_cast<KernelObject*>(uintptr_t(handle));
  if (object->StateFlags & kObjectStateErrorBits) {
    *error = GetObjectStateError(object);
    return nullptr;
  }
  if (object->Class == ClassRecord(expected)) return object;
  if (IsClass(object, kClassLink)) {
    KernelObject* target = LinkTarget(object);
    if (target->StateFlags & kObjectStateErrorBits) {
      *error = GetObjectStateError(target);
      return nullptr;
    }
    if (target->Class == ClassRecord(expected)) return target;
    object = target;
  }
  *error = object->Class ? IncorrectObjectType : ObjectIsNotInUse;
  return nullptr;
}

// The loop of every form: the object is checked anew on each attempt, since a parked
// form may find it closed or moved.
template <typename Operation>
Error RunForm(Object handle, ObjectClassId expected, Operation operation) {
  for (;;) {
    PreemptionAllowed = 0;
    Error error = NULLObjectSpecified;
    KernelObject* object = expected == kObjectClassCount
                               ? reinterpret_cast<KernelObject*>(uintptr_t(handle))
                               : CheckObject(handle, expected, &error);
    if (object) error = operation(object);
    error = Error(PreemptionPoint(error));
    if (error != Preempted) return error;
  }
}

inline void RecordCaller(void* site) { KernelLastCaller = uint32_t(uintptr_t(site)); }

// For an operation that answered Preempted because it left the caller waiting: parks the
// caller until the main loop has put the operation's outcome into its result, and answers it.
inline Error AwaitOutcome(int32_t result) {
  while (result == Preempted) {
    RequestReschedule();
    result = PreemptionPoint(result);
  }
  return Error(PreemptionPoint(result));
}

// A form whose operation may leave the caller waiting: the object is checked once, the
// operation runs with preemption held off, and a wait ends with the outcome the main loop gives.
template <typename Operation>
Error RunWaitingForm(Object handle, ObjectClassId expected, Operation operation) {
  Error error;
  KernelObject* object = CheckObject(handle, expected, &error);
  if (!object) return error;
  PreemptionAllowed = 0;
  return AwaitOutcome(operation(object));
}

}  // namespace form_support

using form_support::RunForm;
using form_support::RunWaitingForm;
using form_support::CheckObject;
using form_support::AwaitOutcome;

#define FORM_SITE() form_support::RecordCaller(__builtin_return_address(0))
