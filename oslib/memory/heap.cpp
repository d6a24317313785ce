// A first-fit heap of 8-byte-aligned blocks with a header each; free blocks are kept on an
// address-ordered list and merged with their neighbours when freed, so that the range never
// fragments into pieces that could have been one.
#include "oslib/memory/heap.h"

#include <string.h>

#include "oslib/locks/task_mutex.h"

// More memory from the C library (through sbrk), when it is linked: the area becomes one free
// block, wherever it lies.
extern "C" void* HeapGrowthArea(size_t need, size_t* got) __attribute__((weak));

namespace {

struct Block {
  size_t Size;   // whole block, header included; multiple of 8
  Block* Next;   // next free block by address (free blocks only)
};
constexpr size_t kHeader = 8;
static_assert(sizeof(Block) == kHeader, "heap header is two words");
// A header and eight usable bytes; a smaller remainder is not split off.
constexpr size_t kMinimumBlock = 16;

struct Heap {
  Block* Free;
  uintptr_t Start, End;
  bool Ready;
};
Heap TheHeap;

#if FIRMWARE_KERNEL
constexpr size_t kKernelHeapBytes = 4u << 20;
alignas(16) uint8_t KernelHeapSection[kKernelHeapBytes] __attribute__((section(".bss.kernel_heap")));
#endif

// Runs its work once. Ready is set even when the range is too small, which leaves an empty list
// and sends allocations to Grow.
void Prepare() {
  if (TheHeap.Ready) return;
#if FIRMWARE_KERNEL
  if (!TheHeap.Start) {
    TheHeap.Start = uintptr_t(KernelHeapSection);
    TheHeap.End = TheHeap.Start + kKernelHeapBytes;
  }
#endif
  uintptr_t start = (TheHeap.Start + 7) & ~uintptr_t(7);
  uintptr_t end = TheHeap.End & ~uintptr_t(7);
  TheHeap.Ready = true;
  if (end <= start || end - start < kMinimumBlock) return;
  auto* first = reinterpret_cast<Block*>(start);
  first->Size = end - start;
  first->Next = nullptr;
  TheHeap.Free = first;
}

void Release(void* memory);

bool Grow(size_t need) {
  if (!HeapGrowthArea) return false;
  size_t got = 0;
  // The extra eight bytes cover what aligning the area's start can lose, at most seven.
  void* area = HeapGrowthArea(need + kHeader, &got);
  uintptr_t start = (uintptr_t(area) + 7) & ~uintptr_t(7);
  if (!area || got < kMinimumBlock + (start - uintptr_t(area))) return false;
  auto* block = reinterpret_cast<Block*>(start);
  block->Size = (got - (start - uintptr_t(area))) & ~size_t(7);
  // The area is dressed as an allocated block, so Release files it by address and merges it with
  // adjoining free blocks.
  Release(reinterpret_cast<uint8_t*>(block) + kHeader);
  return true;
}

void* Allocate(size_t size) {
  // The limit also keeps the rounding below from wrapping round to a small size.
  if (size > (size_t(1) << 30)) return nullptr;
  // A request for 13 bytes gives 28, rounded down to 24; a request for 0 gives 8, raised to the
  // minimum of 16.
  size_t need = (size + kHeader + 7) & ~size_t(7);
  if (need < kMinimumBlock) need = kMinimumBlock;
  Prepare();
  // The second pass searches again only after Grow has added an area, and still fails if that area
  // is too small.
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1 && !Grow(need)) break;
    // link addresses the pointer that leads to the block, so the head and later entries are
    // replaced alike.
    for (Block** link = &TheHeap.Free; *link; link = &(*link)->Next) {
      Block* b = *link;
      if (b->Size < need) continue;
      // With need 24, a block of 40 leaves 16 and is split, while one of 32 is handed out whole
      // and keeps its Size, so that Release returns all of it.
      if (b->Size - need >= kMinimumBlock) {
        auto* rest = reinterpret_cast<Block*>(uintptr_t(b) + need);
        rest->Size = b->Size - need;
        rest->Next = b->Next;
        *link = rest;
        b->Size = need;
      } else {
        *link = b->Next;
      }
      return reinterpret_cast<uint8_t*>(b) + kHeader;
    }
  }
  return nullptr;
}

// The caller holds the library lock. The walk finds the free neighbours on both sides, which keeps
// the list in address order.
void Release(void* memory) {
  auto* b = reinterpret_cast<Block*>(static_cast<uint8_t*>(memory) - kHeader);
  Block* before = nullptr;
  Block* after = TheHeap.Free;
  while (after && after < b) {
    before = after;
    after = after->Next;
  }
  b->Next = after;
  // The upper neighbour is absorbed first, so that a merge into the lower one below carries the
  // joined size and the right Next.
  if (after && uintptr_t(b) + b->Size == uintptr_t(after)) {
    b->Size += after->Size;
    b->Next = after->Next;
  }
  if (before) {
    before->Next = b;
    if (uintptr_t(before) + before->Size == uintptr_t(b)) {
      before->Size += b->Size;
      before->Next = b->Next;
    }
  } else {
    TheHeap.Free = b;
  }
}

size_t UsableSize(void* memory) {
  return reinterpret_cast<Block*>(static_cast<uint8_t*>(memory) - kHeader)->Size - kHeader;
}

}  // namespace

void SetHeapRange(uintptr_t start, uintptr_t end) {
  LockCLibrary();
  // Once the heap is prepared, by this call or by an earlier allocation, a new range is ignored.
  if (!TheHeap.Ready) {
    TheHeap.Start = start;
    TheHeap.End = end;
    Prepare();
  }
  UnlockCLibrary();
}

extern "C" void* malloc(size_t size) {
  LockCLibrary();
  void* p = Allocate(size);
  UnlockCLibrary();
  return p;
}

extern "C" void* calloc(size_t count, size_t size) {
  // Refuses a product that would wrap; testing size first avoids a division by zero.
  if (size && count > size_t(-1) / size) return nullptr;
  void* p = malloc(count * size);
  if (p) memset(p, 0, count * size);
  return p;
}

extern "C" void free(void* memory) {
  if (!memory) return;
  LockCLibrary();
  Release(memory);
  UnlockCLibrary();
}

extern "C" void* realloc(void* memory, size_t size) {
  if (!memory) return malloc(size);
  if (size == 0) {
    free(memory);
    return nullptr;
  }
  size_t had = UsableSize(memory);
  // A block that is large enough stays where it is, so shrinking gives nothing back.
  if (had >= size) return memory;
  void* p = malloc(size);
  // On failure the old block is still allocated and unchanged.
  if (!p) return nullptr;
  memcpy(p, memory, had);
  free(memory);
  return p;
}
