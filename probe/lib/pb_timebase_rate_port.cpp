// The time base's rate as an AddressSpace can know it: 2^32 over the fraction of a tick of its
// high-resolution clock (object 6).  The clock's tick is a whole number of 2^-32 s, so the
// rate comes out at or above the true one, and waits computed from it run long, never short.
// Without a readable clock no wait could be trusted: the task stops.
#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "probe/lib/pb_board_port.h"

uint32_t pb_port_timebase_frequency(void) {
  constexpr Object kHighResTimer = 6;
  Time resolution{};
  Error e = GetClockResolution(kHighResTimer, &resolution);
  if (e == Success && (resolution.Seconds != 0 || resolution.Fraction == 0)) e = ArgumentError;
  CheckSuccess(e);
  uint64_t hz = (uint64_t(1) << 32) / resolution.Fraction;
  return hz > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(hz);
}
