// What the pool scenario's kernel adds to the firmware's: interface 0's stored settings become
// static ones.  A board whose settings ask for DHCP gives the DHCP client a stack socket of its
// own, which would take the 320th place of the stack's table before the proxies run out; the
// pool's count is the proxies' alone.
#include "bsp/board/network_settings.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

void StoreStaticSettings() { NetInterfaceConfigs[0].Flags &= ~kNetConfigDhcp; }

InitHook static_settings_hook = {StoreStaticSettings};

}  // namespace

DEVICE_INIT_HOOK(91, static_settings_hook);
