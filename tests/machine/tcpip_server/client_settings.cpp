// The start-up settings of a client program in the supervisor's place (CLIENT_SPACE 1) or the
// health server's (CLIENT_SPACE 3): the space's heap segment at 0x900000 and its heap regions.
// The socket library is linked, so the start-up sets the initial task up with the server.
#include "oslib/startup/startup.h"

#if CLIENT_SPACE == 1
constexpr uint32_t kHeapEnd = 0x980000;
constexpr StartupHeapRegions kRegions = kSupervisorHeapRegions;
#else
constexpr uint32_t kHeapEnd = 0x940000;
constexpr StartupHeapRegions kRegions = kHealthServerHeapRegions;
#endif

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, kHeapEnd, kRegions.First, kRegions.Count, kStartupPriorityOption, 5};
