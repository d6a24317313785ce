// What the kernel of these images adds to the firmware's rows for the TCP/IP server's client
// connection: their second client runs in the health server's place (AddressSpace 3), which the
// board's own kernel refuses, as it refuses every AddressSpace but the supervisor and the
// program modules.
#include "kernel_services/resource_manager/resource_manager.h"
#include "tcpip/server/socket_protocol.h"

namespace {

constexpr uint32_t kSecondClient = 3;

RESOURCE_ACCESS_ROWS(second_client_access) = {
    {socket_protocol::kClientConnectionName, kResourceProcurer, kSecondClient},
};

}  // namespace
