// The bridge's start-up settings: its heap segment from 0x900000 to 0x940000 and the heap
// regions its table places where the health server's are (objects 17 and 18).
#include "oslib/startup/startup.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x940000, kHealthServerHeapRegions.First, kHealthServerHeapRegions.Count,
    kStartupPriorityOption, 5};
