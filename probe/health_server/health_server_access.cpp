// The health server's name: published by the health server alone, and procured only by the
// AddressSpaces that log to it by name (the supervisor and the USB server link the health
// client) and by the program modules.  The password is checked besides; it grants nothing
// outside these rows.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {
constexpr uint32_t kSupervisor = 1, kHealthServer = 3, kUsbServer = 6;

RESOURCE_ACCESS_ROWS(health_server_access) = {
    {"health_server_connection", kResourcePublisher, kHealthServer},
    {"health_server_connection", kResourceProcurer, kSupervisor},
    {"health_server_connection", kResourceProcurer, kUsbServer},
    {"health_server_connection", kResourceProcurer, kEveryModuleSpace},
};
}  // namespace
