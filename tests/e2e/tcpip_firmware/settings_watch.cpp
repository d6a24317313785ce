// What the firmware test images' kernels add to watch interface 0's stored settings: a kernel
// task prints record 0's address, netmask and gateway on the console whenever they change
// (the TCP/IP server writes a lease or a link-local address back through the Ethernet
// device), as "record 0: A.B.C.D mask M gateway G", so that a test sees what the board took.
#include "bsp/board/network_settings.h"
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/time/waiting.h"

namespace {

constexpr Time kPollInterval = {0, 0x19999999};  // a tenth of a second

struct Shown {
  uint32_t address, netmask, gateway;
  bool operator!=(const Shown& o) const {
    return address != o.address || netmask != o.netmask || gateway != o.gateway;
  }
};

void PrintAddress(const char* label, uint32_t a) {
  KernelPrintf("%s%d.%d.%d.%d", label, int(a >> 24), int((a >> 16) & 0xff),
               int((a >> 8) & 0xff), int(a & 0xff));
}

void Watch(uint32_t) {
  const NetInterfaceConfig& c = NetInterfaceConfigs[0];
  Shown last = {c.IpAddress, c.Netmask, c.DefaultGateway};
  for (;;) {
    Sleep(&kPollInterval);
    Shown now = {c.IpAddress, c.Netmask, c.DefaultGateway};
    if (!(now != last)) continue;
    last = now;
    PrintAddress("record 0: ", now.address);
    PrintAddress(" mask ", now.netmask);
    PrintAddress(" gateway ", now.gateway);
    KernelPrintf("\n");
  }
}

int StartWatch() {
  return StartKernelTaskOnHeapStack("SettingsWatch", Watch, 1, 4096, nullptr) == Success ? 0 : 1;
}

BootModule watch = {StartWatch, nullptr, "Settings Watch", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, watch);
