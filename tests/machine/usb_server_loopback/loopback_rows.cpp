// The test image's extra row: the loopback program runs in the supervisor's place (space 1),
// which stands in here for a loaded module's space, so it may procure the service's plain name.
#include "kernel_services/resource_manager/resource_manager.h"

namespace {
constexpr uint32_t kSupervisor = 1;
RESOURCE_ACCESS_ROWS(usb_loopback_rows) = {
    {"usb_server_connection3", kResourceProcurer, kSupervisor},
};
}  // namespace
