// The PPC440GX Ethernet media access controllers (EMAC0-3), the TAH in front of EMAC2, and the
// ZMII and RGMII bridges between the MACs and the PHYs.
//
// Each EMAC is a block of 32-bit registers at its base.  What the model does with them:
// - MR0: writing the soft-reset bit resets the MAC; the bit reads back set for the next
//   soft_reset_accesses accesses to the block (or for ever, a fault switch), then clears.  The
//   two idle bits follow the enables: receive idle while receive is disabled, transmit idle while
//   transmit is disabled.
// - TMR0: writing 0x80000000 asks the transmitter to fetch descriptors (on_transmit_fetch, the
//   MAL's job); it reads back 0.
// - RMR: which destinations are taken in (accepts()): own address (IAHR/IALR), broadcast, any
//   multicast, or everything in promiscuous mode.
// - ISR is write one to clear; with ISER its bits drive the EMAC's interrupt line.
// - MR1, TMR1, TRTR, RWMR, ISER: kept and read back (the firmware's link mode lands in MR1).
// - STACR (EMAC0 only): the MDIO engine of every port.  A command write starts one MDIO read or
//   write on the bus; the operation-complete bit comes back after stacr_accesses further reads
//   of STACR (never, with the silent switch), with a read's data in the high half.
// Transmit descriptors carry two EMAC control bits that the MAL hands over with the frame:
// 0x0200 generate the check sequence (the wire back-ends carry frames without it, so nothing is
// appended) and 0x0100 pad a short frame to 60 bytes (transmit_image()).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/bus/bus.h"
#include "machine/devices/irq/irq.h"
#include "machine/devices/phy/ethernet_phy.h"

namespace machine {

class Emac : public BusDevice {
 public:
  static constexpr uint32_t MR0 = 0x00, MR1 = 0x04, TMR0 = 0x08, TMR1 = 0x0C, RMR = 0x10,
                            ISR = 0x14, ISER = 0x18, IAHR = 0x1C, IALR = 0x20, STACR = 0x5C,
                            TRTR = 0x60, RWMR = 0x64;
  static constexpr uint32_t kRegisterBytes = 0x100;

  static constexpr uint32_t kMr0RxIdle = 0x80000000, kMr0TxIdle = 0x40000000,
                            kMr0SoftReset = 0x20000000, kMr0TxEnable = 0x10000000,
                            kMr0RxEnable = 0x08000000;
  static constexpr uint32_t kTmr0Fetch = 0x80000000;
  static constexpr uint32_t kRmrIndividual = 0x40000000, kRmrBroadcast = 0x00800000,
                            kRmrMulticast = 0x00400000, kRmrPromiscuous = 0x01000000;
  static constexpr uint32_t kStacrComplete = 0x8000, kStacrPhyError = 0x4000,
                            kStacrWrite = 0x2000, kStacrRead = 0x1000;
  static constexpr uint16_t kTxGenerateFcs = 0x0200, kTxPad = 0x0100;
  static constexpr size_t kMinimumFrame = 60;

  static constexpr unsigned kDefaultSoftResetAccesses = 3;
  static constexpr unsigned kDefaultStacrAccesses = 1;
  static constexpr unsigned kNever = ~0u;

  // mdio: the MDIO bus behind STACR (EMAC0), or null for a MAC without the engine.
  Emac(std::string name, MdioBus* mdio = nullptr);

  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override;

  IrqLine& irq() { return irq_; }
  std::function<void()> on_transmit_fetch;

  // Fault switches.  kNever keeps the bit set (a soft reset that never ends, a silent STACR).
  // A soft reset or an MDIO operation left hanging by a "never" setting goes on from the new
  // setting when one is made, as a part whose fault has cleared would.
  void set_soft_reset_accesses(unsigned n) {
    soft_reset_accesses_ = n;
    if (soft_reset_left_ == kNever && n != kNever) soft_reset_left_ = n;
  }
  void set_stacr_accesses(unsigned n) {
    stacr_accesses_ = n;
    if (stacr_left_ == kNever && n != kNever) {
      stacr_left_ = n;
      if (n == 0) stacr_ |= kStacrComplete;
    }
  }

  bool receive_enabled() const { return (mr0_ & kMr0RxEnable) && soft_reset_left_ == 0; }
  bool transmit_enabled() const { return (mr0_ & kMr0TxEnable) && soft_reset_left_ == 0; }
  // Whether a frame with this destination is taken in under the current RMR and address.
  bool accepts(const uint8_t* destination) const;
  // The bytes that go on the wire for a frame with these descriptor control bits.
  static std::vector<uint8_t> transmit_image(const uint8_t* frame, size_t length,
                                             uint16_t control);
  // Raises ISR bits (frame errors and the like).
  void raise_status(uint32_t bits);

  uint32_t mr0() const { return mr0_; }
  uint32_t mr1() const { return mr1_; }
  uint32_t rmr() const { return rmr_; }
  uint64_t soft_resets() const { return soft_resets_; }
  uint64_t mdio_operations() const { return mdio_operations_; }

 private:
  void access_tick();
  void update_irq();
  uint32_t read_stacr();
  void write_stacr(uint32_t value);

  std::string name_;
  MdioBus* mdio_;
  IrqLine irq_;
  uint32_t mr0_ = 0, mr1_ = 0, tmr1_ = 0, rmr_ = 0, isr_ = 0, iser_ = 0, iahr_ = 0, ialr_ = 0,
           trtr_ = 0, rwmr_ = 0;
  uint32_t stacr_ = kStacrComplete;
  unsigned soft_reset_accesses_ = kDefaultSoftResetAccesses;
  unsigned soft_reset_left_ = 0;
  unsigned stacr_accesses_ = kDefaultStacrAccesses;
  unsigned stacr_left_ = 0;
  uint64_t soft_resets_ = 0, mdio_operations_ = 0;
};

// TAH0: revision at +0x50, mode at +0x60 whose soft-reset bit clears after a few accesses.
class Tah : public BusDevice {
 public:
  static constexpr uint32_t REVID = 0x50, MR = 0x60;
  static constexpr uint32_t kRegisterBytes = 0x100;
  static constexpr uint32_t kSoftReset = 0x40000000;
  static constexpr uint32_t kRevision = 0x00000110;

  explicit Tah(std::string name) : name_(std::move(name)) {}
  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override { mr_ = 0; reset_left_ = 0; }
  void set_soft_reset_accesses(unsigned n) {
    soft_reset_accesses_ = n;
    if (reset_left_ == Emac::kNever && n != Emac::kNever) {
      reset_left_ = n;
      if (n == 0) mr_ &= ~kSoftReset;
    }
  }

 private:
  std::string name_;
  uint32_t mr_ = 0;
  unsigned soft_reset_accesses_ = Emac::kDefaultSoftResetAccesses;
  unsigned reset_left_ = 0;
};

// The ZMII (FER, SSR, SMIISR) and RGMII (FER, SSR) bridges: registers kept as written, so that
// the board and the tests can see the mode the firmware chose.  SMIISR reads what the board
// sets (the SMII link status of each port).
class EthernetBridge : public BusDevice {
 public:
  static constexpr uint32_t FER = 0x0, SSR = 0x4, SMIISR = 0x8;
  static constexpr uint32_t kRegisterBytes = 0x10;

  EthernetBridge(std::string name, bool has_smiisr)
      : name_(std::move(name)), has_smiisr_(has_smiisr) {}
  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;
  void reset() override { fer_ = ssr_ = 0; }

  uint32_t fer() const { return fer_; }
  uint32_t ssr() const { return ssr_; }
  void set_smiisr(uint32_t value) { smiisr_ = value; }

 private:
  std::string name_;
  bool has_smiisr_;
  uint32_t fer_ = 0, ssr_ = 0, smiisr_ = 0;
};

}  // namespace machine
