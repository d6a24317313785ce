// Four 16-bit AMD-type parts side by side on a 64-bit bus.  Every command is one 64-bit write
// carrying the command in each of the four 16-bit lanes at 64-bit index 0x555 or 0x2AA.  The
// boards wire the lanes in three ways: standard, byte-reversed (the part's low byte in the upper
// byte of the lane) and bit-reversed (bit i of the part at bit 15 - i of the lane).
#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"

namespace {

enum Wiring { kStandard, kByteReversed, kBitReversed };

uint16_t encode(Wiring w, uint16_t c) {
  switch (w) {
    case kByteReversed:
      return (uint16_t)(((c & 0xFF) << 8) | (c >> 8));
    case kBitReversed: {
      uint16_t r = 0;
      for (uint32_t i = 0; i < 16; ++i)
        if (c & (1u << i)) r |= (uint16_t)(1u << (15 - i));
      return r;
    }
    default:
      return c;
  }
}

uint64_t command(Wiring w, uint8_t c) { return flashLanes4(encode(w, c)); }

void statusLanes(Wiring w, AmdStatusLanes* lanes) {
  AMD_statusLanesOf(lanes, 4, 16, encode(w, 0x40), encode(w, 0x20));
}

void threeCycle(uint32_t base, Wiring w, uint8_t c) {
  FLASH_writeIndexed64(base, 0x555, command(w, 0xAA), nullptr);
  FLASH_writeIndexed64(base, 0x2AA, command(w, 0x55), nullptr);
  FLASH_writeIndexed64(base, 0x555, command(w, c), nullptr);
}

void setModeIn(FlashHandle* flash, Wiring w, uint32_t mode) {
  switch (mode) {
    case FLASH_MODE_READ_ARRAY:
      threeCycle(flash->base, w, 0xF0);
      break;
    case FLASH_MODE_READ_IDENTIFIER:
      threeCycle(flash->base, w, 0x90);
      break;
    case FLASH_MODE_PROGRAM:
      threeCycle(flash->base, w, 0xA0);
      break;
    default:
      break;
  }
}

void eraseChipIn(FlashHandle* flash, Wiring w) {
  uint32_t status = 0;
  AmdStatusLanes lanes;
  statusLanes(w, &lanes);
  threeCycle(flash->base, w, 0x80);
  threeCycle(flash->base, w, 0x10);
  AMD_pollErased(flash, flash->base, 0, &status, &lanes);
}

void sixCycleSectorErase(uint32_t base, Wiring w, uint32_t unitIndex) {
  threeCycle(base, w, 0x80);
  FLASH_writeIndexed64(base, 0x555, command(w, 0xAA), nullptr);
  FLASH_writeIndexed64(base, 0x2AA, command(w, 0x55), nullptr);
  FLASH_writeIndexed64(base, unitIndex, command(w, 0x30), nullptr);
}

void eraseSectorIn(FlashHandle* flash, Wiring w, uint32_t sector) {
  uint32_t status = 0;
  AmdStatusLanes lanes;
  statusLanes(w, &lanes);
  uint32_t offset = FLASH_getSectorOffset(flash, sector);
  sixCycleSectorErase(flash->base, w, offset / 8u);
  AMD_pollErased(flash, flash->base + offset, 0, &status, &lanes);
}

// Busy when the toggle bit changed in any lane of one unit.
uint32_t busyAtUnit(FlashHandle* flash, Wiring w, uint32_t unit, uint32_t* status) {
  AmdStatusLanes lanes;
  statusLanes(w, &lanes);
  return AMD_busyAt(flash, BYTE_8, unit, status, &lanes);
}

// The standard wiring watches the first unit of the sector holding the address, the others
// unit 0 of base.
uint32_t isBusyIn(FlashHandle* flash, Wiring w, uint32_t address, uint32_t* status) {
  uint32_t unit = flash->base;
  if (w == kStandard) {
    uint32_t sector = FLASH_getSectorOfAddress(flash, address);
    if (sector != 0xFFFFFFFFu) unit = flash->base + FLASH_getSectorOffset(flash, sector);
  }
  return busyAtUnit(flash, w, unit, status);
}

void programIn(FlashHandle* flash, Wiring w, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(address % 8 == 0);
  const uint64_t* units = (const uint64_t*)data;
  AmdStatusLanes lanes;
  statusLanes(w, &lanes);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t status = 0;
    setModeIn(flash, w, FLASH_MODE_PROGRAM);
    FLASH_writeIndexed64(address, i, units[i], &status);
    if (!AMD_pollData(flash, address + 8u * i, units[i], 0, &status, &lanes)) return;
  }
}

uint32_t identifyIn(uint32_t base, Wiring w, uint16_t manufacturer, uint16_t device) {
  threeCycle(base, w, 0x90);
  if (FLASH_readIndexed64(base, 0, nullptr) != flashLanes4(manufacturer)) return 0;
  if (FLASH_readIndexed64(base, 1, nullptr) != flashLanes4(device)) return 0;
  threeCycle(base, w, 0xF0);
  return 1;
}

uint64_t read64(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  return FlashGenericAccessors[BYTE_8].read(flash, address, inReadMode);
}

#define WIRING_OPS(Name, W)                                                      \
  void Name##SetMode(FlashHandle* f, uint32_t m) { setModeIn(f, W, m); }         \
  void Name##EraseChip(FlashHandle* f) { eraseChipIn(f, W); }                    \
  void Name##EraseSector(FlashHandle* f, uint32_t s) { eraseSectorIn(f, W, s); } \
  uint32_t Name##IsBusy(FlashHandle* f, uint32_t a, uint32_t* st) {              \
    return isBusyIn(f, W, a, st);                                                \
  }                                                                              \
  void Name##Program(FlashHandle* f, uint32_t a, const void* d, uint32_t n) {    \
    programIn(f, W, a, d, n);                                                    \
  }

WIRING_OPS(standard, kStandard)
WIRING_OPS(byteReversed, kByteReversed)
WIRING_OPS(bitReversed, kBitReversed)

// The Am29LV800B rows: standard wiring, busy test at unit 0 of base, erases not waited for.
uint32_t lv800IsBusyAtBase(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  return busyAtUnit(flash, kStandard, flash->base, status);
}

void lv800EraseChip(FlashHandle* flash) {
  threeCycle(flash->base, kStandard, 0x80);
  threeCycle(flash->base, kStandard, 0x10);
}

// Erases exactly the sector named, as every caller numbers it from the row's geometry.
void lv800EraseSector(FlashHandle* flash, uint32_t sector) {
  sixCycleSectorErase(flash->base, kStandard, FLASH_getSectorOffset(flash, sector) / 8u);
}

}  // namespace

const FlashChipOps Am29x4StandardOps = {
    standardSetMode, standardEraseChip, standardEraseSector,   standardIsBusy, nullptr,
    nullptr,         nullptr,           FLASH_genericIsErased,
};
const FlashChipOps Am29x4ByteReversedOps = {
    byteReversedSetMode,
    byteReversedEraseChip,
    byteReversedEraseSector,
    byteReversedIsBusy,
    nullptr,
    nullptr,
    nullptr,
    FLASH_genericIsErased,
};
const FlashChipOps Am29x4BitReversedOps = {
    bitReversedSetMode,
    bitReversedEraseChip,
    bitReversedEraseSector,
    bitReversedIsBusy,
    nullptr,
    nullptr,
    nullptr,
    FLASH_genericIsErased,
};
const FlashBusAccessors Am29x4StandardAccessors = {read64, standardProgram};
const FlashBusAccessors Am29x4ByteReversedAccessors = {read64, byteReversedProgram};
const FlashBusAccessors Am29x4BitReversedAccessors = {read64, bitReversedProgram};

uint32_t AM29X4_identifyLV160DB(uint32_t base) {
  return identifyIn(base, kStandard, 0x0001, 0x2249);
}
uint32_t AM29X4_identifyLV160DT(uint32_t base) {
  return identifyIn(base, kStandard, 0x0001, 0x22C4);
}
uint32_t AM29X4_identifyDL323DB_BR(uint32_t base) {
  return identifyIn(base, kByteReversed, 0x0100, 0x5322);
}
uint32_t AM29X4_identifyDL322DTR(uint32_t base) {
  return identifyIn(base, kBitReversed, 0x8000, 0xAA44);
}

const FlashChipOps Am29LV800x4Ops = {
    standardSetMode, lv800EraseChip, lv800EraseSector, lv800IsBusyAtBase,
    nullptr,         nullptr,        nullptr,          FLASH_genericIsErased,
};

uint32_t AM29X4_identifyLV800BT(uint32_t base) {
  return identifyIn(base, kStandard, 0x0001, 0x22DA);
}
uint32_t AM29X4_identifyLV800BB(uint32_t base) {
  return identifyIn(base, kStandard, 0x0001, 0x225B);
}
