// The 440GX's universal interrupt controllers, reached through DCRs.  Each has 32 inputs with
// status (write one to clear, +0), status set (+1), enable (+2), critical select (+3),
// polarity (+4), trigger (+5, 1 = edge), masked status (+6, read only) and the vector
// registers (+7 VCR, +8 VR; kept, not computed).  Input i is bit 0x80000000 >> i.
//
// Inputs carry electrical levels (see irq.h).  An input is active when its level equals its
// polarity bit; a level-triggered status bit follows the active state, an edge-triggered one is
// set when the input becomes active and stays until cleared.  The non-critical output is the OR
// of the enabled, non-critical status bits, the critical output likewise.
#pragma once

#include <cstdint>

#include "machine/bus/bus.h"
#include "machine/devices/irq/irq.h"

namespace machine {

class Uic : public DcrDevice, public IrqSink {
 public:
  enum Reg { SR = 0, SRS = 1, ER = 2, CR = 3, PR = 4, TR = 5, MSR = 6, VCR = 7, VR = 8 };
  static constexpr unsigned kRegisters = 9;

  // idle_levels: the level each input rests at when nothing drives it (the board ties unused
  // active-low inputs high).
  Uic(const char* name, uint32_t dcr_base, uint32_t idle_levels);

  const char* name() const override { return name_; }
  bool read_dcr(uint32_t dcrn, uint32_t& value) override;
  bool write_dcr(uint32_t dcrn, uint32_t value) override;
  void reset() override;
  void set_input_level(int input, bool high) override;

  IrqLine& noncritical_output() { return noncritical_; }
  IrqLine& critical_output() { return critical_; }
  uint32_t dcr_base() const { return base_; }
  // How a device output wired to this input drives it (unused active-low inputs rest high).
  bool input_active_high(int input) const { return !(idle_levels_ & (0x80000000u >> input)); }
  uint32_t status() const { return sr_; }

 private:
  uint32_t active() const { return ~(levels_ ^ pr_); }
  void recompute(uint32_t previously_active);
  const char* name_;
  uint32_t base_;
  uint32_t idle_levels_;
  uint32_t levels_;
  uint32_t sr_ = 0, er_ = 0, cr_ = 0, pr_ = 0, tr_ = 0, vcr_ = 0;
  uint32_t soft_ = 0;  // status bits set through SRS, held until cleared
  IrqLine noncritical_, critical_;
};

// The board's four controllers: UICB at the root, UIC0-2 cascaded onto its first six inputs
// (critical output on the even input, non-critical on the odd one).
struct UicSet {
  Uic uicb{"UICB", 0x200, ~0xFC000000u};
  Uic uic0{"UIC0", 0x0C0, ~0xFFFFFE00u};
  Uic uic1{"UIC1", 0x0D0, ~0xFFFFC09Fu};
  Uic uic2{"UIC2", 0x210, ~0xFFFF83FFu};

  // Wires the cascade, the root's outputs to the processor's critical (input 0) and external
  // (input 1) inputs, and maps the DCRs.
  bool attach(Bus& bus, IrqSink* cpu, std::string* error);
  // The controller and input of a board vector number (32-127: UIC0-2; 128-159: UICB).
  Uic* controller_of_vector(int vector, int* input);
};

}  // namespace machine
