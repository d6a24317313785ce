// The AddressSpace side of the Resource Manager scenario: one program, run by three spaces in
// the role the kernel gives each, asking through the library's client on its own object 5.
// Each step's status (and a word where one matters) goes to the results page in order; the
// kernel side holds the expected values.
#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "oslib/locks/heap.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "tests/machine/resmgr_server/program_layout.h"

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Put(Error status, uint32_t word = 0) {
  R.Status[R.Count] = status;
  R.Word[R.Count] = word;
  R.Count++;
}

// Counting semaphores: any task may release them, so a procurer can show the object works.
Object NewSemaphore() {
  Object s = 0;
  CreateCountingSemaphore(0, &s);
  return s;
}

char long_name[120];
const char* NameOfLength(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) long_name[i] = 'q';
  long_name[n] = 0;
  return long_name;
}

void First() {
  Object o = 0;
  Put(ProcureResource(&o, kSharedName, nullptr));
  Put(ReleaseSemaphore(o));  // the kernel reads the value it left
  Put(DeleteResource(kSharedName, nullptr));
  Put(RegisterResourceLink(NewSemaphore(), kLoaderName, nullptr));
  Put(RegisterResourceLink(NewSemaphore(), kReservedName, nullptr));
  Put(ProcureResource(&o, kKernelSecretName, "secret"));
  Put(RegisterResourceLink(NewSemaphore(), kFromOneName, kFromOnePassword));
  Put(ProcureResource(&o, "a b", nullptr));
  Put(ProcureResource(&o, "x", "p passwd=q"));
  Put(ProcureResource(&o, NameOfLength(115), nullptr));
  o = 77;
  Error e = ProcureResource(&o, NameOfLength(114), nullptr);
  Put(e, o);
  Put(RegisterResourceLinkNonNull(0, "n", nullptr));
  // A reply that is already offered when the client starts its receive is taken at once, not
  // at the end of the receive's bound.
  Time before = {0, 0}, after = {0, 0};
  GetClockTime(LibraryClock, &before);
  e = ProcureResource(&o, kSharedName, nullptr);
  GetClockTime(LibraryClock, &after);
  SubtractTime(&after, &before);
  Put(e, uint32_t(after.Seconds));
}

void Second() {
  Object o = 0;
  Put(ProcureResource(&o, kSharedName, nullptr));
  Put(ProcureResource(&o, kFromOneName, "bad"));
  Put(ProcureResource(&o, kFromOneName, kFromOnePassword));
  Put(ReleaseSemaphore(o));
  Put(TryObtainSemaphore(o));
  Put(Success, TryObtainSemaphore(o) != Success);
  Put(DeleteResource(kFromOneName, kFromOnePassword));
  Put(ProcureResource(&o, kFromOneName, kFromOnePassword));
  Put(DeleteResource(kSharedName, nullptr));
}

void WithoutObject5() {
  Object o = 5;
  Error e = ProcureResource(&o, kSharedName, nullptr);
  Put(e, o);
  Put(RegisterResourceLink(NewSemaphore(), "x", nullptr));
  Put(DeleteResource("x", nullptr));
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * 0x4000);
  switch (R.Role) {
    case kRoleFirst: First(); break;
    case kRoleSecond: Second(); break;
    default: WithoutObject5(); break;
  }
  R.Done = 1;
  ExitCurrentTask(0);
}
