// A Micron SyncFlash module (two 16-bit chips on a 32-bit bus) behind a target SDRAM controller.
//
// The controller's mode register of each bank (SdramModeRegisters, 32-bit registers at offsets
// 0 and 4 of its range) chooses what the next cycles of that bank are, in bits 28-30:
//   0 normal: reads answer the array; a write of 0xD0D0D0D0 confirms a loaded erase;
//   1 active: a read opens a row (no other effect);
//   6 load command: a write loads the command carried in bits 8-15 of its word address (the
//     rest of the address, with those bits cleared, is the target: 0x50 clears the status,
//     0x20 sets up an erase of the block there);
//   7 status and program: reads answer the status register of both chips (bit 7 of each
//     16-bit half: ready), writes program data (bits can only be cleared).
// Every access advances the model clock by the cycle time; programs and erases keep a chip busy
// for the modelled time, the second chip a little longer than the first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "machine/bus/bus.h"
#include "machine/devices/norflash/norflash_chip.h"
#include "machine/devices/norflash/norflash_image.h"

namespace machine::norflash {

class SdramModeRegisters : public BusDevice {
 public:
  const char* name() const override { return "sdram mode registers"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override { mode_[0] = mode_[1] = 0; }
  unsigned cycle_kind(unsigned bank) const { return (mode_[bank & 1] >> 28) & 7u; }
  uint32_t mode(unsigned bank) const { return mode_[bank & 1]; }

 private:
  uint32_t mode_[2] = {0, 0};
};

class SyncFlashDevice : public BusDevice {
 public:
  static constexpr uint32_t kBytes = 16u << 20;      // both chips
  static constexpr uint32_t kBlockBytes = 1u << 20;  // a block of both chips
  SyncFlashDevice(SdramModeRegisters* controller, unsigned bank, NorClock* clock,
                  std::unique_ptr<NorImage> image = nullptr);

  const char* name() const override { return "syncflash"; }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;

  NorImage& image() { return *image_; }
  bool busy(unsigned chip) const;
  uint64_t program_ns = 10000;
  uint64_t erase_ns = 200000;
  uint64_t cycle_ns = 100;

 private:
  SdramModeRegisters* controller_;
  unsigned bank_;
  NorClock* clock_;
  std::unique_ptr<NorImage> image_;
  uint64_t busy_until_[2] = {0, 0};
  bool erase_loaded_ = false;
  uint32_t erase_target_ = 0;
};

}  // namespace machine::norflash
