// The 440GX's system device-control registers that board start-up reads and writes: the clock
// and power-on reset registers (CPR0, indirect through DCR 0x0C/0x0D), the system device
// registers (SDR0, indirect through 0x0E/0x0F), the external bus controller (EBC0, indirect
// through 0x12/0x13), the L2 cache controller (0x30-0x36) and the bus-error status registers of
// the PLB, the PLB-to-OPB bridge and the on-chip SRAM.
//
// The clock registers read as a board with a 33.333333 MHz system clock whose PLL runs the core
// at 499.999995 MHz (x15) unless the board is strapped for another feedback divider.  L2 commands complete at once (unless told never to).  Bus-error
// status registers are write one to clear; the address registers are read only to firmware.
#pragma once

#include <cstdint>
#include <map>

#include "machine/bus/bus.h"

namespace machine {

class SocDcrs : public DcrDevice {
 public:
  SocDcrs() { reset(); }
  const char* name() const override { return "SoC DCRs"; }
  bool read_dcr(uint32_t dcrn, uint32_t& value) override;
  bool write_dcr(uint32_t dcrn, uint32_t value) override;
  void reset() override;

  // The DCR ranges this device answers.
  struct Range { uint32_t first, count; };
  // (The DMA controller's, 0x100-0x127, and the MAL's are their models'.)
  static constexpr Range kRanges[] = {{0x0C, 2}, {0x0E, 2}, {0x12, 2}, {0x25, 2}, {0x30, 7},
                                      {0x84, 4}, {0x90, 5}};
  bool attach(Bus& bus, std::string* error);

  // For models that report bus errors.
  void set_bus_error_status(uint32_t dcrn, uint32_t bits) { plain_[dcrn] |= bits; }
  // An access on the processor local bus that nothing answered: PLB0_BESR gets the master's
  // error bit (read or write) and, while no earlier error is latched, PLB0_BEARL/H the 36-bit
  // real address (BEARH its upper four bits).
  void record_plb_error(uint64_t address, bool write);
  static constexpr uint32_t kPlbBesr = 0x84, kPlbBearl = 0x86, kPlbBearh = 0x87;
  static constexpr uint32_t kPlbReadError = 0x80000000u, kPlbWriteError = 0x40000000u;

  // Test knob: L2 cache commands never complete (the status register never shows done).
  void set_l2_never_completes(bool on) { l2_never_completes_ = on; }

  // The board's strapping: the PLL's feedback divider (1-32; 15 by default, a 499.999995 MHz
  // core from the 33.333333 MHz system clock).  Takes effect at the next reset.
  static constexpr uint32_t kSystemClockHz = 33333333;
  static bool valid_feedback_divider(uint32_t fbdv) { return fbdv >= 1 && fbdv <= 32; }
  void set_feedback_divider(uint32_t fbdv) {
    fbdv_ = fbdv;
    reset();
  }
  // The processor clock the PLL registers give, which the time base counts; 0 for a feedback
  // selection the PLL does not have.
  uint64_t cpu_clock_hz() const;

 private:
  uint32_t cpr_address_ = 0, sdr_address_ = 0, ebc_address_ = 0;
  std::map<uint32_t, uint32_t> cpr_, sdr_, ebc_, plain_;
  bool l2_never_completes_ = false;
  uint32_t fbdv_ = 15;
};

}  // namespace machine
