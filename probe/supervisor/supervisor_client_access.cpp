// Who may take the TCP/IP server's client connection: the supervisor, whose start-up enables
// the socket library, and the program modules it starts.  Without these rows any AddressSpace
// can open sockets through the server.  A kernel links this table only where those are the
// socket clients: images that put clients of their own in other places keep the server's open
// default.
#include "kernel_services/resource_manager/resource_manager.h"
#include "tcpip/server/socket_protocol.h"

namespace {
constexpr uint32_t kSupervisor = 1;

RESOURCE_ACCESS_ROWS(supervisor_client_access) = {
    {socket_protocol::kClientConnectionName, kResourceProcurer, kSupervisor},
    {socket_protocol::kClientConnectionName, kResourceProcurer, kEveryModuleSpace},
};
}  // namespace
