// The AMD command set, in its standard and its 0x5555 forms, and the Macronix page buffer.
#include "storage/flash/flash_amd.h"

#include "storage/flash/flash_internal.h"

namespace {

const uint32_t kErasePollBound = 0xFFFFFFu;

uint8_t modeCommand(uint32_t mode) {
  switch (mode) {
    case FLASH_MODE_READ_ARRAY:
    case FLASH_MODE_READ_STATUS:
      return 0xF0;
    case FLASH_MODE_READ_IDENTIFIER:
      return 0x90;
    case FLASH_MODE_PROGRAM:
      return 0xA0;
    default:
      return 0x00;
  }
}

// Lanes without an exceeded-limits flag: DQ6 as usual, DQ5 never looked at.
void lanesWithoutDq5(const FlashHandle* flash, AmdStatusLanes* lanes) {
  AMD_statusLanes(flash, lanes);
  for (uint32_t i = 0; i < lanes->lanes; ++i) lanes->dq5[i] = 0;
  lanes->dq5All = 0;
}

void eraseChipAt(FlashHandle* flash, uint32_t first, uint32_t second, const AmdStatusLanes* lanes) {
  uint32_t status = 0;
  AMD_threeCycle(flash, first, second, first, 0x80);
  AMD_threeCycle(flash, first, second, first, 0x10);
  uint32_t bound = FLASH_getFlashWidth(flash) == BYTE_4 ? 0xFFFFFFFFu : kErasePollBound;
  AMD_pollErased(flash, flash->base, bound, &status, lanes);
}

// The six cycles of a sector erase; answers the sector's byte offset.
uint32_t sectorEraseCommand(FlashHandle* flash, uint32_t sector, uint32_t first, uint32_t second) {
  uint32_t offset = FLASH_getSectorOffset(flash, sector);
  AMD_threeCycle(flash, first, second, first, 0x80);
  AMD_threeCycle(flash, first, second, offset, 0x30);
  return offset;
}

void eraseSectorAt(FlashHandle* flash, uint32_t sector, uint32_t first, uint32_t second,
                   const AmdStatusLanes* lanes) {
  uint32_t status = 0;
  uint32_t offset = sectorEraseCommand(flash, sector, first, second);
  AMD_pollErased(flash, flash->base + offset, kErasePollBound, &status, lanes);
}

}  // namespace

void AMD_statusLanes(const FlashHandle* flash, AmdStatusLanes* lanes) {
  uint32_t chipBytes = flashChipBytes(flash);
  uint32_t count = chipBytes ? flashBusBytes(flash) / chipBytes : 0;
  uint32_t shift = (chipBytes == 2 && FLASH_getByteSwap(flash)) ? 8u : 0u;
  AMD_statusLanesOf(lanes, count, 8u * chipBytes, (uint64_t)0x40 << shift, (uint64_t)0x20 << shift);
}

void AMD_statusLanesOf(AmdStatusLanes* lanes, uint32_t count, uint32_t laneBits, uint64_t dq6,
                       uint64_t dq5) {
  if (count > 8) count = 8;
  lanes->lanes = count;
  lanes->dq6All = 0;
  lanes->dq5All = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    lanes->dq6[i] = i < count ? dq6 << (laneBits * i) : 0;
    lanes->dq5[i] = i < count ? dq5 << (laneBits * i) : 0;
    lanes->dq6All |= lanes->dq6[i];
    lanes->dq5All |= lanes->dq5[i];
  }
}

uint32_t AMD_failedLanes(const AmdStatusLanes* lanes, uint64_t a, uint64_t b) {
  for (uint32_t i = 0; i < lanes->lanes; ++i)
    if (((a ^ b) & lanes->dq6[i]) && (b & lanes->dq5[i])) return 1;
  return 0;
}

void AMD_reportFailure(FlashHandle* flash, uint32_t* status) {
  FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  FLASH_recordFailure(flash, status, FLASH_STATUS_OPERATION_FAILED);
}

uint32_t AMD_toggleBusy(FlashHandle* flash, uint32_t address, uint32_t* status,
                        const AmdStatusLanes* lanes) {
  uint32_t local = 0;
  uint32_t* st = status ? status : &local;
  bool dq5Seen = false;
  while (*st == 0) {
    uint64_t a = FLASH_readUnit(flash, address, st);
    uint64_t b = FLASH_readUnit(flash, address, st);
    if (((a ^ b) & lanes->dq6All) == 0) return 0;
    if (b & lanes->dq5All) {
      dq5Seen = true;
      break;
    }
  }
  uint64_t a = FLASH_readUnit(flash, address, st);
  uint64_t b = FLASH_readUnit(flash, address, st);
  if (((a ^ b) & lanes->dq6All) == 0) return 0;
  if (dq5Seen && AMD_failedLanes(lanes, a, b)) {
    AMD_reportFailure(flash, st);
    return 0;
  }
  return 1;
}

uint32_t AMD_busyAt(FlashHandle* flash, FlashWidth width, uint32_t address, uint32_t* status,
                    const AmdStatusLanes* lanes) {
  uint64_t a = FLASH_readIndexedWidth(width, address, 0, status);
  uint64_t b = FLASH_readIndexedWidth(width, address, 0, status);
  if (((a ^ b) & lanes->dq6All) == 0) return 0;
  if (!(b & lanes->dq5All)) return 1;
  a = FLASH_readIndexedWidth(width, address, 0, status);
  b = FLASH_readIndexedWidth(width, address, 0, status);
  if (((a ^ b) & lanes->dq6All) == 0) return 0;
  if (AMD_failedLanes(lanes, a, b)) {
    AMD_reportFailure(flash, status);
    return 0;
  }
  return 1;
}

uint32_t AMD_pollErased(FlashHandle* flash, uint32_t address, uint32_t bound, uint32_t* status,
                        const AmdStatusLanes* lanes) {
  uint64_t ones = flashAllOnes(FLASH_getFlashWidth(flash));
  return AMD_pollData(flash, address, ones, bound, status, lanes);
}

uint32_t AMD_pollData(FlashHandle* flash, uint32_t address, uint64_t expected, uint32_t bound,
                      uint32_t* status, const AmdStatusLanes* lanes) {
  for (uint32_t n = 0; bound == 0 || n < bound; ++n) {
    if (status && *status) return 0;
    uint64_t value = FLASH_readUnit(flash, address, status);
    if (value == expected) return 1;
    if (value & lanes->dq5All) {
      // DQ5 may rise in the same read in which the operation ends: look twice more.
      uint64_t a = FLASH_readUnit(flash, address, status);
      uint64_t b = FLASH_readUnit(flash, address, status);
      if (b == expected) return 1;
      if (AMD_failedLanes(lanes, a, b)) {
        AMD_reportFailure(flash, status);
        return 0;
      }
    }
  }
  return 0;
}

void AMD_unlockOffsets(const FlashHandle* flash, uint32_t* first, uint32_t* second) {
  uint32_t a = 0x555, b = 0x2AA;
  if (FLASH_usedNarrower(flash)) {
    // Used narrower than it can be, the part takes the lowest address line as an extra bit.
    a = 0xAAA;
    b = 0x555;
  }
  uint32_t scale = flashChipBytes(flash) * FLASH_getChipCount(flash);
  *first = a * scale;
  *second = b * scale;
}

void AMD5555_unlockOffsets(const FlashHandle* flash, uint32_t* first, uint32_t* second) {
  uint32_t a = 0x5555, b = 0x2AAA;
  switch (FLASH_getChipWidth(flash)) {
    case BYTE_2:
      a = 0xAAAA;
      b = 0x5554;
      break;
    case BYTE_4:
      a = 0x15554;
      b = 0xAAA8;
      break;
    default:
      break;
  }
  uint32_t count = FLASH_getChipCount(flash);
  *first = a * count;
  *second = b * count;
}

void AMD_threeCycle(const FlashHandle* flash, uint32_t first, uint32_t second, uint32_t at,
                    uint8_t command) {
  uint32_t status = 0;
  FLASH_commandAt(flash, first, FLASH_replicate(flash, 0xAA), &status);
  FLASH_commandAt(flash, second, FLASH_replicate(flash, 0x55), &status);
  FLASH_commandAt(flash, at, FLASH_replicate(flash, command), &status);
}

// Standard form.

void AMD_setMode(FlashHandle* flash, uint32_t mode) {
  uint32_t first, second;
  AMD_unlockOffsets(flash, &first, &second);
  AMD_threeCycle(flash, first, second, first, modeCommand(mode));
}

void AMD_eraseChip(FlashHandle* flash) {
  uint32_t first, second;
  AmdStatusLanes lanes;
  AMD_unlockOffsets(flash, &first, &second);
  AMD_statusLanes(flash, &lanes);
  eraseChipAt(flash, first, second, &lanes);
}

void AMD_eraseSector(FlashHandle* flash, uint32_t sector) {
  uint32_t first, second;
  AmdStatusLanes lanes;
  AMD_unlockOffsets(flash, &first, &second);
  AMD_statusLanes(flash, &lanes);
  eraseSectorAt(flash, sector, first, second, &lanes);
}

uint32_t AMD_isBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  AmdStatusLanes lanes;
  AMD_statusLanes(flash, &lanes);
  return AMD_toggleBusy(flash, address, status, &lanes);
}

uint32_t AMD_isSectorLocked(FlashHandle* flash, uint32_t sector) {
  uint32_t status = 0;
  uint32_t first, second;
  AMD_unlockOffsets(flash, &first, &second);
  uint32_t offset = FLASH_getSectorOffset(flash, sector);
  uint32_t sectorAddress = flash->base + offset;
  AMD_threeCycle(flash, first, second, offset + first, 0x90);
  uint64_t protect = FLASH_readIndexedWidth(FLASH_getFlashWidth(flash), sectorAddress, 2, &status);
  FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  return (protect & FLASH_replicate(flash, 0x01)) ? 1u : 0u;
}

const FlashChipOps AmdStandardOps = {
    AMD_setMode, AMD_eraseChip, AMD_eraseSector, AMD_isBusy,
    nullptr,     nullptr,       nullptr,         FLASH_genericIsErased,
};

// 0x5555 form.

void AMD5555_setMode(FlashHandle* flash, uint32_t mode) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) != BYTE_8);
  if (FLASH_getFlashWidth(flash) == BYTE_8) return;
  uint32_t first, second;
  AMD5555_unlockOffsets(flash, &first, &second);
  AMD_threeCycle(flash, first, second, first, modeCommand(mode));
}

// The 0x5555 form's erases; with_dq5 says whether the part raises DQ5 on a failure.
static void erase5555(FlashHandle* flash, bool whole_chip, uint32_t sector, bool with_dq5) {
  if (FLASH_getFlashWidth(flash) == BYTE_8) return;
  uint32_t first, second;
  AmdStatusLanes lanes;
  AMD5555_unlockOffsets(flash, &first, &second);
  if (with_dq5)
    AMD_statusLanes(flash, &lanes);
  else
    lanesWithoutDq5(flash, &lanes);
  if (whole_chip)
    eraseChipAt(flash, first, second, &lanes);
  else
    eraseSectorAt(flash, sector, first, second, &lanes);
}

void AMD5555_eraseChip(FlashHandle* flash) { erase5555(flash, true, 0, false); }

void AMD5555_eraseSector(FlashHandle* flash, uint32_t sector) {
  erase5555(flash, false, sector, false);
}

// Two reads of unit 0: busy while DQ6 toggles in the low byte.
uint32_t AMD5555_isBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  FlashWidth width = FLASH_getFlashWidth(flash);
  if (width == BYTE_8 || width > BYTE_8) return 0;
  uint64_t a = FLASH_readUnit(flash, flash->base, status);
  uint64_t b = FLASH_readUnit(flash, flash->base, status);
  return ((a ^ b) & 0x40) ? 1u : 0u;
}

namespace {

void dq5EraseChip(FlashHandle* flash) { erase5555(flash, true, 0, true); }

void dq5EraseSector(FlashHandle* flash, uint32_t sector) { erase5555(flash, false, sector, true); }

// The toggle test of the 0x5555 form for a part with an exceeded-limits flag: a part that still
// toggles after raising DQ5 has failed and is reset.
uint32_t dq5IsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  if (!AMD5555_isBusy(flash, address, status)) return 0;
  uint64_t b = FLASH_readUnit(flash, flash->base, status);
  if (!(b & 0x20)) return 1;
  uint64_t c = FLASH_readUnit(flash, flash->base, status);
  uint64_t d = FLASH_readUnit(flash, flash->base, status);
  if (!((c ^ d) & 0x40)) return 0;
  if (d & 0x20) {
    AMD_reportFailure(flash, status);
    return 0;
  }
  return 1;
}

}  // namespace

const FlashChipOps Amd5555Ops = {
    AMD5555_setMode, AMD5555_eraseChip, AMD5555_eraseSector,   AMD5555_isBusy, nullptr,
    nullptr,         nullptr,           FLASH_genericIsErased,
};

const FlashChipOps Amd5555Dq5Ops = {
    AMD5555_setMode, dq5EraseChip, dq5EraseSector, dq5IsBusy,
    nullptr,         nullptr,      nullptr,        FLASH_genericIsErased,
};

// Macronix page buffer.
//
// The part loads a page of words after one program command and programs them together.  The
// buffer remembers the part it belongs to, so that a page is always written through its own
// handle, and the word it must poll: data polling (DQ7) is only meaningful at an address that is
// being programmed, with the value that address will hold.

namespace {

const uint32_t kMxMaxPageWords = 128;

struct MacronixBuffer {
  uint16_t words[kMxMaxPageWords];
  uint32_t pageAddress;
  uint32_t refill;       // 1: no page held
  FlashHandle* owner;    // the part the page belongs to
  uint32_t pollPending;  // an operation whose end is watched at pollAddress
  uint32_t pollAddress;
  uint16_t pollExpected;
};

MacronixBuffer g_mx = {{0}, 0, 1, nullptr, 0, 0, 0};

uint32_t mxPageBytes(const FlashHandle* flash) {
  uint64_t bytes = FLASH_getDeviceSize(flash) / 16384u;
  if (bytes > kMxMaxPageWords * 2u) bytes = kMxMaxPageWords * 2u;
  if (bytes < 2) bytes = 2;
  return (uint32_t)bytes;
}

// One look at the watched word: 1 while the operation runs.  A part whose DQ7 still differs
// after raising DQ5 has failed: it is reset and the failure reported.
uint32_t mxCheck(FlashHandle* flash, uint32_t* status) {
  if (!g_mx.pollPending || g_mx.owner != flash) return 0;
  uint16_t dq7 = (uint16_t)FLASH_replicate(flash, 0x80);
  uint16_t dq5 = (uint16_t)FLASH_replicate(flash, 0x20);
  uint16_t value = FLASH_readIndexed16(g_mx.pollAddress, 0, status);
  if (((value ^ g_mx.pollExpected) & dq7) == 0) {
    g_mx.pollPending = 0;
    return 0;
  }
  if (!(value & dq5)) return 1;
  value = FLASH_readIndexed16(g_mx.pollAddress, 0, status);
  g_mx.pollPending = 0;
  if (((value ^ g_mx.pollExpected) & dq7) != 0) AMD_reportFailure(flash, status);
  return 0;
}

void mxWait(FlashHandle* flash, uint32_t address, uint16_t expected) {
  uint32_t status = 0;
  g_mx.owner = flash;
  g_mx.pollAddress = address;
  g_mx.pollExpected = expected;
  g_mx.pollPending = 1;
  while (mxCheck(flash, &status) && status == 0) {
  }
  g_mx.pollPending = 0;
}

// Programs the held page through the part it belongs to and empties the buffer.
//
// While the page programs, DQ7 reads as the complement of bit 7 of the last word loaded; once
// it is done, as that word's bit 7.  So the word loaded last is one whose bit 7 tells the two
// apart: a word that programs bit 7 to zero or, failing that, one whose bit 7 is a one that
// stays.  A page with neither is waited for as long as a page program may take.
void mxWritePage() {
  if (g_mx.refill || !g_mx.owner) return;
  FlashHandle* part = g_mx.owner;
  uint32_t status = 0;
  uint32_t words = mxPageBytes(part) / 2u;
  int poll = -1;
  for (uint32_t i = 0; i < words && poll < 0; ++i)
    if (!(g_mx.words[i] & 0x80)) poll = int(i);
  FLASH_setMode(part, FLASH_MODE_READ_ARRAY);
  for (uint32_t i = 0; i < words && poll < 0; ++i)
    if (FLASH_readIndexed16(g_mx.pageAddress, i, &status) & 0x80) poll = int(i);
  uint16_t expected = 0;
  if (poll >= 0)
    expected = FLASH_readIndexed16(g_mx.pageAddress, uint32_t(poll), &status) & g_mx.words[poll];
  g_mx.refill = 1;
  FLASH_setMode(part, FLASH_MODE_PROGRAM);
  for (uint32_t i = 0; i < words; ++i)
    if (int(i) != poll) FLASH_writeIndexed16(g_mx.pageAddress, i, g_mx.words[i], &status);
  if (poll >= 0) FLASH_writeIndexed16(g_mx.pageAddress, uint32_t(poll), g_mx.words[poll], &status);
  // The part starts programming once no word has been loaded for 100 microseconds.
  FLASH_delay(1500);
  if (poll >= 0)
    mxWait(part, g_mx.pageAddress + 2u * uint32_t(poll), expected);
  else
    FLASH_delay(100000);
}

void mxFlushIfHolds(FlashHandle* flash, uint32_t address) {
  if (g_mx.refill || g_mx.owner != flash) return;
  uint32_t page = mxPageBytes(flash);
  if (address - g_mx.pageAddress < page) mxWritePage();
}

void mxFlushOwn(FlashHandle* flash) {
  if (!g_mx.refill && g_mx.owner == flash) mxWritePage();
}

void mxProgram16(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(count == 1);
  if (count == 0) return;
  uint16_t value = ((const uint16_t*)data)[0];
  uint32_t page = mxPageBytes(flash);
  uint32_t pageAddress = address - (address - flash->base) % page;
  if (!g_mx.refill && (g_mx.owner != flash || g_mx.pageAddress != pageAddress)) mxWritePage();
  if (g_mx.refill) {
    for (uint32_t i = 0; i < kMxMaxPageWords; ++i) g_mx.words[i] = 0xFFFF;
    g_mx.refill = 0;
    g_mx.pageAddress = pageAddress;
    g_mx.owner = flash;
  }
  g_mx.words[(address - pageAddress) / 2u] = value;
}

uint64_t mxRead16(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  mxFlushIfHolds(flash, address);
  if (!inReadMode) FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  return FLASH_readIndexed16(address, 0, nullptr);
}

uint32_t mxIsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  return mxCheck(flash, status);
}

void mxEraseSector(FlashHandle* flash, uint32_t sector) {
  mxFlushOwn(flash);
  uint32_t first, second;
  AMD5555_unlockOffsets(flash, &first, &second);
  uint32_t offset = sectorEraseCommand(flash, sector, first, second);
  mxWait(flash, flash->base + offset, 0xFFFF);
}

void mxEraseChip(FlashHandle* flash) {
  mxFlushOwn(flash);
  uint32_t first, second;
  AMD5555_unlockOffsets(flash, &first, &second);
  AMD_threeCycle(flash, first, second, first, 0x80);
  AMD_threeCycle(flash, first, second, first, 0x10);
  mxWait(flash, flash->base, 0xFFFF);
}

void mxFlush(FlashHandle* flash) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_2);
  if (FLASH_getFlashWidth(flash) != BYTE_2) return;
  mxFlushOwn(flash);
}

uint32_t mxIsErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  mxFlushIfHolds(flash, address);
  return FLASH_genericIsErased(flash, address, inReadMode);
}

}  // namespace

const FlashChipOps MacronixOps = {
    AMD5555_setMode, mxEraseChip, mxEraseSector, mxIsBusy, nullptr, nullptr, mxFlush, mxIsErased,
};

const FlashBusAccessors MacronixAccessors = {mxRead16, mxProgram16};

void MX_discardBuffer(void) {
  g_mx.refill = 1;
  g_mx.owner = nullptr;
  g_mx.pollPending = 0;
}
