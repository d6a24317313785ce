// The read-only task page of a virtual AddressSpace, where the entered task's register 14 is
// published.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_page.h"

// A task's register 14 (its TaskDataBlock) is a word of its context that no x86 register
// holds; the library reads it from the first word of its space's read-only task page, which
// is made when a task of the space is first given a block and rewritten on every entry.  The
// page and the tables that map it come from KernelSpace, so that the space's own free pages
// are not touched.
bool EnsureTaskPage(AddressSpaceRecord* space) {
  if (space->TaskPage || !space->Virtual) return true;
  uint32_t* first = space->PageTableRoot
                        ? PageTableSlot(space->PageTableRoot, kUserTaskPageAddress, 1)
                        : nullptr;
  uint32_t tables = (space->PageTableRoot ? 0 : 1) + ((first && *first) ? 0 : 1);
  for (uint32_t i = 0; i < tables; i++) {
    void* table = TakePageFromAddressSpace(KernelSpace);
    if (!table) return false;
    ReturnPageToAddressSpace(space, table);
    space->TaskPageTables++;
  }
  void* page = TakePageFromAddressSpace(KernelSpace);
  if (!page) return false;
  memset(page, 0, kPageSize);
  uint32_t address = uint32_t(uintptr_t(page));
  if (MapPages(space, kUserTaskPageAddress, address, kPageSize, kRegionRead) != Success) {
    ReturnPageToAddressSpace(KernelSpace, page);
    return false;
  }
  space->TaskPage = address;
  return true;
}
