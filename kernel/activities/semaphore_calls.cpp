// The Semaphore calls and the AddressSpace calls that create semaphores.
#include "kernel/calls/call_table.h"
#include "kernel/activities/semaphore.h"

namespace calls {

// The leading :: selects the kernel function of the same name, not this wrapper. V(0) is the
// initial count; the new handle goes out through OutObject(0).
Error CreateCountingSemaphore(CallFrame& f) {
  return ::CreateCountingSemaphore(f.Self, f.V(0), f.OutObject(0));
}

Error CreateBinarySemaphore(CallFrame& f) {
  return ::CreateBinarySemaphore(f.Self, f.OutObject(0));
}

Error CreateHighestLockerSemaphore(CallFrame& f) {
  return ::CreateHighestLockerSemaphore(f.Self, f.V(0), f.OutObject(0));
}

Error TryObtainSemaphore(CallFrame& f) { return ::TryObtainSemaphore(f.Self); }

// Shares KernelReleaseSemaphore with the interrupt release routine, so a change there alters both
// paths.
Error ReleaseSemaphore(CallFrame& f) { return ::KernelReleaseSemaphore(f.Self); }

Error GetSemaphoreValue(CallFrame& f) { return ::GetSemaphoreValue(f.Self, f.OutWord[0]); }

Error ClearSemaphore(CallFrame& f) { return ::ClearSemaphore(f.Self, f.OutWord[0]); }

}  // namespace calls
