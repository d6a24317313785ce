/*
 * Turns 32-bit bus cycles into flash operations by asking the controller's mode register what kind
 * of cycle the bank is set to, so software must write the mode before each change of access. An
 * erase takes two writes: one loads the block, the next normal write confirms it. The image
 * changes at once; the busy times, compared with the shared clock, delay only the ready bits and
 * the next operation.
 */
#include "machine/devices/norflash/syncflash.h"

namespace machine::norflash {

bool SdramModeRegisters::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4 || offset > 4 || offset % 4) return false;
  value = mode_[offset / 4];
  return true;
}

bool SdramModeRegisters::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || offset > 4 || offset % 4) return false;
  mode_[offset / 4] = value;
  return true;
}

SyncFlashDevice::SyncFlashDevice(SdramModeRegisters* controller, unsigned bank, NorClock* clock,
                                 std::unique_ptr<NorImage> image)
    : controller_(controller),
      bank_(bank),
      clock_(clock),
      image_(image ? std::move(image) : NorImage::in_memory(kBytes)) {}

void SyncFlashDevice::reset() {
  busy_until_[0] = busy_until_[1] = 0;
  erase_loaded_ = false;
}

bool SyncFlashDevice::busy(unsigned chip) const { return clock_->now_ns() < busy_until_[chip & 1]; }

bool SyncFlashDevice::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4 || offset % 4 || uint64_t(offset) + 4 > kBytes) return false;
  clock_->advance(cycle_ns);
  if (controller_->cycle_kind(bank_) == 7) {
    value = (busy(0) ? 0 : 0x00800000u) | (busy(1) ? 0 : 0x00000080u);
    return true;
  }
  const uint8_t* d = image_->data() + offset;
  // The lowest address supplies the top byte: image bytes 12 34 56 78 read as 0x12345678.
  value = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
  return true;
}

bool SyncFlashDevice::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || offset % 4 || uint64_t(offset) + 4 > kBytes) return false;
  clock_->advance(cycle_ns);
  uint64_t now = clock_->now_ns();
  switch (controller_->cycle_kind(bank_)) {
    case 6: {
      uint32_t word = offset / 4;
      uint32_t command = (word >> 8) & 0xFF;
      // Offset 0x308000 is word 0xC2000: command 0x20, target 0x300000.
      uint32_t target = (word & ~0xFF00u) * 4;
      if (command == 0x20) {
        erase_loaded_ = true;
        erase_target_ = target - target % kBlockBytes;
      }
      return true;
    }
    case 7: {
      if (busy(0) || busy(1)) return true;
      uint8_t* d = image_->data() + offset;
      for (unsigned i = 0; i < 4; ++i) d[i] &= uint8_t(value >> (24 - 8 * i));
      busy_until_[0] = now + program_ns;
      busy_until_[1] = now + program_ns + program_ns / 2;
      return true;
    }
    case 0:
      // The unsigned subtraction wraps for an offset below the target, so one comparison checks
      // both ends of the block.
      if (erase_loaded_ && value == 0xD0D0D0D0u && offset - erase_target_ < kBlockBytes &&
          !busy(0) && !busy(1)) {
        uint8_t* d = image_->data() + erase_target_;
        for (uint32_t i = 0; i < kBlockBytes; ++i) d[i] = 0xFF;
        busy_until_[0] = now + erase_ns;
        busy_until_[1] = now + erase_ns + erase_ns / 2;
      }
      // A normal write drops the loaded erase whether or not it confirmed it.
      erase_loaded_ = false;
      return true;
    default: return true;
  }
}

}  // namespace machine::norflash
