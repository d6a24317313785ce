// The time base in an AddressSpace: read without a trap from the board's time-base page, which
// every AddressSpace sees read-only at the same address.  The board keeps it so that this gives
// exactly what the kernel's read gives at the same moment (or, where user code cannot count
// the time itself, the time base at the start of the task's run, which the next run moves on).
#include "machine/abi/board_abi.h"
#include "probe/lib/pb_board_port.h"

uint64_t pb_port_read_timebase(void) {
  const volatile BoardTimeBasePage* page =
      reinterpret_cast<const volatile BoardTimeBasePage*>(uintptr_t(BOARD_TIMEBASE_PAGE));
  for (;;) {
    uint32_t sequence = page->sequence;
    if (sequence & 1) continue;
    asm volatile("" ::: "memory");
    uint32_t mode = page->mode, mult = page->mult;
    uint64_t base = page->base, counter_base = page->counter_base;
    uint64_t counter = 0;
    if (mode == BOARD_TIMEBASE_COUNTER) {
      uint32_t low, high;
      asm volatile("rdtsc" : "=a"(low), "=d"(high));
      counter = (uint64_t(high) << 32) | low;
    }
    asm volatile("" ::: "memory");
    if (page->sequence != sequence) continue;
    if (mode != BOARD_TIMEBASE_COUNTER) return base;
    return base + board_timebase_scale(counter - counter_base, mult);
  }
}
