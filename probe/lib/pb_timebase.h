#pragma once
// The processor's time base as probe code uses it: short busy waits and time-outs of polled
// device drivers.
#include <stdint.h>

// Ticks per second, computed on first use and cached (the board support's computed clock in
// the kernel, through the board port).
uint32_t pb_timebase_hz(void);
uint64_t pb_timebase_read(void);
// Spins until at least `microseconds` have passed on the time base; 0 returns at once.
void pb_delay_us(uint32_t microseconds);
// Spins for at least `count` x 60 nanoseconds.
void pb_delay_60ns(uint32_t count);
// Ticks in `milliseconds`, rounded up: (hz * ms + 999) / 1000.
uint64_t pb_timebase_ms_ticks(uint32_t milliseconds);
