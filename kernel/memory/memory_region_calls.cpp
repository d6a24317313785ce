// The MemoryRegion calls whose answers are fixed properties of the machine.
#include "kernel/calls/call_table.h"
#include "kernel/memory/memory_region.h"

namespace calls {

// Fixed answers; a call that does not want the answer is told so, as the kernel-space form is.
Error GetMemoryRegionPageShift(CallFrame& f) {
  if (!f.OutWord[0]) return MustNotBeNULL;
  *f.OutWord[0] = kPageShift;
  return Success;
}

Error GetMemoryRegionCacheLineShift(CallFrame& f) {
  if (!f.OutWord[0]) return MustNotBeNULL;
  *f.OutWord[0] = kCacheLineShift;
  return Success;
}

}  // namespace calls
