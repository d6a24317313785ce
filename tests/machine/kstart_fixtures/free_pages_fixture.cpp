// A boot module after the image's own that watches the late range: it notes KernelSpace's free
// pages, and a task below the clearing task's priority reports how far they grew once that
// task has ended (the clearing task never waits, so the watcher runs only after it).  Without
// a late range it says so.
#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"

namespace {

uint32_t before;

void Watch(uint32_t) {
  uint32_t after = 0;
  GetFreePageCount(KernelSpaceObject, &after);
  KernelPrintf("Free pages grew by 0x%x after the late range was cleared\n", after - before);
  ExitTask(SelfTask(), 0);
}

int StartWatch() {
  if (LateRangePages == 0) {
    KernelPrintf("[no late range]");
    return 0;
  }
  // The watcher's record page comes off the free pages first; it cannot run before the task
  // "Initial" (at 255) waits, so the count is taken after it was made.
  Error e = StartKernelTaskOnHeapStack("FreePageWatch", Watch, 1, 4096, nullptr);
  GetFreePageCount(KernelSpaceObject, &before);
  return e == Success ? 0 : 1;
}

BootModule watch = {StartWatch, nullptr, "Free Page Watch", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(80, watch);
