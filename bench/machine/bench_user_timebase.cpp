// The user program's time-base reads: the probe library's port, as an AddressSpace's drivers
// read the time base, without a trap.
#include <stdint.h>

#include "probe/lib/pb_board_port.h"

extern "C" void user_timebase_reads(uint32_t count) {
  uint64_t last = 0;
  for (uint32_t i = 0; i < count; i++) last = pb_port_read_timebase();
  // Kept in a register: the program has no data page of its own.
  asm volatile("" ::"r"(uint32_t(last)), "r"(uint32_t(last >> 32)));
}
