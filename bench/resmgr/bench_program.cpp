// The AddressSpace side of the procure benchmark: one procure to warm up, then the rounds timed
// on the space's HighResTimer, each a procure of a reglink name and the close of what it
// brought.
#include "bench/resmgr/bench_layout.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"

namespace {
BenchResults& R = *reinterpret_cast<BenchResults*>(uintptr_t(kBenchResultsVa));

void Round() {
  Object o = 0;
  Error e = ProcureResource(&o, kBenchName, nullptr);
  if (e != Success && !R.Failure) R.Failure = e;
  if (o) CloseObject(o);
}
}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kBenchHeapVa, kBenchHeapVa + kBenchHeapPages * 0x4000);
  Round();
  R.Warm = 1;
  Time before = {0, 0}, after = {0, 0};
  GetClockTime(LibraryClock, &before);
  for (uint32_t i = 0; i < R.Rounds; i++) Round();
  GetClockTime(LibraryClock, &after);
  SubtractTime(&after, &before);
  R.Seconds = after.Seconds;
  R.Fraction = after.Fraction;
  R.Done = 1;
  HaltTask(CurrentTask());
}
