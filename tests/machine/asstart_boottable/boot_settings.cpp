// The start-up settings of the supervisor or the TCP/IP server (ASSTART_TCPIP) as the image's
// boot table builds their AddressSpaces: the heap segment at 0x900000 (at least 512 KB in both) and the heap regions the
// table places at objects 24/25 and 11/12.
#include "oslib/startup/startup.h"

constexpr uint32_t kBootHeapStart = 0x900000, kBootHeapEnd = 0x980000;

#if ASSTART_TCPIP
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    kBootHeapStart, kBootHeapEnd, kTcpipServerHeapRegions.First, kTcpipServerHeapRegions.Count,
    kStartupPriorityOption, 5};
extern "C" const uint32_t LibsocketServerSide = 1;
extern "C" const char FixtureSettingsName[] = "TCP/IP server";
#else
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    kBootHeapStart, kBootHeapEnd, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count,
    kStartupPriorityOption, 5};
extern "C" const uint32_t AddressSpaceStartupMode = 1;
extern "C" const char FixtureSettingsName[] = "supervisor";
#endif
