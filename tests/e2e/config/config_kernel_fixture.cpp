// What the configuration rows' kernel adds to the bridge's: a kernel task that holds the
// boot-info owner word for the kernel while the test says so: once the test publishes a name
// "config_owner_claim" it takes the word for "Krnl", once it publishes "config_owner_free" it
// gives the word back; the console says each.
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/tasks/tasks.h"
#include "probe/lib/pb_bootconfig.h"
#include "tests/machine/supervisor_fixture/kernel_task.h"

namespace {

constexpr uint32_t kHolderPriority = 30;
Object nap_clock;

void Hold(uint32_t) {
  fixture::AwaitName("config_owner_claim", &nap_clock);
  KernelPrintf("config owner: kernel claim %d\n", int(boot_info_claim(BOOT_INFO_OWNER_KERNEL)));
  fixture::AwaitName("config_owner_free", &nap_clock);
  boot_info_release(BOOT_INFO_OWNER_KERNEL);
  KernelPrintf("config owner: kernel released\n");
  ExitTask(SelfTask(), 0);
}

int StartHolder() { return fixture::StartTask("ConfigOwner", Hold, kHolderPriority); }

BootModule holder = {StartHolder, nullptr, "Config Owner Hold", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, holder);
