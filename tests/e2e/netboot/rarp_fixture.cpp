// The test kernel's interface 0 as a board that asks for its address by RARP unless its saved
// settings give it one.  A fresh board's record (and a saved one without an address) comes out
// of the EEPROM with DHCP on, which keeps RARP quiet; the rows that learn their address need a
// board whose settings have neither an address nor DHCP.  So an early hook (before the
// mini-stack starts) loads the saved settings as the mini-stack would and, when they ask for
// DHCP, turns it off with no address; a saved static address, netmask and gateway stay as they
// are.  Either way the interface counts as configured and the mini-stack loads nothing over it.
#include "bsp/board/network_settings.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

void SettingsWithoutDhcp() {
  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  BSP_InitNetworkSettings();
  if (c.Flags & kNetConfigDhcp) {
    c.Flags &= ~kNetConfigDhcp;
    c.IpAddress = c.DefaultGateway = c.Netmask = 0;
  }
}

InitHook settings_hook = {SettingsWithoutDhcp};

}  // namespace

EARLY_INIT_HOOK(90, settings_hook);
