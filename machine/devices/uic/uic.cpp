/*
 * Turns electrical input levels into latched or live status bits and drives two interrupt outputs
 * per controller from them. Level changes, register writes and resets all end in one
 * recalculation, which needs the active set from before the change to spot edges. A child's output
 * changes an input of the root controller, whose own recalculation then drives the processor.
 */
#include "machine/devices/uic/uic.h"

namespace machine {

Uic::Uic(const char* name, uint32_t dcr_base, uint32_t idle_levels)
    : name_(name), base_(dcr_base), idle_levels_(idle_levels), levels_(idle_levels) {
  reset();
}

// Input levels survive, since they belong to whatever drives them. With polarity zero, each low
// input shows in the status at once, but both outputs drop because nothing is enabled.
void Uic::reset() {
  uint32_t before = active();
  sr_ = er_ = cr_ = pr_ = tr_ = vcr_ = soft_ = 0;
  recompute(before);
}

void Uic::recompute(uint32_t previously_active) {
  uint32_t act = active();
  // Level-triggered inputs show their state; edge-triggered ones latch a rising activity.
  sr_ = (sr_ & tr_) | (act & ~tr_) | (act & ~previously_active & tr_) | soft_;
  noncritical_.set((sr_ & er_ & ~cr_) != 0);
  critical_.set((sr_ & er_ & cr_) != 0);
}

void Uic::set_input_level(int input, bool high) {
  if (input < 0 || input > 31) return;
  // Input 0 is the top bit; input 5 gives 0x04000000.
  uint32_t bit = 0x80000000u >> input;
  uint32_t before = active();
  levels_ = high ? (levels_ | bit) : (levels_ & ~bit);
  recompute(before);
}

bool Uic::read_dcr(uint32_t dcrn, uint32_t& value) {
  // The subtraction is unsigned, so a number below the base wraps to a huge value and matches no
  // register.
  switch (dcrn - base_) {
    case SR: value = sr_; return true;
    case SRS: value = sr_; return true;
    case ER: value = er_; return true;
    case CR: value = cr_; return true;
    case PR: value = pr_; return true;
    case TR: value = tr_; return true;
    case MSR: value = sr_ & er_; return true;
    case VCR: value = vcr_; return true;
    case VR: value = 0; return true;
  }
  return false;
}

bool Uic::write_dcr(uint32_t dcrn, uint32_t value) {
  uint32_t before = active();
  switch (dcrn - base_) {
    case SR:
      sr_ &= ~value;
      // Without this, recompute() would put a software-set bit straight back.
      soft_ &= ~value;
      break;
    case SRS:
      sr_ |= value;
      soft_ |= value;
      break;
    case ER: er_ = value; break;
    case CR: cr_ = value; break;
    case PR: pr_ = value; break;
    case TR: tr_ = value; break;
    case MSR: return true;  // read only
    case VCR: vcr_ = value; return true;
    case VR: return true;
    default: return false;
  }
  // Changing the polarity can make an input active, which latches an edge; clearing a
  // level-triggered status bit whose input is still active has no effect.
  uint32_t reference = (dcrn - base_ == PR) ? before : active();
  recompute(reference);
  return true;
}

bool UicSet::attach(Bus& bus, IrqSink* cpu, std::string* error) {
  uic0.critical_output().connect(&uicb, 0);
  uic0.noncritical_output().connect(&uicb, 1);
  uic1.critical_output().connect(&uicb, 2);
  uic1.noncritical_output().connect(&uicb, 3);
  uic2.critical_output().connect(&uicb, 4);
  uic2.noncritical_output().connect(&uicb, 5);
  uicb.critical_output().connect(cpu, 0);
  uicb.noncritical_output().connect(cpu, 1);
  for (Uic* u : {&uicb, &uic0, &uic1, &uic2})
    if (!bus.map_dcr(u->dcr_base(), Uic::kRegisters, u, error)) return false;
  return true;
}

// Vector 70 gives UIC1 input 6. Outside 32 to 159 the result is null and *input stays unwritten.
Uic* UicSet::controller_of_vector(int vector, int* input) {
  if (vector >= 32 && vector < 64) { *input = vector - 32; return &uic0; }
  if (vector >= 64 && vector < 96) { *input = vector - 64; return &uic1; }
  if (vector >= 96 && vector < 128) { *input = vector - 96; return &uic2; }
  if (vector >= 128 && vector < 160) { *input = vector - 128; return &uicb; }
  return nullptr;
}

}  // namespace machine
