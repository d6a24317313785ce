// MemoryRegions: ranges of physical pages owned by an AddressSpace.
#include "kernel/object.h"

Error CloseMemoryRegion(KernelObject*, Object*) { return Success; }
Error MoveMemoryRegion(KernelObject*, KernelObject*) { return Success; }
