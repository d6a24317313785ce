// The board's flash range for the block store, from the OTP page, with its sectors unlocked.
// The record is the one the block store reads (storage/klfs2/klfs_port.h includes it), so the
// board and the store cannot drift apart on its layout.
#pragma once

#include <stdint.h>

// One flash range of the board.  userType 2 marks a range of the block store; memoryKind 0 is
// NOR flash.
struct FlashDeviceRange {
  uint32_t base;
  uint32_t FirstSector;
  uint32_t LastSector;  // included
  uint32_t userType;
  uint32_t instance;
  uint32_t memoryKind;
};
static_assert(sizeof(FlashDeviceRange) == 24, "FlashDeviceRange is six words");

const FlashDeviceRange* BSP_GetFlashDeviceRanges(uint32_t* count);
