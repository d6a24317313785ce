// The PPC440 EMAC's management side: MDIO through EMAC0's STACR (every port's PHY is reached
// there), and the mode register and bridge values that a link report gives.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

constexpr uint32_t kEmac0Stacr = 0xE000085C;
constexpr uint32_t kStacrComplete = 0x8000, kStacrPhyError = 0x4000, kStacrWrite = 0x2000,
                   kStacrRead = 0x1000;
constexpr uint32_t kMdioPolls = 1000000;

// The PhyHandle's operations (context unused: one engine for every port).
Error ppc440MdioRead(uint32_t context, int32_t address, uint32_t reg, uint16_t* value);
Error ppc440MdioWrite(uint32_t context, int32_t address, uint32_t reg, uint16_t value);

// MR1 for a link report (speed in Mbit/s, duplex 1 full).
uint32_t ppc440ModeRegister1(uint32_t speed, uint32_t duplex);
// The RGMII speed-select field of a speed: 0 for 10, 2 for 100, 4 for 1000, 7 otherwise.
uint32_t ppc440RgmiiSpeedField(uint32_t speed);
// The ZMII speed-select bit (100 Mbit/s) and the SMII-mode bit of an EMAC instance.
inline uint32_t ppc440ZmiiSpeedBit(uint32_t instance) { return 0x10000000u >> (4 * instance); }
inline uint32_t ppc440ZmiiSmiiBit(uint32_t instance) { return 0x40000000u >> (4 * instance); }
