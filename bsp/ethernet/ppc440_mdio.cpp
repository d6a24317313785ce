// MDIO through STACR and the link-mode values.
#include "bsp/ethernet/ppc440_mdio.h"

// Device registers through the board's operations (bsp/board/soc.h).
uint32_t BSP_ReadWord(uint32_t address);
void BSP_WriteWord(uint32_t address, uint32_t value);

namespace {

// Waits for the engine to finish; the last STACR value read in *stacr.
bool waitComplete(uint32_t* stacr) {
  for (uint32_t i = 0; i < kMdioPolls; ++i) {
    *stacr = BSP_ReadWord(kEmac0Stacr);
    if (*stacr & kStacrComplete) return true;
  }
  return false;
}

Error run(uint32_t command, uint32_t* stacr) {
  if (!waitComplete(stacr)) return OperationTimedOut;
  BSP_WriteWord(kEmac0Stacr, command);
  if (!waitComplete(stacr)) return OperationTimedOut;
  return Success;
}

uint32_t commandFor(int32_t address, uint32_t reg) {
  return (uint32_t(address) & 31) << 5 | (reg & 31);
}

}  // namespace

Error ppc440MdioRead(uint32_t, int32_t address, uint32_t reg, uint16_t* value) {
  uint32_t stacr = 0;
  Error e = run(commandFor(address, reg) | kStacrRead, &stacr);
  if (e != Success) return e;
  if (stacr & kStacrPhyError) return Failure;
  *value = uint16_t(stacr >> 16);
  return Success;
}

Error ppc440MdioWrite(uint32_t, int32_t address, uint32_t reg, uint16_t value) {
  uint32_t stacr = 0;
  Error e = run(commandFor(address, reg) | kStacrWrite | (uint32_t(value) << 16), &stacr);
  if (e != Success) return e;
  return Error((stacr >> 14) & 1);
}

uint32_t ppc440ModeRegister1(uint32_t speed, uint32_t duplex) {
  uint32_t mr1 = 0x011A00D0;
  if (duplex == 1) mr1 |= 0x80000000;
  if (speed == 1000)
    mr1 |= 0x10800000;
  else if (speed == 100)
    mr1 |= 0x00400000;
  return mr1;
}

uint32_t ppc440RgmiiSpeedField(uint32_t speed) {
  switch (speed) {
    case 10: return 0;
    case 100: return 2;
    case 1000: return 4;
    default: return 7;
  }
}
