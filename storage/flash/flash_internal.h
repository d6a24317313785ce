// Helpers shared by the drivers of the flash library.
#pragma once

#include <stdint.h>

#include "storage/flash/flash.h"

inline uint32_t flashBusBytes(const FlashHandle* flash) {
  FlashWidth w = FLASH_getFlashWidth(flash);
  return w <= BYTE_8 ? FlashWidthBytes[w] : 0u;
}

inline uint32_t flashChipBytes(const FlashHandle* flash) {
  FlashWidth w = FLASH_getChipWidth(flash);
  return w <= BYTE_8 ? FlashWidthBytes[w] : 0u;
}

inline uint64_t flashAllOnes(FlashWidth width) {
  switch (width) {
    case BYTE_1: return 0xFFu;
    case BYTE_2: return 0xFFFFu;
    case BYTE_4: return 0xFFFFFFFFu;
    case BYTE_8: return ~(uint64_t)0;
    default: return 0;
  }
}

// Four 16-bit lanes of a 64-bit unit, each holding the same value.
inline uint64_t flashLanes4(uint16_t lane) {
  uint64_t v = lane;
  return v | (v << 16) | (v << 32) | (v << 48);
}

// Whether the part is used narrower than it can be (an x8/x16 part used x8, an x16/x32 part
// used x16): it then takes the lowest address line as an extra address bit.
uint32_t FLASH_usedNarrower(const FlashHandle* flash);

// The first four units at base, kept so that a probe can tell whether its command changed what
// the part answers.
struct FlashFirstUnits {
  uint64_t u[4];
};
FlashFirstUnits FLASH_readFirstUnits(uint32_t base, FlashWidth width);
uint32_t FLASH_firstUnitsChanged(uint32_t base, FlashWidth width, const FlashFirstUnits& before);

// A command byte placed once per chip of the bus, in the low byte of each chip's lane; with
// 16-bit chips on a byte-swapped row, in the upper byte of each 16-bit lane.
uint64_t FLASH_replicate(const FlashHandle* flash, uint8_t command);
// The same for a layout that is not (yet) a row: bus and chip width and the swap flag.
uint64_t FLASH_replicateLayout(FlashWidth bus, FlashWidth chip, uint32_t byteSwap,
                               uint8_t command);

// One access of the row's bus width at an absolute address.
uint64_t FLASH_readUnit(const FlashHandle* flash, uint32_t address, uint32_t* status);
void FLASH_writeUnit(const FlashHandle* flash, uint32_t address, uint64_t value, uint32_t* status);
// Reads the unit of `width` at `address` until every bit of `ready` is set in it or *status
// turns nonzero; answers the last unit read.  The status polls of programs and erases run
// through here, one bus cycle per turn with nothing else in the loop.
uint64_t FLASH_pollUnit(FlashWidth width, uint32_t address, uint64_t ready, uint32_t* status);
// One access of a given width at base + index units of that width.
uint64_t FLASH_readIndexedWidth(FlashWidth width, uint32_t base, uint32_t index, uint32_t* status);
void FLASH_writeIndexedWidth(FlashWidth width, uint32_t base, uint32_t index, uint64_t value,
                             uint32_t* status);

// A command cycle: one write of the bus width at a byte offset from base.
inline void FLASH_commandAt(const FlashHandle* flash, uint32_t byteOffset, uint64_t value,
                            uint32_t* status) {
  FLASH_writeUnit(flash, flash->base + byteOffset, value, status);
}

// Generic operations shared by many rows.
extern const FlashBusAccessors FlashGenericAccessors[4];
void FLASH_genericEraseChip(FlashHandle* flash);
uint32_t FLASH_genericIsErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode);

// Bounded copy of a text into a buffer of `size` bytes (always terminated).
void FLASH_copyText(char* out, uint32_t size, const char* text);
