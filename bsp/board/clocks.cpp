// The processor's clocks from the PLL registers (CPR0).  Kept apart from the rest of start-up
// so that an image that is not the board's (a scenario image) runs its time base on the same
// computed rate without taking the board support with it.
#include "bsp/board/board_startup.h"
#include "kernel/processor/processor.h"

namespace {
// CPR0's registers, indirect through DCR 0x0C (address) and 0x0D (data).
uint32_t ReadCpr(uint32_t index) {
  BoardOperations->WriteDCR(0x0C, index);
  return BoardOperations->ReadDCR(0x0D);
}
}  // namespace

BoardClocks BSP_Clocks = {33333333, 0, 0, 0, 0};

uint32_t BSP_ComputeClocks() {
  if (BSP_Clocks.Cpu != 0) return 0;
  uint32_t control = ReadCpr(0x40), v = ReadCpr(0x60);
  uint32_t pa = ReadCpr(0x80), pb = ReadCpr(0xA0), opb = ReadCpr(0xC0), per = ReadCpr(0xE0);
  (void)ReadCpr(0x100);
  auto field = [](uint32_t value, uint32_t shift, uint32_t mask, uint32_t zero) {
    uint32_t f = (value >> shift) & mask;
    return f ? f : zero;
  };
  uint32_t fbdv = field(v, 24, 0x1F, 32), fwdva = field(v, 16, 0xF, 16),
           fwdvb = field(v, 8, 7, 8), lfbdv = field(v, 0, 0x3F, 64);
  uint32_t pradv = field(pa, 24, 7, 8), prbdv = field(pb, 24, 7, 8), opbdv = field(opb, 24, 3, 4),
           perdv = field(per, 24, 3, 4);
  uint32_t m;
  switch (control & 0x07000000u) {
    case 0x00000000: m = fbdv * lfbdv * ((control & 0x20000000u) ? fwdvb : fwdva); break;
    case 0x01000000: m = fbdv * fwdva * pradv; break;
    case 0x05000000: m = perdv * opbdv * fwdvb * prbdv; break;
    default: return 1;
  }
  uint32_t vco = BSP_Clocks.SystemInput * m;
  BSP_Clocks.Cpu = vco / fwdva / pradv;
  BSP_Clocks.Plb = vco / fwdvb / prbdv;
  BSP_Clocks.Opb = BSP_Clocks.Plb / opbdv;
  BSP_Clocks.ExternalBus = BSP_Clocks.Opb / perdv;
  return 0;
}

