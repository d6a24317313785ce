#pragma once
// What the probe library's device drivers need of the board: byte-wide device registers by
// address and the processor's time base.
//
// The kernel reaches device registers through the board's device operations and the supervisor
// through its mapping of the peripheral window; host tests and host tools route the same calls
// to the board's device models.  The image (or test) that links the drivers provides these.
#include <stdint.h>

// One byte-wide device register read or write at its (effective) address.
uint8_t pb_port_read_device8(uint32_t address);
void pb_port_write_device8(uint32_t address, uint8_t value);

// The 64-bit time base and its rate in ticks per second.
uint64_t pb_port_read_timebase(void);
uint32_t pb_port_timebase_frequency(void);
