// Measures, on the board in real clock mode, how long after a 10 ms HighResTimer alarm falls due
// the kernel task that waits for it runs again: the decrementer loaded for the alarm, the
// board's wait until that deadline on the host, the interrupt, the timer's callbacks, the alarm
// processing and the switch to the task.  Times are the HighResTimer's own.
#include <stdint.h>
#include <stdio.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/clocks/clock.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "bench_clock_wake";

namespace {

constexpr uint32_t kWakes = 200;
constexpr uint32_t kTenMilliseconds = 42949673;  // in units of 2^-32 s

Object high, alarm;

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }
int64_t Units(const Time& t) { return int64_t((uint64_t(uint32_t(t.Seconds)) << 32) | t.Fraction); }
uint64_t Nanoseconds(int64_t units) {
  return units < 0 ? 0 : (uint64_t(units) * 1000000000ull) >> 32;
}

void Say(const char* name, uint64_t mean_ns, uint64_t max_ns) {
  char line[120];
  snprintf(line, sizeof line, "%s mean %u.%u us max %u.%u us (%u wakes)\n", name,
           unsigned(mean_ns / 1000), unsigned(mean_ns % 1000 / 100), unsigned(max_ns / 1000),
           unsigned(max_ns % 1000 / 100), unsigned(kWakes));
  ::Say(line);
}

void Measurer(uint32_t) {
  Time ten_ms = {0, kTenMilliseconds};
  uint64_t total = 0, worst = 0;
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < kWakes; i++) {
    uint32_t count;
    ClearClockAlarmCount(alarm, &count);
    if (SetClockAlarm(alarm, 0, nullptr, &ten_ms) != Success) wrong++;
    Time due = {0, 0}, now = {0, 0};
    GetClockAlarm(alarm, nullptr, &due, nullptr);
    if (SynchronousReceive(alarm, 0) != Success) wrong++;
    GetClockTime(high, &now);
    if (Units(now) < Units(due)) wrong++;
    uint64_t late = Nanoseconds(Units(now) - Units(due));
    total += late;
    if (late > worst) worst = late;
  }
  Say("clock_wake_10ms_latency", total / kWakes, worst);
  Check(wrong == 0, "every wake came at or after its alarm", wrong);
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  SetExceptionHandler(kVectorDecrementer, DecrementerHandler, 0, "Decrementer Handler");
  InitializeStandardTick();
  ClockDriver* driver = HighResTimerDriver();
  if (!driver || CreatePrimaryClock(driver, KernelSpace, &high) != Success) {
    Check(false, "the HighResTimer");
    FinishScenario();
  }
  Time start = {60, 0};
  ::SetClockTime(K(high), &start);
  ::DuplicateClock(K(high), 7, &alarm);
  ReprogramHighResTimer();
  CreateScenarioTask("Measurer", Measurer, 0, 100, 1, 1);
}
