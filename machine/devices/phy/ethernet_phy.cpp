// The PHY model: standard registers and one vendor layout per profile.
#include "machine/devices/phy/ethernet_phy.h"

namespace machine {

namespace {

constexpr uint16_t kControlDefault = 0x1140;  // auto-negotiation on, full duplex, 1000 select
constexpr uint16_t kControlRestartAutoneg = 0x0200;
constexpr uint16_t kStatusBase = 0x7949;       // abilities; auto-negotiation able (bit 3)

// Gives 0 when the condition is false, so the register layouts below can simply be ORed together.
uint16_t b(bool set, unsigned n) { return set ? uint16_t(1u << n) : 0; }

unsigned speed_index(unsigned speed) { return speed == 1000 ? 2 : speed == 100 ? 1 : 0; }

}  // namespace

EthernetPhy::EthernetPhy(PhyProfile profile) : profile_(profile) { reset(); }

// Register 2 answers the upper half and register 3 the lower: profile A reads 0x0015, then 0xF430.
uint32_t EthernetPhy::identifier() const {
  switch (profile_) {
    case PhyProfile::A: return 0x0015F430;
    case PhyProfile::B: return 0x02A80150;
    case PhyProfile::C: return 0x78100003;
    case PhyProfile::D: return 0x001378E1;
    case PhyProfile::E: return 0x20005C10;
    case PhyProfile::F: return 0x00225541;
    case PhyProfile::G: return 0x004061E0;
    case PhyProfile::H: return 0x00406212;
    case PhyProfile::I: return 0x002060E1;
    case PhyProfile::J: return 0x01410CC1;
    case PhyProfile::K: return 0x0181B881;
    case PhyProfile::L: return 0x00221619;
    case PhyProfile::M: return 0x000FC413;
    case PhyProfile::Generic: return 0x12345670;
  }
  return 0;
}

// The link state set by set_link() survives a reset, since it belongs to the cable side; with the
// link up, negotiation starts over.
void EthernetPhy::reset() {
  regs_.fill(0);
  regs_[0] = kControlDefault;
  writes_.clear();
  latched_low_ = false;
  negotiating_ = up_ ? autoneg_reads_ : 0;
}

// Compares the new state with the old fields, so those are overwritten last. A repeated call with
// the same values restarts nothing. A drop is latched for status() even if the link returns before
// anyone reads it.
void EthernetPhy::set_link(bool up, unsigned speed, bool full_duplex) {
  if (up != up_ || speed != speed_ || full_duplex != full_) link_reads_ = 0;
  if (up_ && !up) latched_low_ = true;
  if (up && (!up_ || speed != speed_ || full_duplex != full_)) negotiating_ = autoneg_reads_;
  if (!up) negotiating_ = 0;
  up_ = up;
  speed_ = speed;
  full_ = full_duplex;
}

// A 1000 link on a part without gigabit is reported as 100, so the layouts for such parts need no
// 1000 case.
unsigned EthernetPhy::reported_speed() const {
  bool gigabit = profile_ == PhyProfile::I || profile_ == PhyProfile::J ||
                 profile_ == PhyProfile::M || profile_ == PhyProfile::Generic;
  if (speed_ >= 1000) return gigabit ? 1000 : 100;
  return speed_ >= 100 ? 100 : 10;
}

// Profiles H and K overlay resolved mode bits on the stored value without changing it. For K, the
// default 0x1140 with a resolved 100 half-duplex link reads 0x3040.
uint16_t EthernetPhy::control() const {
  uint16_t value = regs_[0];
  bool res = resolved();
  unsigned s = reported_speed();
  if (profile_ == PhyProfile::H) value = (value & ~0x2000) | b(res, 13);
  if (profile_ == PhyProfile::K)
    value = (value & ~0x2100) | b(res && s == 100, 13) | b(res && full_, 8);
  return value;
}

// Link status latches low: the first read after a drop shows the link down and clears the latch,
// the second shows the present state. Hence reading has a side effect. Link up and resolved gives
// 0x796D.
uint16_t EthernetPhy::status() {
  bool link = up_ && !latched_low_;
  latched_low_ = false;
  return kStatusBase | b(link, 2) | b(resolved(), 5);
}

// Marks the registers answered from the model's state, not from regs_. It must agree with
// vendor(), which mostly ignores the register number and relies on this check.
bool EthernetPhy::computed(unsigned reg) const {
  if (reg <= 3) return true;
  switch (profile_) {
    case PhyProfile::A: return reg == 17;
    case PhyProfile::B: return reg == 16;
    case PhyProfile::C: return reg == 20;
    case PhyProfile::D: return reg == 17;
    case PhyProfile::E: return reg == 16;
    case PhyProfile::F: return reg == 18;
    case PhyProfile::G: case PhyProfile::H: return reg == 24 || reg == 25;
    case PhyProfile::I: return reg == 25;
    case PhyProfile::J: return reg == 17;
    case PhyProfile::K: return false;
    case PhyProfile::L: return reg == 31;
    case PhyProfile::M: return reg == 17 || reg == 28;
    case PhyProfile::Generic: return false;
  }
  return false;
}

// The vendor registers that report the resolved mode, each in its part's layout.
uint16_t EthernetPhy::vendor(unsigned reg) const {
  bool res = resolved();
  unsigned s = reported_speed();
  bool f = full_;
  switch (profile_) {
    case PhyProfile::A: return res ? b(true, 0) | b(s == 100, 15) | b(f, 14) : 0;
    case PhyProfile::B: return res ? b(s == 100, 1) | b(f, 0) : 0;
    case PhyProfile::C: return res ? b(true, 13) | b(s == 100, 11) | b(f, 12) : 0;
    case PhyProfile::D:
      if (!up_) return 0;
      // Bits 10 and 8 follow the link alone; the others wait for the resolved mode. A resolved 100
      // full-duplex link reads 0x4780.
      return b(true, 10) | b(true, 8) | (res ? b(true, 7) | b(s == 100, 14) | b(f, 9) : 0);
    // Bit 1 marks 10, not 100 as in the layouts above.
    case PhyProfile::E: return res ? b(true, 0) | b(s == 10, 1) | b(f, 2) : 0;
    case PhyProfile::F: return res ? b(s == 100, 10) | b(f, 11) : 0;
    case PhyProfile::G: case PhyProfile::H:
      if (reg == 25) return b(res, 2);
      return res ? b(s == 100, 1) | b(f, 0) : 0;
    case PhyProfile::I: {
      if (!res) return 0;
      unsigned field = s == 10 ? (f ? 2 : 1) : s == 100 ? (f ? 5 : 3) : (f ? 7 : 6);
      return b(true, 2) | uint16_t(field << 8);
    }
    case PhyProfile::J:
      // Bit 10 follows the link alone. Resolved at 1000 full duplex, the register reads 0xAC00.
      return b(up_, 10) | (res ? b(true, 11) | uint16_t(speed_index(s) << 14) | b(f, 13) : 0);
    case PhyProfile::K: return 0;
    case PhyProfile::L: {
      if (!res) return 0;
      unsigned field = s == 10 ? (f ? 5 : 1) : (f ? 6 : 2);
      return uint16_t(field << 2);
    }
    case PhyProfile::M: {
      // Both registers carry the same mode bits and differ in the resolved bit: 1000 full duplex
      // reads 0x8030 in register 17 and 0x4030 in register 28.
      uint16_t mode = uint16_t(speed_index(s) << 3) | b(f, 5);
      if (reg == 28) return res ? b(true, 14) | mode : 0;
      return res ? b(true, 15) | mode : 0;  // register 17
    }
    case PhyProfile::Generic: return 0;
  }
  return 0;
}

uint16_t EthernetPhy::read(unsigned reg) {
  reg &= 31;
  ++read_count_;
  if (reports_link(reg)) ++link_reads_;
  // Negotiation is timed in register reads, whichever register is read, so a polling loop moves it
  // forward.
  if (negotiating_ > 0) --negotiating_;
  switch (reg) {
    case 0: return control();
    case 1: return status();
    case 2: return uint16_t(identifier() >> 16);
    case 3: return uint16_t(identifier());
    default: return computed(reg) ? vendor(reg) : regs_[reg];
  }
}

void EthernetPhy::write(unsigned reg, uint16_t value) {
  reg &= 31;
  // Recorded before any filtering, so the log also holds writes that have no effect.
  writes_.push_back({uint8_t(reg), value});
  if (reg == 0) {
    // A reset bit written here restarts negotiation but leaves the other registers as they are.
    // Both bits clear themselves, so they are not stored.
    if (value & (kControlReset | kControlRestartAutoneg)) negotiating_ = up_ ? autoneg_reads_ : 0;
    regs_[0] = value & ~(kControlReset | kControlRestartAutoneg);
    return;
  }
  if (!computed(reg)) regs_[reg] = value;
}

// An address without a PHY reads all ones, like an undriven MDIO line; writes to it are dropped.
uint16_t MdioBus::read(unsigned address, unsigned reg) {
  EthernetPhy* phy = at(address);
  return phy ? phy->read(reg) : 0xFFFF;
}

void MdioBus::write(unsigned address, unsigned reg, uint16_t value) {
  if (EthernetPhy* phy = at(address)) phy->write(reg, value);
}

}  // namespace machine
