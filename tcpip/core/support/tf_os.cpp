// The core's OS layer: fatal and warning reports, the heap, the static buffer classes carved
// from the server's data at start, and the counting semaphores behind the stack's locks.
#include <stdio.h>
#include <string.h>

#include "tcpip/core/tf_core.h"

// Serves fixed-size blocks from a static area, and wraps the port's console, heap and semaphore
// calls for the rest of the stack. Start-up reads the page and cache line sizes, then cuts the
// area into size classes whose free blocks are chained through their own first bytes. An
// allocation takes the smallest class that fits, borrows from or splits a larger one when that
// class is empty, and turns to the heap for sizes of a page or more. A header in front of each
// block names its class, and the free routine needs nothing else to find the way back.
// tfStaticInit must run before the first allocation.
TfStaticAllocator tfStaticState;

// The static area: cut into blocks once at start-up.  Page alignment lets every page of it
// be carved whole.
alignas(16384) static uint8_t tfStaticArea[TF_STATIC_AREA_BYTES];

// One write per report, so that no other AddressSpace's line falls inside it; the longest of
// the stack's own texts fits whole, and a longer one is cut but still ends its line.
static void tfOsReport(const char* kind, const char* function, const char* message) {
  char line[512];
  int n = snprintf(line, sizeof line, "QRVNET: %s in Function %s: %s\n", kind, function, message);
  // A negative result is a formatting error, so there is no usable text and the report is dropped.
  if (n < 0) return;
  // snprintf returns the length the full text would have had. A 600-byte report is cut to 511
  // bytes, and the last of these, line[510], becomes the newline.
  if (static_cast<uint32_t>(n) >= sizeof line) {
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  tfPortWrite(TF_PORT_STREAM_CONSOLE, line, static_cast<uint32_t>(n));
}

void tfOsFatal(const char* function, const char* message) {
  tfOsReport("Fatal Error", function, message);
  tfPortHaltTask();
}

void tfOsWarning(const char* function, const char* message) {
  tfOsReport("Warning", function, message);
}

void* tfOsHeapAlloc(uint32_t size) { return tfPortHeapAlloc(size); }
void tfOsHeapFree(void* block) { tfPortHeapFree(block); }

// ---------------------------------------------------------------------------------------------
// Static buffer classes.

static void tfStaticPush(StaticBufferClass* c, uint8_t* block) {
  *reinterpret_cast<void**>(block) = c->freeList;
  c->freeList = block;
  // carvedCount counts the blocks that exist in the class, handed out or not; freeCount counts
  // just those on the free list.
  c->carvedCount++;
  c->freeCount++;
}

// Cuts a piece of any length into blocks of the classes from the largest down, without limit.
static void tfStaticLeftover(uint8_t* piece, uint32_t length) {
  for (int i = TF_STATIC_CLASSES - 1; i >= 0; --i) {
    StaticBufferClass* c = &tfStaticState.classes[i];
    // The zero test keeps a class without a size from looping forever. What is left below the
    // smallest block size is not used.
    while (c->blockSize != 0 && length >= c->blockSize) {
      tfStaticPush(c, piece);
      piece += c->blockSize;
      length -= c->blockSize;
    }
  }
}

void tfStaticInit(void) {
  // Both sizes must be set before the carving, which divides by them.
  tfStaticState.pageSize = 1u << tfPortPageShift();
  tfStaticState.lineSize = 1u << tfPortCacheLineShift();
  initialize_buffer_allocator();
}

void initialize_buffer_allocator(void) {
  TfStaticAllocator& s = tfStaticState;
  static const uint32_t kSizes[TF_STATIC_CLASSES] = {0, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
  memset(s.classes, 0, sizeof s.classes);
  for (uint32_t i = 0; i < TF_STATIC_CLASSES; ++i) s.classes[i].blockSize = kSizes[i];
  // This class follows the link's transfer unit and is the one with a guaranteed count. The other
  // classes keep a carveLimit of 0 and get their blocks through tfStaticLeftover alone.
  s.classes[0].blockSize = tfPortQueryMaximumTransferUnit() + 108;
  s.classes[0].minimumCount = 80;
  s.classes[0].carveLimit = 80;
  s.area = tfStaticArea;

  uint32_t align = s.lineSize < 8 ? 8 : s.lineSize;
  // Insertion sort by block size; each record moves with its counts.
  for (uint32_t i = 1; i < TF_STATIC_CLASSES; ++i) {
    // tfStaticAlloc takes the first class that is large enough, so the classes must stand in
    // ascending order, wherever the transfer unit puts its class.
    StaticBufferClass c = s.classes[i];
    uint32_t j = i;
    while (j > 0 && s.classes[j - 1].blockSize > c.blockSize) {
      s.classes[j] = s.classes[j - 1];
      --j;
    }
    s.classes[j] = c;
  }
  // Rounding up keeps the sorted order and puts each block cut from an aligned start on a cache
  // line boundary. With 64-byte lines, 1500 + 108 = 1608 becomes 1664.
  for (auto& c : s.classes) c.blockSize = (c.blockSize + align - 1) / align * align;

  uint8_t* p = s.area;
  uint8_t* end = s.area + TF_STATIC_AREA_BYTES;
  uint32_t page = s.pageSize;
  uintptr_t offset = reinterpret_cast<uintptr_t>(p) % page;
  if (offset != 0) {
    uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + align - 1) / align * align);
    uint8_t* next_page = p + (page - offset);
    if (next_page > end) next_page = end;
    if (aligned < next_page) tfStaticLeftover(aligned, static_cast<uint32_t>(next_page - aligned));
    p = next_page;
  }
  // Each page is carved on its own, so no block cut here crosses a page boundary. With 4096-byte
  // pages and a 1664-byte class, a page gives two such blocks, and the remaining 768 bytes become
  // one of 512 and one of 256. Once 80 are carved, whole pages go to tfStaticLeftover.
  while (static_cast<uint32_t>(end - p) >= page) {
    uint32_t remaining = page;
    uint8_t* q = p;
    for (int i = TF_STATIC_CLASSES - 1; i >= 0; --i) {
      StaticBufferClass* c = &s.classes[i];
      while (remaining >= c->blockSize && c->carvedCount < c->carveLimit) {
        tfStaticPush(c, q);
        q += c->blockSize;
        remaining -= c->blockSize;
      }
    }
    if (remaining > 0) tfStaticLeftover(q, remaining);
    p += page;
  }
  if (p < end) tfStaticLeftover(p, static_cast<uint32_t>(end - p));

  for (auto& c : s.classes) {
    if (c.carvedCount < c.minimumCount) {
      tfOsFatal("initialize_buffer_allocator", "Failed to satisfy all static allocation requests.");
    }
  }
}

static void* tfStaticServe(StaticBufferClass* c, uint32_t* usable) {
  uint8_t* block = static_cast<uint8_t*>(c->freeList);
  // The link to the next free block lies where the class pointer is about to be written, so it
  // must be read first.
  c->freeList = *reinterpret_cast<void**>(block);
  c->freeCount--;
  *reinterpret_cast<StaticBufferClass**>(block) = c;
  reinterpret_cast<uint32_t*>(block)[1] = 0;
  *usable = c->blockSize - TF_STATIC_HEADER;
  return block + TF_STATIC_HEADER;
}

void* tfStaticAlloc(uint32_t size, uint32_t* usable) {
  TfStaticAllocator& s = tfStaticState;
  // A size this close to the top of the address range cannot carry its header.
  if (size > 0xFFFFFFFFu - TF_STATIC_HEADER) return nullptr;
  uint32_t n = size + TF_STATIC_HEADER;
  int found = -1;
  // Requests of a page or more, header included, skip the classes even if one would be large
  // enough.
  if (n < s.pageSize) {
    for (uint32_t i = 0; i < TF_STATIC_CLASSES; ++i) {
      if (s.classes[i].blockSize >= n) {
        found = static_cast<int>(i);
        break;
      }
    }
  }
  if (found < 0) {
    uint8_t* block = static_cast<uint8_t*>(tfHeapAlloc(n));
    if (!block) return nullptr;
    // A zero class word tells tfStaticFree that the block came from the heap.
    reinterpret_cast<uint32_t*>(block)[0] = 0;
    reinterpret_cast<uint32_t*>(block)[1] = 0;
    *usable = size;
    return block + TF_STATIC_HEADER;
  }
  StaticBufferClass* c = &s.classes[found];
  if (c->freeCount > 0) return tfStaticServe(c, usable);

  StaticBufferClass* larger = nullptr;
  for (uint32_t i = static_cast<uint32_t>(found) + 1; i < TF_STATIC_CLASSES; ++i) {
    StaticBufferClass* l = &s.classes[i];
    // Only a class with more blocks than its guaranteed minimum may lend or lose one.
    if (l->freeCount > 0 && l->carvedCount > l->minimumCount) {
      larger = l;
      break;
    }
  }
  // With no class able to help, the request fails; it does not fall back to the heap.
  if (!larger) return nullptr;
  uint32_t keep_whole = larger->blockSize > 4096 ? 8 : 20;
  // The larger block is served whole if splitting gains little or its class is down to its last 8
  // or 20 blocks. Otherwise it is split: for n = 300 the class is 512, and a 1024-byte block
  // becomes two of 512.
  if (larger->blockSize < 2 * n || larger->carvedCount <= keep_whole) {
    return tfStaticServe(larger, usable);
  }
  uint8_t* block = static_cast<uint8_t*>(larger->freeList);
  larger->freeList = *reinterpret_cast<void**>(block);
  larger->freeCount--;
  // A split block leaves its old class for good, so carvedCount falls as well as freeCount.
  larger->carvedCount--;
  uint32_t length = larger->blockSize;
  while (length >= c->blockSize) {
    tfStaticPush(c, block);
    block += c->blockSize;
    length -= c->blockSize;
  }
  if (length > 0) tfStaticLeftover(block, length);
  return tfStaticServe(c, usable);
}

void tfStaticFree(void* block) {
  if (!block) return;
  // The hook runs while the block is still intact, before its header is reused as a free list
  // link.
  if (tfStaticState.freeHook) tfStaticState.freeHook(block);
  uint8_t* base = static_cast<uint8_t*>(block) - TF_STATIC_HEADER;
  StaticBufferClass* c = *reinterpret_cast<StaticBufferClass**>(base);
  if (!c) {
    tfOsHeapFree(base);
    return;
  }
  *reinterpret_cast<void**>(base) = c->freeList;
  c->freeList = base;
  c->freeCount++;
}

int32_t tfStaticSetFreeHook(void (*hook)(void* block)) {
  // One hook can be installed at a time; passing null removes it and makes room for another.
  if (hook && tfStaticState.freeHook) return -1;
  tfStaticState.freeHook = hook;
  return 0;
}

int32_t tfKernelCreateEvent(uint32_t* event) { return tfPortSemaphoreCreate(event) == 0 ? 0 : -1; }
int32_t tfKernelPendEvent(uint32_t event) { return tfPortSemaphoreWait(event) == 0 ? 0 : -1; }
int32_t tfKernelTaskPostEvent(uint32_t event) { return tfPortSemaphoreRelease(event) == 0 ? 0 : -1; }
