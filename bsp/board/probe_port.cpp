// What the probe library's kernel copy needs of the board: device registers through the
// board's device operations (effective addresses, through the static TLB), the time base at
// the computed clock, and the kernel's stop routine for its dtraps.
#include "bsp/board/board_startup.h"
#include "bsp/board/soc.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "probe/lib/pb_board_port.h"
#include "probe/lib/pb_os_vantorius.h"

uint8_t pb_port_read_device8(uint32_t address) { return BSP_ReadByte(address); }
void pb_port_write_device8(uint32_t address, uint8_t value) { BSP_WriteByte(value, address); }
uint64_t pb_port_read_timebase(void) { return BoardOperations->ReadTimeBase(); }
uint32_t pb_port_timebase_frequency(void) { return BSP_GetTimeBaseFrequency(); }

void dtrap(const err_location*) { INTERRUPT_Panic(nullptr, 314); }
