// Small AMD-family chip drivers: identification hooks of x8/x16 parts used x8, the flash of an
// ST PSD, OKI microcontroller flash, and the Atmel AT49 parts.
#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"

namespace {

void w8(uint32_t base, uint32_t i, uint8_t v) { FLASH_writeIndexed8(base, i, v, nullptr); }
void w16(uint32_t base, uint32_t i, uint16_t v) { FLASH_writeIndexed16(base, i, v, nullptr); }
uint8_t r8(uint32_t base, uint32_t i) { return FLASH_readIndexed8(base, i, nullptr); }
uint16_t r16(uint32_t base, uint32_t i) { return FLASH_readIndexed16(base, i, nullptr); }

// A three-cycle command of a part used x8: 0xAA at byte 0xAAA, 0x55 at byte `second`, the
// command at byte 0xAAA.
void threeCycle8(uint32_t base, uint32_t second, uint8_t command) {
  w8(base, 0xAAA, 0xAA);
  w8(base, second, 0x55);
  w8(base, 0xAAA, command);
}

// A three-cycle command of a 16-bit part: unlock words 0x555 and 0x2AA.
void threeCycle16(uint32_t base, uint16_t command) {
  w16(base, 0x555, 0x00AA);
  w16(base, 0x2AA, 0x0055);
  w16(base, 0x555, command);
}

// x8/x16 AMD-type part used x8: byte-mode autoselect, the manufacturer at byte 0, the device's
// low byte at byte 2.  Autoselect mode is left to the next setMode.
uint32_t x8Identify(uint32_t base, uint8_t manufacturer, uint8_t device) {
  threeCycle8(base, 0x555, 0x90);
  if (r8(base, 0) != manufacturer) return 0;
  threeCycle8(base, 0x555, 0x90);
  return r8(base, 2) == device ? 1u : 0u;
}

void autoselect16(uint32_t base) { threeCycle16(base, 0x0090); }

void reset16(uint32_t base) { threeCycle16(base, 0x00F0); }

// PSD: 16-bit and 8-bit forms.  The 8-bit form takes its unlock cycles at bytes 0xAAA and 0x554.
uint32_t psdIsSectorLocked(FlashHandle* flash, uint32_t sector) {
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  uint32_t locked;
  if (FLASH_getFlashWidth(flash) == BYTE_1) {
    threeCycle8(flash->base, 0x554, 0x90);
    locked = r8(start, 4) == 1;
    w8(flash->base, 0, 0xF0);
  } else {
    autoselect16(flash->base);
    locked = r16(start, 2) == 1;
    w16(flash->base, 0, 0x00F0);
  }
  return locked;
}

void psd8SixCycles(uint32_t base, uint32_t at, uint8_t last) {
  threeCycle8(base, 0x554, 0x80);
  w8(base, 0xAAA, 0xAA);
  w8(base, 0x554, 0x55);
  w8(base, at, last);
}

void psd8EraseChip(FlashHandle* flash) {
  uint32_t status = 0;
  AmdStatusLanes lanes;
  AMD_statusLanes(flash, &lanes);
  psd8SixCycles(flash->base, 0xAAA, 0x10);
  AMD_pollErased(flash, flash->base, 0xFFFFFFu, &status, &lanes);
}

void psd8EraseSector(FlashHandle* flash, uint32_t sector) {
  uint32_t status = 0;
  AmdStatusLanes lanes;
  AMD_statusLanes(flash, &lanes);
  uint32_t offset = FLASH_getSectorOffset(flash, sector);
  psd8SixCycles(flash->base, offset, 0x30);
  AMD_pollErased(flash, flash->base + offset, 0xFFFFFFu, &status, &lanes);
}

// OKI: protection of the last eight sectors (word 2) or of the whole array (word 3).
uint32_t okiIdentify(uint32_t base, uint16_t device) {
  autoselect16(base);
  if (r16(base, 0) != 0x62 || r16(base, 1) != device) return 0;
  reset16(base);
  return 1;
}

uint32_t okiIsSectorLocked(FlashHandle* flash, uint32_t sector) {
  autoselect16(flash->base);
  uint16_t lastEight = r16(flash->base, 2);
  uint16_t whole = r16(flash->base, 3);
  reset16(flash->base);
  if (lastEight == 0 && whole == 0) return 0;
  if (whole == 1) return 1;
  uint32_t count = FLASH_getSectorCount(flash);
  return lastEight == 1 && sector + 8 >= count ? 1u : 0u;
}

void okiUnlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status) {
  threeCycle16(flash->base, 0x00E0);
  w16(flash->base, 0, 0x0001);
  reset16(flash->base);
  if (okiIsSectorLocked(flash, sector) && status && *status == 0)
    *status = FLASH_STATUS_STILL_LOCKED;
}

// AT49: two banks, each of half the device, answer their own toggle bit.
uint32_t at49IsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  uint64_t toggle = FLASH_replicate(flash, 0x40);
  uint32_t half = (uint32_t)(FLASH_getDeviceSize(flash) / 2u);
  for (uint32_t bank = 0; bank < 2; ++bank) {
    uint32_t at = flash->base + bank * half;
    uint64_t a = FLASH_readUnit(flash, at, status);
    uint64_t b = FLASH_readUnit(flash, at, status);
    if ((a ^ b) & toggle) return 1;
  }
  return 0;
}

uint32_t at49bv6416IsSectorLocked(FlashHandle* flash, uint32_t sector) {
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  w16(start, 0x555, 0x00AA);
  w16(start, 0xAAA, 0x0055);
  w16(start, 0x555, 0x0090);
  uint16_t lock = r16(start, 2);
  FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  return (lock & 0x0003) ? 1u : 0u;
}

void at49bv6416UnlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status) {
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  w16(flash->base, 0x555, 0xAAAA);
  w16(start, 0, 0x7070);
  FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  if (at49bv6416IsSectorLocked(flash, sector) && status && *status == 0)
    *status = FLASH_STATUS_STILL_LOCKED;
}

}  // namespace

uint32_t AMDX8_identifyLV800BT(uint32_t base) { return x8Identify(base, 0x01, 0xDA); }
uint32_t AMDX8_identifyLV800BB(uint32_t base) { return x8Identify(base, 0x01, 0x5B); }
uint32_t AMDX8_identifyLV160BT(uint32_t base) { return x8Identify(base, 0x01, 0xC4); }
uint32_t AMDX8_identifyLV160BB(uint32_t base) { return x8Identify(base, 0x01, 0x49); }
uint32_t AMDX8_identifyLV320DT(uint32_t base) { return x8Identify(base, 0x01, 0xF6); }
uint32_t AMDX8_identifyLV320DB(uint32_t base) { return x8Identify(base, 0x01, 0xF9); }
uint32_t AMDX8_identifyM29W800AB(uint32_t base) { return x8Identify(base, 0x20, 0x5B); }

uint32_t PSD_identify16(uint32_t base) {
  autoselect16(base);
  uint32_t found = (r16(base, 1) & 0xFF) == 0xE9;
  w16(base, 0, 0x00F0);
  return found;
}

uint32_t PSD_identify8(uint32_t base) {
  threeCycle8(base, 0x554, 0x90);
  uint32_t found = r8(base, 2) == 0xE9;
  w8(base, 0, 0xF0);
  return found;
}

const FlashChipOps Psd16Ops = {
    AMD_setMode,       AMD_eraseChip, AMD_eraseSector, AMD_isBusy,
    psdIsSectorLocked, nullptr,       nullptr,         FLASH_genericIsErased,
};

const FlashChipOps Psd8Ops = {
    AMD_setMode,       psd8EraseChip, psd8EraseSector, AMD_isBusy,
    psdIsSectorLocked, nullptr,       nullptr,         FLASH_genericIsErased,
};

uint32_t OKI_identify4003(uint32_t base) { return okiIdentify(base, 0x0002); }
uint32_t OKI_identify4002(uint32_t base) { return okiIdentify(base, 0x0046); }

const FlashChipOps OkiOps = {
    AMD_setMode,       AMD_eraseChip,   AMD_eraseSector, AMD_isBusy,
    okiIsSectorLocked, okiUnlockSector, nullptr,         FLASH_genericIsErased,
};

const FlashChipOps At49Ops = {
    AMD5555_setMode, AMD5555_eraseChip, AMD5555_eraseSector, at49IsBusy,
    nullptr,         nullptr,           nullptr,             FLASH_genericIsErased,
};

const FlashChipOps At49bv6416Ops = {
    AMD5555_setMode,          AMD5555_eraseChip,      AMD5555_eraseSector, at49IsBusy,
    at49bv6416IsSectorLocked, at49bv6416UnlockSector, nullptr,             FLASH_genericIsErased,
};
