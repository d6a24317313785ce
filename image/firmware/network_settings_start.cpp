// Interface 0's stored settings (its address from the serial number, DHCP or the static
// address, the name server and the host name) are the network-boot mini-stack's to load when
// it starts.  A kernel without the mini-stack loads them here, at the same point of the boot,
// so that the Ethernet device serves the board's own settings to the TCP/IP server.
#include "bsp/board/network_settings.h"
#include "kernel/hooks/service_hooks.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

void LoadNetworkSettings() {
  if (!NetInit) BSP_InitNetworkSettings();
}

InitHook network_settings_hook = {LoadNetworkSettings};

}  // namespace

EARLY_INIT_HOOK(90, network_settings_hook);
