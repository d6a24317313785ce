// The supervisor's stop: a boot module's task waits until the supervisor has published its I2C
// lock and has had two seconds of the board's time for its first boot, then releases
// KernelSpace's link to the work loop's stop semaphore (object 51).  The loop ends, the
// supervisor syncs and asks the kernel service for the reboot, and the board restarts.
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"

namespace {

constexpr uint32_t kStopLink = 51;
constexpr uint32_t kPriority = 20;
constexpr uint32_t kLooks = 6000, kBootNaps = 200;
Object nap_clock;

// Ten milliseconds of the board's time on a clock of the task's own.
void Nap() {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  if (!nap_clock) DuplicateClock(StandardTickClock, 7, &nap_clock);
  SetClockAlarm(nap_clock, 0, nullptr, &tick);
  SynchronousReceive(nap_clock, nullptr);
}

void Stop(uint32_t) {
  Object lock = 0;
  for (uint32_t look = 0; look < kLooks && !lock; look++)
    if (ProcureResource(&lock, "i2c_mutex", nullptr) != Success) Nap();
  for (uint32_t i = 0; i < kBootNaps; i++) Nap();
  // Said first, and out of the console's ring before the release: the supervisor runs above
  // this task and restarts the board at once, and a restart drops what the ring still holds.
  KernelPrintf("supervisor stop: releasing the stop\n");
  FlushConsoleSynchronously();
  Error e = ReleaseSemaphore(BootObject(kStopLink));
  if (e != Success) KernelPrintf("supervisor stop: the release failed (%d)\n", int(e));
  ExitTask(SelfTask(), 0);
}

int StartStop() {
  return StartKernelTaskOnHeapStack("SuperStop", Stop, kPriority, 4096, nullptr) == Success ? 0
                                                                                            : 1;
}

BootModule stop = {StartStop, nullptr, "Supervisor Stop", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, stop);
