// The supervisor's stop: a boot module's task waits until the supervisor has published its I2C
// lock and has had two seconds of the board's time for its first boot, then releases
// KernelSpace's link to the work loop's stop semaphore (object 51).  The loop ends, the
// supervisor syncs and asks the kernel service for the reboot, and the board restarts.
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/supervisor_fixture/kernel_task.h"

namespace {

constexpr uint32_t kStopLink = 51;
constexpr uint32_t kPriority = 20;
constexpr uint32_t kLooks = 6000, kBootNaps = 200;
Object nap_clock;

void Stop(uint32_t) {
  fixture::AwaitName("i2c_mutex", &nap_clock, kLooks);
  for (uint32_t i = 0; i < kBootNaps; i++) fixture::Nap(&nap_clock);
  // Said first, and out of the console's ring before the release: the supervisor runs above
  // this task and restarts the board at once, and a restart drops what the ring still holds.
  KernelPrintf("supervisor stop: releasing the stop\n");
  FlushConsoleSynchronously();
  Error e = ReleaseSemaphore(BootObject(kStopLink));
  if (e != Success) KernelPrintf("supervisor stop: the release failed (%d)\n", int(e));
  ExitTask(SelfTask(), 0);
}

int StartStop() { return fixture::StartTask("SuperStop", Stop, kPriority); }

BootModule stop = {StartStop, nullptr, "Supervisor Stop", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, stop);
