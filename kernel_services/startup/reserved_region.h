// Named sub-ranges cut out of the system MemoryRegions by "System Resources": a static list
// sorted by kind and first address (empty in this image).
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct ReservedRegion {
  uint32_t First, Last;
  uint32_t Kind;  // 0 or 1, matched against the memory-map entry's reserved-kind bit
  const char* Name;
  Object Region;  // filled in: the MemoryRegion cut for it
  ReservedRegion* Next;
};
extern ReservedRegion* ReservedRegions;
