/*
 * Converts microseconds, 60 ns units and milliseconds to time-base ticks at a cached rate, and
 * busy-waits for the first two.
 */
#include "probe/lib/pb_timebase.h"

#include "probe/lib/pb_board_port.h"

namespace {
// Two first users may both compute it; they store the same value.
uint32_t timebase_hz_cache;
}  // namespace

uint32_t pb_timebase_hz(void) {
  if (timebase_hz_cache == 0) timebase_hz_cache = pb_port_timebase_frequency();
  return timebase_hz_cache;
}

uint64_t pb_timebase_read(void) { return pb_port_read_timebase(); }

uint64_t pb_timebase_ms_ticks(uint32_t milliseconds) {
  return (uint64_t(pb_timebase_hz()) * milliseconds + 999) / 1000;
}

namespace {
void spin(uint64_t ticks) {
  if (ticks == 0) return;
  uint64_t start = pb_timebase_read();
  // Unsigned subtraction keeps the elapsed count right even if the counter wraps.
  while (pb_timebase_read() - start < ticks) {
  }
}
}  // namespace

void pb_delay_us(uint32_t microseconds) {
  spin((uint64_t(microseconds) * pb_timebase_hz() + 999999) / 1000000);
}

void pb_delay_60ns(uint32_t count) {
  // At 25 MHz a count of 1 is 1.5 ticks, rounded up to 2.
  spin((uint64_t(count) * 60 * pb_timebase_hz() + 999999999) / 1000000000);
}
