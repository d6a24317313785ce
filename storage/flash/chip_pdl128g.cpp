// Eight 32-bit Am29PDL128G parts interleaved word by word on a 32-bit bus: bus word k belongs to
// part k mod 8.  Commands for part p go to word p plus eight times the part's own unlock
// address, within the bank of the sector concerned.
#include "storage/flash/flash_amd.h"
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"

namespace {

// Drives the eight parts by giving each its own unlock cycles, since one bus word reaches a single
// part. The erases start the command on the eight parts first and then wait for them in turn, so
// the parts work in parallel, while programming handles one word, and so one part, at a time. The
// AMD_ routines do the waiting and record failures in the handle. Offsets passed to w32 and r32
// count bus words; addresses count bytes.
const uint32_t kParts = 8;
const uint32_t kFirstUnlock = 0x2AA8;   // 0x555 in part words
const uint32_t kSecondUnlock = 0x1550;  // 0x2AA in part words
// Applies to a bus word index, not a byte offset: byte offset 0x5020000 is word 0x1408000, which
// lies in bank 0x1400000.
const uint32_t kBankMask = 0x1C00000;
const uint32_t kPollBound = 0xFFFFFF;

void w32(uint32_t base, uint32_t i, uint32_t v) { FLASH_writeIndexed32(base, i, v, nullptr); }
uint32_t r32(uint32_t base, uint32_t i) { return FLASH_readIndexed32(base, i, nullptr); }

void unlock(uint32_t base, uint32_t bank, uint32_t part) {
  w32(base, bank + part + kFirstUnlock, 0xAA);
  w32(base, bank + part + kSecondUnlock, 0x55);
}

void threeCycle(uint32_t base, uint32_t bank, uint32_t part, uint8_t c) {
  unlock(base, bank, part);
  w32(base, bank + part + kFirstUnlock, c);
}

// One lane is enough because a bus word comes from one part: 0x40 is its toggle bit, 0x20 its
// exceeded-limits bit.
void lanes(AmdStatusLanes* l) { AMD_statusLanesOf(l, 1, 32, 0x40, 0x20); }

void pdlSetMode(FlashHandle* flash, uint32_t mode) {
  if (mode == FLASH_MODE_READ_ARRAY || mode == FLASH_MODE_READ_STATUS) {
    for (uint32_t p = 0; p < kParts; ++p) w32(flash->base, p, 0xF0);
  } else if (mode == FLASH_MODE_READ_IDENTIFIER) {
    for (uint32_t p = 0; p < kParts; ++p) threeCycle(flash->base, 0, p, 0x90);
  }
}

void pdlEraseChip(FlashHandle* flash) {
  AmdStatusLanes l;
  lanes(&l);
  for (uint32_t p = 0; p < kParts; ++p) {
    threeCycle(flash->base, 0, p, 0x80);
    threeCycle(flash->base, 0, p, 0x10);
  }
  // Every part erases on its own: each is watched at a word of its own.
  for (uint32_t p = 0; p < kParts; ++p) {
    // The bound of 0 polls without a count limit. Status starts at 0 for each part, so a failure
    // on one does not cut short the wait for the next.
    uint32_t status = 0;
    AMD_pollErased(flash, flash->base + 4u * p, 0, &status, &l);
  }
}

void pdlEraseSector(FlashHandle* flash, uint32_t sector) {
  AmdStatusLanes l;
  lanes(&l);
  uint32_t word = FLASH_getSectorOffset(flash, sector) / 4u;
  uint32_t bank = word & kBankMask;
  for (uint32_t p = 0; p < kParts; ++p) {
    threeCycle(flash->base, bank, p, 0x80);
    unlock(flash->base, bank, p);
    // This reaches part p only if the sector starts on a multiple of eight words.
    w32(flash->base, word + p, 0x30);
  }
  for (uint32_t p = 0; p < kParts; ++p) {
    uint32_t status = 0;
    AMD_pollErased(flash, flash->base + 4u * (word + p), kPollBound, &status, &l);
  }
}

uint32_t pdlIsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  AmdStatusLanes l;
  lanes(&l);
  return AMD_busyAt(flash, BYTE_4, flash->base, status, &l);
}

void pdlProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(address % 4 == 0);
  const uint32_t* units = (const uint32_t*)data;
  AmdStatusLanes l;
  lanes(&l);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t status = 0;
    uint32_t at = address + 4u * i;
    uint32_t word = (at - flash->base) / 4u;
    // For byte offset 0x5000014 the word is 0x1400005: bank 0x1400000, part 5, with the first
    // unlock write at word 0x1402AAD.
    threeCycle(flash->base, word & kBankMask, word % kParts, 0xA0);
    w32(at, 0, units[i]);
    // Units after one that did not verify are left unwritten.
    if (!AMD_pollData(flash, at, units[i], kPollBound, &status, &l)) return;
  }
}

uint64_t pdlRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (!inReadMode) pdlSetMode(flash, FLASH_MODE_READ_ARRAY);
  return r32(address, 0);
}

}  // namespace

uint32_t PDL128G_identify(uint32_t base) {
  for (uint32_t p = 0; p < kParts; ++p) {
    threeCycle(base, 0, p, 0x90);
    // Index p + 8n is the part's own word n, so these are its words 0, 1, 14 and 15.
    if (r32(base, p) != 1 || r32(base, p + 8) != 0x2222227Eu ||
        r32(base, p + 0x70) != 0x2222220Du || r32(base, p + 0x78) != 0x22222200u)
      return 0;
    w32(base, p, 0xF0);
  }
  return 1;
}

const FlashChipOps Pdl128gOps = {
    pdlSetMode, pdlEraseChip, pdlEraseSector, pdlIsBusy,
    nullptr,    nullptr,      nullptr,        FLASH_genericIsErased,
};

const FlashBusAccessors Pdl128gAccessors = {pdlRead, pdlProgram};
