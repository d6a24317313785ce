// The EMAC, TAH and bridge models.
#include "machine/devices/emac/emac.h"

#include <cstring>

namespace machine {

Emac::Emac(std::string name, MdioBus* mdio) : name_(std::move(name)), mdio_(mdio) { reset(); }

void Emac::reset() {
  mr0_ = mr1_ = tmr1_ = rmr_ = isr_ = iser_ = iahr_ = ialr_ = trtr_ = rwmr_ = 0;
  stacr_ = kStacrComplete;
  soft_reset_left_ = 0;
  stacr_left_ = 0;
  update_irq();
}

// Every access to the block counts down a soft reset in progress.
void Emac::access_tick() {
  if (soft_reset_left_ > 0 && soft_reset_left_ != kNever) --soft_reset_left_;
}

void Emac::update_irq() { irq_.set((isr_ & iser_) != 0); }

void Emac::raise_status(uint32_t bits) {
  isr_ |= bits;
  update_irq();
}

bool Emac::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4 || (offset & 3) != 0) return false;
  access_tick();
  switch (offset) {
    case MR0: {
      value = mr0_ & (kMr0TxEnable | kMr0RxEnable);
      if (soft_reset_left_ > 0) value |= kMr0SoftReset;
      if (!(mr0_ & kMr0RxEnable) || soft_reset_left_ > 0) value |= kMr0RxIdle;
      if (!(mr0_ & kMr0TxEnable) || soft_reset_left_ > 0) value |= kMr0TxIdle;
      return true;
    }
    case MR1: value = mr1_; return true;
    case TMR0: value = 0; return true;
    case TMR1: value = tmr1_; return true;
    case RMR: value = rmr_; return true;
    case ISR: value = isr_; return true;
    case ISER: value = iser_; return true;
    case IAHR: value = iahr_; return true;
    case IALR: value = ialr_; return true;
    case STACR: value = mdio_ ? read_stacr() : 0; return true;
    case TRTR: value = trtr_; return true;
    case RWMR: value = rwmr_; return true;
    default: value = 0; return true;  // the block's other registers: unused, read as zero
  }
}

bool Emac::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3) != 0) return false;
  access_tick();
  switch (offset) {
    case MR0:
      if (value & kMr0SoftReset) {
        // The soft reset returns every register of the MAC to its reset value.
        uint32_t keep_stacr = stacr_;
        unsigned keep_stacr_left = stacr_left_;
        reset();
        stacr_ = keep_stacr;
        stacr_left_ = keep_stacr_left;
        ++soft_resets_;
        soft_reset_left_ = soft_reset_accesses_;
        return true;
      }
      mr0_ = value & (kMr0TxEnable | kMr0RxEnable);
      return true;
    case MR1: mr1_ = value; return true;
    case TMR0:
      if ((value & kTmr0Fetch) && on_transmit_fetch) on_transmit_fetch();
      return true;
    case TMR1: tmr1_ = value; return true;
    case RMR: rmr_ = value; return true;
    case ISR: isr_ &= ~value; update_irq(); return true;
    case ISER: iser_ = value; update_irq(); return true;
    case IAHR: iahr_ = value & 0xFFFF; return true;
    case IALR: ialr_ = value; return true;
    case STACR: if (mdio_) write_stacr(value); return true;
    case TRTR: trtr_ = value; return true;
    case RWMR: rwmr_ = value; return true;
    default: return true;
  }
}

uint32_t Emac::read_stacr() {
  if (stacr_left_ > 0 && stacr_left_ != kNever && --stacr_left_ == 0) stacr_ |= kStacrComplete;
  return stacr_;
}

// One MDIO operation: address in bits 5-9, register in bits 0-4, write data in the high half.
// The operation runs at once; only the completion is held back.
void Emac::write_stacr(uint32_t value) {
  unsigned address = (value >> 5) & 31, reg = value & 31;
  ++mdio_operations_;
  if (value & kStacrWrite) {
    mdio_->write(address, reg, uint16_t(value >> 16));
    stacr_ = value & 0xFFFF0000;
  } else if (value & kStacrRead) {
    stacr_ = uint32_t(mdio_->read(address, reg)) << 16;
  } else {
    return;  // neither a read nor a write: no operation starts
  }
  stacr_ |= value & 0x03FF;  // the address and register of the operation stay readable
  stacr_left_ = stacr_accesses_;
  if (stacr_left_ == 0) stacr_ |= kStacrComplete;
}

bool Emac::accepts(const uint8_t* destination) const {
  if (rmr_ & kRmrPromiscuous) return true;
  static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (std::memcmp(destination, kBroadcast, 6) == 0) return (rmr_ & kRmrBroadcast) != 0;
  if (destination[0] & 1) return (rmr_ & kRmrMulticast) != 0;
  if (!(rmr_ & kRmrIndividual)) return false;
  uint8_t own[6] = {uint8_t(iahr_ >> 8), uint8_t(iahr_),       uint8_t(ialr_ >> 24),
                    uint8_t(ialr_ >> 16), uint8_t(ialr_ >> 8), uint8_t(ialr_)};
  return std::memcmp(destination, own, 6) == 0;
}

std::vector<uint8_t> Emac::transmit_image(const uint8_t* frame, size_t length, uint16_t control) {
  std::vector<uint8_t> out(frame, frame + length);
  if ((control & kTxPad) && out.size() < kMinimumFrame) out.resize(kMinimumFrame, 0);
  return out;
}

bool Tah::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4) return false;
  if (reset_left_ > 0 && reset_left_ != Emac::kNever && --reset_left_ == 0) mr_ &= ~kSoftReset;
  value = offset == REVID ? kRevision : offset == MR ? mr_ : 0;
  return true;
}

bool Tah::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4) return false;
  if (offset == MR) {
    mr_ = value;
    if (value & kSoftReset) {
      reset_left_ = soft_reset_accesses_;
      if (reset_left_ == 0) mr_ &= ~kSoftReset;
    }
  }
  return true;
}

bool EthernetBridge::read(uint32_t offset, unsigned size, uint32_t& value) {
  if (size != 4) return false;
  switch (offset) {
    case FER: value = fer_; return true;
    case SSR: value = ssr_; return true;
    case SMIISR: value = has_smiisr_ ? smiisr_ : 0; return true;
    default: return false;
  }
}

bool EthernetBridge::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4) return false;
  switch (offset) {
    case FER: fer_ = value; return true;
    case SSR: ssr_ = value; return true;
    case SMIISR: return true;
    default: return false;
  }
}

}  // namespace machine
