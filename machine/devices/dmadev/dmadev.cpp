#include "machine/devices/dmadev/dmadev.h"

#include <cstring>

namespace machine {

bool DmaDevice::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset >= kBufferOffset) {
    uint32_t at = offset - kBufferOffset;
    if (at % size) return false;
    value = 0;
    for (unsigned i = 0; i < size; i++) value = value << 8 | buffer_[at + i];
    return true;
  }
  if (size != 4) return false;
  switch (offset) {
    case ADDRESS: value = address_; return true;
    case LENGTH: value = length_; return true;
    case DIRECTION: value = direction_; return true;
    case COMMAND: value = 0; return true;
    case STATUS: value = status_; return true;
    case DELAY: value = delay_; return true;
    case ID: value = kId; return true;
    case TRANSFERS: value = transfers_; return true;
    case STOPPED: value = stopped_; return true;
    case OFFSET: value = offset_; return true;
  }
  return false;
}

bool DmaDevice::write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset >= kBufferOffset) {
    uint32_t at = offset - kBufferOffset;
    if (at % size) return false;
    for (unsigned i = size; i-- > 0; value >>= 8) buffer_[at + i] = uint8_t(value);
    return true;
  }
  if (size != 4) return false;
  switch (offset) {
    case ADDRESS: address_ = value; return true;
    case LENGTH: length_ = value; return true;
    case DIRECTION:
      if (value > FROM_MEMORY) return false;
      direction_ = value;
      return true;
    case COMMAND:
      if (value == GO) go();
      else if (value == STOP) stop();
      else return false;
      return true;
    case STATUS:
      status_ &= ~(value & (DONE | ERROR));
      if (!(status_ & (DONE | ERROR))) irq_.set(false);
      return true;
    case DELAY: delay_ = value; return true;
    case OFFSET: offset_ = value; return true;
  }
  return false;
}

void DmaDevice::go() {
  // The running transfer is not disturbed by a second GO.
  if (status_ & BUSY) {
    finish(status_ | ERROR);
    return;
  }
  if (length_ == 0 || offset_ >= kBufferSize || length_ > kBufferSize - offset_ ||
      !ram_.contains(address_, length_)) {
    finish(ERROR);
    return;
  }
  run_address_ = address_;
  run_length_ = length_;
  run_direction_ = direction_;
  run_offset_ = offset_;
  if (delay_ == 0) {
    complete();
    return;
  }
  status_ = BUSY;
  pending_ = events_.add(clock_.now() + delay_, [this] {
    pending_ = 0;
    complete();
  });
  timers_changed_();
}

void DmaDevice::complete() {
  uint8_t* memory = ram_.host(run_address_);
  uint8_t* buffer = buffer_ + run_offset_;
  if (run_direction_ == TO_MEMORY) std::memcpy(memory, buffer, run_length_);
  else std::memcpy(buffer, memory, run_length_);
  transfers_++;
  finish((status_ & ~BUSY) | DONE);
}

void DmaDevice::finish(uint32_t status) {
  status_ = status;
  irq_.set(true);
}

void DmaDevice::stop() {
  if (pending_) {
    events_.cancel(pending_);
    pending_ = 0;
    stopped_++;
  }
  status_ = 0;
  irq_.set(false);
}

void DmaDevice::reset() {
  if (pending_) events_.cancel(pending_);
  pending_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
  address_ = length_ = direction_ = delay_ = status_ = offset_ = 0;
  transfers_ = stopped_ = 0;
  irq_.set(false);
}

}  // namespace machine
