// The test kernel's interface 0 as a board that asks for its address by RARP unless its saved
// settings give it one.  A fresh board's record (and a saved one without an address) comes out
// of the EEPROM with DHCP on, which keeps RARP quiet; the rows that learn their address need a
// board whose settings have neither an address nor DHCP.  So an early hook (before the
// mini-stack starts) loads the saved settings as the mini-stack would and, when they ask for
// DHCP, turns it off with no address; a saved static address, netmask and gateway stay as they
// are.  Either way the interface counts as configured and the mini-stack loads nothing over it.
//
// The same hook starts a watch on the board's own clock for the row that checks RARP's limit:
// a test on the host cannot tell "no sixteenth request" from "not yet" by waiting on its own
// clock, which a loaded host stretches.  The watch counts the standard ticks, the clock RARP
// keeps its second by, from the first request; once the fifteenth has gone it says on the
// console how many ticks lay between the first and the fifteenth, and two seconds of ticks
// later that these have passed: a second past when a sixteenth would have gone.  Every frame
// the board sent before that line has reached the wire by then.  The watch ends as RARP does for
// good (an address is known or DHCP is on), so it stays silent in the other rows.
#include "bsp/board/network_settings.h"
#include "kernel/clocks/clock.h"
#include "kernel/scheduling/callback.h"
#include "kernel_services/console/console.h"
#include "kernel_services/netboot/netboot_internal.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

// The row's own count, not the mini-stack's constant: a limit changed there must fail the row.
constexpr uint32_t kFifteenth = 15;
KernelCallback RarpWatch;
uint32_t Ticks, FirstAt, LimitAt;

void WatchRarp(uint32_t) {
  const NetInterfaceConfig& c = netboot::Current();
  if (c.IpAddress != 0 || (c.Flags & kNetConfigDhcp)) return;
  Ticks++;
  uint32_t sent = netboot::Rarp.Sent;
  if (sent >= 1 && FirstAt == 0) FirstAt = Ticks;
  if (sent >= kFifteenth && LimitAt == 0) {
    LimitAt = Ticks;
    KernelPrintf("rarp watch: the fifteenth request %d ticks after the first, %d ticks a second\r\n",
                 int32_t(LimitAt - FirstAt), int32_t(GetTickRate()));
  }
  if (LimitAt != 0 && Ticks - LimitAt >= 2 * GetTickRate()) {
    KernelPrintf("rarp watch: two seconds of ticks past the fifteenth request, %d sent\r\n",
                 int32_t(netboot::Rarp.Sent));
    return;
  }
  PostKernelCallbackAtTick(&RarpWatch, 0);
}

void SettingsWithoutDhcp() {
  NetInterfaceConfig& c = NetInterfaceConfigs[0];
  BSP_InitNetworkSettings();
  if (c.Flags & kNetConfigDhcp) {
    c.Flags &= ~kNetConfigDhcp;
    c.IpAddress = c.DefaultGateway = c.Netmask = 0;
  }
  InitializeKernelCallback(&RarpWatch, WatchRarp, "RarpWatch");
  PostKernelCallbackAtTick(&RarpWatch, 0);
}

InitHook settings_hook = {SettingsWithoutDhcp};

}  // namespace

EARLY_INIT_HOOK(90, settings_hook);
