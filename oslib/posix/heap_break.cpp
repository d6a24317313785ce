/*
 * Moves a heap break up and down inside one address range and answers the old break. TheBreak
 * holds that range, the break and an optional growth routine, which sbrk tries when a positive
 * increment does not fit. A user image has such a routine in AllocateHeapPages: it maps new pages
 * and moves the whole heap onto them through pointers to TheBreak's own fields. sbrk and
 * SetBreakRange change the state under the C library's lock, which the host tests replace with
 * nothing.
 */
#include "oslib/posix/heap_break.h"

#include <string.h>

#include "oslib/posix/errno_calls.h"

#if !FIRMWARE_HOST_TEST
#include "oslib/calls/library_calls.h"
#include "oslib/locks/task_mutex.h"
#endif

#if FIRMWARE_USER
// The AddressSpace's memory pool (oslib/memory), when the image links it.
struct MemoryPool;
// Weak, so that an image links without a memory pool; AllocateHeapPages tests these names before
// it uses them.
extern MemoryPool* LibraryMemoryPool __attribute__((weak));
Error AllocateFromMemoryPool(MemoryPool* pool, uint32_t size, Object* region) __attribute__((weak));
Error AddToMemoryPool(MemoryPool* pool, Object region) __attribute__((weak));
#endif

POSIX_BEGIN

namespace {

// sbrk keeps Start <= Current <= End. Until Started is set, Current means nothing and the first
// sbrk puts it at Start.
struct Break {
  uintptr_t Start, End, Current;
  bool Started;
  HeapGrowthRoutine Grow;
};
Break TheBreak;

#if FIRMWARE_KERNEL
constexpr uint32_t kKernelBreakBytes = 4u << 20;
alignas(16) uint8_t KernelBreakSection[kKernelBreakBytes]
    __attribute__((section(".bss.kernel_break")));
#endif

#if FIRMWARE_HOST_TEST
void Lock() {}
void Unlock() {}
#else
void Lock() { LockCLibrary(); }
void Unlock() { UnlockCLibrary(); }
#endif

}  // namespace

void SetBreakRange(uintptr_t start, uintptr_t end) {
  Lock();
  // Grow is carried over, so a routine installed before the range survives. Started is set, so
  // sbrk neither resets the break nor falls back to a default range.
  TheBreak = {start, end, start, true, TheBreak.Grow};
  Unlock();
}

void SetHeapGrowthRoutine(HeapGrowthRoutine routine) { TheBreak.Grow = routine; }

// With a heap of 0x1000 to 0x3000 and the break at 0x1800, sbrk(0x800) answers 0x1800 and leaves
// the break at 0x2000. An increment of 0 just reads the break.
void* sbrk(int32_t increment) {
  Lock();
  Break& b = TheBreak;
  if (!b.Started) {
#if FIRMWARE_KERNEL
    if (!b.Start) {
      b.Start = uintptr_t(KernelBreakSection);
      b.End = b.Start + kKernelBreakBytes;
    }
#endif
    b.Current = b.Start;
    b.Started = true;
  }
  // A negative increment is widened before it is negated: the lowest int32_t becomes 0x80000000,
  // which 32 signed bits cannot hold.
  uintptr_t old = b.Current;
  // The new break is worked out without wrapping: an increment that would carry it past the
  // top (or below 0) of the address range is refused like one the heap cannot hold.
  bool wraps = increment >= 0 ? old + uint32_t(increment) < old
                              : uint32_t(-int64_t(increment)) > old;
  uintptr_t wanted = old + uintptr_t(intptr_t(increment));
  if (!wraps && wanted >= b.Start && wanted <= b.End) {
    b.Current = wanted;
    Unlock();
    return reinterpret_cast<void*>(old);
  }
  // The routine runs with the lock held and may move the heap, so its result is answered instead
  // of the old break.
  if (!wraps && increment > 0 && b.Grow) {
    uintptr_t result = 0;
    if (b.Grow(increment, &b.Start, &b.End, &b.Current, &result) == 0) {
      Unlock();
      return reinterpret_cast<void*>(result);
    }
  }
  Unlock();
  SetErrno(kENOMEM);
  return reinterpret_cast<void*>(intptr_t(-1));
}

// The whole range, not just the part below the break.
uint32_t GetHeapSize() { return uint32_t(TheBreak.End - TheBreak.Start); }

#if !FIRMWARE_USER
// The extra alignment - 1 bytes leave room to round up: a block at 0x1004 with alignment 16 gives
// 0x1010. The answer may therefore differ from the address PosixAllocate gave.
void* AlignedMalloc(uint32_t size, uint32_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) || size + alignment - 1 < size)
    return nullptr;
  auto start = uintptr_t(PosixAllocate(size + alignment - 1));
  if (!start) return nullptr;
  return reinterpret_cast<void*>((start + alignment - 1) & ~uintptr_t(alignment - 1));
}

void* AlignedCalloc(uint32_t size, uint32_t alignment) {
  void* memory = AlignedMalloc(size, alignment);
  if (memory) memset(memory, 0, size);
  return memory;
}
#endif

#if FIRMWARE_KERNEL
int32_t GetProcessId() {
  uint32_t id = 0;
  if (GetAddressSpaceUniqueId(OwnAddressSpace(), &id) != Success) {
    SetErrno(kEPERM);
    return -1;
  }
  return int32_t(id);
}
#endif

#if FIRMWARE_USER
// page and range name what this call still has to give back on failure; each is zeroed once it is
// handed on.
int32_t AllocateHeapPages(int32_t increment, uintptr_t* start, uintptr_t* end, uintptr_t* brk,
                          uintptr_t* result) {
  if (!&LibraryMemoryPool || !LibraryMemoryPool || !AllocateFromMemoryPool || !AddToMemoryPool)
    return 1;
  Object space = OwnAddressSpace();
  Object page = 0, range = 0;
  bool moved = false;
  uint32_t page_size = 0, shift = 0, size = 0, first = 0;
  // This page tells the page size and then becomes the first page mapped.
  if (increment <= 0 || AllocatePageRegion(space, &page) != Success) goto failed;
  if (GetMemoryRegionPageShift(page, &shift) != Success || shift >= 31) goto failed;
  page_size = 1u << shift;
  if (uint32_t(increment) > 0xFFFFFFFFu - (page_size - 1)) goto failed;
  // With 4096-byte pages an increment of 5000 becomes 8192; the test above keeps the rounding from
  // wrapping.
  size = (uint32_t(increment) + page_size - 1) & ~(page_size - 1);
  if (AllocateFromMemoryPool(LibraryMemoryPool, size, &range) != Success) {
    range = 0;
    goto failed;
  }
  GetMemoryRegionAddresses(range, &first, nullptr);
  for (uint32_t mapped = 0; mapped < size; mapped += page_size) {
    Object piece = range;
    if (size - mapped > page_size) {
      if (SplitMemoryRegion(range, page_size, &piece) != Success) goto failed;
    } else {
      range = 0;  // the last page is the rest of the range itself
    }
    if (!page && AllocatePageRegion(space, &page) != Success) {
      page = 0;
      if (!range) range = piece;
      goto failed;
    }
    if (MapMemoryRegion(piece, page) != Success) {
      if (!range) range = piece;
      goto failed;
    }
    page = 0;
    // The caller's heap is left alone until a first page is mapped, so an earlier failure keeps
    // the old heap.
    if (!moved) {
      *start = *end = first;
      moved = true;
    }
    *end += page_size;
  }
  *result = first;
  *brk = first + size;
  return 0;
failed:
  if (page) ReturnMemoryRegionToAddressSpace(space, page);
  if (range) AddToMemoryPool(LibraryMemoryPool, range);
  // The pages mapped so far stay as the new heap, with the break at its start, so later calls can
  // use them.
  if (moved) *brk = *start;
  *result = uintptr_t(-1);
  SetErrno(kENOMEM);
  return 1;
}

int32_t getpid() {
  uint32_t id = 0;
  if (GetAddressSpaceUniqueId(OwnAddressSpace(), &id) != Success) {
    SetErrno(kEPERM);
    return -1;
  }
  return int32_t(id);
}
#endif

POSIX_END
