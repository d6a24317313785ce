// The access rows of the TCP/IP server's names: only the server's AddressSpace (4 in the boot
// table) publishes either of them, and it alone takes its own listener end back (after a
// restart, or right after registering it).  The clients' end is procured by the AddressSpaces
// that the rows of each component linking the socket library name; with no such rows, by
// anyone.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {

constexpr uint32_t kIp4Server = 4;

RESOURCE_ACCESS_ROWS(tcpip_server_names) = {
    {"__qrv_TCPIPServerConnection", kResourcePublisher, kIp4Server},
    {"__qrv_TCPIPServerConnection", kResourceProcurer, kIp4Server},
    {"__qrv_TCPIPClientConnection", kResourcePublisher, kIp4Server},
};

}  // namespace
