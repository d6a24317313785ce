// The memory map of a scenario image that brings none of its own: the board's RAM, from the end
// of the low range that the board never maps to the end of its RAM, readable, writable and
// executable.  The guarded accesses validate every address against it.
//
// Every definition of BSP_GetMemoryMap is weak (so is its declaration), and of two weak
// definitions the linker keeps the first it meets.  This file is therefore linked from an
// archive, which the linker reads after every object file: a scenario's own map, an object
// file of its image, always comes first.  The member is taken for the start-up's call of
// InitializeScenarioMemoryMap, and its map comes along.
#include "kernel/memory/memory_region.h"
#include "kernel/processor/processor.h"
#include "tests/machine/kernel_common/scenario.h"

namespace {

constexpr uint32_t kLowestMappedRam = 0x10000;
MemoryMapEntry ram_map[1];

}  // namespace

void InitializeScenarioMemoryMap() {
  ram_map[0] = {kRegionRead | kRegionWrite | kRegionExecute, 0, kLowestMappedRam,
                BoardOperations->ram_size - 1, "RAM"};
}

const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  *count = 1;
  *kernel_index = 0;
  return ram_map;
}
