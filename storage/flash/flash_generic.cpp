// Generic bus accessors and operations shared by most rows of the device table, and the
// replication and unit-access helpers every driver uses.
#include "storage/flash/flash_internal.h"

const uint32_t FlashWidthBytes[4] = {1, 2, 4, 8};

uint64_t FLASH_replicateLayout(FlashWidth bus, FlashWidth chip, uint32_t byteSwap,
                               uint8_t command) {
  if (bus > BYTE_8 || chip > BYTE_8 || chip > bus) return command;
  uint32_t lane = FlashWidthBytes[chip];
  uint32_t lanes = FlashWidthBytes[bus] / lane;
  uint64_t unit = command;
  if (chip == BYTE_2 && byteSwap) unit = (uint64_t)command << 8;
  uint64_t value = 0;
  for (uint32_t i = 0; i < lanes; ++i) value |= unit << (8u * lane * i);
  return value;
}

uint64_t FLASH_replicate(const FlashHandle* flash, uint8_t command) {
  return FLASH_replicateLayout(FLASH_getFlashWidth(flash), FLASH_getChipWidth(flash),
                               FLASH_getByteSwap(flash), command);
}

uint64_t FLASH_readIndexedWidth(FlashWidth width, uint32_t base, uint32_t index, uint32_t* status) {
  switch (width) {
    case BYTE_1: return FLASH_readIndexed8(base, index, status);
    case BYTE_2: return FLASH_readIndexed16(base, index, status);
    case BYTE_4: return FLASH_readIndexed32(base, index, status);
    case BYTE_8: return FLASH_readIndexed64(base, index, status);
    default: return 0;
  }
}

void FLASH_writeIndexedWidth(FlashWidth width, uint32_t base, uint32_t index, uint64_t value,
                             uint32_t* status) {
  switch (width) {
    case BYTE_1: FLASH_writeIndexed8(base, index, (uint8_t)value, status); break;
    case BYTE_2: FLASH_writeIndexed16(base, index, (uint16_t)value, status); break;
    case BYTE_4: FLASH_writeIndexed32(base, index, (uint32_t)value, status); break;
    case BYTE_8: FLASH_writeIndexed64(base, index, value, status); break;
    default: break;
  }
}

uint64_t FLASH_pollUnit(FlashWidth width, uint32_t address, uint64_t ready, uint32_t* status) {
  const FlashBusInterface* bus = FLASH_getBusInterface();
  uint64_t raw;
  if (width == BYTE_2 && bus && bus->read16) {
    // The board's own row: one 16-bit read (and its barrier) a turn, straight through the bus
    // record.
    void (*barrier)(void) = bus->synchronize;
    do {
      raw = bus->read16(address) & 0xFFFFu;
      if (barrier) barrier();
    } while ((raw & ready) != ready && *status == 0);
    return raw;
  }
  do {
    raw = FLASH_readIndexedWidth(width, address, 0, status);
  } while ((raw & ready) != ready && *status == 0);
  return raw;
}

uint64_t FLASH_readUnit(const FlashHandle* flash, uint32_t address, uint32_t* status) {
  return FLASH_readIndexedWidth(FLASH_getFlashWidth(flash), address, 0, status);
}

void FLASH_writeUnit(const FlashHandle* flash, uint32_t address, uint64_t value, uint32_t* status) {
  FLASH_writeIndexedWidth(FLASH_getFlashWidth(flash), address, 0, value, status);
}

uint32_t FLASH_usedNarrower(const FlashHandle* flash) {
  FlashWidth chip = FLASH_getChipWidth(flash);
  return (chip == BYTE_1 && FLASH_supportsWidth(flash, BYTE_1) &&
          FLASH_supportsWidth(flash, BYTE_2)) ||
         (chip == BYTE_2 && FLASH_supportsWidth(flash, BYTE_2) &&
          FLASH_supportsWidth(flash, BYTE_4));
}

FlashFirstUnits FLASH_readFirstUnits(uint32_t base, FlashWidth width) {
  FlashFirstUnits f;
  for (uint32_t i = 0; i < 4; ++i) f.u[i] = FLASH_readIndexedWidth(width, base, i, nullptr);
  return f;
}

uint32_t FLASH_firstUnitsChanged(uint32_t base, FlashWidth width, const FlashFirstUnits& before) {
  for (uint32_t i = 0; i < 4; ++i)
    if (FLASH_readIndexedWidth(width, base, i, nullptr) != before.u[i]) return 1;
  return 0;
}

void FLASH_copyText(char* out, uint32_t size, const char* text) {
  if (size == 0) return;
  uint32_t i = 0;
  for (; text && text[i] && i + 1 < size; ++i) out[i] = text[i];
  out[i] = 0;
}

namespace {

// Programs count units one after the other: program mode, the data unit, then wait until the
// part is no longer busy.  A failure reported by the wait ends the run: the units after a
// failed one are not programmed.
template <typename Unit>
void genericProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  const Unit* units = (const Unit*)data;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t status = 0;
    FLASH_setMode(flash, FLASH_MODE_PROGRAM);
    FLASH_writeIndexedWidth(FLASH_getFlashWidth(flash), address, i, units[i], &status);
    while (FLASH_isBusyAt(flash, address, &status) && status == 0) {
    }
    if (status != 0) return;
  }
}

template <typename Unit>
uint64_t genericRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (!inReadMode) FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  return FLASH_readIndexedWidth(FLASH_getFlashWidth(flash), address, 0, nullptr);
}

void genericProgram8(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  genericProgram<uint8_t>(flash, address, data, count);
}
void genericProgram16(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(address % 2 == 0);
  genericProgram<uint16_t>(flash, address, data, count);
}
void genericProgram32(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(address % 4 == 0);
  genericProgram<uint32_t>(flash, address, data, count);
}
void genericProgram64(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FLASH_ASSERT(address % 8 == 0);
  genericProgram<uint64_t>(flash, address, data, count);
}

}  // namespace

const FlashBusAccessors FlashGenericAccessors[4] = {
    {genericRead<uint8_t>, genericProgram8},
    {genericRead<uint16_t>, genericProgram16},
    {genericRead<uint32_t>, genericProgram32},
    {genericRead<uint64_t>, genericProgram64},
};

void FLASH_genericEraseChip(FlashHandle* flash) {
  uint16_t count = (uint16_t)FLASH_getSectorCount(flash);
  for (uint16_t sector = 0; sector < count; ++sector) FLASH_eraseSector(flash, sector);
}

uint32_t FLASH_genericIsErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (!inReadMode) {
    uint32_t status = 0;
    while (FLASH_isBusyAt(flash, address, &status) && status == 0) {
    }
    FLASH_setMode(flash, FLASH_MODE_READ_ARRAY);
  }
  FlashWidth width = FLASH_getFlashWidth(flash);
  if (width > BYTE_8) return 0;
  return FLASH_readIndexedWidth(width, address, 0, nullptr) == flashAllOnes(width) ? 1u : 0u;
}
