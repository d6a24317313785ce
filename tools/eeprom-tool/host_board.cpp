/*
 * Keeps one current board for the process and connects the probe library's device and time-base
 * accessors to it. Opening a board replaces the old one and clears the library's state; from then
 * on device accesses go through the board's bus, and each of them, like each time-base read, moves
 * its clock on. A board must be opened before those accessors run, since they reach it through
 * current().
 */
#include "tools/eeprom-tool/host_board.h"

#include <cstdio>
#include <cstdlib>

#include "probe/lib/pb_board_port.h"
#include "probe/lib/pb_drv_platform_i2c.h"
#include "probe/lib/pb_eepid.h"
#include "probe/lib/pb_i2c.h"

namespace host_board {

namespace {
std::unique_ptr<Board> the_board;
}

bool Board::open(const std::string& dir, std::string* error) {
  return devices.open_files(dir, error) && devices.map(bus, error);
}

void forget_library_state() {
  i2c_driver_reset();
  eepid_reset();
  i2c_set_lock_hooks(nullptr, nullptr);
}

Board* open(const std::string& dir, std::string* error) {
  // The old board is destroyed first, so pointers and references from an earlier open are dead
  // from here on, even when this open fails.
  the_board.reset();
  the_board = std::make_unique<Board>();
  forget_library_state();
  if (!the_board->open(dir, error)) return nullptr;
  return the_board.get();
}

Board& fresh(const std::string& dir) {
  std::string error;
  Board* b = open(dir, &error);
  if (!b) {
    fprintf(stderr, "host_board: %s\n", error.c_str());
    abort();
  }
  return *b;
}

Board& current() { return *the_board; }

}  // namespace host_board

using host_board::current;

uint8_t pb_port_read_device8(uint32_t address) {
  host_board::Board& b = current();
  b.ticks += host_board::kTicksPerDeviceAccess;
  if (b.on_access) b.on_access();
  uint32_t v = 0xFF;
  if (!b.bus.read(address, 1, v)) b.bad_accesses++;
  return uint8_t(v);
}

void pb_port_write_device8(uint32_t address, uint8_t value) {
  host_board::Board& b = current();
  b.ticks += host_board::kTicksPerDeviceAccess;
  if (b.on_access) b.on_access();
  if (!b.bus.write(address, 1, value)) b.bad_accesses++;
}

uint64_t pb_port_read_timebase(void) {
  host_board::Board& b = current();
  b.ticks += host_board::kTicksPerTimebaseRead;
  return b.ticks;
}

uint32_t pb_port_timebase_frequency(void) { return 500000000u; }
