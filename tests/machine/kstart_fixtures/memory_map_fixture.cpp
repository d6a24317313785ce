// A board memory map that start-up must refuse (MAP_CASE picks it): each stops start-up with
// its error through CheckSuccess, reported on the console by the synchronous flush.
//
// The kernel's declaration of the map is weak, and so would this definition be, losing to the
// board support's: this file declares the record itself so that its definition is strong.
#include <stdint.h>

#include "kernel/processor/processor.h"

struct MemoryMapEntry {
  uint32_t Flags, PhysicalSpace, First, Last;
  const char* Name;
};

namespace {

constexpr uint32_t kRam = 0x00100017;
MemoryMapEntry map[3];

}  // namespace

const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  const uint32_t ram_last = BoardOperations->ram_size - 1;
  *kernel_index = 0;
  *count = 2;
  map[0] = {kRam, 0, 0x10000, ram_last, "RAM"};
  map[1] = {0x503, 1, 0xE0000000, 0xE0003FFF, "periph_memory"};
  switch (MAP_CASE) {
    case 0:  // empty
      *count = 0;
      break;
    case 1:  // the kernel's index past the end
      *kernel_index = 2;
      break;
    case 2:  // the kernel's range not RAM
      map[0].Flags = 0x007;
      break;
    case 3:  // First above Last
      map[1] = {0x503, 1, 0xE0003FFF, 0xE0000000, "periph_memory"};
      break;
    case 4:  // a gap in the physical-space numbers
      map[1].PhysicalSpace = 2;
      break;
    case 5:  // ranges of one space out of order
      map[1] = {0x503, 0, 0x8000, 0xFFFF, "low"};
      break;
  }
  return map;
}
