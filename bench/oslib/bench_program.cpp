// The OS library's costs in an AddressSpace: the uncontended TaskMutex, a contended hand-over
// between two tasks, one stub round trip, and a call that writes errno beside the same call
// writing a plain static.  Each figure runs in batches for at least half a second of the
// StandardTick clock, started on a tick's edge, so that the tick's resolution costs little.
#include <errno.h>
#include <stdint.h>

#include "bench/oslib/bench_layout.h"
#include "oslib/calls/library_calls.h"
#include "oslib/memory/heap.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"

namespace {

BenchResults& R = *reinterpret_cast<BenchResults*>(uintptr_t(kBenchResultsVa));
constexpr Time kMinimum = {0, 0x80000000u};  // half a second

Time ClockNow() {
  Time t = {0, 0};
  GetClockTime(LibraryClock, &t);
  return t;
}

// Runs body(batch) until the minimum time has passed; the elapsed time and the count of
// operations go into the figure's results.
void Measure(BenchFigure f, void (*body)(uint32_t), uint32_t batch, uint32_t per_call) {
  R.Stage = f;
  Time edge = ClockNow(), start;
  do start = ClockNow();
  while (CompareTime(&start, &edge) == 0);
  uint32_t count = 0;
  Time elapsed;
  do {
    body(batch);
    count += batch * per_call;
    elapsed = ClockNow();
    SubtractTime(&elapsed, &start);
  } while (CompareTime(&elapsed, &kMinimum) < 0);
  R.Count[f] = count;
  R.Seconds[f] = elapsed.Seconds;
  R.Fraction[f] = elapsed.Fraction;
}

TaskMutex mutex;
constexpr uint32_t kHandOverRounds = 20000;
volatile uint32_t hand_over_done;

// The two tasks of the hand-over take turns: each unlock hands the mutex to the other, which
// waits for it in the kernel, and each lock waits for it to come back.
void FirstEntry() {
  if (LockTaskMutex(&mutex) != Success) R.Failed |= 1;
  Time settle = {0, 0x028f5c29};
  Sleep(&settle);  // the second task starts and waits for the mutex meanwhile
  if (mutex.Waiters != 1) R.Failed |= 0x100;
  R.Stage = kMutexHandOver;
  Time start = ClockNow();
  for (uint32_t i = 0; i < kHandOverRounds; i++) {
    if (UnlockTaskMutex(&mutex) != Success) R.Failed |= 2;
    if (LockTaskMutex(&mutex) != Success) R.Failed |= 4;
  }
  Time elapsed = ClockNow();
  SubtractTime(&elapsed, &start);
  R.Count[kMutexHandOver] = 2 * kHandOverRounds;
  R.Seconds[kMutexHandOver] = elapsed.Seconds;
  R.Fraction[kMutexHandOver] = elapsed.Fraction;
  UnlockTaskMutex(&mutex);
  hand_over_done = 1;
  for (;;) HaltTask(CurrentTask());
}

void SecondEntry() {
  for (uint32_t i = 0; i < kHandOverRounds; i++) {
    if (LockTaskMutex(&mutex) != Success) R.Failed |= 8;
    if (UnlockTaskMutex(&mutex) != Success) R.Failed |= 16;
  }
  for (;;) HaltTask(CurrentTask());
}

void Uncontended(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    LockTaskMutex(&mutex);
    UnlockTaskMutex(&mutex);
  }
}

void StubCalls(uint32_t n) {
  uint32_t id = 0;
  Object me = CurrentTask();
  for (uint32_t i = 0; i < n; i++) GetTaskUniqueId(me, &id);
}

volatile int plain_static;
__attribute__((noinline)) void WriteErrno(int v) { errno = v; }
__attribute__((noinline)) void WriteStatic(int v) { plain_static = v; }
void ErrnoCalls(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) WriteErrno(int(i));
}
void StaticCalls(uint32_t n) {
  for (uint32_t i = 0; i < n; i++) WriteStatic(int(i));
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  // Timed on the StandardTick clock, which this image's kernel drives.
  LibraryClock = StandardTickClock;
  SetHeapRange(kBenchHeapVa, kBenchHeapVa + kBenchHeapPages * 0x4000);
  InitializeTaskMutex(&mutex);

  Measure(kMutexUncontended, Uncontended, 10000, 1);

  Object first = 0, second = 0;
  if (CreateTaskWithHeapStack(110, uint32_t(uintptr_t(&FirstEntry)), 8192, "First", &first) !=
          Success ||
      CreateTaskWithHeapStack(110, uint32_t(uintptr_t(&SecondEntry)), 8192, "Second", &second) !=
          Success)
    R.Failed |= 0x10;
  RunTask(first);
  RunTask(second);
  Time poll = {0, 0x04444445};
  while (!hand_over_done) Sleep(&poll);

  Measure(kStubRoundTrip, StubCalls, 100, 1);
  Measure(kErrnoCall, ErrnoCalls, 10000, 1);
  Measure(kStaticCall, StaticCalls, 10000, 1);

  R.Done = 1;
  for (;;) HaltTask(CurrentTask());
}
