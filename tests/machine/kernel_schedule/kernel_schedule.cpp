// Three kernel tasks share level 10 with (slice, weight) (3, 2), (1, 1) and (2, 1).  Each one
// notes every tick interval in which it runs; the trace must be the rotation exactly: A runs its
// three ticks, gives way to B and C, runs three more and waits in the overflow queue; from the
// second cycle on the level starts with B and C, and A's two slices follow each other.
#include "kernel/board/bsp.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_schedule";

namespace {

constexpr uint32_t kIntervals = 27;  // three cycles of nine ticks
const char kExpected[kIntervals + 1] = "AAABCCAAA" "BCCAAAAAA" "BCCAAAAAA";

volatile char trace[kIntervals];
// The interval in which the first task ran: a loaded host may let a tick pass during start-up
// (virtual time runs with real time while the processor works), so the trace counts from there.
volatile uint32_t first_interval = 0xffffffffu;
volatile uint32_t entries[kIntervals];
TaskRecord* tasks[3];

void Report() {
  char seen[kIntervals + 1];
  bool once = true;
  for (uint32_t t = 0; t < kIntervals; t++) {
    seen[t] = trace[t] ? trace[t] : '.';
    once = once && entries[t] == 1;
  }
  seen[kIntervals] = 0;
  Say("trace    ");
  Say(seen);
  Say("\nexpected ");
  Say(kExpected);
  Say("\n");
  bool same = true;
  for (uint32_t t = 0; t < kIntervals; t++) same = same && seen[t] == kExpected[t];
  Check(same, "the tick-by-tick trace is the weighted rotation");
  Check(once, "each interval belongs to exactly one task");
  // A ran 6 of every 9 ticks in whole slices of 3, B 1 and C 2.
  Check(tasks[0]->TotalTicks == 18 && tasks[1]->TotalTicks == 3 && tasks[2]->TotalTicks == 6,
        "the finished slices add up", tasks[0]->TotalTicks,
        tasks[1]->TotalTicks << 16 | tasks[2]->TotalTicks);
  FinishScenario();
}

void Body(uint32_t name) {
  uint32_t last = 0xffffffffu;
  for (;;) {
    if (first_interval == 0xffffffffu) first_interval = TicksProcessed;
    uint32_t t = TicksProcessed - first_interval;
    if (t >= kIntervals) Report();
    if (t != last) {
      trace[t] = char(name);
      entries[t] = entries[t] + 1;
      last = t;
    }
    BSP_Idle();
  }
}

}  // namespace

void ScenarioMain() {
  tasks[0] = CreateScenarioTask("A", Body, 'A', 10, 2, 3);
  tasks[1] = CreateScenarioTask("B", Body, 'B', 10, 1, 1);
  tasks[2] = CreateScenarioTask("C", Body, 'C', 10, 1, 2);
}
