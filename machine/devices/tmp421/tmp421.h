// The TMP421 temperature sensor: a local channel and one remote diode channel.
//
// A write message starts with the register pointer; further bytes are written to the pointed
// register (the model keeps the writes it does not interpret, such as the diode non-ideality
// setting, and counts software resets).  A read message runs from the pointer; reading a
// temperature's high-byte register gives its high byte and then its low byte, so a two-byte read
// after selecting channel n yields the temperature as a signed 16-bit number in 1/256 degree.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "machine/devices/iic/i2c_target.h"

namespace machine {

class Tmp421 : public I2cTarget {
 public:
  static constexpr uint8_t kLocalHigh = 0x00, kRemoteHigh = 0x01, kLocalLow = 0x10,
                           kRemoteLow = 0x11, kNonIdeality = 0x21, kSoftwareReset = 0xFC,
                           kManufacturerId = 0xFE, kDeviceId = 0xFF;

  enum class Mode { Present, Absent, Nack };

  explicit Tmp421(uint8_t bus_address) : address_(bus_address) {}

  uint8_t bus_address() const override { return address_; }
  bool start(bool read, uint64_t now) override;
  bool write_byte(uint8_t byte, uint64_t now) override;
  uint8_t read_byte(uint64_t now) override;
  void stop(uint64_t now) override;

  // Temperatures in 1/256 degree Celsius.
  void set_local(int16_t value) { local_ = value; }
  void set_remote(int16_t value) { remote_ = value; }
  int16_t local() const { return local_; }
  int16_t remote() const { return remote_; }
  void set_mode(Mode mode) { mode_ = mode; }
  Mode mode() const { return mode_; }

  unsigned resets() const { return resets_; }
  // Every register write the model took, in order: {register, value}.
  const std::vector<std::pair<uint8_t, uint8_t>>& writes() const { return writes_; }
  uint8_t pointer() const { return pointer_; }
  void clear_record() {
    resets_ = 0;
    writes_.clear();
  }

 private:
  uint8_t register_value(uint8_t reg) const;

  uint8_t address_;
  Mode mode_ = Mode::Present;
  int16_t local_ = 0, remote_ = 0;
  uint8_t pointer_ = 0;
  bool pointer_set_ = false;
  bool reading_ = false;
  std::map<uint8_t, uint8_t> registers_;
  unsigned resets_ = 0;
  std::vector<std::pair<uint8_t, uint8_t>> writes_;
};

}  // namespace machine
