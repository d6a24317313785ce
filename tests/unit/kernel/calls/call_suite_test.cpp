// The call-conformance and object-lifecycle suite, run on the host against the kernel core.
#include <gtest/gtest.h>

#include "kernel/memory/memory_region.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_calls/call_suite.h"
#include "tests/unit/kernel/support/fake_board.h"

// The host's memory as the guarded accesses see it: every address the suite's world can have
// (its pages are static arrays), and nothing from kOutsideMemoryMap on.
const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* kernel_index) {
  static const MemoryMapEntry map[] = {
      {kRegionRead | kRegionWrite | kRegionExecute, 0, 0x00010000, kOutsideMemoryMap - 1, "host"},
  };
  *count = 1;
  *kernel_index = 0;
  return map;
}

namespace {

void EnterCaller(TaskRecord* caller) {
  PreemptionAllowed = 0;
  CurrentTaskRecord = caller;
}

// The main loop's pass: it clears a reschedule that a preempted call asked for.
void LeaveCaller() {
  CurrentTaskRecord = nullptr;
  RescheduleRequested = 0;
  PreemptionAllowed = 1;
}

void Report(bool ok, const char* what, uint32_t a, uint32_t b) {
  if (!ok) ADD_FAILURE() << what << " (" << std::hex << a << " " << b << ")";
}

uint32_t WatchdogKicks() { return fake_board.watchdog_kicks; }

TEST(KernelCallSuite, ConformanceAndLifecycle) {
  InstallFakeBoard();
  const SuiteEnvironment env = {EnterCaller, LeaveCaller, Report, WatchdogKicks};
  EXPECT_EQ(RunCallSuite(env), 0);
  // Every piece of a kernel copy restarts the watchdog.
  EXPECT_GT(fake_board.watchdog_kicks, 20u);
}

}  // namespace
