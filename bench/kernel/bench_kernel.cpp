// Measures, on the board in real clock mode, what kernel code pays for a kernel-space call form
// and for a switch between two kernel tasks (one task requeues itself and the main loop enters
// the other).  Times come from the time base, 2 ns per tick.
#include <stdint.h>
#include <stdio.h>

#include "kernel/address_space.h"
#include "kernel/kernel_forms.h"
#include "kernel/object.h"
#include "kernel/processor.h"
#include "kernel/scheduler.h"
#include "kernel/task.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bench_kernel";

namespace {

constexpr uint32_t kCalls = 200000, kSwitches = 100000;
volatile uint32_t switches;

void report(const char* name, uint64_t ticks, uint32_t count) {
  char line[96];
  uint64_t ps = ticks * 2000 / count;
  snprintf(line, sizeof line, "%s %u.%03u ns\n", name, unsigned(ps / 1000), unsigned(ps % 1000));
  Say(line);
}

void requeue_self() {
  RequeueTask(CurrentTaskRecord->TaskObject);
  PreemptionPoint(0);
}

void partner(uint32_t) {
  for (;;) {
    switches = switches + 1;
    requeue_self();
  }
}

void measurer(uint32_t) {
  Object space = Object(uintptr_t(KernelSpace->Object));
  uint32_t count = 0;
  uint64_t t0 = BoardOperations->ReadTimeBase();
  for (uint32_t i = 0; i < kCalls; i++) GetFreePageCount(space, &count);
  report("kernel_call_form", BoardOperations->ReadTimeBase() - t0, kCalls);

  uint32_t before = switches;
  t0 = BoardOperations->ReadTimeBase();
  for (uint32_t i = 0; i < kSwitches; i++) requeue_self();
  uint64_t ticks = BoardOperations->ReadTimeBase() - t0;
  // Every round is two switches: to the partner and back.
  report("kernel_task_switch", ticks, 2 * kSwitches);
  Check(switches - before == kSwitches, "the partner ran once per round", switches - before);
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  CreateScenarioTask("Measurer", measurer, 0, 10, 1, 100000);
  CreateScenarioTask("Partner", partner, 0, 10, 1, 100000);
}
