// The start-up settings of the TCP/IP server, as its image defines them: heap regions from
// object 11, priority option 2, mode 0, and the server-side socket symbol that keeps the
// socket library's step off (the fixture's socket library is linked all the same).
#include "oslib/startup/startup.h"
#include "tests/machine/asstart_startup/startup_layout.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    kHeapVa, kHeapVa + kHeapPages * kSpacePage, kTcpipServerHeapRegions.First,
    kTcpipServerHeapRegions.Count, kStartupPriorityOption, 5};
extern "C" const uint32_t LibsocketServerSide = 1;
extern "C" const char FixtureSettingsName[] = "TCP/IP server";
