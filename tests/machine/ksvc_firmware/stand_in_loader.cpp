// The test build's stand-in for the Dynamic Loader: a boot module of the loader's name that
// checks the download region as start-up left it (zero-filled by the boot ROM) and starts a
// "LoaderTask" one below the Initial task's top priority.  The task sets the loader's two
// kernel words, so that the kernel service's claim halts a real task, and then looks at the
// region now and then, as a loader between loads would not: once it finds the pattern the
// supervisor stub wrote through its borrowed mapping (first and last word), it says so and
// answers in the second word, which the stub reads when it borrows the region again.
#include <stdint.h>

#include "kernel/memory/memory_region.h"
#include "kernel_services/console/console.h"
#include "kernel_services/kernel_service/kernel_service.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"

namespace {

constexpr uint32_t kPattern = 0x5eed0000, kLoaderSaw = 0x5eedacce;
constexpr uint32_t kLoaderPriority = 254;

volatile uint8_t loader_busy;

// Waits on an alarm of its own.  The kernel service halts this task at any point, in the wait
// too, and runs it again later: a wait that ends early is only a shorter pause.
Object alarm;
void Pause(uint32_t ms) {
  Time t = {0, uint32_t((uint64_t(ms) << 32) / 1000)};
  if (!alarm) {
    uint32_t permissions = 0;
    if (GetClockPermissions(LibraryClock, &permissions) != Success ||
        DuplicateClock(LibraryClock, permissions, &alarm) != Success) {
      alarm = 0;
      return;
    }
  }
  Error e = SetClockAlarm(alarm, 0, nullptr, &t);
  if (e == Success) SynchronousReceive(alarm, static_cast<MessageBuffer*>(nullptr));
}

void LoaderMain() {
  bool complained = false;
  for (;;) {
    Pause(5);
    // The service halts this task before it sets the busy byte and runs it again only after
    // clearing it: the task never runs while the region is claimed.
    if ((loader_busy || DownloadRegionLent()) && !complained) {
      KernelPrintf("LoaderTask ran while the download region was claimed\n");
      complained = true;
    }
    if (DownloadRegionStart == 0) continue;
    auto* words = reinterpret_cast<volatile uint32_t*>(uintptr_t(DownloadRegionStart));
    uint32_t last = (DownloadRegionEnd - DownloadRegionStart) / 4 - 1;
    if (words[0] == kPattern && words[last] == kPattern + 1 && words[1] != kLoaderSaw) {
      KernelPrintf("LoaderTask: the download region holds the borrower's pattern\n");
      words[1] = kLoaderSaw;
    }
  }
}

int StartStandInLoader() {
  uint32_t first = 0, last = 0, nonzero = 0;
  Object region = KernelDownloadRegion();
  if (region && GetMemoryRegionAddresses(region, &first, &last) == Success) {
    for (uint32_t a = first; a < last; a += 4)
      if (*reinterpret_cast<const volatile uint32_t*>(uintptr_t(a)) != 0) nonzero++;
  }
  KernelPrintf("[download region %x-%x, %d MB, %s]", first, last,
               region ? int((last - first + 1) >> 20) : 0,
               !region ? "MISSING" : nonzero ? "NOT ZERO" : "zero-filled");
  Object task = 0;
  Error e = CreateTaskWithHeapStack(kLoaderPriority, uint32_t(uintptr_t(&LoaderMain)), 4096,
                                    "LoaderTask", &task);
  // The loader's words, published before the kernel service can claim the region.
  if (e == Success) {
    LoaderBusyWord = &loader_busy;
    LoaderTaskObject = task;
    e = RunTask(task);
  }
  return region && nonzero == 0 && e == Success ? 0 : 1;
}

BootModule StandInLoader = {StartStandInLoader, nullptr, "Dynamic Loader", nullptr, 0, nullptr,
                            0, 0, 0};

}  // namespace

BOOT_MODULE(BOOT_ORDER_DYNAMIC_LOADER, StandInLoader);
