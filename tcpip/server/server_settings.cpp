// The server AddressSpace's start-up settings: the heap segment the boot table maps at 0x900000
// (1 MB) as the break range, the heap regions from object 11, the initial task at priority
// 127, and the symbol that keeps the socket library's step off (this AddressSpace is the far
// end of that library).
#include "oslib/startup/startup.h"

constexpr uint32_t kServerHeapStart = 0x900000, kServerHeapEnd = 0xA00000;

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    kServerHeapStart, kServerHeapEnd, kTcpipServerHeapRegions.First, kTcpipServerHeapRegions.Count,
    kStartupPriorityOption, 5};
extern "C" const uint32_t LibsocketServerSide = 1;
