// The test kernel's interface 0 as the TCP/IP server's: 192.0.2.3/24 without DHCP, set by an
// early hook before the mini-stack starts (so the saved settings are not loaded over it).  The
// board boots with boot flags 0, which make interface 1 the mini-stack's current one: every
// frame of interface 0 then goes to the server, and the kernel's UDP ports reach the kernel
// only through the server's relay and the DebugSnoop device.
#include "bsp/board/board_info.h"
#include "bsp/board/network_settings.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

void ServerSettings() {
  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  if (BSP_MacFromSerial(BSP_OtpSerial(), c.MacAddress) != 0) BSP_MacFromSerial(9999, c.MacAddress);
  c.Flags &= ~kNetConfigDhcp;
  c.IpAddress = 0xC0000203;
  c.Netmask = 0xFFFFFF00;
  c.DefaultGateway = 0;
}

InitHook server_hook = {ServerSettings};

}  // namespace

EARLY_INIT_HOOK(90, server_hook);
