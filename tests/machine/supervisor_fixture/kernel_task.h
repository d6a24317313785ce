#pragma once
// What the supervisor tests' kernel fixtures share: the one task a fixture's boot module
// starts, its naps of ten milliseconds of the board's time on a clock of its own, and its wait
// for a name that the supervisor or the test publishes.  Every wait is for a state (the name);
// the naps only space the looks.
#include "kernel_services/startup/startup.h"
#include "oslib/calls/library_calls.h"
#include "oslib/services/resource_client.h"

namespace fixture {

// Ten milliseconds of the board's time on *clock (made on the task's first nap).
inline void Nap(Object* clock) {
  const Time tick = {0, uint32_t((uint64_t(10) << 32) / 1000)};
  if (!*clock) DuplicateClock(StandardTickClock, 7, clock);
  SetClockAlarm(*clock, 0, nullptr, &tick);
  SynchronousReceive(*clock, nullptr);
}

// Procures `name` once it is published, looking every nap: at most `looks` times (0: until it
// is); the object, or 0 when the looks ran out.
inline Object AwaitName(const char* name, Object* clock, uint32_t looks = 0) {
  Object object = 0;
  for (uint32_t look = 0; looks == 0 || look < looks; look++) {
    if (ProcureResource(&object, name, nullptr) == Success) return object;
    Nap(clock);
  }
  return 0;
}

// The start of a boot module's task on a 4 KB heap stack: 0 when it started, else 1.
inline int StartTask(const char* name, void (*entry)(uint32_t), uint32_t priority) {
  return StartKernelTaskOnHeapStack(name, entry, priority, 4096, nullptr) == Success ? 0 : 1;
}

}  // namespace fixture
