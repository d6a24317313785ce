// The health server's start-up settings: its heap segment (0x900000, 256 KB) and the heap
// regions its boot table places at objects 17 and 18.
#include "oslib/startup/startup.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x940000, kHealthServerHeapRegions.First, kHealthServerHeapRegions.Count,
    kStartupPriorityOption, 5};
