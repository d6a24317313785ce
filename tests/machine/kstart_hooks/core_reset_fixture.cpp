// A core reset enters the kernel's reset entry again without the boot ROM, as the debug shell's
// "rstart" does: the uninitialised data of the last run must not survive it.  An early hook
// dirties a global of .bss on the first run and enters the reset entry; on the second it notes
// what the global holds, and a boot module reports it once the console is up.
#include "kernel/processor/processor.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/console/console.h"

namespace {

// Kept across the reset, like the reset entry's own words.
__attribute__((section(".startup_state.fixture"))) uint32_t runs;
__attribute__((section(".startup_state.fixture"))) uint32_t seen_after_reset;

// Cleared by the boot ROM on the first run; the second finds whatever start-up left there.
volatile uint32_t stale_global;
volatile uint32_t stale_array[64];

void ResetOnce() {
  if (runs++ == 0) {
    stale_global = 0x5a5a5a5au;
    for (volatile uint32_t& w : stale_array) w = 0xa5a5a5a5u;
    ResetEntry(BoardOperations);
  }
  seen_after_reset = stale_global;
  for (volatile uint32_t& w : stale_array) seen_after_reset |= w;
}
InitHook reset_hook = {ResetOnce};

// The constructors run right after start-up has cleared .bss.  A second run that still finds
// the first run's value goes on with that run's state and may never reach its report, so the
// board stops here (the wait state with interrupts off ends it) and the run ends without the
// report's line.
__attribute__((constructor)) void StopOnStaleGlobals() {
  if (runs == 1 && stale_global != 0) {
    BoardOperations->WriteMSR(0);
    BoardOperations->WaitForInterrupt();
  }
}

int Report() {
  KernelPrintf("core reset: %s run, the last run's globals %s\n",
               runs == 2 ? "second" : "NOT the second", seen_after_reset == 0 ? "are zero" : "SURVIVED");
  return 0;
}
BootModule report = {Report, nullptr, "Core Reset Check", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

EARLY_INIT_HOOK(90, reset_hook);
BOOT_MODULE(95, report);
