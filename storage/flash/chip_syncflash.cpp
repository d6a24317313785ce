// A Micron SyncFlash (two 16-bit chips on a 32-bit bus) behind an SDRAM controller: commands
// are not data cycles but controller cycles chosen through the bank's mode register.
//
// Mode register of the bank: 0x81020300 with the cycle kind in bits 28-30: 0 normal, 1 active
// (a read opens a row), 6 load command (a write carries the command in address bits 10-17),
// 7 status and program (reads answer the status register, writes program data).
#include "storage/flash/flash_chips.h"
#include "storage/flash/flash_internal.h"

namespace {

const uint32_t kModeRegisters = 0x221000;
const uint32_t kModeValue = 0x81020300u;
const uint32_t kReadyBoth = 0x00800080u;

void controllerMode(const FlashHandle* flash, uint32_t mode) {
  uint32_t bank = (flash->base >> 24) == 0x0C ? 1u : 0u;
  FLASH_writeIndexed32(kModeRegisters, bank, kModeValue | ((mode & 7u) << 28), nullptr);
}

void loadCommand(const FlashHandle* flash, uint32_t address, uint8_t command) {
  controllerMode(flash, 6);
  FLASH_writeIndexed32(flash->base, address / 4u + command * 256u, 0, nullptr);
}

void activeCycle(const FlashHandle* flash) {
  controllerMode(flash, 1);
  FLASH_readIndexed32(flash->base, 0x40000, nullptr);
}

void backToNormal(const FlashHandle* flash) {
  activeCycle(flash);
  controllerMode(flash, 0);
  FLASH_readIndexed32(flash->base, 0, nullptr);
}

uint32_t readStatus(const FlashHandle* flash) {
  controllerMode(flash, 7);
  uint32_t status = FLASH_readIndexed32(flash->base, 0, nullptr);
  backToNormal(flash);
  loadCommand(flash, 0, 0x50);
  return status;
}

// Both chips must report ready: an operation reaches both, and the next one must not find
// either still busy.
bool ready(uint32_t status) { return (status & kReadyBoth) == kReadyBoth; }

void waitReady(const FlashHandle* flash) {
  while (!ready(readStatus(flash))) {
  }
}

void eraseAt(const FlashHandle* flash, uint32_t offset) {
  controllerMode(flash, 0);
  FLASH_readIndexed32(flash->base, offset / 4u, nullptr);
  controllerMode(flash, 1);
  FLASH_readIndexed32(flash->base, offset / 4u, nullptr);
  loadCommand(flash, offset, 0x20);
  controllerMode(flash, 0);
  FLASH_writeIndexed32(flash->base, offset / 4u, 0xD0D0D0D0u, nullptr);
  waitReady(flash);
}

void syncSetMode(FlashHandle* flash, uint32_t mode) {
  if (mode == FLASH_MODE_READ_ARRAY) backToNormal(flash);
}

void syncEraseSector(FlashHandle* flash, uint32_t sector) {
  eraseAt(flash, FLASH_getSectorOffset(flash, sector));
}

void syncEraseChip(FlashHandle* flash) {
  backToNormal(flash);
  for (uint32_t offset = 0; offset <= 0xF00000u; offset += 0x100000u) eraseAt(flash, offset);
  backToNormal(flash);
}

uint32_t syncIsBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  (void)status;
  return ready(readStatus(flash)) ? 0u : 1u;
}

uint64_t syncRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  return FlashGenericAccessors[BYTE_4].read(flash, address, inReadMode);
}

void syncProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  const uint32_t* units = (const uint32_t*)data;
  for (uint32_t i = 0; i < count; ++i) {
    activeCycle(flash);
    controllerMode(flash, 7);
    FLASH_writeIndexed32(address, i, units[i], nullptr);
    waitReady(flash);
    backToNormal(flash);
  }
}

}  // namespace

const FlashChipOps SyncFlashOps = {
    syncSetMode, syncEraseChip, syncEraseSector, syncIsBusy,
    nullptr,     nullptr,       nullptr,         FLASH_genericIsErased,
};

const FlashBusAccessors SyncFlashAccessors = {syncRead, syncProgram};
