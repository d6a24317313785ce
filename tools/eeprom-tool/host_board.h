#pragma once
// The board's I2C side for host programs (tests, eeprom-tool, the bench): the device models on a
// bus of their own, reached through the probe library's board accessors, with a time base that
// advances by a fixed step at every accessor call (and by nothing else), so every run takes the
// same course however loaded the host is.
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "machine/bus/bus.h"
#include "machine/devices/iic/i2c_devices.h"

namespace host_board {

constexpr uint64_t kTicksPerTimebaseRead = 500;  // 1 us
constexpr uint64_t kTicksPerDeviceAccess = 50;   // 100 ns

struct Board {
  uint64_t ticks = 1000000;
  machine::Bus bus;
  machine::I2cDevices devices{[this] { return ticks; }};
  // Called at every accessor call (tests that interleave two writers switch tasks here).
  std::function<void()> on_access;
  unsigned bad_accesses = 0;

  // Backs the EEPROMs by files in dir (empty: memory only).
  bool open(const std::string& dir, std::string* error);
};

// The board the accessors reach; a fresh one also forgets the library's per-board state (the
// set-up buses, the identity cache, the lock hooks), as a new board process would.  open()
// answers null with a message when the board directory cannot be used; fresh() stops then.
Board* open(const std::string& dir, std::string* error);
Board& fresh(const std::string& dir = "");
Board& current();
void forget_library_state();

}  // namespace host_board
