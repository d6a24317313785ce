// The service checks in an AddressSpace: the library's trap flavour of the same code the
// kernel runs, reported in the results page.
#include "oslib/memory/heap.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/resmgr_services/program_layout.h"

namespace {
ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));
void Report(uint32_t check, bool ok, uint32_t a, uint32_t b) {
  R.Checks[check] = ok ? 1 : 2;
  R.A[check] = a;
  R.B[check] = b;
}
}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * 0x4000);
  RunServiceChecks(Report);
  R.Done = 1;
  ExitCurrentTask(0);
}
