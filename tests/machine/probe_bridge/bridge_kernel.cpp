// What the bridge image's kernel adds to the firmware's: the frame channel's driver, registered
// while the devices start so that the boot table hands it to the bridge's space, and the rows
// that let the bridge procure the xswitch manager's name and the supervisor's three request
// servers' names as a module would.  The health
// server's name stays outside the bridge's rows (its table links it to the listener instead),
// so that the bridge shows an AddressSpace outside the rows refused.  The bridge is the boot
// table's seventh AddressSpace.
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/startup/boot_modules.h"
#include "tests/machine/frame_channel/frame_channel_driver.h"

namespace {

constexpr uint32_t kBridge = 7;

void RegisterChannel() { RegisterFrameChannel(); }

InitHook ChannelHook = {RegisterChannel};

RESOURCE_ACCESS_ROWS(bridge_access) = {
    {"xswitch_manager_connection", kResourceProcurer, kBridge},
    {"sys_super_server_connection2", kResourceProcurer, kBridge},
    {"sys_config_server_connection", kResourceProcurer, kBridge},
    {"targetserv_manager_connection", kResourceProcurer, kBridge},
};

}  // namespace

DEVICE_INIT_HOOK(90, ChannelHook);
