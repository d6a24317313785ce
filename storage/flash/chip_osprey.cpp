// Two Am29F040B on one 8-bit bus: bus address bit 2 selects the part, and part address a lies at
// bus byte ((a << 1) with the low three bits cleared) + (a & 3), plus 4 for the second part.
#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"

namespace {

const uint32_t kPollBound = 0xFFFFFF;

uint32_t mapped(uint32_t a, uint32_t part) { return ((a << 1) & ~7u) + (a & 3u) + 4u * part; }

void w8(uint32_t base, uint32_t partAddress, uint32_t part, uint8_t v) {
  FLASH_writeIndexed8(base, mapped(partAddress, part), v, nullptr);
}

void threeCycle(uint32_t base, uint32_t part, uint8_t c) {
  w8(base, 0x5555, part, 0xAA);
  w8(base, 0x2AAA, part, 0x55);
  w8(base, 0x5555, part, c);
}

uint8_t modeCommand(uint32_t mode) {
  switch (mode) {
    case FLASH_MODE_READ_ARRAY:
    case FLASH_MODE_READ_STATUS: return 0xF0;
    case FLASH_MODE_READ_IDENTIFIER: return 0x90;
    case FLASH_MODE_PROGRAM: return 0xA0;
    default: return 0x00;
  }
}

void lanes(AmdStatusLanes* l) { AMD_statusLanesOf(l, 1, 8, 0x40, 0x20); }

void ospreySetMode(FlashHandle* flash, uint32_t mode) {
  for (uint32_t part = 0; part < 2; ++part) threeCycle(flash->base, part, modeCommand(mode));
}

void ospreyEraseChip(FlashHandle* flash) {
  AmdStatusLanes l;
  lanes(&l);
  for (uint32_t part = 0; part < 2; ++part) {
    uint32_t status = 0;
    threeCycle(flash->base, part, 0x80);
    threeCycle(flash->base, part, 0x10);
    AMD_pollErased(flash, flash->base + mapped(0, part), kPollBound, &status, &l);
  }
}

void ospreyEraseSector(FlashHandle* flash, uint32_t sector) {
  AmdStatusLanes l;
  lanes(&l);
  // The row's sectors span both parts: a sector at bus offset o starts at part address o / 2.
  uint32_t partAddress = FLASH_getSectorOffset(flash, sector) / 2u;
  for (uint32_t part = 0; part < 2; ++part) {
    uint32_t status = 0;
    threeCycle(flash->base, part, 0x80);
    w8(flash->base, 0x5555, part, 0xAA);
    w8(flash->base, 0x2AAA, part, 0x55);
    w8(flash->base, partAddress, part, 0x30);
    AMD_pollErased(flash, flash->base + mapped(partAddress, part), kPollBound, &status, &l);
  }
}

uint32_t ospreyIsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  AmdStatusLanes l;
  lanes(&l);
  uint32_t busy = 0;
  for (uint32_t part = 0; part < 2; ++part)
    if (AMD_busyAt(flash, BYTE_1, flash->base + 4u * part, status, &l)) busy = 1;
  return busy;
}

uint64_t ospreyRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (!inReadMode) ospreySetMode(flash, FLASH_MODE_READ_ARRAY);
  return FLASH_readIndexed8(address, 0, nullptr);
}

// Each byte is waited for before the next: a program of several bytes must not reach a part
// that is still programming the previous one.
void ospreyProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  const uint8_t* bytes = (const uint8_t*)data;
  AmdStatusLanes l;
  lanes(&l);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t status = 0;
    uint32_t at = address + i;
    uint32_t part = ((at - flash->base) >> 2) & 1u;
    threeCycle(flash->base, part, 0xA0);
    FLASH_writeIndexed8(at, 0, bytes[i], &status);
    if (!AMD_pollData(flash, at, bytes[i], kPollBound, &status, &l)) return;
  }
}

}  // namespace

uint32_t OSPREY_identify(uint32_t base) {
  for (uint32_t part = 0; part < 2; ++part) {
    threeCycle(base, part, 0xF0);
    threeCycle(base, part, 0x90);
    uint8_t manufacturer = FLASH_readIndexed8(base, 4u * part, nullptr);
    uint8_t device = FLASH_readIndexed8(base, 4u * part + 1u, nullptr);
    w8(base, 0x5555, part, 0xAA);
    w8(base, 0x5555, part, 0xAA);
    w8(base, 0x2AAA, part, 0x55);
    w8(base, 0x5555, part, 0xF0);
    if (manufacturer != 0x01 || device != 0xA4) return 0;
  }
  return 1;
}

const FlashChipOps OspreyOps = {
    ospreySetMode, ospreyEraseChip, ospreyEraseSector, ospreyIsBusy,
    nullptr,       nullptr,         nullptr,           FLASH_genericIsErased,
};

const FlashBusAccessors OspreyAccessors = {ospreyRead, ospreyProgram};
