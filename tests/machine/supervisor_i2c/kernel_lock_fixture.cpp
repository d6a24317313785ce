// The kernel's I2C lock once the supervisor has published "i2c_mutex": a boot module starts a
// low-priority task that waits until the name can be procured, takes the semaphore itself and
// then starts a task above it that brackets a transfer with the kernel's lock.  That task must
// wait for the holder: it is still inside its lock when the holder looks, and gets through once
// the holder lets go.  The tasks' priorities order every step, so nothing here depends on time.
#include "kernel_services/console/console.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/tasks/tasks.h"
#include "probe/lib/pb_i2c.h"
#include "tests/machine/supervisor_fixture/kernel_task.h"

namespace {

// The outsider starts its checks once the supervisor's name is there.
constexpr uint32_t kOutsider = 6;
RESOURCE_ACCESS_ROWS(i2c_check_rows) = {{"i2c_check_ready", kResourceProcurer, kOutsider}};

constexpr uint32_t kHolderPriority = 20, kTransferPriority = 21;
constexpr uint32_t kLooks = 6000;  // ten milliseconds of the board's time apart: a minute
volatile uint32_t inside, through;
Object nap_clock;

// One bracket of the kernel's lock, as every transfer of the kernel's I2C code takes it.
void Transfer(uint32_t) {
  i2c_lock(0);
  inside = 1;
  i2c_unlock(0);
  through = 1;
  ExitTask(SelfTask(), 0);
}

void Hold(uint32_t) {
  Object mutex = fixture::AwaitName("i2c_mutex", &nap_clock, kLooks);
  if (!mutex) {
    KernelPrintf("i2c lock: \"i2c_mutex\" never published\n");
    ExitTask(SelfTask(), 0);
  }
  Object ready = 0;
  CreateCountingSemaphore(0, &ready);
  Error published = RegisterResourceLink(ready, "i2c_check_ready", nullptr);
  if (published != Success) KernelPrintf("i2c lock: the go-ahead not published: %d\n", int(published));
  // A first bracket lets the kernel's lock find the name.
  fixture::StartTask("I2cWarmUp", Transfer, kTransferPriority);
  bool warm = through == 1;
  inside = through = 0;
  SynchronousReceive(mutex, nullptr);
  fixture::StartTask("I2cTransfer", Transfer, kTransferPriority);
  bool waited = inside == 0 && through == 0;
  ReleaseSemaphore(mutex);
  bool done = through == 1;
  KernelPrintf("i2c lock: warm-up %s, transfer %s the holder, %s after the release\n",
               warm ? "through" : "held", waited ? "waited for" : "ran past",
               done ? "through" : "still waiting");
  ExitTask(SelfTask(), 0);
}

int StartHolder() { return fixture::StartTask("I2cHolder", Hold, kHolderPriority); }

BootModule holder = {StartHolder, nullptr, "I2C Lock Check", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, holder);
