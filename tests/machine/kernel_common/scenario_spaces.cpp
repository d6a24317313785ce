/*
 * Builds virtual address spaces and starts tasks in them, using the kernel's own calls.
 * BuildScenarioSpace comes first: it fills the ScenarioSpace that the other functions take.
 * MapSpaceRegion cuts its virtual piece through SpaceRegionAt, which consumes the shared whole
 * region from the bottom up. Calls that may answer Preempted go through RepeatWhilePreempted.
 */
#include "tests/machine/kernel_common/scenario_spaces.h"

#include "kernel/activities/activity.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_common/scenario.h"

Object KernelSpaceObject() { return Object(uintptr_t(KernelSpace->Object)); }
KernelObject* ObjectSlot(Object handle) {
  return reinterpret_cast<KernelObject*>(uintptr_t(handle));
}

Object KernelPageRegion() {
  Object region = 0;
  AllocatePageRegion(KernelSpaceObject(), &region);
  return region;
}

uint32_t RegionFirstAddress(Object region) {
  uint32_t first = 0;
  GetMemoryRegionAddresses(region, &first, nullptr);
  return first;
}

ScenarioSpace BuildScenarioSpace(uint32_t free_pages, Error* created) {
  ScenarioSpace u{};
  Object page = KernelPageRegion();
  Error error = RepeatWhilePreempted([&] {
    return CreateVirtualAddressSpace(ObjectSlot(page), KernelSpace, &u.space, &u.whole);
  });
  if (created) *created = error;
  u.record = u.space ? SpaceOfObject(ObjectSlot(u.space)) : nullptr;
  Object link = 0;
  // The chain stops at the first failure. A null record therefore leaves given false, which skips
  // the page loop and keeps the Check below from reading through the null pointer.
  bool given = error == Success && u.record && u.record->Executor > 0 &&
               SetObjectTableSize(u.space, 32) == Success &&
               CreateLink(KernelSpaceObject(), u.space, &link) == Success &&
               MoveObjectToIndex(u.space, 1, link) == Success;
  for (uint32_t i = 0; given && i < free_pages; i++)
    given = ReturnMemoryRegionToAddressSpace(u.space, KernelPageRegion()) == Success;
  Check(given && u.record->FreePageCount == free_pages,
        "a virtual space with an executor, its table (object 1 a Link to itself) and free pages",
        uint32_t(error));
  u.stack = KernelPageRegion();
  u.results = reinterpret_cast<uint32_t*>(uintptr_t(RegionFirstAddress(u.stack)));
  return u;
}

// Each call moves the start of u.whole up, so regions must be requested in rising order of va.
// With the range starting at 0x10000 and va 0x30000, the first split removes 0x20000 bytes, whose
// handle is dropped, and the second takes the piece at va.
Object SpaceRegionAt(ScenarioSpace& u, uint32_t va, uint32_t length, uint32_t attributes) {
  uint32_t first = RegionFirstAddress(u.whole);
  Object below = 0, piece = 0;
  if (va > first && SplitMemoryRegion(u.whole, va - first, &below) != Success) return 0;
  if (SplitMemoryRegion(u.whole, length, &piece) != Success) return 0;
  if (SetMemoryRegionAttributes(piece, attributes, 0) != Success) return 0;
  return piece;
}

Error MapSpaceRegion(ScenarioSpace& u, uint32_t va, uint32_t attributes, Object physical) {
  uint32_t first = 0, last = 0;
  GetMemoryRegionAddresses(physical, &first, &last);
  // The last address is inclusive: 0x5000 to 0x5fff gives a length of 0x1000.
  Object piece = SpaceRegionAt(u, va, last - first + 1, attributes);
  if (!piece) return Failure;
  return RepeatWhilePreempted(
      [&] { return MapMemoryRegion(ObjectSlot(piece), ObjectSlot(physical)); });
}

TaskRecord* StartSpaceTask(ScenarioSpace& u, uint32_t entry, uint32_t stack_top, uint32_t mode) {
  Object task = 0, primary = 0;
  Error error = CreateTask(u.space, entry, 8, 0, &task, &primary);
  if (!Check(error == Success, "CreateTask in the space", uint32_t(error))) return nullptr;
  TaskRecord* t = PrepareSpaceTask(task, stack_top, 100);
  // The task is still halted here, so r3 is in its frame before RunTask lets it start.
  t->Context.Frame.R3 = mode;
  RunTask(task);
  return t;
}
