// A Sharp module of four 8-bit chips on a 32-bit bus, with the scalable command set replicated
// in every byte lane.
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_scs.h"

namespace {

// Runs four byte-wide chips in step: commands are repeated in the four byte lanes, and a result
// counts as good only when every lane agrees. Erase and program issue their command, wait in
// waitReady, then let checkDone turn error bits into a recorded failure. Status reads switch the
// chips to status mode and back to array mode, so data can be read afterwards.
const uint32_t kReady = 0x80808080u;

uint32_t r32(uint32_t base, uint32_t i) { return FLASH_readIndexed32(base, i, nullptr); }
void w32(uint32_t base, uint32_t i, uint32_t v) { FLASH_writeIndexed32(base, i, v, nullptr); }

uint32_t readStatus(FlashHandle* flash, uint32_t* status) {
  SCS_setMode(flash, FLASH_MODE_READ_STATUS);
  uint32_t value = FLASH_readIndexed32(flash->base, 0, status);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  return value;
}

uint32_t sharpIsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  // One lagging chip keeps the module busy: 0x80800080 lacks the ready bit in the second lane, so
  // the answer is 1.
  return (readStatus(flash, status) & kReady) != kReady ? 1u : 0u;
}

// Waits until every chip is ready and answers the status that showed it.
uint32_t waitReady(FlashHandle* flash, uint32_t* status) {
  for (;;) {
    uint32_t value = readStatus(flash, status);
    // Status must be non-null and 0 on entry; a failure reported by the access also ends the loop,
    // with the chips perhaps not ready.
    if ((value & kReady) == kReady || *status) return value;
  }
}

void checkDone(FlashHandle* flash, uint32_t value, uint32_t* status) {
  // Folds the lanes so that an error on a single chip counts: 0x80808090 gives 0x90. The ready
  // bits are merged too, so readiness has to be settled beforehand.
  uint8_t bits = (uint8_t)(value | value >> 8 | value >> 16 | value >> 24);
  uint32_t failure = SCS_failureOfBits(bits);
  if (failure) {
    FLASH_recordFailure(flash, status, failure);
    // Error bits stay set in the chips until cleared and would otherwise be blamed on the next
    // operation.
    SCS_clearStatus(flash, flash->base);
  }
}

void sharpEraseSector(FlashHandle* flash, uint32_t sector) {
  uint32_t status = 0;
  waitReady(flash, &status);
  // Drops error bits left by an earlier operation, so that checkDone sees this erase alone.
  SCS_clearStatus(flash, flash->base);
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  w32(start, 0, 0x20202020u);
  w32(start, 0, 0xD0D0D0D0u);
  checkDone(flash, waitReady(flash, &status), &status);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
}

uint32_t sharpIsSectorLocked(FlashHandle* flash, uint32_t sector) {
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  SCS_setMode(flash, FLASH_MODE_READ_IDENTIFIER);
  // Bit 0 of a lane marks that chip's block as locked; one locked chip makes the sector count as
  // locked.
  uint32_t locks = r32(start, 2) | r32(start, 3);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  return (locks & 0x01010101u) ? 1u : 0u;
}

void sharpUnlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status) {
  uint32_t local = 0;
  if (!status) status = &local;
  uint32_t start = flash->base + FLASH_getSectorOffset(flash, sector);
  w32(start, 0, 0x60606060u);
  w32(start, 0, 0xD0D0D0D0u);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  if (sharpIsSectorLocked(flash, sector) && *status == 0) *status = FLASH_STATUS_STILL_LOCKED;
}

// The inReadMode hint cannot save the mode change here, because waitReady itself leaves and
// re-enters array mode.
uint64_t sharpRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  (void)inReadMode;
  uint32_t status = 0;
  waitReady(flash, &status);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  return r32(address, 0);
}

void sharpProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  const uint32_t* units = (const uint32_t*)data;
  uint32_t status = 0;
  SCS_clearStatus(flash, flash->base);
  // A failure recorded by checkDone makes status nonzero and stops the run before the next unit.
  for (uint32_t i = 0; i < count && status == 0; ++i) {
    // The program command covers one write, so it is repeated for each unit.
    SCS_setMode(flash, FLASH_MODE_PROGRAM);
    w32(address, i, units[i]);
    checkDone(flash, waitReady(flash, &status), &status);
    SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  }
}

}  // namespace

uint32_t SHARP_identifyModule(uint32_t base) {
  w32(base, 0, 0x90909090u);
  uint32_t found = r32(base, 0) == 0x89898989u && r32(base, 1) == 0xA0A0A0A0u;
  // Restores array mode whether or not the codes matched, so a later probe finds the device
  // readable.
  w32(base, 0, 0xFFFFFFFFu);
  return found;
}

const FlashChipOps SharpModuleOps = {
    SCS_setMode,         FLASH_genericEraseChip, sharpEraseSector, sharpIsBusy,
    sharpIsSectorLocked, sharpUnlockSector,      nullptr,          FLASH_genericIsErased,
};

const FlashBusAccessors SharpModuleAccessors = {sharpRead, sharpProgram};
