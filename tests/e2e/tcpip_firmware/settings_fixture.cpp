// The test kernel's stored settings for interface 0: 192.0.2.10/24 via 192.0.2.1, no DHCP,
// and a host name.  This kernel loads no network record of its own (the network-boot
// mini-stack will), so a device hook, run after the board's Ethernet start-up and before any
// AddressSpace, writes the record as a stored one would leave it.
#include <string.h>

#include "bsp/board/network_settings.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

void StoreTestSettings() {
  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  c.Flags &= ~kNetConfigDhcp;
  c.IpAddress = 0xC000020A;
  c.Netmask = 0xFFFFFF00;
  c.DefaultGateway = 0xC0000201;
  strcpy(c.HostName, "qrvprobe-e2e");
}

InitHook settings_hook = {StoreTestSettings};

}  // namespace

DEVICE_INIT_HOOK(91, settings_hook);
