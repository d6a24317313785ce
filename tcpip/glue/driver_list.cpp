// The server image's driver list: the linker gathers every NET_DRIVER_ENTRY between the
// list's two bounds (the server's layout sorts ".list.*" by name).  The StandardIODevice is
// the only driver this board has.
#include "tcpip/glue/ether_glue.h"

__attribute__((section(NET_DRIVER_SECTION("0")), used)) const NetDriverInit net_driver_begin[0] = {};
NET_DRIVER_ENTRY(10, StandardIODeviceInit);
__attribute__((section(NET_DRIVER_SECTION("9")), used)) const NetDriverInit net_driver_end[1] = {
    nullptr};

// Weak, so that a test build of a server that must not drive the board's devices (a second
// stack beside the first) can link a list of its own.
__attribute__((weak)) const NetDriverInit* NetDriverList() { return net_driver_begin; }
