// The heap-growth program: the pool over its heap region, then sbrk with AllocateHeapPages as
// its growth routine and no first range, so that every growth takes pages of the pool.
#include <stdint.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/memory/heap.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/heap_break.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/posixfs_heap/heap_checks.h"
#include "tests/machine/posixmem_common/program_space.h"

namespace {

ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));

void Report(HeapCheck check, bool ok, uint32_t value = 0) {
  R.Checks[check] = ok ? 1 : 2;
  R.Values[check] = value;
}

uint32_t FreePages() {
  uint32_t count = 0;
  GetFreePageCount(OwnAddressSpace(), &count);
  return count;
}

// The pool's free bytes, summed over its ranges.
uint32_t PoolBytes(MemoryPool* pool) {
  uint32_t bytes = 0;
  auto* head = reinterpret_cast<MemoryPoolRange*>(pool);
  for (MemoryPoolRange* r = pool->Next; r != head; r = r->Next) bytes += r->Last - r->First + 1;
  return bytes;
}

bool InPool(uintptr_t address) { return address >= kPoolVa && address < kPoolVa + kPoolLength; }

void Growth(MemoryPool* pool) {
  SetBreakRange(0, 0);
  SetHeapGrowthRoutine(&AllocateHeapPages);
  uint32_t pages = FreePages();
  auto* first = static_cast<uint8_t*>(sbrk(0x6000));
  Report(kFirstGrowth, InPool(uintptr_t(first)) && uintptr_t(first) % kSpacePage == 0,
         uint32_t(uintptr_t(first)));
  Report(kFirstGrowthSize, GetHeapSize() == 0x8000 && sbrk(0) == first + 0x8000, GetHeapSize());
  // Two pages mapped, and the first mapping in that part of the range takes one more for its
  // page table.
  Report(kFirstGrowthPages, pages - FreePages() == 3, pages - FreePages());
  if (InPool(uintptr_t(first))) {
    memset(first, 0x5a, 0x8000);
    Report(kFirstGrowthWritable, first[0x7fff] == 0x5a);
  }
  pages = FreePages();
  auto* second = static_cast<uint8_t*>(sbrk(0x8001));  // past the break: the heap moves
  Report(kSecondGrowth, InPool(uintptr_t(second)) && GetHeapSize() == 0xC000 &&
                            sbrk(0) == second + 0xC000,
         uint32_t(uintptr_t(second)));
  Report(kSecondGrowthPages, FreePages() == pages - 3, pages - FreePages());
  pages = FreePages();
  uint32_t pool_bytes = PoolBytes(pool);
  SetErrno(0);
  Report(kTooLargeRefused, sbrk(int32_t(kPoolLength * 2)) == reinterpret_cast<void*>(-1) &&
                               GetErrno() == 12,
         uint32_t(GetErrno()));
  Report(kTooLargeLeavesPagesAndPool, FreePages() == pages && PoolBytes(pool) == pool_bytes,
         pages - FreePages());
  // Inside the heap the break moves without a growth.
  Report(kWithinTheBreak, sbrk(-0x1000) == second + 0xC000 && sbrk(0x800) == second + 0xB000 &&
                              sbrk(0) == second + 0xB800,
         GetHeapSize());
}

}  // namespace

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * kSpacePage);  // the pool's own records
  Object region = kPoolRegionIndex;
  uint32_t failed = 0;
  MemoryPool* pool = nullptr;
  Error e = StartMemoryPool(&region, 1, &pool, &failed);
  Report(kPoolStarted, e == Success && pool == LibraryMemoryPool, e);
  if (e == Success) Growth(pool);
  R.Done = 1;
  for (;;) HaltTask(CurrentTask());
}
