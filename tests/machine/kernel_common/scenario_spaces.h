// Virtual AddressSpaces built for a scenario through the kernel's own calls, the way its callers
// build them: a free kernel page becomes the space, its table gets a Link to the space as object
// 1, it is given free pages, and regions are split from its whole virtual range and mapped onto
// physical regions.
#pragma once

#include <stdint.h>

#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/objects/types.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"

struct ScenarioSpace {
  Object space;
  AddressSpaceRecord* record;
  Object whole;  // what is left of the space's virtual range, from its lowest address up
  Object stack;  // a physical page for the space's stack (its first words carry results)
  uint32_t* results;
};

Object KernelSpaceObject();
KernelObject* ObjectSlot(Object handle);
// A page region of KernelSpace's free pages, and the first address of a region.
Object KernelPageRegion();
uint32_t RegionFirstAddress(Object region);

// An operation called directly (it has no kernel-space form), repeated at the preemption
// point while it answers Preempted, as a form does.
template <typename Operation>
Error RepeatWhilePreempted(Operation operation) {
  Error error;
  while ((error = operation()) == Preempted) PreemptionPoint(0);
  return error;
}

// Builds the space (its creation's Error in *created when wanted) and checks that it has an
// executor, its table and its free pages.
ScenarioSpace BuildScenarioSpace(uint32_t free_pages, Error* created = nullptr);
// A virtual region of the space at va of length bytes, split off the bottom of what is left of
// its range and given the attributes; 0 when that fails.
Object SpaceRegionAt(ScenarioSpace& u, uint32_t va, uint32_t length, uint32_t attributes);
// Such a region, mapped onto the physical region.
Error MapSpaceRegion(ScenarioSpace& u, uint32_t va, uint32_t attributes, Object physical);
// A task of the space entered at entry with its stack below stack_top and mode in r3, run.
TaskRecord* StartSpaceTask(ScenarioSpace& u, uint32_t entry, uint32_t stack_top, uint32_t mode);
