// The memory pool: the library's bookkeeping of the virtual address ranges of its AddressSpace
// that are still free.  Each free range is held by one virtual MemoryRegion object covering
// exactly that range; ranges are split off on allocation and joined again when given back.
// On top of it: mapping physical regions into the AddressSpace and learning the page size.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/locks/task_mutex.h"

// One free range, First..Last inclusive, held by the region object MemoryRegion.
struct MemoryPoolRange {
  MemoryPoolRange* Next;
  MemoryPoolRange* Prev;
  uint32_t First;
  uint32_t Last;
  Object MemoryRegion;
};

// The pool is the head of its circular range list, sorted by ascending First; the head is laid
// out like a range whose First, Last and MemoryRegion are 0.
struct MemoryPool {
  MemoryPoolRange* Next;
  MemoryPoolRange* Prev;
  uint32_t First;
  uint32_t Last;
  Object MemoryRegion;
  TaskMutex Lock;       // held by every pool operation; recursive, so operations may nest
  uint32_t Attributes;  // of the first region; every region given to the pool takes them
};
static_assert(sizeof(MemoryPoolRange) == 20 && sizeof(MemoryPool) == 40,
              "pool records are plain words");

// The pool the library takes stacks and mappings from: the first pool made in the image.
extern MemoryPool* LibraryMemoryPool;
// In an AddressSpace, the address space from 0xC0000000 up, where nothing but device windows
// is mapped (the board's device registers, at the addresses their users name): a fixed range
// there comes from this pool, never a stack or a mapping placed by the pool.  Null in
// KernelSpace and when the image's regions do not reach that high.
extern MemoryPool* DeviceWindowPool;

// Joins lower (directly below upper) into upper, unmapping both when a mapping is in the way;
// Success, an error of the kernel, or 1 when it could not be done (or a handle is -1).
Error TryCombineRegions(Object lower, Object upper);

Error InitializeMemoryPool(Object region, MemoryPool** pool);
Error AddToMemoryPool(MemoryPool* pool, Object region);
Error AllocateFromMemoryPool(MemoryPool* pool, uint32_t size, Object* region);
Error AllocateAlignedFromMemoryPool(MemoryPool* pool, uint32_t size, uint32_t shift,
                                    Object* region);
Error AllocateAlignedFromEntryStart(MemoryPool* pool, uint32_t size, uint32_t shift,
                                    Object* region);
Error AllocateMemoryRangeFromPool(MemoryPool* pool, uint32_t first, uint32_t last,
                                  Object* region);
// Takes first..last out of range (which must hold it) as a region of its own; the pool's lock
// must be held.  Failure when first..last is not inside the range.
Error TakeRangeFromPoolEntry(MemoryPool* pool, MemoryPoolRange* range, uint32_t first,
                             uint32_t last, Object* region);

// Maps a physical region at a virtual range of its length from the pool, aligned to its page
// size; the virtual region takes the physical one's attributes with the bits of mask replaced
// by those of values.  address and length are optional.
Error MapMemory(MemoryPool* pool, Object physical, Object* virtual_region, uint32_t* address,
                uint32_t* length);
Error MapMemoryWithAttributes(MemoryPool* pool, Object physical, Object* virtual_region,
                              uint32_t* address, uint32_t* length, uint32_t mask,
                              uint32_t values);
Error UnmapMemory(MemoryPool* pool, Object virtual_region);

// The AddressSpace's page shift and size, learnt from the pool on first use (0 when it could not
// be learnt).
uint32_t MemoryPoolPageShift(MemoryPool* pool);
uint32_t MemoryPoolPageSize(MemoryPool* pool);

// The entry point of the AddressSpace start-up: the pool over the image's heap regions, the
// first opening it, the others added in order.  *failed is the index of the region whose step
// failed (count when none did); the pool made so far stays in use.  Answers that step's error.
Error StartMemoryPool(const Object* regions, uint32_t count, MemoryPool** pool,
                      uint32_t* failed);

// Where pool records come from: the image's heap (host tests bring their own).
void* AllocatePoolRecord(uint32_t size);
void FreePoolRecord(void* record);
