#include "machine/devices/fpga/fpga.h"

namespace machine {

void Fpga::reset() {
  // Power-on: PROG floats high on its pull-up, so the FPGA starts clearing itself at once and
  // waits, unconfigured, for a bitstream.
  prog_ = true;
  cclk_ = din_ = done_ = false;
  started_ = true;
  prog_high_us_ = now_us_ ? now_us_() : 0;
  bits_ = bits_after_done_ = din_changes_ = 0;
  partial_ = 0;
  sha_ = Sha256();
  reg3c_ = kReset3c;
  reg41c_ = kReset41c;
  reg494_ = kReset494;
}

bool Fpga::init() const {
  if (!prog_ || init_us_ == kNever) return false;
  return now_us_() >= prog_high_us_ + init_us_;
}

uint32_t Fpga::driven(uint32_t* levels) const {
  *levels = (init() ? kInit : 0) | (done_ ? kDone : 0);
  return kInit | kDone;
}

void Fpga::lines_changed(uint32_t levels) {
  bool prog = levels & kProg, cclk = levels & kCclk, din = levels & kDin;
  if (!prog) {
    // Held in reset: whatever was configured or taken is gone.
    if (prog_) {
      done_ = false;
      bits_ = bits_after_done_ = din_changes_ = 0;
      partial_ = 0;
      sha_ = Sha256();
    }
  } else if (!prog_) {
    prog_high_us_ = now_us_();
  }
  if (prog && prog_ && din != din_) din_changes_++;
  bool rising = cclk && !cclk_;
  prog_ = prog;
  cclk_ = cclk;
  din_ = din;
  if (!rising || !prog_ || !init()) return;
  partial_ = uint8_t(partial_ << 1 | (din ? 1 : 0));
  bits_++;
  if (bits_ % 8 == 0) {
    sha_.update(&partial_, 1);
    partial_ = 0;
  }
  if (done_) {
    bits_after_done_++;
  } else if (done_bits_ != kNever && bits_ >= done_bits_) {
    done_ = true;
    configurations_++;
  }
}

std::string Fpga::digest() const {
  Sha256 copy = sha_;
  return copy.hex();
}

uint32_t Fpga::register_value(uint32_t offset) const {
  switch (offset) {
    case kRegister3c: return reg3c_;
    case kRegister41c: return reg41c_;
    case kRegister494: return reg494_;
    default: return 0;
  }
}

bool Fpga::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset >= kTraceOffset && offset - kTraceOffset < kTraceBytes) {
    uint32_t i = offset - kTraceOffset;
    if (i % size || i + size > kTraceBytes) return false;
    value = 0;
    for (unsigned k = 0; k < size; k++) value = value << 8 | trace_byte(i + k);
    return true;
  }
  if (size != 4) return false;
  switch (offset) {
    case kRegister3c: value = reg3c_; return true;
    case kRegister41c: value = reg41c_; return true;
    case kRegister494: value = reg494_; return true;
    default: return false;
  }
}

bool Fpga::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4) return false;
  switch (offset) {
    case kRegister3c: reg3c_ = value; return true;
    case kRegister41c: reg41c_ = value; return true;
    case kRegister494: reg494_ = value; return true;
    default: return false;
  }
}

}  // namespace machine
