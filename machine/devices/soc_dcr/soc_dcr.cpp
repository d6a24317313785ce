#include "machine/devices/soc_dcr/soc_dcr.h"

namespace machine {

namespace {
constexpr uint32_t kCprAddress = 0x0C, kCprData = 0x0D, kSdrAddress = 0x0E, kSdrData = 0x0F,
                   kEbcAddress = 0x12, kEbcData = 0x13;
constexpr uint32_t kL2Config = 0x30, kL2Command = 0x31, kL2Status = 0x34;
constexpr uint32_t kL2Done = 0x80000000u;

bool is_status_register(uint32_t dcrn) {
  return dcrn == 0x84 || dcrn == 0x90 || dcrn == 0x94 || dcrn == 0x25 || dcrn == 0x26;
}
}  // namespace

void SocDcrs::reset() {
  cpr_address_ = sdr_address_ = ebc_address_ = 0;
  cpr_.clear();
  sdr_.clear();
  ebc_.clear();
  plain_.clear();
  // PLL: selection 0 (feedback from forward divider A), FBDV 15, FWDVA 1, FWDVB 3, LFBDV 1:
  // 33333333 Hz x 15 = 500 MHz core; PLB = VCO / FWDVB / PRBDV = 166.67 MHz.
  cpr_[0x40] = 0x00000000;
  cpr_[0x60] = ((fbdv_ & 0x1F) << 24) | 0x00010301;
  cpr_[0x80] = 0x01000000;  // primary A divider 1
  cpr_[0xA0] = 0x01000000;  // primary B divider 1
  cpr_[0xC0] = 0x02000000;  // OPB divider 2
  cpr_[0xE0] = 0x02000000;  // peripheral divider 2
  cpr_[0x100] = 0;
  sdr_[0x120] = 0x20000008;  // UART0 clock set-up
  sdr_[0x121] = 0x20000008;
  sdr_[0x4101] = 4u << 22;   // Ethernet bridge mode 4
  sdr_[0x4300] = 0x10000000;
}

bool SocDcrs::attach(Bus& bus, std::string* error) {
  for (const Range& r : kRanges)
    if (!bus.map_dcr(r.first, r.count, this, error)) return false;
  return true;
}

bool SocDcrs::read_dcr(uint32_t dcrn, uint32_t& value) {
  switch (dcrn) {
    case kCprAddress: value = cpr_address_; return true;
    case kCprData: value = cpr_[cpr_address_]; return true;
    case kSdrAddress: value = sdr_address_; return true;
    case kSdrData: value = sdr_[sdr_address_]; return true;
    case kEbcAddress: value = ebc_address_; return true;
    case kEbcData: value = ebc_[ebc_address_]; return true;
    case kL2Status: value = l2_never_completes_ ? 0 : kL2Done; return true;
  }
  value = plain_[dcrn];
  return true;
}

bool SocDcrs::write_dcr(uint32_t dcrn, uint32_t value) {
  switch (dcrn) {
    case kCprAddress: cpr_address_ = value; return true;
    case kCprData: cpr_[cpr_address_] = value; return true;
    case kSdrAddress: sdr_address_ = value; return true;
    case kSdrData: sdr_[sdr_address_] = value; return true;
    case kEbcAddress: ebc_address_ = value; return true;
    case kEbcData:
      // EBC0_BESR (index 0x21) is write one to clear.
      if (ebc_address_ == 0x21) ebc_[0x21] &= ~value;
      else ebc_[ebc_address_] = value;
      return true;
    case kL2Command: plain_[dcrn] = value; return true;
    case kL2Status: return true;
  }
  if (dcrn == kPlbBearl || dcrn == kPlbBearh) return true;  // latched by the bus
  if (is_status_register(dcrn)) plain_[dcrn] &= ~value;
  else plain_[dcrn] = value;
  (void)kL2Config;
  return true;
}

uint64_t SocDcrs::cpu_clock_hz() const {
  auto reg = [this](uint32_t index) {
    auto it = cpr_.find(index);
    return it == cpr_.end() ? 0u : it->second;
  };
  // A divider field of 0 stands for its largest value.
  auto field = [](uint32_t v, int shift, uint32_t mask) {
    uint32_t f = (v >> shift) & mask;
    return f ? f : mask + 1;
  };
  uint32_t pll = reg(0x60), control = reg(0x40);
  uint64_t fbdv = field(pll, 24, 0x1F), fwdva = field(pll, 16, 0xF), fwdvb = field(pll, 8, 7),
           lfbdv = field(pll, 0, 0x3F);
  uint64_t pradv = field(reg(0x80), 24, 7), prbdv = field(reg(0xA0), 24, 7),
           opbdv = field(reg(0xC0), 24, 3), perdv = field(reg(0xE0), 24, 3);
  uint64_t m;
  switch (control & 0x07000000u) {
    case 0x00000000: m = fbdv * lfbdv * ((control & 0x20000000u) ? fwdvb : fwdva); break;
    case 0x01000000: m = fbdv * fwdva * pradv; break;
    case 0x05000000: m = perdv * opbdv * fwdvb * prbdv; break;
    default: return 0;
  }
  uint32_t vco = uint32_t(kSystemClockHz * m);  // the PLL's own 32-bit product
  return vco / fwdva / pradv;
}

void SocDcrs::record_plb_error(uint64_t address, bool write) {
  if (plain_[kPlbBesr] == 0) {
    plain_[kPlbBearl] = uint32_t(address);
    plain_[kPlbBearh] = uint32_t(address >> 32);
  }
  plain_[kPlbBesr] |= write ? kPlbWriteError : kPlbReadError;
}

}  // namespace machine
