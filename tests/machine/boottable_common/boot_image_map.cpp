/*
 * Supplies a two-entry memory map, RAM below 16 MB and the boot image's range above it, and turns
 * the entries left to the system into KernelSpace regions. InitializeScenarioMemoryMap has to run
 * first: until then the map reports two entries of zeros.
 */
#include "tests/machine/boottable_common/boot_image_map.h"

#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "tests/machine/kernel_common/scenario.h"

namespace {

constexpr uint32_t kImageRamFirst = 0x01000000;
constexpr uint32_t kImageRamLast = 0x03FFFFFF;
constexpr uint32_t kRwx = kRegionRead | kRegionWrite | kRegionExecute;

MemoryMapEntry map[2];

}  // namespace

void InitializeScenarioMemoryMap() {
  // Ends at 0x00FFFFFF, one byte below the image's range, since Last is inclusive.
  map[0] = {kRwx | kMemoryMapPrivileged, 0, 0x10000, kImageRamFirst - 1, "RAM"};
  map[1] = {kRwx, 0, kImageRamFirst, kImageRamLast, "BootImage"};
}

const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  *count = 2;
  *kernel_index = 0;
  return map;
}

const MemoryMapEntry& BootImageMapEntry() { return map[1]; }

Object MakeSystemRegions() {
  uint32_t count = 0, kernel_index = 0;
  const MemoryMapEntry* m = BSP_GetMemoryMap(&count, &kernel_index);
  uint32_t first = 0, previous = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (m[i].Flags & 0x000F0000) continue;
    Object handle = 0;
    KernelObject* o = CreateMemoryRegionObject(KernelSpace, KernelSpace, m[i].First, m[i].Last,
                                               m[i].Flags & kRegionAttributeMask, &handle);
    Check(o != nullptr, "a system region for a memory-map entry");
    if (!o) continue;
    if (!first) first = o->Index;
    // Zero in previous means no region has been made yet, so the first one is not compared; after
    // index 7, say, the next must be 8.
    Check(!previous || o->Index == previous + 1, "the system regions lie at consecutive indices",
          o->Index, previous);
    previous = o->Index;
  }
  return first;
}
