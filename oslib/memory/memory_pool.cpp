// The memory pool's ranges and allocators, mapping through the pool and page-size discovery.
#include "oslib/memory/memory_pool.h"

#include "machine/abi/board_abi.h"
#include "oslib/calls/library_calls.h"

#if FIRMWARE_KERNEL
#include "kernel/memory/memory_region.h"
#endif

MemoryPool* LibraryMemoryPool;
MemoryPool* DeviceWindowPool;

namespace {

uint32_t PageShift;  // 0 until learnt
uint32_t PageSize;

constexpr Object kNoRegion = Object(0xffffffffu);
constexpr uint32_t kCombineAttempts = 10;
constexpr uint32_t kDefaultPageShift = 14;
constexpr uint32_t kProbeLength = 4096;

Error RegionAttributes(Object region, uint32_t* attributes) {
#if FIRMWARE_KERNEL
  return ::GetMemoryRegionAttributes(reinterpret_cast<KernelObject*>(uintptr_t(region)),
                                     attributes);
#else
  return GetMemoryRegionAttributes(region, attributes);
#endif
}

MemoryPoolRange* Head(MemoryPool* pool) { return reinterpret_cast<MemoryPoolRange*>(pool); }

bool WholeSpace(const MemoryPoolRange* r) { return r->First == 0 && r->Last == 0xffffffffu; }

// Bytes from start to the range's end (start inside the range); the whole space counts as
// large enough for anything.
uint64_t RoomFrom(const MemoryPoolRange* r, uint32_t start) {
  if (WholeSpace(r)) return ~uint64_t(0);
  return uint64_t(r->Last) - start + 1;
}

void Unlink(MemoryPoolRange* r) {
  r->Prev->Next = r->Next;
  r->Next->Prev = r->Prev;
  FreePoolRecord(r);
}

void LinkAfter(MemoryPoolRange* previous, MemoryPoolRange* r) {
  r->Prev = previous;
  r->Next = previous->Next;
  previous->Next->Prev = r;
  previous->Next = r;
}

MemoryPoolRange* NewRange(uint32_t first, uint32_t last, Object region) {
  auto* r = static_cast<MemoryPoolRange*>(AllocatePoolRecord(sizeof(MemoryPoolRange)));
  if (!r) return nullptr;
  r->Next = r->Prev = nullptr;
  r->First = first;
  r->Last = last;
  r->MemoryRegion = region;
  return r;
}

// The first address at or above first that is divisible by 2^shift (above 32 bits when none).
uint64_t AlignUp(uint32_t first, uint32_t shift) {
  uint64_t alignment = uint64_t(1) << shift;
  return (uint64_t(first) + alignment - 1) & ~(alignment - 1);
}

struct PoolLock {
  explicit PoolLock(MemoryPool* pool) : pool(pool) { LockTaskMutex(&pool->Lock); }
  ~PoolLock() { UnlockTaskMutex(&pool->Lock); }
  MemoryPool* pool;
};

bool Fits(const MemoryPoolRange* r, uint64_t start, uint32_t size) {
  if (start > r->Last) return false;
  return RoomFrom(r, uint32_t(start)) >= size;
}

Error TakeAligned(MemoryPool* pool, uint32_t size, uint32_t shift, Object* region) {
  for (MemoryPoolRange* r = pool->Next; r != Head(pool); r = r->Next) {
    uint64_t start = AlignUp(r->First, shift);
    if (Fits(r, start, size))
      return TakeRangeFromPoolEntry(pool, r, uint32_t(start), uint32_t(start + size - 1), region);
  }
  return ResourceNotAvailable;
}

Error CheckRequest(MemoryPool* pool, uint32_t size, Object* region) {
  if (size == 0) return IllegalLength;
  if (!pool || !region) return MustNotBeNULL;
  return Success;
}

}  // namespace

Error TryCombineRegions(Object lower, Object upper) {
  if (lower == kNoRegion || upper == kNoRegion) return Error(1);
  for (uint32_t attempt = 0; attempt < kCombineAttempts; attempt++) {
    Error e = CombineMemoryRegions(upper, lower);
    if (e == Success) return Success;
    if (e != MemoryRegionIsMappedTo && e != MemoryRegionIsMapped) return e;
    e = UnmapMemoryRegion(lower);
    if (e != Success) return e;
    e = UnmapMemoryRegion(upper);
    if (e != Success) return e;
  }
  return Error(1);
}

Error InitializeMemoryPool(Object region, MemoryPool** out) {
  if (!out) return MustNotBeNULL;
  *out = nullptr;
  uint32_t first = 0, last = 0, attributes = 0;
  Error e = GetMemoryRegionAddresses(region, &first, &last);
  if (e == Success) e = RegionAttributes(region, &attributes);
  if (e != Success) return e;
  auto* pool = static_cast<MemoryPool*>(AllocatePoolRecord(sizeof(MemoryPool)));
  MemoryPoolRange* range = pool ? NewRange(first, last, region) : nullptr;
  if (!range) {
    if (pool) FreePoolRecord(pool);
    return MemoryAllocationFailed;
  }
  pool->Next = pool->Prev = Head(pool);
  pool->First = pool->Last = 0;
  pool->MemoryRegion = 0;
  pool->Attributes = attributes;
  e = InitializeTaskMutex(&pool->Lock);
  if (e != Success) {
    FreePoolRecord(range);
    FreePoolRecord(pool);
    return e;
  }
  LinkAfter(Head(pool), range);
  if (!LibraryMemoryPool) LibraryMemoryPool = pool;
  *out = pool;
  return Success;
}

Error AddToMemoryPool(MemoryPool* pool, Object region) {
  if (!pool) return MustNotBeNULL;
  uint32_t first = 0, last = 0;
  Error e = GetMemoryRegionAddresses(region, &first, &last);
  if (e != Success) return e;
  PoolLock lock(pool);
  uint32_t attributes = 0;
  e = RegionAttributes(region, &attributes);
  if (e != Success) return e;
  if (attributes != pool->Attributes) {
    e = SetMemoryRegionAttributes(region, pool->Attributes, 0);
    if (e != Success) return e;
  }
  MemoryPoolRange* previous = Head(pool);
  for (MemoryPoolRange* r = pool->Next; r != Head(pool) && r->First < first; r = r->Next)
    previous = r;
  MemoryPoolRange* next = previous->Next;

  // Regions that do not touch never join; only neighbours are offered to the kernel.
  if (previous != Head(pool) && previous->Last + 1 == first &&
      TryCombineRegions(previous->MemoryRegion, region) == Success) {
    previous->Last = last;
    previous->MemoryRegion = region;
    if (next != Head(pool) && last + 1 == next->First &&
        TryCombineRegions(previous->MemoryRegion, next->MemoryRegion) == Success) {
      next->First = previous->First;
      Unlink(previous);
    }
    return Success;
  }
  if (next != Head(pool) && last + 1 == next->First &&
      TryCombineRegions(region, next->MemoryRegion) == Success) {
    next->First = first;
    return Success;
  }
  MemoryPoolRange* r = NewRange(first, last, region);
  if (!r) return MemoryAllocationFailed;
  LinkAfter(previous, r);
  return Success;
}

Error TakeRangeFromPoolEntry(MemoryPool*, MemoryPoolRange* range, uint32_t first, uint32_t last,
                             Object* region) {
  if (first > last || first < range->First || last > range->Last) return Failure;
  uint32_t length = last - first + 1;
  bool at_start = first == range->First, at_end = last == range->Last;
  Object lower = 0, wanted = 0;
  Error e;
  if (at_start && at_end) {
    *region = range->MemoryRegion;
    Unlink(range);
    return Success;
  }
  if (at_start) {
    e = SplitMemoryRegion(range->MemoryRegion, length, &wanted);
    if (e != Success) return e;
    range->First = last + 1;
    *region = wanted;
    return Success;
  }
  if (at_end) {
    e = SplitMemoryRegion(range->MemoryRegion, first - range->First, &lower);
    if (e != Success) return e;
    *region = range->MemoryRegion;
    range->MemoryRegion = lower;
    range->Last = first - 1;
    return Success;
  }
  // Strictly inside: the record of the upper rest is had first, so that no split needs undoing
  // for want of it.
  MemoryPoolRange* rest = NewRange(last + 1, range->Last, 0);
  if (!rest) return MemoryAllocationFailed;
  Object upper = range->MemoryRegion;
  e = SplitMemoryRegion(upper, first - range->First, &lower);
  if (e != Success) {
    FreePoolRecord(rest);
    return e;
  }
  e = SplitMemoryRegion(upper, length, &wanted);
  if (e != Success) {
    FreePoolRecord(rest);
    CombineMemoryRegions(upper, lower);
    return e;
  }
  rest->MemoryRegion = upper;
  range->MemoryRegion = lower;
  range->Last = first - 1;
  LinkAfter(range, rest);
  *region = wanted;
  return Success;
}

Error AllocateFromMemoryPool(MemoryPool* pool, uint32_t size, Object* region) {
  Error e = CheckRequest(pool, size, region);
  if (e != Success) return e;
  PoolLock lock(pool);
  for (MemoryPoolRange* r = pool->Next; r != Head(pool); r = r->Next)
    if (RoomFrom(r, r->First) >= size)
      return TakeRangeFromPoolEntry(pool, r, r->First, r->First + size - 1, region);
  return ResourceNotAvailable;
}

Error AllocateAlignedFromMemoryPool(MemoryPool* pool, uint32_t size, uint32_t shift,
                                    Object* region) {
  Error e = CheckRequest(pool, size, region);
  if (e != Success) return e;
  if (shift > 31) return ArgumentError;
  PoolLock lock(pool);
  return TakeAligned(pool, size, shift, region);
}

// Prefers a range that already starts aligned (taking its lower end, or the whole range when
// it fits exactly); else the first range that fits at a later aligned start, whose part below
// that start stays in the pool.
Error AllocateAlignedFromEntryStart(MemoryPool* pool, uint32_t size, uint32_t shift,
                                    Object* region) {
  Error e = CheckRequest(pool, size, region);
  if (e != Success) return e;
  if (shift > 31) return ArgumentError;
  PoolLock lock(pool);
  MemoryPoolRange* later = nullptr;
  uint64_t later_start = 0;
  for (MemoryPoolRange* r = pool->Next; r != Head(pool); r = r->Next) {
    uint64_t start = AlignUp(r->First, shift);
    if (!Fits(r, start, size)) continue;
    if (start == r->First)
      return TakeRangeFromPoolEntry(pool, r, r->First, r->First + size - 1, region);
    if (!later) {
      later = r;
      later_start = start;
    }
  }
  if (!later) return ResourceNotAvailable;
  return TakeRangeFromPoolEntry(pool, later, uint32_t(later_start),
                                uint32_t(later_start + size - 1), region);
}

Error AllocateMemoryRangeFromPool(MemoryPool* pool, uint32_t first, uint32_t last,
                                  Object* region) {
  if (first > last) return ArgumentError;
  if (!pool || !region) return MustNotBeNULL;
  PoolLock lock(pool);
  for (MemoryPoolRange* r = pool->Next; r != Head(pool); r = r->Next) {
    if (r->First > first) return ResourceNotAvailable;  // first..last would start in a gap
    if (last <= r->Last) return TakeRangeFromPoolEntry(pool, r, first, last, region);
    if (first <= r->Last) return ResourceNotAvailable;  // runs past this range's end
  }
  return ResourceNotAvailable;
}

Error MapMemoryWithAttributes(MemoryPool* pool, Object physical, Object* virtual_region,
                              uint32_t* address, uint32_t* length, uint32_t mask,
                              uint32_t values) {
  if (!virtual_region) return MustNotBeNULL;
  uint32_t first = 0, last = 0, shift = 0, attributes = 0;
  Error e = GetMemoryRegionAddresses(physical, &first, &last);
  if (e != Success) return e;
  if (GetMemoryRegionPageShift(physical, &shift) != Success) shift = kDefaultPageShift;
  uint32_t size = last - first + 1;
  Object mapped = 0;
  e = AllocateAlignedFromMemoryPool(pool, size, shift, &mapped);
  if (e != Success) return e;
  e = RegionAttributes(physical, &attributes);
  if (e == Success)
    e = SetMemoryRegionAttributes(mapped, (attributes & ~mask) | (values & mask), 0);
  if (e == Success) e = MapMemoryRegion(mapped, physical);
  if (e != Success) {
    AddToMemoryPool(pool, mapped);
    return e;
  }
  uint32_t mapped_first = 0, mapped_last = 0;
  GetMemoryRegionAddresses(mapped, &mapped_first, &mapped_last);
  if (address) *address = mapped_first;
  if (length) *length = size;
  *virtual_region = mapped;
  return Success;
}

Error MapMemory(MemoryPool* pool, Object physical, Object* virtual_region, uint32_t* address,
                uint32_t* length) {
  return MapMemoryWithAttributes(pool, physical, virtual_region, address, length, 0, 0);
}

Error UnmapMemory(MemoryPool* pool, Object virtual_region) {
  uint32_t attributes = 0;
  if (RegionAttributes(virtual_region, &attributes) != Success ||
      SetMemoryRegionAttributes(virtual_region, attributes, 0) != Success)
    return Failure;
  Error e = UnmapMemoryRegion(virtual_region);
  if (e != Success) return e;
  return AddToMemoryPool(pool, virtual_region);
}

uint32_t MemoryPoolPageShift(MemoryPool* pool) {
  if (PageShift) return PageShift;
  Object probe = 0;
  if (AllocateFromMemoryPool(pool, kProbeLength, &probe) != Success) return 0;
  uint32_t shift = 0;
  Error e = GetMemoryRegionPageShift(probe, &shift);
  AddToMemoryPool(pool, probe);
  if (e != Success || shift == 0 || shift > 31) return 0;
  PageShift = shift;
  PageSize = uint32_t(1) << shift;
  return PageShift;
}

uint32_t MemoryPoolPageSize(MemoryPool* pool) {
  return MemoryPoolPageShift(pool) ? PageSize : 0;
}

namespace {

#if !FIRMWARE_KERNEL
// What an AddressSpace of this board can have mapped: nothing below the first user address (the
// host keeps the first 64 KB of every process), nothing from the board's page up (the time base,
// the call gate, the task page) to 0xC0000000, and above that only device windows: the executor
// itself lives there, so memory mapped there could never be reached.  The image's heap regions
// describe the whole address space, 0x4000 to the top; a range outside these bounds would be
// handed out and fault on its first access, or refuse its mapping.
constexpr uint32_t kReachableFirst = BOARD_USER_FIRST;
constexpr uint32_t kReachableEnd = BOARD_TIMEBASE_RESERVED;
constexpr uint32_t kWindowFirst = 0xC0000000u;

// Splits region at the reachable bounds.  *usable is the part for the pool (kNoRegion when none
// of it is reachable), *window the part from kWindowFirst up for the device windows (kNoRegion
// when none); what lies between is left out of every pool (its objects stay in the table,
// unused).
Error KeepReachable(Object region, Object* usable, Object* window) {
  *usable = kNoRegion;
  *window = kNoRegion;
  uint32_t first = 0, last = 0;
  Error e = GetMemoryRegionAddresses(region, &first, &last);
  if (e != Success) return e;
  if (last < kReachableFirst) return Success;
  if (first < kReachableFirst) {
    Object below = 0;
    e = SplitMemoryRegion(region, kReachableFirst - first, &below);
    if (e != Success) return e;
    first = kReachableFirst;
  }
  if (first < kReachableEnd && last >= kReachableEnd) {
    Object reachable = 0;
    e = SplitMemoryRegion(region, kReachableEnd - first, &reachable);
    if (e != Success) return e;
    *usable = reachable;
    first = kReachableEnd;
  } else if (first < kReachableEnd) {
    *usable = region;
    return Success;
  }
  if (last < kWindowFirst) return Success;
  if (first < kWindowFirst) {
    Object board_pages = 0;
    e = SplitMemoryRegion(region, kWindowFirst - first, &board_pages);
    if (e != Success) return e;
  }
  *window = region;
  return Success;
}
#else
// KernelSpace's regions are physical memory, all of it the kernel's to use.
Error KeepReachable(Object region, Object* usable, Object* window) {
  *usable = region;
  *window = kNoRegion;
  return Success;
}
#endif

}  // namespace

Error StartMemoryPool(const Object* regions, uint32_t count, MemoryPool** pool,
                      uint32_t* failed) {
  if (failed) *failed = 0;
  if (!regions || !pool || count == 0) return MustNotBeNULL;
  *pool = nullptr;
  Object windows[8];
  uint32_t window_count = 0;
  for (uint32_t i = 0; i < count; i++) {
    Object usable = kNoRegion, window = kNoRegion;
    Error e = KeepReachable(regions[i], &usable, &window);
    if (e == Success && usable != kNoRegion)
      e = *pool ? AddToMemoryPool(*pool, usable) : InitializeMemoryPool(usable, pool);
    if (e == Success && window != kNoRegion && window_count < sizeof windows / sizeof windows[0])
      windows[window_count++] = window;
    if (e != Success) {
      if (failed) *failed = i;
      return e;
    }
  }
  if (failed) *failed = count;
  // Not one of the regions holds an address this AddressSpace can use.
  if (!*pool) return ResourceNotAvailable;
  // The device windows' pool comes second, so that the library's pool stays the first one made.
  for (uint32_t i = 0; i < window_count; i++) {
    Error e = DeviceWindowPool ? AddToMemoryPool(DeviceWindowPool, windows[i])
                               : InitializeMemoryPool(windows[i], &DeviceWindowPool);
    if (e != Success) return e;
  }
  return Success;
}
