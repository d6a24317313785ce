// Ethernet PHYs on the MDIO management bus.
//
// An EthernetPhy holds the 32 registers of one part.  Its profile fixes the identifier
// (registers 2 and 3) and the vendor register layout that reports the link, one profile per
// register layout the firmware's PHY library knows, plus one whose identifier no table row holds
// (only the standard registers tell its state).  The board's own part is profile J.
//
// The link as the wire has it is set from outside (the control socket, a test): up or down, the
// speed and the duplex.  A link coming up is first "auto-negotiating": for the next
// autoneg_reads register reads the part reports no resolved mode, then the mode it was given.
// Register 1's link bit is latched low as the standard has it: after a drop, the first read
// shows 0 even when the link is back.  A speed the profile's layout cannot show is reported as
// the fastest it can.  Every write is recorded; writes to registers without a computed value are
// kept and read back; a write of control bit 15 (reset) clears itself.
//
// The part also counts the reads of the registers that report the link (register 1 and its
// vendor status registers) since the wire's link last changed: a test that drops the link can
// wait until the firmware has looked at it so many times, on the board's own schedule, instead
// of sleeping on the host's clock.
//
// MdioBus maps the 32 PHY addresses to parts; an address with no part reads 0xFFFF, as an
// undriven bus does.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace machine {

enum class PhyProfile { A, B, C, D, E, F, G, H, I, J, K, L, M, Generic };

struct PhyWrite {
  uint8_t reg;
  uint16_t value;
};

class EthernetPhy {
 public:
  static constexpr unsigned kRegisterCount = 32;
  static constexpr uint16_t kControlReset = 0x8000, kControlAutoneg = 0x1000;
  static constexpr uint16_t kStatusLink = 0x0004, kStatusAutonegDone = 0x0020;
  static constexpr unsigned kDefaultAutonegReads = 2;

  explicit EthernetPhy(PhyProfile profile = PhyProfile::J);

  uint16_t read(unsigned reg);
  void write(unsigned reg, uint16_t value);
  // Power-on: registers back to their defaults, the record of writes emptied; the wire's link
  // stays as it is (it is the far end's), negotiated again.
  void reset();

  void set_link(bool up, unsigned speed, bool full_duplex);
  void set_autoneg_reads(unsigned reads) { autoneg_reads_ = reads; }

  PhyProfile profile() const { return profile_; }
  uint32_t identifier() const;
  bool link() const { return up_; }
  unsigned speed() const { return speed_; }
  bool full_duplex() const { return full_; }
  const std::vector<PhyWrite>& writes() const { return writes_; }
  uint64_t reads() const { return read_count_; }
  uint64_t link_reads() const { return link_reads_; }

 private:
  bool resolved() const { return up_ && negotiating_ == 0; }
  unsigned reported_speed() const;
  uint16_t control() const;
  uint16_t status();
  uint16_t vendor(unsigned reg) const;
  bool computed(unsigned reg) const;
  bool reports_link(unsigned reg) const { return reg == 1 || (reg > 3 && computed(reg)); }

  PhyProfile profile_;
  std::array<uint16_t, kRegisterCount> regs_{};
  std::vector<PhyWrite> writes_;
  bool up_ = true;
  unsigned speed_ = 1000;
  bool full_ = true;
  bool latched_low_ = false;  // a drop not yet seen by a read of register 1
  unsigned autoneg_reads_ = kDefaultAutonegReads;
  unsigned negotiating_ = 0;
  uint64_t read_count_ = 0;
  uint64_t link_reads_ = 0;  // since the link last changed
};

class MdioBus {
 public:
  static constexpr unsigned kAddressCount = 32;
  void attach(unsigned address, EthernetPhy* phy) { phys_[address & 31] = phy; }
  EthernetPhy* at(unsigned address) const { return phys_[address & 31]; }
  uint16_t read(unsigned address, unsigned reg);
  void write(unsigned address, unsigned reg, uint16_t value);

 private:
  std::array<EthernetPhy*, kAddressCount> phys_{};
};

}  // namespace machine
