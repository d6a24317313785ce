// The library program of the paged-stack scenario: the pool over its heap region, a 48 KB
// physical region mapped through it, paged stacks with a guard page, a task that overflows its
// stack, the close, and builds that fail at each of their steps in turn.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/memory/paged_stack.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/posixmem_common/program_space.h"
#include "tests/machine/posixmem_stacks/stacks_checks.h"

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Report(StackCheck check, bool ok, uint32_t value = 0) {
  R.Checks[check] = ok ? 1 : 2;
  R.Values[check] = value;
}

void PauseForKernel(uint32_t pause) {
  R.Pause = pause;
  HaltTask(CurrentTask());
}

// The failing step: a countdown over the kernel calls and heap allocations of a build.  The
// calls whose failure halts the caller by design are not failed.
int32_t fail_countdown = -1;
uint32_t counted_steps;

uint32_t failed_step;  // the call number that was failed, 0xffff for an allocation

bool FailThisStep(uint32_t step) {
  if (fail_countdown < 0) return false;
  counted_steps++;
  if (fail_countdown-- != 0) return false;
  failed_step = step;
  return true;
}

struct RangeSnapshot {
  uint32_t count;
  uint32_t first[16], last[16];
};

RangeSnapshot Snapshot(MemoryPool* pool) {
  RangeSnapshot s{};
  auto* head = reinterpret_cast<MemoryPoolRange*>(pool);
  for (MemoryPoolRange* r = pool->Next; r != head && s.count < 16; r = r->Next, s.count++) {
    s.first[s.count] = r->First;
    s.last[s.count] = r->Last;
  }
  return s;
}

bool Same(const RangeSnapshot& a, const RangeSnapshot& b) { return memcmp(&a, &b, sizeof a) == 0; }

uint32_t RegionFirst(Object region) {
  uint32_t first = 0, last = 0;
  GetMemoryRegionAddresses(region, &first, &last);
  return first;
}

// A worker: keeps its argument and an address of its own frame, then halts.
volatile uint32_t worker_argument, worker_frame, worker_runs;
uint32_t Worker(uint32_t argument) {
  volatile uint32_t here = 0;
  worker_argument = argument;
  worker_frame = uint32_t(uintptr_t(&here));
  worker_runs++;
  HaltTask(CurrentTask());
  return 0;
}

// Recurses until its stack runs into the guard page.
volatile uint32_t depth;
__attribute__((noinline)) uint32_t Recurse(uint32_t n) {
  volatile uint8_t frame[256];
  frame[0] = uint8_t(n);
  depth = n;
  return Recurse(n + 1) + frame[0];
}
uint32_t Overflow(uint32_t) { return Recurse(0); }

uint32_t Status(Object task) {
  uint32_t status = 99, d1 = 0, d2 = 0;
  GetTaskStatus(task, &status, &d1, &d2);
  return status;
}

void WaitWhileRunning(Object task) {
  Time ten = {0, 0x028f5c29};
  for (uint32_t i = 0; i < 200 && Status(task) == 0; i++) Sleep(&ten);
}

MemoryPool* pool;

void Mapping() {
  // A small piece first, so that the pool's first range no longer starts aligned.
  Object piece = 0;
  AllocateFromMemoryPool(pool, 0x1000, &piece);
  RangeSnapshot before = Snapshot(pool);
  Object mapped = 0;
  uint32_t address = 0, length = 0;
  Error e = MapMemory(pool, kExtraObjectIndex, &mapped, &address, &length);
  Report(kMapAligned, e == Success && address % 0x4000 == 0 && length == 0xc000, address);
  bool sees = e == Success;
  for (uint32_t i = 0; sees && i < 3; i++)
    sees = *reinterpret_cast<volatile uint32_t*>(uintptr_t(address + i * 0x4000)) == 0x600d0000 + i;
  Report(kMapSeesPhysical, sees);
  e = UnmapMemory(pool, mapped);
  Report(kUnmapGivesBack, e == Success && Same(before, Snapshot(pool)), e);
  AddToMemoryPool(pool, piece);
}

void PagedStacks() {
  RangeSnapshot before = Snapshot(pool);
  Object task = 0;
  Error e = CreateTaskWithGuardPage(uint32_t(uintptr_t(&Worker)), 0x5a5a, 20 * 1024, 120, &task);
  TaskDataBlock* block = e == Success ? GetTaskDataBlock(task) : nullptr;
  PagedStackWords* words = block ? PagedStackWordsOf(block) : nullptr;
  Report(kStackTwoPages, words && words->PageCount == 2, e);
  if (!words) return;
  uint32_t guard_first = 0, guard_last = 0, top_first = 0, top_last = 0;
  GetMemoryRegionAddresses(words->GuardRegion, &guard_first, &guard_last);
  GetMemoryRegionAddresses(words->VirtualPages[1], &top_first, &top_last);
  Report(kStackThreePageRange, top_last - guard_first + 1 == 3 * 0x4000, top_last - guard_first);
  Report(kGuardBelowStack, guard_last - guard_first + 1 == 0x4000 &&
                               RegionFirst(words->VirtualPages[0]) == guard_last + 1);
  uint32_t stack_low = guard_last + 1;
  Report(kStackPattern, *reinterpret_cast<volatile uint32_t*>(uintptr_t(stack_low)) == kStackFillEven &&
                            *reinterpret_cast<volatile uint32_t*>(uintptr_t(stack_low + 4)) == kStackFillOdd);
  RunTask(task);
  WaitWhileRunning(task);
  Report(kEntryArgument, worker_argument == 0x5a5a && worker_frame > stack_low &&
                             worker_frame <= top_last,
         worker_argument);
  CloseTaskWithPagedStack(task);

  // The overflow: the task stops at the guard while this task goes on.
  uint32_t slot_before = CurrentTaskDataBlock()->Slot.Number;
  Object overflow = 0;
  e = CreateTaskWithGuardPage(uint32_t(uintptr_t(&Overflow)), 0, 20 * 1024, 120, &overflow);
  block = e == Success ? GetTaskDataBlock(overflow) : nullptr;
  words = block ? PagedStackWordsOf(block) : nullptr;
  if (words) GetMemoryRegionAddresses(words->GuardRegion, &guard_first, &guard_last);
  uint32_t slot = block ? block->Slot.Number : 0;
  R.Words[kWordOverflowTask] = overflow;
  R.Words[kWordGuardFirst] = guard_first;
  R.Words[kWordGuardLast] = guard_last;
  RunTask(overflow);
  WaitWhileRunning(overflow);
  Report(kOverflowStopped, Status(overflow) == 3, Status(overflow));
  PauseForKernel(kPauseOverflow);
  Report(kSpaceGoesOn, CurrentTaskDataBlock()->Slot.Number == slot_before, depth);
  e = CloseTaskWithPagedStack(overflow);
  Report(kCloseGivesPoolBack, e == Success && Same(before, Snapshot(pool)), e);
  PauseForKernel(kPauseAfterClose);

  // Its slot went back: the next task takes the same number, and runs.
  Object next = 0;
  worker_runs = 0;
  e = CreateTaskWithGuardPage(uint32_t(uintptr_t(&Worker)), 7, 20 * 1024, 120, &next);
  block = e == Success ? GetTaskDataBlock(next) : nullptr;
  Report(kSlotGivenBack, block && block->Slot.Number == slot, block ? block->Slot.Number : 0);
  if (block) {
    RunTask(next);
    WaitWhileRunning(next);
  }
  Report(kNewTaskWorks, worker_runs == 1 && worker_argument == 7, worker_runs);
  CloseTaskWithPagedStack(next);
}

// Filling is switched on by the task that starts the AddressSpace: the bottom word of its stack
// holds the pattern when the library first looks (once per AddressSpace).  The words just
// outside the range stay as they were.
volatile uint32_t fill_buffer[9];

void FillPattern() {
  uint32_t start = uint32_t(uintptr_t(&fill_buffer[0])), end = start + sizeof fill_buffer;
  // The initial task's stack: its limits and the pattern at its bottom word.
  SetTaskStackLimits(CurrentTask(), kStackVa, kStackVa + kStackPages * kSpacePage);
  volatile uint32_t* bottom = reinterpret_cast<volatile uint32_t*>(uintptr_t(kStackVa));
  uint32_t saved = *bottom;
  *bottom = kStackFillEven;
  FillStackPattern(start + 4, end - 4);
  *bottom = saved;
  bool pattern = fill_buffer[0] == 0 && fill_buffer[8] == 0;
  for (uint32_t i = 1; i < 8; i++) {
    uint32_t address = start + 4 * i;
    pattern = pattern && fill_buffer[i] == ((address & 7) == 0 ? kStackFillEven : kStackFillOdd);
  }
  Report(kFillPattern, pattern, fill_buffer[1]);
}

// A task on a heap stack has no paged-stack words: its stack goes back to the heap.
void HeapStackClose() {
  Object task = 0;
  Error made = CreateTaskWithHeapStack(120, uint32_t(uintptr_t(&Worker)), 4096, "Heap", &task);
  uint32_t low = 0, high = 0;
  GetTaskStackLimits(task, &low, &high);
  Error closed = CloseTaskWithPagedStack(task);
  // The freed stack is the first fit for the same size again.
  void* again = malloc(4096 + kTaskDataBlockSize);
  Report(kHeapStackClosedAsSuch, made == Success && closed == Success && low &&
                                     uint32_t(uintptr_t(again)) == low,
         closed);
  free(again);
}

void FailedBuilds() {
  RangeSnapshot before = Snapshot(pool);
  uint32_t failures = 0, bad = 0, n = 0;
  for (; n < 200; n++) {
    counted_steps = 0;
    fail_countdown = int32_t(n);
    Object task = 0;
    Error e = CreateTaskWithGuardPage(uint32_t(uintptr_t(&Worker)), 0, 20 * 1024, 120, &task);
    bool failed = fail_countdown < 0;
    fail_countdown = -1;
    if (!failed) {
      // No step was left to fail: the build ran to its end.
      Report(kEveryStepFailed, e == Success && n > 10, n);
      CloseTaskWithPagedStack(task);
      break;
    }
    failures++;
    // A few steps of the task set-up are of no consequence when they fail (the stack limits
    // the debugger reads, the zero word above the first frame): the task is made all the same.
    if (e == Success) CloseTaskWithPagedStack(task);
    bool pool_same = Same(before, Snapshot(pool));
    if (!pool_same) bad |= 1;
    if (e == Success && failed_step != 0x69 && failed_step != 0x28) bad |= 2;
    if (n + 8 < 64) R.Words[8 + n] = failed_step | (pool_same ? 0 : 0x10000u) | uint32_t(e) << 20;
    R.Words[kWordBuildFailure] = n;
    PauseForKernel(kPauseFailedBuild + n);
  }
  R.Words[kWordBuildSteps] = n;
  Report(kFailedBuildsUndone, bad == 0 && failures == n, bad);
}

}  // namespace

extern "C" int32_t __real_SystemCallTrap(Object object, const void* block, uint32_t mode,
                                         uint32_t site);
extern "C" int32_t __wrap_SystemCallTrap(Object object, const void* block, uint32_t mode,
                                         uint32_t site) {
  // Only call blocks carry a call number; message transfers pass their list (or none).  The
  // interrupt vector and register 14 are set through CheckSuccess: their failure halts.
  uint32_t call = mode == kTrapExecute && block ? static_cast<const MessageBuffer*>(block)[0].Address : 0;
  if (call && call != 0x39 && call != 0x34 && FailThisStep(call)) return ResourceNotAvailable;
  return __real_SystemCallTrap(object, block, mode, site);
}

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  if (FailThisStep(0xffff)) return nullptr;
  return __real_malloc(size);
}

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * kSpacePage);
  Object region = kPoolRegionIndex;
  uint32_t failed = 0;
  Error e = StartMemoryPool(&region, 1, &pool, &failed);
  Report(kPoolStarted, e == Success && pool == LibraryMemoryPool && pool->Next->First == kPoolVa &&
                           pool->Next->Last == kPoolVa + kPoolLength - 1,
         e);
  if (e == Success) {
    MemoryPoolPageSize(pool);
    Mapping();
    PauseForKernel(kPauseBaseline);
    PagedStacks();
    FillPattern();
    HeapStackClose();
    FailedBuilds();
  }
  R.Done = 1;
  for (;;) HaltTask(CurrentTask());
}
