// What an I2C part on one of the board's buses looks like to the bus master: it answers its
// address phase, takes or gives data bytes and sees the stop condition.  Every call carries the
// board's time base, so parts with internal timing (an EEPROM's write cycle) need no clock of
// their own.
#pragma once

#include <cstdint>

namespace machine {

class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // The 8-bit bus address with the read/write bit clear.
  virtual uint8_t bus_address() const = 0;
  // A start (or repeated start) with this part's address; false: no acknowledge.
  virtual bool start(bool read, uint64_t now) = 0;
  // A data byte written by the master; false: no acknowledge.
  virtual bool write_byte(uint8_t byte, uint64_t now) = 0;
  // A data byte read by the master.
  virtual uint8_t read_byte(uint64_t now) = 0;
  // The stop condition (also when a message ends by a reset of the master).
  virtual void stop(uint64_t now) = 0;
};

}  // namespace machine
