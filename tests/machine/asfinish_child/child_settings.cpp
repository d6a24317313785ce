// The child's start-up settings: the supervisor's configuration over the table's heap segment
// at 0x34000 and its heap regions at objects 24 and 25; records, not a loader's block, give
// its arguments.
#include "oslib/startup/startup.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x34000, 0x44000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count,
    kStartupPriorityOption, 5};
extern "C" const char FixtureSettingsName[] = "child";
