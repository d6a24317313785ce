// The xswitch manager's name: published (and deleted) by the xswitch manager alone, and
// procured only by the supervisor, which links the xswitch client, and by the program
// modules.  The password is checked besides; it grants nothing outside these rows.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {
constexpr uint32_t kSupervisor = 1, kXswitchManager = 2;

RESOURCE_ACCESS_ROWS(xswitch_manager_access) = {
    {"xswitch_manager_connection", kResourcePublisher, kXswitchManager},
    {"xswitch_manager_connection", kResourceProcurer, kSupervisor},
    {"xswitch_manager_connection", kResourceProcurer, kEveryModuleSpace},
};
}  // namespace
