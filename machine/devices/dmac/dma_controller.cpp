#include "machine/devices/dmac/dma_controller.h"

#include <vector>

namespace machine {

bool DmaController::read_dcr(uint32_t dcrn, uint32_t& value) {
  if (dcrn < kFirstDcr || dcrn >= kFirstDcr + kDcrCount) return false;
  value = registers_[dcrn - kFirstDcr];
  return true;
}

bool DmaController::write_dcr(uint32_t dcrn, uint32_t value) {
  if (dcrn < kFirstDcr || dcrn >= kFirstDcr + kDcrCount) return false;
  uint32_t& r = registers_[dcrn - kFirstDcr];
  if (dcrn == kStatus) {
    r &= ~value;
  } else {
    r = value;
    if (dcrn == kControl0) {
      if (value & kEnable) start();
      else stop();
    }
  }
  update_line();
  return true;
}

void DmaController::start() {
  if (pending_) return;  // a running channel goes on as it was started
  auto reg = [this](uint32_t dcrn) { return uint64_t(registers_[dcrn - kFirstDcr]); };
  run_source_ = (reg(kSourceHigh0) & 0xF) << 32 | reg(kSourceLow0);
  run_destination_ = (reg(kDestinationHigh0) & 0xF) << 32 | reg(kDestinationLow0);
  run_words_ = uint32_t(reg(kCount0)) & kCountMask;
  pending_ = events_.add(now_() + ticks_for_us_(delay_us_), [this] {
    pending_ = 0;
    complete();
  });
  timers_changed_();
}

void DmaController::complete() {
  // Everything is read before anything is written: a copy that cannot be made whole writes
  // nothing.
  uint32_t length = run_words_ * 4;
  bool ok = run_destination_ >> 32 == 0 &&
            (length == 0 || ram_.contains(uint32_t(run_destination_), length));
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; ok && i < run_words_; i++) {
    uint64_t from = run_source_ + 4ull * i;
    uint32_t word = 0;
    if (from >> 32 == 0 && ram_.contains(uint32_t(from), 4)) {
      const uint8_t* p = ram_.host(uint32_t(from));
      word = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    } else if (!bus_.read(from, 4, word)) {
      ok = false;
      break;
    }
    for (int k = 0; k < 4; k++) bytes[4 * i + k] = uint8_t(word >> (24 - 8 * k));
  }
  uint32_t& status = registers_[kStatus - kFirstDcr];
  if (ok) {
    if (length) std::copy(bytes.begin(), bytes.end(), ram_.host(uint32_t(run_destination_)));
    registers_[kCount0 - kFirstDcr] &= ~kCountMask;
    status |= kDone0;
    transfers_++;
    bytes_ += length;
  } else {
    status |= kError0;
    errors_++;
  }
  update_line();
}

void DmaController::stop() {
  if (pending_) {
    events_.cancel(pending_);
    pending_ = 0;
    stopped_++;
  }
}

void DmaController::update_line() {
  uint32_t status = registers_[kStatus - kFirstDcr];
  uint32_t control = registers_[kControl0 - kFirstDcr];
  irq_.set((status & (kDone0 | kError0)) && (control & kInterruptEnable));
}

void DmaController::reset() {
  if (pending_) events_.cancel(pending_);
  pending_ = 0;
  for (uint32_t& r : registers_) r = 0;
  transfers_ = errors_ = stopped_ = bytes_ = 0;
  irq_.set(false);
}

}  // namespace machine
