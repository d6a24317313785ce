#include "machine/devices/tmp421/tmp421.h"

namespace machine {

bool Tmp421::start(bool read, uint64_t now) {
  (void)now;
  if (mode_ == Mode::Absent) return false;
  reading_ = read;
  pointer_set_ = false;
  return true;
}

bool Tmp421::write_byte(uint8_t byte, uint64_t now) {
  (void)now;
  if (mode_ != Mode::Present) return false;
  if (!pointer_set_) {
    pointer_ = byte;
    pointer_set_ = true;
    return true;
  }
  writes_.push_back({pointer_, byte});
  if (pointer_ == kSoftwareReset) {
    resets_++;
    registers_.clear();
  } else {
    registers_[pointer_] = byte;
  }
  return true;
}

uint8_t Tmp421::register_value(uint8_t reg) const {
  switch (reg) {
    case kLocalHigh: return uint8_t(uint16_t(local_) >> 8);
    case kRemoteHigh: return uint8_t(uint16_t(remote_) >> 8);
    case kLocalLow: return uint8_t(local_);
    case kRemoteLow: return uint8_t(remote_);
    case kManufacturerId: return 0x55;
    case kDeviceId: return 0x21;
    default: {
      auto it = registers_.find(reg);
      return it == registers_.end() ? 0 : it->second;
    }
  }
}

uint8_t Tmp421::read_byte(uint64_t now) {
  (void)now;
  if (mode_ != Mode::Present) return 0xFF;
  uint8_t v = register_value(pointer_);
  // A temperature's high byte is followed by its low byte; other registers run on.
  if (pointer_ == kLocalHigh) pointer_ = kLocalLow;
  else if (pointer_ == kRemoteHigh) pointer_ = kRemoteLow;
  else pointer_ = uint8_t(pointer_ + 1);
  return v;
}

void Tmp421::stop(uint64_t now) {
  (void)now;
  // The pointer stays where the last message left it; a read after a stop starts there, but the
  // temperature pair restarts at its high byte, as the firmware selects a channel before each
  // read.
  if (pointer_ == kLocalLow && reading_) pointer_ = kLocalHigh;
  else if (pointer_ == kRemoteLow && reading_) pointer_ = kRemoteHigh;
  reading_ = false;
}

}  // namespace machine
