// A 4 KB memory page the board fills from a file at every reset: the boot-info block the boot
// ROM leaves behind (writable, as the SRAM it is) and the OTP information page (read only;
// a write is a bus error).  Bytes the file does not supply read as erased flash (0xFF).
// Reads answer the big-endian value of the bytes, as the 440 loads them.
#pragma once

#include <cstdint>
#include <string>

#include "machine/bus/bus.h"

namespace machine {

class BootMemory : public BusDevice {
 public:
  static constexpr uint32_t kSize = 4096;
  BootMemory(std::string name, std::string path, bool writable);
  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  // Loads the file again (the boot ROM's work at reset).
  void reset() override;
  // Bytes the file supplied at the last load.
  uint32_t loaded() const { return loaded_; }

 private:
  std::string name_, path_;
  bool writable_;
  uint8_t bytes_[kSize];
  uint32_t loaded_ = 0;
};

}  // namespace machine
