// Intel chip drivers: B3 parts holding byte-swapped data, a J3 with reversed byte lanes, J3/J5
// parts used x8, and the wide layouts (four parts on 64 bits, a 32-bit part on half of a 64-bit
// bus).
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_scs.h"

namespace {

// Each bus layout gets its own way of placing commands and reading status, while the erase
// sequence stays alike: clear old status, write setup and confirm to the block, poll until ready,
// then check the error bits. Lane16 serves the 16-bit parts, the x8 parts add saving and restoring
// of lock bits, and the on64 functions handle a part wired to half the bus. Identify functions
// that send commands return the part to read array whether or not it matched. The tables at the
// end of each group bind these functions to the common driver.
uint8_t r8(uint32_t base, uint32_t i) { return FLASH_readIndexed8(base, i, nullptr); }
uint16_t r16(uint32_t base, uint32_t i) { return FLASH_readIndexed16(base, i, nullptr); }
uint32_t r32(uint32_t base, uint32_t i) { return FLASH_readIndexed32(base, i, nullptr); }
uint64_t r64(uint32_t base, uint32_t i) { return FLASH_readIndexed64(base, i, nullptr); }
void w8(uint32_t base, uint32_t i, uint8_t v) { FLASH_writeIndexed8(base, i, v, nullptr); }
void w16(uint32_t base, uint32_t i, uint16_t v) { FLASH_writeIndexed16(base, i, v, nullptr); }
void w64(uint32_t base, uint32_t i, uint64_t v) { FLASH_writeIndexed64(base, i, v, nullptr); }

// 16-bit parts with their own command lane: `shift` 0 puts commands and status in the low byte,
// 8 in the upper byte.
template <uint32_t shift>
struct Lane16 {
  // With shift 8 the status command 0x70 goes out as 0x7000, and statusBits brings a ready word
  // 0x8000 back to 0x80.
  static uint16_t command(uint8_t c) { return (uint16_t)(c << shift); }
  static uint8_t statusBits(uint16_t v) { return (uint8_t)(v >> shift); }

  static void setMode(FlashHandle* flash, uint32_t mode) {
    switch (mode) {
      case FLASH_MODE_READ_ARRAY: w16(flash->base, 0, shift ? 0xFF00 : 0xFFFF); break;
      case FLASH_MODE_READ_STATUS: w16(flash->base, 0, command(0x70)); break;
      case FLASH_MODE_READ_IDENTIFIER: w16(flash->base, 0, command(0x90)); break;
      case FLASH_MODE_PROGRAM: w16(flash->base, 0, command(0x40)); break;
      default: break;
    }
  }

  // Not busy only when both status reads (word 0, then word 1 after another status command)
  // show ready.  The last status read is kept for the error check of an erase.
  static uint32_t isBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
    (void)address;
    // Both polls use the start of the part, not the given address, and leave it in read status
    // mode.
    setMode(flash, FLASH_MODE_READ_STATUS);
    uint16_t a = FLASH_readIndexed16(flash->base, 0, status);
    w16(flash->base, 1, command(0x70));
    uint16_t b = FLASH_readIndexed16(flash->base, 1, status);
    return (statusBits(a) & 0x80) && (statusBits(b) & 0x80) ? 0u : 1u;
  }

  static void eraseSector(FlashHandle* flash, uint32_t sector) {
    uint32_t status = 0;
    uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
    // Clears old error bits, so that a failure found below belongs to this erase.
    w16(flash->base, 0, command(0x50));
    w16(start, 0, command(0x20));
    w16(start, 0, command(0xD0));
    // A nonzero access status also ends the wait, so a failing bus cannot hold it forever.
    while (isBusy(flash, start, &status) && status == 0) {
    }
    setMode(flash, FLASH_MODE_READ_STATUS);
    uint32_t failure = SCS_failureOfBits(statusBits(r16(flash->base, 0)));
    if (failure) {
      FLASH_recordFailure(flash, nullptr, failure);
      // Error bits stay set in the part until cleared, and would otherwise show up in a later
      // check.
      w16(flash->base, 0, command(0x50));
    }
  }
};

typedef Lane16<0> LowLane;
typedef Lane16<8> HighLane;

uint32_t b3SwappedIdentify(uint32_t base, uint16_t device) {
  w16(base, 0, 0x0090);
  uint32_t found = r16(base, 0) == 0x0089 && r16(base, 1) == device;
  w16(base, 0, 0xFFFF);
  return found;
}

// J3/J5 used x8.  Their lock bits are cleared all at once: erasing a locked block clears every
// lock bit, so the other locked blocks are noted first and locked again before the erase.
uint32_t j3x8Identify(uint32_t base, uint8_t device, bool readArrayFirst) {
  if (readArrayFirst) w8(base, 0, 0xFF);
  w8(base, 0, 0x90);
  uint32_t found = r8(base, 0) == 0x89 && r8(base, 3) == device;
  w8(base, 0, 0xFF);
  return found;
}

uint32_t j3x8IsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  SCS_setMode(flash, FLASH_MODE_READ_STATUS);
  FLASH_readIndexed8(flash->base, 0, status);
  // The first read is thrown away and only the second decides. Unlike Lane16, this poll puts the
  // part back in read array mode.
  uint8_t second = FLASH_readIndexed8(flash->base, 0, status);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  return (second & 0x80) ? 0u : 1u;
}

// A single-block command (clear lock bits, set lock bit, erase) and its wait and error check.
uint32_t blockCommand(FlashHandle* flash, uint32_t address, uint8_t setup, uint8_t confirm) {
  uint32_t status = 0;
  // Old error bits would be taken for a failure of this command.
  SCS_clearStatus(flash, flash->base);
  FLASH_writeUnit(flash, address, FLASH_replicate(flash, setup), &status);
  FLASH_writeUnit(flash, address, FLASH_replicate(flash, confirm), &status);
  // The caller takes zero as success.
  return SCS_checkStatus(flash, flash->base, SCS_waitReady(flash, address, &status), &status);
}

// The part must already be in read identifier mode, otherwise this tests array data. The lock code
// is unit 4 of the block.
uint32_t lockBit(FlashHandle* flash, uint32_t blockAddress) {
  uint64_t lock = FLASH_readIndexedWidth(FLASH_getFlashWidth(flash), blockAddress, 4, nullptr);
  return (lock & FLASH_replicate(flash, 0x01)) ? 1u : 0u;
}

void j3x8EraseSector(FlashHandle* flash, uint32_t sector) {
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  SCS_setMode(flash, FLASH_MODE_READ_IDENTIFIER);
  if (lockBit(flash, start)) {
    uint32_t count = FLASH_getSectorCount(flash);
    // One bit per block: block 10 is bit 2 of relock[1]. The loops stop at 256 blocks to stay
    // inside the array.
    uint8_t relock[256 / 8] = {0};
    for (uint32_t b = 0; b < count && b < 256; ++b)
      if (b != sector && lockBit(flash, flash->base + FLASH_getSectorOffset(flash, b)))
        relock[b / 8] |= (uint8_t)(1u << (b % 8));
    SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
    // Setup 0x60 with confirm 0xD0 clears the lock bits, and with 0x01 sets one. Locks are set
    // again only if the clear succeeded.
    if (blockCommand(flash, start, 0x60, 0xD0) == 0) {
      for (uint32_t b = 0; b < count && b < 256; ++b)
        if (relock[b / 8] & (1u << (b % 8)))
          blockCommand(flash, flash->base + FLASH_getSectorOffset(flash, b), 0x60, 0x01);
    }
  }
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  blockCommand(flash, start, 0x20, 0xD0);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
}

// Four 16-bit parts on a 64-bit bus, identified with read identifier in every lane.
uint32_t x4Identify(uint32_t base, uint16_t device, bool readArrayFirst) {
  if (readArrayFirst) w64(base, 0, flashLanes4(0x00FF));
  w64(base, 0, flashLanes4(0x0090));
  // All four lanes must answer alike: device 0x0017 is expected as 0x0017001700170017.
  uint32_t found = r64(base, 0) == flashLanes4(0x0089) && r64(base, 1) == flashLanes4(device);
  w64(base, 0, flashLanes4(0x00FF));
  return found;
}

// A 32-bit part (two 16-bit chips) on the upper half of a 64-bit bus: part offset o lies at
// bus address base + 2o; the lower half of every unit is not connected.
const uint64_t kUpperReady = 0x0080008000000000ull;

uint64_t on64Status(FlashHandle* flash, uint32_t* status) {
  SCS_setMode(flash, FLASH_MODE_READ_STATUS);
  return FLASH_readIndexed64(flash->base, 0, status);
}

bool on64Ready(uint64_t raw) { return (raw & kUpperReady) == kUpperReady; }

uint64_t on64WaitReady(FlashHandle* flash, uint32_t* status) {
  for (;;) {
    uint64_t raw = on64Status(flash, status);
    // status must be zero on entry, or the wait ends after one read. After an access failure the
    // returned word may still show busy.
    if (on64Ready(raw) || *status) return raw;
  }
}

void on64Check(FlashHandle* flash, uint64_t raw, uint32_t* status) {
  // Merges the status bytes of both chips, so an error in either is reported: 0x00A0008000000000
  // gives 0xA0.
  uint32_t failure = SCS_failureOfBits((uint8_t)((raw >> 48) | (raw >> 32)));
  if (failure) {
    FLASH_recordFailure(flash, status, failure);
    w64(flash->base, 0, flashLanes4(0x0050));
  }
}

void on64EraseSector(FlashHandle* flash, uint32_t sector) {
  uint32_t status = 0;
  // Indexed writes count 64-bit units: sector offset 0x40000 is unit 0x8000.
  uint32_t unit = FLASH_getSectorOffset(flash, sector) / 8u;
  w64(flash->base, 0, flashLanes4(0x0050));
  w64(flash->base, unit, flashLanes4(0x0020));
  w64(flash->base, unit, flashLanes4(0x00D0));
  on64Check(flash, on64WaitReady(flash, &status), &status);
}

uint32_t on64IsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  return on64Ready(on64Status(flash, status)) ? 0u : 1u;
}

uint64_t on64Read(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  // The caller vouches for read array mode, so no status or suspend command is sent.
  if (inReadMode) return r64(address, 0);
  uint32_t status = 0;
  bool resume = false;
  uint64_t raw = on64Status(flash, &status);
  if (!on64Ready(raw)) {
    // A busy part cannot deliver array data, so the running operation is suspended first.
    w64(flash->base, 0, flashLanes4(0x00B0));
    raw = on64WaitReady(flash, &status);
    w64(flash->base, 0, flashLanes4(0x00FF));
    // Bits 6 and 2 mark a suspended erase and a suspended program. If the operation finished
    // before the suspend took effect neither is set, and no resume is sent.
    resume = ((raw >> 48 | raw >> 32) & 0x44) != 0;
  }
  // Needed even when the part was ready, because the status poll left it in read status mode.
  w64(flash->base, 0, flashLanes4(0x00FF));
  uint64_t value = r64(address, 0);
  // Must follow the data read, since the part becomes busy again.
  if (resume) w64(flash->base, 0, flashLanes4(0x00D0));
  return value;
}

void on64Program(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(count == 1);
  if (count == 0) return;
  uint32_t status = 0;
  uint64_t unit = ((const uint64_t*)data)[0];
  w64(flash->base, 0, flashLanes4(0x0050));
  w64(address, 0, flashLanes4(0x0040));
  // Only the upper 32 bits reach the part: 0x1122334455667788 is written as 0x1122334400000000.
  w64(address, 0, unit & 0xFFFFFFFF00000000ull);
  on64Check(flash, on64WaitReady(flash, &status), &status);
}

uint32_t on64IsErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (!inReadMode) {
    uint32_t status = 0;
    while (on64IsBusy(flash, address, &status) && status == 0) {
    }
    // The polling above leaves the part in read status mode, where the read below would return
    // status.
    SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  }
  // The unconnected lower half is ignored, so 0xFFFFFFFF00000000 counts as erased.
  return (r64(address, 0) >> 32) == 0xFFFFFFFFu ? 1u : 0u;
}

}  // namespace

uint32_t B3SWAP_identifyT(uint32_t base) { return b3SwappedIdentify(base, 0x8892); }
uint32_t B3SWAP_identifyB(uint32_t base) { return b3SwappedIdentify(base, 0x8893); }

const FlashChipOps B3SwappedOps = {
    LowLane::setMode, FLASH_genericEraseChip, LowLane::eraseSector, LowLane::isBusy,
    nullptr,          nullptr,                nullptr,              FLASH_genericIsErased,
};

uint32_t J3BR_identify(uint32_t base) {
  w16(base, 0, 0xFF00);
  w16(base, 0, 0x9000);
  // Codes appear in the upper byte: manufacturer 0x89 reads as 0x8900 and device 0x18 as 0x1800.
  uint32_t found = r16(base, 0) == 0x8900 && r16(base, 1) == 0x1800;
  w16(base, 0, 0xFF00);
  return found;
}

const FlashChipOps J3ReversedOps = {
    HighLane::setMode, FLASH_genericEraseChip, HighLane::eraseSector, HighLane::isBusy,
    nullptr,           nullptr,                nullptr,               FLASH_genericIsErased,
};

uint32_t J3X8_identify320J3(uint32_t base) { return j3x8Identify(base, 0x16, false); }
uint32_t J3X8_identify640J3(uint32_t base) { return j3x8Identify(base, 0x17, false); }
// The only x8 identify that sends read array before read identifier.
uint32_t J3X8_identify128J3(uint32_t base) { return j3x8Identify(base, 0x18, true); }
uint32_t J3X8_identify320J5(uint32_t base) { return j3x8Identify(base, 0x14, false); }
uint32_t J3X8_identify640J5(uint32_t base) { return j3x8Identify(base, 0x15, false); }
uint32_t J3X8_identify256J3(uint32_t base) { return j3x8Identify(base, 0x1D, false); }

// The lock and unlock entries are empty because j3x8EraseSector deals with lock bits itself.
const FlashChipOps J3x8Ops = {
    SCS_setMode, FLASH_genericEraseChip, j3x8EraseSector, j3x8IsBusy,
    nullptr,     nullptr,                nullptr,         FLASH_genericIsErased,
};

uint32_t J3X4_identifyCustom(uint32_t base) {
  // Sends no command, so it matches only if the bus already returns these codes, and it leaves the
  // mode unchanged.
  return r32(base, 0) == 0x89898989u && r32(base, 1) == 0x89898989u &&
         r32(base, 2) == 0x18181818u && r32(base, 3) == 0x18181818u;
}

uint32_t B5X4_identify(uint32_t base) { return x4Identify(base, 0x889D, false); }
uint32_t F3X4_identify160T(uint32_t base) { return x4Identify(base, 0x88F3, true); }
uint32_t J3X4_identify640(uint32_t base) { return x4Identify(base, 0x0017, true); }
uint32_t J3X4_identify128(uint32_t base) { return x4Identify(base, 0x0018, true); }
uint32_t C3X4_identify320T(uint32_t base) { return x4Identify(base, 0x88C4, true); }

// The one table here with lock and unlock entries.
const FlashChipOps C3x4Ops = {
    SCS_setMode,        FLASH_genericEraseChip, SCS_eraseSector, SCS_isBusy,
    SCS_isSectorLocked, SCS_unlockSector,       nullptr,         FLASH_genericIsErased,
};

uint32_t J3ON64_identify(uint32_t base) {
  w64(base, 0, flashLanes4(0x00FF));
  w64(base, 0, flashLanes4(0x0090));
  // Commands go to all four lanes, but only the upper two can answer, so the lower half is shifted
  // out before comparing.
  uint32_t found = (r64(base, 0) >> 32) == 0x00890089u && (r64(base, 1) >> 32) == 0x00180018u;
  w64(base, 0, flashLanes4(0x00FF));
  return found;
}

const FlashChipOps J3On64Ops = {
    SCS_setMode, FLASH_genericEraseChip, on64EraseSector, on64IsBusy,
    nullptr,     nullptr,                nullptr,         on64IsErased,
};

const FlashBusAccessors J3On64Accessors = {on64Read, on64Program};
