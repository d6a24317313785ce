// The start-up settings of the supervisor, as the supervisor's image defines them: heap
// regions from object 24, priority option 2, the loader's argument block allowed (mode 1).
#include "oslib/startup/startup.h"
#include "tests/machine/asstart_startup/startup_layout.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    kHeapVa, kHeapVa + kHeapPages * kSpacePage, kSupervisorHeapRegions.First,
    kSupervisorHeapRegions.Count, kStartupPriorityOption, 5};
extern "C" const uint32_t AddressSpaceStartupMode = 1;
extern "C" const char FixtureSettingsName[] = "supervisor";
