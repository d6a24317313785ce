// The probe library's board port in the supervisor: device registers through its mapping of the
// peripheral window, which lies at the registers' own effective addresses (0xE0000000), so an
// address is used as it stands; the time base comes from the board's page (probe_timebase_port).
#include "probe/lib/pb_board_port.h"

uint8_t pb_port_read_device8(uint32_t address) {
  return *reinterpret_cast<volatile const uint8_t*>(uintptr_t(address));
}

void pb_port_write_device8(uint32_t address, uint8_t value) {
  *reinterpret_cast<volatile uint8_t*>(uintptr_t(address)) = value;
}
