// What the configuration rows' kernel adds to the firmware's: the rows that let the test
// bridge (the table's seventh AddressSpace) procure the supervisor's two request servers as a
// module would, and a kernel task that holds the boot-info owner word for the kernel while the
// test says so: once the test publishes a name "config_owner_claim" it takes the word for
// "Krnl", once it publishes "config_owner_free" it gives the word back; the console says each.
#include "kernel_services/console/console.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "probe/lib/pb_bootconfig.h"

namespace {

constexpr uint32_t kBridge = 7;
RESOURCE_ACCESS_ROWS(config_bridge_rows) = {
    {"sys_config_server_connection", kResourceProcurer, kBridge},
    {"targetserv_manager_connection", kResourceProcurer, kBridge},
};

constexpr uint32_t kHolderPriority = 30;
Object nap_clock;

// Ten milliseconds of the board's time: the test's semaphore is looked for again.
void Nap() {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  if (!nap_clock) DuplicateClock(StandardTickClock, 7, &nap_clock);
  SetClockAlarm(nap_clock, 0, nullptr, &tick);
  SynchronousReceive(nap_clock, nullptr);
}

// Waits until the test has published the name.
void AwaitName(const char* name) {
  Object object = 0;
  while (ProcureResource(&object, name, nullptr) != Success) Nap();
}

void Hold(uint32_t) {
  AwaitName("config_owner_claim");
  KernelPrintf("config owner: kernel claim %d\n", int(boot_info_claim(BOOT_INFO_OWNER_KERNEL)));
  AwaitName("config_owner_free");
  boot_info_release(BOOT_INFO_OWNER_KERNEL);
  KernelPrintf("config owner: kernel released\n");
  ExitTask(SelfTask(), 0);
}

int StartHolder() {
  return StartKernelTaskOnHeapStack("ConfigOwner", Hold, kHolderPriority, 4096, nullptr) == Success
             ? 0
             : 1;
}

BootModule holder = {StartHolder, nullptr, "Config Owner Hold", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, holder);
