// The MemoryRegion calls whose answers are fixed properties of the machine.
#include "kernel/call_table.h"

namespace calls {

Error GetMemoryRegionPageShift(CallFrame& f) {
  if (f.OutWord[0]) *f.OutWord[0] = 14;  // 16 KB pages
  return Success;
}

Error GetMemoryRegionCacheLineShift(CallFrame& f) {
  if (f.OutWord[0]) *f.OutWord[0] = 5;  // 32-byte lines
  return Success;
}

}  // namespace calls
