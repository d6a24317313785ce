// The kernel's side of the DebugSnoop scenario: the test AddressSpace in the supervisor's place
// drives it through shell requests on the device.  Its first queued command (run by the
// shell's worker) turns the remote path on, as a session that came through the TCP/IP server
// would, and starts the loader's network read of "mod.elf" from 192.0.2.1; its second fills
// the outgoing ring with seventeen datagrams for the sixteen slots.  (A command that comes
// before the kernel service has lent the loader its download region starts nothing.)
#include "kernel_services/console/console.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_snoop/debug_snoop.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/shell/shell_worker.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

constexpr uint32_t kTftpServer = 0xC0000201;  // 192.0.2.1
uint32_t Commands;

void WorkerCommand() {
  if (++Commands == 1) {
    // Until the kernel service has given the loader its download region, the client asks
    // again.
    if (DownloadRegionEnd == 0) {
      Commands = 0;
      return;
    }
    AgentUdpSession.Source = 1;
    KernelPrintf("snoop| load requested: %d\n", int(RequestNetworkLoad("mod.elf", kTftpServer)));
    return;
  }
  if (Commands == 2) {
    for (uint32_t n = 1; n <= kSnoopSlots + 1; n++) {
      uint8_t payload[4] = {'d', 'g', uint8_t('0' + n / 10), uint8_t('0' + n % 10)};
      DebugSnoopQueueDatagram(payload, sizeof payload, 2220, 40000 + n, kTftpServer);
    }
  }
}

int StartSnoopFixture() {
  ShellWorkerTestHook = WorkerCommand;
  return 0;
}

BootModule fixture = {StartSnoopFixture, nullptr, "Snoop Fixture", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, fixture);
