// Atmel AT29 parts, which program whole sectors: after the program command the part loads the
// words of one sector and then rewrites that sector.  The driver keeps a RAM copy of the sector
// being written and writes it back when a word of another sector, an erase, a read of the
// sector or FLASH_flush comes.  The copy remembers the part it belongs to, so that it is always
// written back through its own handle.
#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"

namespace {

const uint32_t kMaxSectorWords = 256;

struct SectorBuffer {
  uint16_t words[kMaxSectorWords];
  uint32_t sector;
  uint32_t holds;  // the buffer holds `sector` of `owner`
  uint32_t dirty;  // it holds words not yet written to the part
  FlashHandle* owner;
};

SectorBuffer g_at29 = {{0}, 0, 0, 0, nullptr};

void at29SetMode(FlashHandle* flash, uint32_t mode) {
  uint8_t c = 0x00;
  switch (mode) {
    case FLASH_MODE_READ_ARRAY:
    case FLASH_MODE_READ_STATUS: c = 0xF0; break;
    case FLASH_MODE_READ_IDENTIFIER: c = 0x90; break;
    case FLASH_MODE_PROGRAM: c = 0xA0; break;
    default: break;
  }
  FLASH_writeIndexed16(flash->base, 0xD555, 0x00AA, nullptr);
  FLASH_writeIndexed16(flash->base, 0xAAAA, 0x0055, nullptr);
  FLASH_writeIndexed16(flash->base, 0xD555, c, nullptr);
  if (mode == FLASH_MODE_READ_IDENTIFIER) FLASH_delay(20000);
}

uint32_t sectorWords(const FlashHandle* flash, uint32_t sector) {
  uint32_t size = FLASH_getSectorSize(flash, sector);
  FLASH_ASSERT(size / 2u <= kMaxSectorWords);
  uint32_t words = size / 2u;
  return words <= kMaxSectorWords ? words : kMaxSectorWords;
}

void writeBack() {
  if (!g_at29.holds || !g_at29.dirty || !g_at29.owner) return;
  FlashHandle* part = g_at29.owner;
  uint32_t status = 0;
  uint32_t start = part->base + FLASH_getSectorOffset(part, g_at29.sector);
  uint32_t words = sectorWords(part, g_at29.sector);
  at29SetMode(part, FLASH_MODE_PROGRAM);
  for (uint32_t i = 0; i < words; ++i) FLASH_writeIndexed16(start, i, g_at29.words[i], &status);
  g_at29.dirty = 0;
  while (FLASH_isBusyAt(part, part->base, &status) && status == 0) {
  }
}

void load(FlashHandle* flash, uint32_t sector) {
  writeBack();
  at29SetMode(flash, FLASH_MODE_READ_ARRAY);
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  uint32_t words = sectorWords(flash, sector);
  for (uint32_t i = 0; i < words; ++i) g_at29.words[i] = FLASH_readIndexed16(start, i, nullptr);
  g_at29.sector = sector;
  g_at29.owner = flash;
  g_at29.holds = 1;
  g_at29.dirty = 0;
}

bool holdsAddress(const FlashHandle* flash, uint32_t address) {
  if (!g_at29.holds || g_at29.owner != flash) return false;
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, g_at29.sector);
  return address - start < FLASH_getSectorSize(flash, g_at29.sector);
}

void at29Program(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_2);
  const uint16_t* units = (const uint16_t*)data;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = address + 2u * i;
    uint32_t sector = FLASH_getSectorOfAddress(flash, at);
    if (sector == 0xFFFFFFFFu) return;
    if (!g_at29.holds || g_at29.owner != flash || g_at29.sector != sector) load(flash, sector);
    uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
    uint32_t index = (at - start) / 2u;
    if (index < kMaxSectorWords) g_at29.words[index] = units[i];
    g_at29.dirty = 1;
  }
}

uint64_t at29Read(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (holdsAddress(flash, address) && g_at29.dirty) writeBack();
  if (!inReadMode) at29SetMode(flash, FLASH_MODE_READ_ARRAY);
  return FLASH_readIndexed16(address, 0, nullptr);
}

// An erase is a sector written with all ones.
void at29EraseSector(FlashHandle* flash, uint32_t sector) {
  if (g_at29.holds && (g_at29.owner != flash || g_at29.sector != sector)) writeBack();
  uint32_t words = sectorWords(flash, sector);
  for (uint32_t i = 0; i < words; ++i) g_at29.words[i] = 0xFFFF;
  g_at29.sector = sector;
  g_at29.owner = flash;
  g_at29.holds = 1;
  g_at29.dirty = 1;
  writeBack();
}

void at29Flush(FlashHandle* flash) {
  if (g_at29.owner == flash) writeBack();
}

uint32_t at29IsErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (holdsAddress(flash, address) && g_at29.dirty) writeBack();
  return FLASH_genericIsErased(flash, address, inReadMode);
}

}  // namespace

const FlashChipOps At29Ops = {
    at29SetMode, FLASH_genericEraseChip, at29EraseSector, AMD5555_isBusy,
    nullptr,     nullptr,                at29Flush,       at29IsErased,
};

const FlashBusAccessors At29Accessors = {at29Read, at29Program};

void AT29_discardBuffer(void) {
  g_at29.holds = 0;
  g_at29.dirty = 0;
  g_at29.owner = nullptr;
}
