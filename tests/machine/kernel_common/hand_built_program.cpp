/*
 * Builds a program's address space by hand and hands back its record, handles and results page.
 * Pages are mapped first, then the initial task is created, then the object table is filled in
 * slot order. Image bytes are written through the kernel's own address of each page, not the
 * program's.
 */
#include "tests/machine/kernel_common/hand_built_program.h"

#include <string.h>

#include "kernel/calls/call_interface.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/kernel_common/scenario.h"

namespace {

constexpr uint32_t kPage = 0x4000;
constexpr uint32_t kRW = kRegionRead | kRegionWrite;

// Each page comes zeroed from NewKernelPage; first receives the kernel address of page 0 only, so
// a caller that must fill several pages maps them one at a time.
void MapPrivate(AddressSpaceRecord* record, uint32_t va, uint32_t pages, uint32_t rights,
                uint8_t** first) {
  for (uint32_t i = 0; i < pages; i++) {
    uint8_t* page = NewKernelPage();
    if (i == 0 && first) *first = page;
    MapPages(record, va + i * kPage, uint32_t(uintptr_t(page)), kPage, rights);
  }
}

}  // namespace

HandBuiltProgram BuildHandBuiltProgram(const HandBuiltProgramLayout& l) {
  HandBuiltProgram p{};
  p.record = NewHandBuiltSpace(l.table_size, l.free_pages, &p.handle);
  for (uint32_t i = 0; i < l.shared_code_pages; i++)
    MapPages(p.record, l.program_va + i * kPage, uint32_t(uintptr_t(l.shared_code[i])), kPage,
             kRegionRead | kRegionExecute);
  // Shared code is read-only; a wholly private image keeps its code writable, as one block.
  uint32_t private_rights = l.shared_code_pages ? kRW : kRW | kRegionExecute;
  for (uint32_t va = l.program_va + l.shared_code_pages * kPage; va < l.image_end; va += kPage) {
    uint8_t* page = nullptr;
    MapPrivate(p.record, va, 1, private_rights, &page);
    // The offset counts from program_va, so with two shared pages the first private page takes the
    // image from byte 0x8000.
    uint32_t offset = va - l.program_va;
    // With image_bytes 0x5000, the page at offset 0x4000 gets 0x1000 bytes and stays zero after
    // them. Pages wholly past the image are skipped, as the unsigned subtraction would wrap.
    if (offset < l.image_bytes)
      memcpy(page, l.image + offset, l.image_bytes - offset < kPage ? l.image_bytes - offset : kPage);
  }
  MapPrivate(p.record, l.stack_va, l.stack_pages, kRW, nullptr);
  MapPrivate(p.record, l.heap_va, l.heap_pages, kRW, nullptr);
  MapPrivate(p.record, l.results_va, 1, kRW, &p.results);

  Object primary = 0;
  CreateTask(p.handle, l.program_va, 7, 0, &p.task, &primary);
  TaskRecord* t = PrepareSpaceTask(p.task, l.stack_va + l.stack_pages * kPage - 16, 100);
  // Must follow PrepareSpaceTask, which sets MaximumPriority to the 100 passed to it.
  t->MaximumPriority = 200;
  t->MaximumWeight = 16;
  Object h2 = 0, h3 = 0, h4 = 0, h5 = 0;
  // Links take slots in order of creation, so a placeholder holds slot 2, and later 5, until the
  // others have their numbers.
  KernelObject* placeholder2 = CreateLinkObject(t->TaskObject, p.record, &h2);
  Object tick = 0;
  uint32_t permissions = 0;
  Object clock = l.clock ? l.clock : LibraryClock;
  GetClockPermissions(clock, &permissions);
  DuplicateClock(clock, permissions, &tick);
  CreateLinkObject(reinterpret_cast<KernelObject*>(uintptr_t(tick)), p.record, &h3);
  CreateLinkObject(t->TaskObject, p.record, &h4);
  KernelObject* placeholder5 = CreateLinkObject(t->TaskObject, p.record, &h5);
  Check(h2 == 2 && h3 == 3 && h4 == 4 && h5 == 5, "the space's objects 2 to 5", h2 * 16 + h3,
        h4 * 16 + h5);
  // The placeholders leave the task's list of Links before their slots go, so the list never
  // starts at a freed slot.
  CloseLink(placeholder2, nullptr);
  CloseLink(placeholder5, nullptr);
  FreeObject(p.record, placeholder2);
  FreeObject(p.record, placeholder5);
  return p;
}
