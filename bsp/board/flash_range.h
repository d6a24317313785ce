// The board's flash range for the block store, from the OTP page, with its sectors unlocked.
#pragma once

#include <stdint.h>

struct FlashDeviceRange {
  uint32_t Base, FirstSector, LastSector, UserType, Reserved[2];
};
static_assert(sizeof(FlashDeviceRange) == 24, "FlashDeviceRange is six words");

const FlashDeviceRange* BSP_GetFlashDeviceRanges(uint32_t* count);
