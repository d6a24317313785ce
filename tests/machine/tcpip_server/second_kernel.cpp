// What this image's kernel adds to the firmware's: the row that lets the second TCP/IP server
// (the boot table's seventh AddressSpace) procure the first server's name, as a server started
// again would.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {

constexpr uint32_t kSecondServer = 7;

RESOURCE_ACCESS_ROWS(second_stack_access) = {
    {"__qrv_TCPIPServerConnection", kResourceProcurer, kSecondServer},
};

}  // namespace
