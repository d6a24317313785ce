// Task stacks built from whole pages mapped into a range of the library's memory pool, with
// optional unmapped guard pages below them so that an overflow faults instead of overwriting
// what lies beneath.  AddressSpace flavour only: KernelSpace has no pool.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/tasks/task_data_block.h"

// The bookkeeping of a paged stack, kept in four reserved words of the task's block (the words
// at 0x11c to 0x128): the virtual page regions, the physical pages behind them, their number
// and the guard region (0 when there is none).
struct PagedStackWords {
  Object* VirtualPages;
  Object* PhysicalPages;
  uint32_t PageCount;
  Object GuardRegion;
};
PagedStackWords* PagedStackWordsOf(TaskDataBlock* block);

// A library task on a paged stack of at least size bytes (the block in its top 0x140 bytes),
// entered as entry(argument), halted until run; guard_pages unmapped pages lie below it.
Error CreateTaskWithPagedStack(uint32_t entry, uint32_t argument, uint32_t size,
                               uint32_t priority, Object* task, uint32_t guard_pages);
Error CreateTaskWithGuardPage(uint32_t entry, uint32_t argument, uint32_t size,
                              uint32_t priority, Object* task);
// Halts and closes the task and gives its pages, ranges and block slot back.  A task with a
// heap stack is closed as such.  1 when the task has no block.
Error CloseTaskWithPagedStack(Object task);

// Fills start..end (word-aligned) with the stack pattern, when the AddressSpace's stacks are
// being filled (the initial task's stack bottom holds the pattern).
void FillStackPattern(uint32_t start, uint32_t end);
