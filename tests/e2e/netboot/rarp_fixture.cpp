// The test kernel's interface 0 as a board whose saved settings have neither an address nor
// DHCP: its Ethernet address from the serial number and nothing else, set by an early hook
// (before the mini-stack starts), so that the interface counts as configured, the saved
// settings are not loaded over it and the mini-stack asks for its address by RARP.
#include "bsp/board/board_info.h"
#include "bsp/board/network_settings.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

void UnsetAddress() {
  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  if (BSP_MacFromSerial(BSP_OtpSerial(), c.MacAddress) != 0) BSP_MacFromSerial(9999, c.MacAddress);
  c.Flags &= ~kNetConfigDhcp;
  c.IpAddress = c.DefaultGateway = c.Netmask = 0;
}

InitHook unset_hook = {UnsetAddress};

}  // namespace

EARLY_INIT_HOOK(90, unset_hook);
