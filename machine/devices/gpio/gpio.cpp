#include "machine/devices/gpio/gpio.h"

namespace machine {

uint32_t* Gpio::plain(uint32_t offset) {
  switch (offset) {
    case OSRH: return &osrh_;
    case OSRL: return &osrl_;
    case TSRH: return &tsrh_;
    case TSRL: return &tsrl_;
    case RR1: return &rr1_;
    case ISR1H: return &isr1h_;
    case ISR1L: return &isr1l_;
    default: return nullptr;
  }
}

uint32_t Gpio::levels() const {
  // Driven low: push-pull lines with OR 0 and open-drain lines with OR 0; driven high:
  // push-pull lines with OR 1.  The rest float to the peripheral's level or the pull-up.
  uint32_t low = tcr_ & ~or_;
  uint32_t high = tcr_ & ~odr_ & or_;
  uint32_t outside = 0xFFFFFFFFu;
  if (peripheral_.driven) {
    uint32_t levels = 0;
    uint32_t mask = peripheral_.driven(&levels);
    outside = (outside & ~mask) | (levels & mask);
  }
  return high | (outside & ~low & ~high);
}

bool Gpio::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4) return false;
  switch (offset) {
    case OR: value = or_; return true;
    case TCR: value = tcr_; return true;
    case ODR: value = odr_; return true;
    case IR: value = levels(); return true;
    default:
      if (uint32_t* r = plain(offset)) {
        value = *r;
        return true;
      }
      return false;
  }
}

bool Gpio::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4) return false;
  switch (offset) {
    case OR: or_ = value; output_writes_++; break;
    case TCR: tcr_ = value; break;
    case ODR: odr_ = value; break;
    case IR: break;  // read only
    default:
      if (uint32_t* r = plain(offset)) {
        *r = value;
        break;
      }
      return false;
  }
  writes_++;
  if (peripheral_.levels_changed) peripheral_.levels_changed(levels());
  return true;
}

void Gpio::reset() {
  or_ = tcr_ = odr_ = 0;
  osrh_ = osrl_ = tsrh_ = tsrl_ = rr1_ = isr1h_ = isr1l_ = 0;
  if (peripheral_.levels_changed) peripheral_.levels_changed(levels());
}

}  // namespace machine
