// The library program of the servers' routines: the transfer-unit query after a failed first
// answer, microsecond sleeps on the virtual clock, the refused task control, the file server's
// locks and the trace client with a fixture trace library.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/memory/paged_stack.h"
#include "oslib/support/server_support.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"
#include "oslib/trace/in_memory_trace.h"
#include "tests/machine/posixmem_common/program_space.h"
#include "tests/machine/posixmem_support/support_checks.h"
#include "tests/machine/posixmem_support/trace_rows.h"

extern uint32_t TraceStarts, TraceStartedAt, TraceEndedAt;

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Report(SupportCheck check, bool ok, uint32_t value = 0) {
  R.Checks[check] = ok ? 1 : 2;
  R.Values[check] = value;
}

uint32_t mtu_traps;
bool fail_next_mtu = true;

void MaximumTransferUnit() {
  uint32_t first = QueryMaximumTransferUnit();
  uint32_t second = QueryMaximumTransferUnit();
  Report(kMtuAfterFailure, first == 1520 && second == 1520, first);
  Report(kMtuAskedOnce, mtu_traps == 1, mtu_traps);
}

Time Now() {
  Time t = {0, 0};
  GetClockTime(LibraryClock, &t);
  return t;
}

// The elapsed time of a sleep: at least what was asked, and less than one tick more.
bool SleptFor(uint32_t microseconds, const Time& wanted) {
  Time before = Now();
  if (SleepMicroseconds(microseconds) != 0) return false;
  Time elapsed = Now();
  SubtractTime(&elapsed, &before);
  Time limit = wanted;
  const Time tick = {0, 0x04444445};
  AddTime(&limit, &tick);
  return CompareTime(&elapsed, &wanted) >= 0 && CompareTime(&elapsed, &limit) < 0;
}

void Sleeps() {
  Time before = Now();
  SleepMicroseconds(0);
  Time after = Now();
  SubtractTime(&after, &before);
  const Time tick = {0, 0x04444445};
  Report(kSleepZero, CompareTime(&after, &tick) < 0, after.Fraction);
  Report(kSleepHalfSecond, SleptFor(500000, Time{0, 0x7fffffff}));
  Report(kSleepOneSecond, SleptFor(1000000, Time{1, 0}));
}

void TaskControls() {
  uint32_t a = 0x1234, b = 0x5678;
  Error e = TaskControlCode5(CurrentTask(), &a, &b);
  Report(kTaskControlRefused, e == NotSupported, e);
  Report(kTaskControlWordsKept, a == 0x1234 && b == 0x5678, a);
}

TaskMutex trfs_lock;
volatile uint32_t foreign_unlock_returned;

void ForeignUnlock() {
  trfs_mutex_unlock(&trfs_lock);
  foreign_unlock_returned = 1;
  for (;;) HaltTask(CurrentTask());
}

void TrfsLocks() {
  bool nested = trfs_mutex_init(&trfs_lock) == 0 && trfs_mutex_lock(&trfs_lock) == 0 &&
                trfs_mutex_lock(&trfs_lock) == 0 && trfs_lock.Count == 2 &&
                trfs_mutex_unlock(&trfs_lock) == 0;
  // Another task's unlock of the held lock fails: CheckSuccess halts that task.
  Object other = 0;
  CreateTaskWithHeapStack(130, uint32_t(uintptr_t(&ForeignUnlock)), 8192, "Worker", &other);
  RunTask(other);
  uint32_t status = 0, d1 = 0, d2 = 0;
  GetTaskStatus(other, &status, &d1, &d2);
  Report(kTrfsFailureHalts, status == 4 && !foreign_unlock_returned && trfs_lock.Count == 1,
         status);
  nested = nested && trfs_mutex_unlock(&trfs_lock) == 0 && trfs_lock.Owner == 0;
  Report(kTrfsLocksNest, nested, trfs_lock.Count);
}

const TraceRow* row;

void Trace() {
  uint32_t section_start = InMemoryTraceLibraryRecord.SectionStart;
  uint32_t section_end = InMemoryTraceLibraryRecord.SectionEnd;
  uint32_t wrong = 0;
  R.Pause = kPauseTraceBegin;
  HaltTask(CurrentTask());
  for (uint32_t i = 0; i < kTraceRowCount; i++) {
    row = &kTraceRows[i];
    InMemoryTraceLibraryRecord.SectionStart = row->section ? section_start : 0;
    InMemoryTraceLibraryRecord.SectionEnd = row->section ? section_end : 0;
    InMemoryTraceLibraryRecord.DeviceIndex = row->device_index;
    uint32_t starts = TraceStarts;
    StartInMemoryTrace();
    bool started = TraceStarts != starts;
    bool right = started == (row->starts != 0);
    if (started && row->section)
      right = right && TraceStartedAt == section_start && TraceEndedAt == section_end;
    if (started && !row->section)
      right = right && TraceEndedAt - TraceStartedAt == kSpacePage && TraceStartedAt >= kPoolVa &&
              TraceEndedAt <= kPoolVa + kPoolLength;
    if (!right) wrong |= 1u << i;
    R.Pause = kPauseTraceRow + i;
    HaltTask(CurrentTask());
  }
  Report(kTraceStartsAsEachCaseSays, wrong == 0, wrong);
}

// The initial task's stack bottom holds no pattern here: stacks are not filled.
void NoFill() {
  static volatile uint32_t buffer[4] = {1, 2, 3, 4};
  SetTaskStackLimits(CurrentTask(), kStackVa, kStackVa + kStackPages * kSpacePage);
  FillStackPattern(uint32_t(uintptr_t(&buffer[0])), uint32_t(uintptr_t(&buffer[4])));
  Report(kFillOffLeavesMemory, buffer[0] == 1 && buffer[1] == 2 && buffer[2] == 3 && buffer[3] == 4);
}

}  // namespace

// The Resource Manager of this program: it answers as the current trace case says.
Error ProcureResource(Object* object, const char* name, const char* password) {
  *object = 0;
  // The kernel's names are procured without a password.
  if (!row || (password && *password)) return Failure;
  bool buffer = !strcmp(name, "inmemcv");
  Error answer = buffer ? row->buffer_answer : row->device_answer;
  if (answer == Success) *object = buffer ? row->buffer_object : row->device_object;
  if (answer == Success && !*object) return ResourceNotAvailable;
  return answer;
}

extern "C" int32_t __real_SystemCallTrap(Object object, const void* block, uint32_t mode,
                                         uint32_t site);
// The first transfer-unit call fails; every one is counted.
extern "C" int32_t __wrap_SystemCallTrap(Object object, const void* block, uint32_t mode,
                                         uint32_t site) {
  // Only call blocks carry a call number; message transfers pass their list (or none).
  if (mode == kTrapExecute && block && static_cast<const MessageBuffer*>(block)[0].Address == 0x8f) {
    mtu_traps++;
    if (fail_next_mtu) {
      fail_next_mtu = false;
      return ResourceNotAvailable;
    }
  }
  return __real_SystemCallTrap(object, block, mode, site);
}

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * kSpacePage);
  Object region = kPoolRegionIndex;
  MemoryPool* pool = nullptr;
  uint32_t failed = 0;
  Error e = StartMemoryPool(&region, 1, &pool, &failed);
  Report(kPoolStarted, e == Success, e);
  MaximumTransferUnit();
  Sleeps();
  TaskControls();
  TrfsLocks();
  Trace();
  NoFill();
  R.Done = 1;
  for (;;) HaltTask(CurrentTask());
}
