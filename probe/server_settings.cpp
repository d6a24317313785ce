// The start-up settings of a probe server program: its heap segment (from 0x900000 to
// PROBE_HEAP_END, as its boot table maps it) and the heap regions its table places
// (PROBE_HEAP_REGIONS, one of the image's StartupHeapRegions).
#include "oslib/startup/startup.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, PROBE_HEAP_END, PROBE_HEAP_REGIONS.First, PROBE_HEAP_REGIONS.Count,
    kStartupPriorityOption, 5};

// The password under which the supervisor publishes its server's connection and its clients
// procure it; an image replaces it by defining the symbol.
extern "C" __attribute__((weak)) const char SysSuperServerConnectionPassword[] = "chalcedony";
