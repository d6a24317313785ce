// The 440GX's indirect register groups and the board's register access routines.  Drivers
// reach devices only through these (and the DCR and SPR operations of the board).
#pragma once

#include <stdint.h>

#include "kernel/processor/processor.h"

// CPR0 (clocks, DCR 0x0C/0x0D), SDR0 (system devices, 0x0E/0x0F), EBC0 (external bus,
// 0x12/0x13).
inline uint32_t ReadIndirect(uint32_t address_dcr, uint32_t index) {
  BoardOperations->WriteDCR(address_dcr, index);
  return BoardOperations->ReadDCR(address_dcr + 1);
}
inline void WriteIndirect(uint32_t address_dcr, uint32_t index, uint32_t value) {
  BoardOperations->WriteDCR(address_dcr, index);
  BoardOperations->WriteDCR(address_dcr + 1, value);
}
inline uint32_t ReadCpr(uint32_t index) { return ReadIndirect(0x0C, index); }
inline uint32_t ReadSdr(uint32_t index) { return ReadIndirect(0x0E, index); }
inline void WriteSdr(uint32_t index, uint32_t value) { WriteIndirect(0x0E, index, value); }
inline uint32_t ReadEbc(uint32_t index) { return ReadIndirect(0x12, index); }
inline void WriteEbc(uint32_t index, uint32_t value) { WriteIndirect(0x12, index, value); }

// Register access: a 32-bit word and a byte at an address (the byte writer takes the value
// first).  The byte routines are the serial driver's.
uint32_t BSP_ReadWord(uint32_t address);
void BSP_WriteWord(uint32_t address, uint32_t value);
uint8_t BSP_ReadByte(uint32_t address);
void BSP_WriteByte(uint8_t value, uint32_t address);

// Formatted console output of the board support (%x %X %d %u %s %c, with width and '0'),
// through the kernel console when it is linked.
void BspPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
