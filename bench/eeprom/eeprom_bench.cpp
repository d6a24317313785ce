// Bytes per second of EEPROM page writes through the firmware's driver (page split, address
// phase, four-byte transfers, acknowledge polling) on the board's model of the configuration
// EEPROM, on the board's time base, beside the part's own limit in the same run: one page per
// write cycle.  The time base advances per register access and per time-base read, so the
// figure is the same on every host; the host time the run took is printed as well.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "machine/devices/eeprom24/eeprom24.h"
#include "probe/lib/pb_error.h"
#include "probe/lib/pb_i2c.h"
#include "tools/eeprom-tool/host_board.h"

int main(int argc, char** argv) {
  uint32_t bytes = 16384;
  if (argc > 1) bytes = uint32_t(strtoul(argv[1], nullptr, 0));
  if (bytes == 0 || bytes > 32768) {
    fprintf(stderr, "usage: eeprom_bench [BYTES (1-32768, default 16384)]\n");
    return 2;
  }
  host_board::Board& board = host_board::fresh();
  std::vector<uint8_t> data(bytes);
  for (uint32_t i = 0; i < bytes; i++) data[i] = uint8_t(i * 7 + 1);

  auto host_start = std::chrono::steady_clock::now();
  uint64_t start = board.ticks;
  err_code r = pb_eeprom_write(0, 0, data.data(), bytes);
  uint64_t ticks = board.ticks - start;
  double host_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
  if (r != ERR_NONE || memcmp(board.devices.eeprom(0)->contents().data(), data.data(), bytes)) {
    printf("eeprom_page_write_driver failed (error %u)\n", r);
    if (err_stack* s = err_stack_get()) err_stack_destructor(s);
    return 1;
  }
  const machine::Eeprom24Geometry& g = board.devices.eeprom(0)->geometry();
  double seconds = double(ticks) / 500e6;
  double driver = bytes / seconds;
  double ideal = g.page / (machine::Eeprom24::kWriteCycleMs / 1000.0);
  printf("eeprom_page_write_driver %.0f B/s (%u bytes, %zu page writes, %.1f ms board time)\n",
         driver, bytes, board.devices.eeprom(0)->commits().size(), seconds * 1000);
  printf("eeprom_page_write_ideal %.0f B/s (%u-byte pages, %u ms write cycle)\n", ideal, g.page,
         machine::Eeprom24::kWriteCycleMs);
  printf("eeprom page write driver / ideal: %.3f\n", driver / ideal);
  printf("eeprom_page_write_host %.1f us per page of host time\n",
         host_s * 1e6 / double(board.devices.eeprom(0)->commits().size()));
  if (err_stack* s = err_stack_get()) err_stack_destructor(s);
  return 0;
}
