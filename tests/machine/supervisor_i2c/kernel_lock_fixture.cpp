// The kernel's I2C lock once the supervisor has published "i2c_mutex": a boot module starts a
// low-priority task that waits until the name can be procured, takes the semaphore itself and
// then starts a task above it that brackets a transfer with the kernel's lock.  That task must
// wait for the holder: it is still inside its lock when the holder looks, and gets through once
// the holder lets go.  The tasks' priorities order every step, so nothing here depends on time.
#include "kernel_services/console/console.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "probe/lib/pb_i2c.h"

namespace {

// The outsider starts its checks once the supervisor's name is there.
constexpr uint32_t kOutsider = 6;
RESOURCE_ACCESS_ROWS(i2c_check_rows) = {{"i2c_check_ready", kResourceProcurer, kOutsider}};

constexpr uint32_t kHolderPriority = 20, kTransferPriority = 21;
constexpr uint32_t kLooks = 6000;  // ten milliseconds of the board's time apart: a minute
volatile uint32_t inside, through;
Object nap_clock;

// Ten milliseconds of the board's time on a clock of the task's own.
void Nap() {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  if (!nap_clock) DuplicateClock(StandardTickClock, 7, &nap_clock);
  SetClockAlarm(nap_clock, 0, nullptr, &tick);
  SynchronousReceive(nap_clock, nullptr);
}

// One bracket of the kernel's lock, as every transfer of the kernel's I2C code takes it.
void Transfer(uint32_t) {
  i2c_lock(0);
  inside = 1;
  i2c_unlock(0);
  through = 1;
  ExitTask(SelfTask(), 0);
}

void Hold(uint32_t) {
  Object mutex = 0;
  for (uint32_t look = 0; look < kLooks; look++) {
    if (ProcureResource(&mutex, "i2c_mutex", nullptr) == Success) break;
    Nap();
  }
  if (!mutex) {
    KernelPrintf("i2c lock: \"i2c_mutex\" never published\n");
    ExitTask(SelfTask(), 0);
  }
  Object ready = 0;
  CreateCountingSemaphore(0, &ready);
  Error published = RegisterResourceLink(ready, "i2c_check_ready", nullptr);
  if (published != Success) KernelPrintf("i2c lock: the go-ahead not published: %d\n", int(published));
  // A first bracket lets the kernel's lock find the name.
  StartKernelTaskOnHeapStack("I2cWarmUp", Transfer, kTransferPriority, 4096, nullptr);
  bool warm = through == 1;
  inside = through = 0;
  SynchronousReceive(mutex, nullptr);
  StartKernelTaskOnHeapStack("I2cTransfer", Transfer, kTransferPriority, 4096, nullptr);
  bool waited = inside == 0 && through == 0;
  ReleaseSemaphore(mutex);
  bool done = through == 1;
  KernelPrintf("i2c lock: warm-up %s, transfer %s the holder, %s after the release\n",
               warm ? "through" : "held", waited ? "waited for" : "ran past",
               done ? "through" : "still waiting");
  ExitTask(SelfTask(), 0);
}

int StartHolder() {
  return StartKernelTaskOnHeapStack("I2cHolder", Hold, kHolderPriority, 4096, nullptr) == Success
             ? 0
             : 1;
}

BootModule holder = {StartHolder, nullptr, "I2C Lock Check", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, holder);
