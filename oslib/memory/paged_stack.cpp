// Paged task stacks: built page by page with full rollback, closed with the task's library
// state released before the pages holding its block are unmapped.
#include "oslib/memory/paged_stack.h"

#include <stddef.h>
#include <string.h>

#if FIRMWARE_USER
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/tasks/tasks.h"

static_assert(offsetof(TaskDataBlock, Reserved6) == 0x11c && sizeof(PagedStackWords) == 16,
              "the paged-stack words are the block's reserved words at 0x11c");

namespace {

// 0: not looked at; 1: stacks are filled; 2: they are not.
uint32_t StackFillState;

void FillWords(uint32_t start, uint32_t end) {
  for (uint32_t a = (start + 3) & ~3u; a + 4 <= end; a += 4)
    *reinterpret_cast<volatile uint32_t*>(uintptr_t(a)) =
        (a & 7) == 0 ? kStackFillEven : kStackFillOdd;
}

// What a build has taken so far, given back in reverse order by Undo.
struct StackBuild {
  Object range;          // what is left of the pool range (0 once split up entirely)
  Object guard;
  Object* virtual_pages;
  Object* physical_pages;
  uint32_t pages;
  uint32_t split;        // virtual pages split off the range
  uint32_t mapped;       // of them, mapped
  uint32_t allocated;    // physical pages taken
};

void GiveBack(MemoryPool* pool, Object region) {
  if (AddToMemoryPool(pool, region) == ObjectIsUseless) CloseObject(region);
}

void Undo(MemoryPool* pool, StackBuild& b) {
  for (uint32_t i = b.split; i-- > 0;) {
    if (i < b.mapped) UnmapMemoryRegion(b.virtual_pages[i]);
    GiveBack(pool, b.virtual_pages[i]);
  }
  if (b.guard) GiveBack(pool, b.guard);
  for (uint32_t i = b.allocated; i-- > 0;)
    ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), b.physical_pages[i]);
  free(b.virtual_pages);
  free(b.physical_pages);
  if (b.range) GiveBack(pool, b.range);
}

// Takes the range, the arrays and the pages; on failure everything taken is given back.
Error BuildStack(MemoryPool* pool, uint32_t page, uint32_t shift, uint32_t pages,
                 uint32_t guard_pages, StackBuild& b, uint32_t* base) {
  Error e = AllocateAlignedFromMemoryPool(pool, (pages + guard_pages) * page, shift, &b.range);
  if (e != Success) return e;
  b.virtual_pages = static_cast<Object*>(malloc(pages * sizeof(Object)));
  b.physical_pages = static_cast<Object*>(malloc(pages * sizeof(Object)));
  if (!b.virtual_pages || !b.physical_pages) e = MemoryPoolExhausted;
  for (; e == Success && b.allocated < pages; b.allocated++) {
    e = AllocatePageRegion(OwnAddressSpace(), &b.physical_pages[b.allocated]);
    if (e != Success) break;
  }
  if (e == Success && guard_pages) e = SplitMemoryRegion(b.range, guard_pages * page, &b.guard);
  for (; e == Success && b.split < pages; b.split++) {
    if (b.split + 1 == pages) {
      b.virtual_pages[b.split] = b.range;
      b.range = 0;
    } else {
      e = SplitMemoryRegion(b.range, page, &b.virtual_pages[b.split]);
      if (e != Success) break;
    }
  }
  for (; e == Success && b.mapped < pages; b.mapped++) {
    e = MapMemoryRegion(b.virtual_pages[b.mapped], b.physical_pages[b.mapped]);
    if (e != Success) break;
  }
  if (e == Success) e = GetMemoryRegionAddresses(b.virtual_pages[0], base, nullptr);
  if (e != Success) Undo(pool, b);
  return e;
}

// The executable-file name of the calling task, in the heap (null when it has none).
Error CopyExecutableName(char** name) {
  *name = nullptr;
  uint32_t length = 0;
  Error e = GetTaskExecutableFile(CurrentTask(), 0, 0, &length);
  if (e == ExecutableFileUnknown || (e == Success && length == 0)) return Success;
  if (e != Success) return e;
  *name = static_cast<char*>(malloc(length + 1));
  if (!*name) return MemoryPoolExhausted;
  e = GetTaskExecutableFile(CurrentTask(), uint32_t(uintptr_t(*name)), length, nullptr);
  (*name)[e == Success ? length : 0] = 0;
  return Success;
}

}  // namespace

PagedStackWords* PagedStackWordsOf(TaskDataBlock* block) {
  return reinterpret_cast<PagedStackWords*>(block->Reserved6);
}

Error CreateTaskWithPagedStack(uint32_t entry, uint32_t argument, uint32_t size,
                               uint32_t priority, Object* task_out, uint32_t guard_pages) {
  if (!task_out) return MustNotBeNULL;
  *task_out = 0;
  MemoryPool* pool = LibraryMemoryPool;
  if (!pool) return MustNotBeNULL;
  uint32_t shift = MemoryPoolPageShift(pool), page = MemoryPoolPageSize(pool);
  if (!page) return ResourceNotAvailable;
  if (size == 0) return IllegalLength;
  uint32_t pages = uint32_t((uint64_t(size) + page - 1) / page);

  char* executable = nullptr;
  Error e = CopyExecutableName(&executable);
  if (e != Success) return e;
  Time slice = {0, 0};
  e = GetTaskTimer(CurrentTask(), 0, &slice);
  StackBuild b{};
  uint32_t base = 0;
  if (e == Success) e = BuildStack(pool, page, shift, pages, guard_pages, b, &base);
  if (e != Success) {
    free(executable);
    return e;
  }
  uint32_t length = pages * page;
  FillWords(base, base + length - kTaskDataBlockSize);

  Object task = 0;
  e = CreateTaskInAddressSpace(OwnAddressSpace(), priority, 1, &slice, base, length, 1, 1, 0,
                               entry, 0, nullptr, executable, 0, &task, nullptr);
  free(executable);
  TaskDataBlock* block = reinterpret_cast<TaskDataBlock*>(uintptr_t(base + length - kTaskDataBlockSize));
  // The creator's maximum priority with a weight of 1 from its budget, as a heap-stack task
  // gets; the close moves them back.
  uint32_t maximum = 0, weight = 0;
  if (e == Success) e = SetTaskExitReturnAddress(&task);
  if (e == Success) e = GetTaskMaximumPriorityAndWeight(CurrentTask(), &maximum, &weight);
  if (e == Success) e = SetTaskMaximumPriorityAndWeight(task, CurrentTask(), maximum, 1);
  if (e != Success) {
    if (task) {
      TaskLibraryShutdown(block);
      if (block->PrimaryActivity) CloseObject(block->PrimaryActivity);
      CloseObject(task);
    }
    Undo(pool, b);
    return e;
  }
  // The entry routine finds its argument above its return address.
  uint32_t sp = InitialStackPointer(base, length - kTaskDataBlockSize);
  *reinterpret_cast<volatile uint32_t*>(uintptr_t(sp)) = argument;
  PagedStackWords* words = PagedStackWordsOf(block);
  words->VirtualPages = b.virtual_pages;
  words->PhysicalPages = b.physical_pages;
  words->PageCount = pages;
  words->GuardRegion = b.guard;
  *task_out = task;
  return Success;
}

Error CreateTaskWithGuardPage(uint32_t entry, uint32_t argument, uint32_t size,
                              uint32_t priority, Object* task) {
  return CreateTaskWithPagedStack(entry, argument, size, priority, task, 1);
}

Error CloseTaskWithPagedStack(Object task) {
  Error e = HaltTask(task);
  if (e != Success) return e;
  uint32_t maximum = 0, weight = 0;
  if (GetTaskMaximumPriorityAndWeight(task, &maximum, &weight) == Success)
    SetTaskMaximumPriorityAndWeight(task, CurrentTask(), maximum, 0);
  TaskDataBlock* block = GetTaskDataBlock(task);
  if (!block) return Error(1);
  PagedStackWords words = *PagedStackWordsOf(block);
  if (!words.VirtualPages) return CloseTaskWithHeapStack(task);
  // The block lies in the pages about to go: the task leaves the library's lists while they
  // are still mapped, and its bookkeeping was copied out above.
  TaskLibraryShutdown(block);
  Object activity = block->PrimaryActivity;
  if (activity) CloseObject(activity);
  e = CloseObject(task);
  MemoryPool* pool = LibraryMemoryPool;
  if (words.GuardRegion) GiveBack(pool, words.GuardRegion);
  for (uint32_t i = 0; i < words.PageCount; i++) {
    UnmapMemoryRegion(words.VirtualPages[i]);
    GiveBack(pool, words.VirtualPages[i]);
    ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), words.PhysicalPages[i]);
  }
  free(words.VirtualPages);
  free(words.PhysicalPages);
  return e;
}

void FillStackPattern(uint32_t start, uint32_t end) {
  if (StackFillState == 0) {
    uint32_t low = 0, high = 0;
    StackFillState = 2;
    if (GetTaskStackLimits(CurrentTask(), &low, &high) == Success && low) {
      uint32_t word = *reinterpret_cast<const volatile uint32_t*>(uintptr_t(low));
      if (word == kStackFillEven || word == kStackFillOdd) StackFillState = 1;
    }
  }
  if (StackFillState == 1) FillWords(start, end);
}
#endif
