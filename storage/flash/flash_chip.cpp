// The handle, the wrappers that dispatch to a row's operations, and chip selection.
#include <string.h>

#include "storage/flash/flash_internal.h"
#include "storage/flash/flash_probe.h"

namespace {

const CfiGeometry* geometryOf(const FlashHandle* flash) {
  return (flash && flash->chip) ? flash->chip->m_flashGeometry : nullptr;
}

const FlashChipOps* opsOf(const FlashHandle* flash) {
  return (flash && flash->chip) ? flash->chip->m_ops : nullptr;
}

const FlashBusAccessors* accessOf(const FlashHandle* flash) {
  return (flash && flash->chip) ? flash->chip->m_access : nullptr;
}

bool startsWith(const char* text, const char* prefix) {
  return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

void setStatus(uint32_t* status, uint32_t value) {
  if (status && *status == 0) *status = value;
}

bool idsMatch(const FlashChip* row, uint8_t manufacturer, uint16_t device, FlashWidth chipWidth,
              FlashWidth busWidth) {
  return row->m_manufacturerId == manufacturer && row->m_deviceId == device &&
         row->m_flashWidth == busWidth && row->m_chipWidth == chipWidth;
}

// RAM answers a write with what was written; flash does not.  The first word is put back.
bool baseHoldsRam(uint32_t base, uint32_t* status) {
  uint32_t first = FLASH_readIndexed32(base, 0, status);
  uint32_t probe = first == 0 ? 1u : 0u;
  FLASH_writeIndexed32(base, 0, probe, status);
  if (FLASH_readIndexed32(base, 0, status) != probe) return false;
  FLASH_writeIndexed32(base, 0, first, status);
  return true;
}

}  // namespace

void FLASH_setBaseAddress(FlashHandle* flash, uint32_t address) { flash->base = address; }

uint32_t FLASH_getBaseAddress(const FlashHandle* flash) { return flash->base; }

void FLASH_setChip(FlashHandle* flash, const FlashChip* chip) { flash->chip = chip; }

uint8_t FLASH_getChipCount(const FlashHandle* flash) {
  uint32_t bus = flashBusBytes(flash);
  uint32_t chip = flashChipBytes(flash);
  uint32_t chipCount = chip ? bus / chip : 0;
  FLASH_ASSERT(chipCount > 0);
  return (uint8_t)chipCount;
}

FlashWidth FLASH_getFlashWidth(const FlashHandle* flash) {
  return flash->chip ? flash->chip->m_flashWidth : FLASH_WIDTH_NONE;
}

FlashWidth FLASH_getChipWidth(const FlashHandle* flash) {
  return flash->chip ? flash->chip->m_chipWidth : FLASH_WIDTH_NONE;
}

uint32_t FLASH_getByteSwap(const FlashHandle* flash) {
  return flash->chip ? flash->chip->m_byteSwap : 0;
}

uint8_t FLASH_getManufacturerId(const FlashHandle* flash) {
  return flash->chip ? flash->chip->m_manufacturerId : 0;
}

const char* FLASH_getManufacturerName(const FlashHandle* flash) {
  return flash->chip ? flash->chip->m_manufacturerName : "";
}

const char* FLASH_getPartName(const FlashHandle* flash) {
  return flash->chip ? flash->chip->m_partName : "";
}

uint64_t FLASH_getProgramChunk(const FlashHandle* flash) {
  return flash->chip ? flash->chip->m_programChunk : 0;
}

uint32_t FLASH_getSectorCount(const FlashHandle* flash) {
  const CfiGeometry* geom = geometryOf(flash);
  return geom ? CFI_getBlockCount(geom) : 0;
}

uint32_t FLASH_getSectorOffset(const FlashHandle* flash, uint32_t sector) {
  const CfiGeometry* geom = geometryOf(flash);
  if (!geom) return 0;
  FLASH_ASSERT(sector < CFI_getBlockCount(flash->chip->m_flashGeometry));
  return (uint32_t)CFI_getBlockOffset(geom, sector, FLASH_getChipCount(flash));
}

uint32_t FLASH_getSectorSize(const FlashHandle* flash, uint32_t sector) {
  const CfiGeometry* geom = geometryOf(flash);
  if (!geom) return 0;
  FLASH_ASSERT(sector < CFI_getBlockCount(flash->chip->m_flashGeometry));
  return (uint32_t)CFI_getBlockSize(geom, sector, FLASH_getChipCount(flash));
}

uint32_t FLASH_getSectorOfAddress(const FlashHandle* flash, uint32_t address) {
  const CfiGeometry* geom = geometryOf(flash);
  if (!geom) return 0;
  uint32_t chipCount = FLASH_getChipCount(flash);
  uint64_t offset = (uint32_t)(address - flash->base);
  if (offset >= CFI_getDeviceSizeB(geom, chipCount)) return 0xFFFFFFFFu;
  return CFI_getBlockOfOffset(geom, offset, chipCount);
}

uint64_t FLASH_getDeviceSize(const FlashHandle* flash) {
  const CfiGeometry* geom = geometryOf(flash);
  return geom ? CFI_getDeviceSizeB(geom, FLASH_getChipCount(flash)) : 0;
}

uint16_t FLASH_getWriteBufferSize(const FlashHandle* flash) {
  const CfiGeometry* geom = geometryOf(flash);
  if (!geom) return 0;
  return (uint16_t)(1u << (geom->log2WriteBuffer & 31u));
}

uint32_t FLASH_supportsWidth(const FlashHandle* flash, FlashWidth width) {
  const CfiGeometry* geom = geometryOf(flash);
  if (!geom) return flash->chip && width == flash->chip->m_chipWidth ? 1u : 0u;
  uint32_t code = geom->interfaceCode;
  if (code != 0 && code != 1 && code != 2 && code != 3 && code != 5) code = 4;
  switch (width) {
    case BYTE_1: return code == 0 || code == 2;
    case BYTE_2: return code == 1 || code == 2 || code == 5;
    case BYTE_4: return code == 3 || code == 5;
    default: return 0;
  }
}

uint32_t FLASH_getAddress(const FlashHandle* flash, uint32_t offset, uint64_t* length) {
  (void)length;  // the whole part is directly addressable: the length stays as the caller set it
  return flash->base + offset;
}

void FLASH_setMode(FlashHandle* flash, uint32_t mode) {
  const FlashChipOps* ops = opsOf(flash);
  if (ops && ops->setMode) ops->setMode(flash, mode);
}

void FLASH_eraseChip(FlashHandle* flash) {
  const FlashChipOps* ops = opsOf(flash);
  if (ops && ops->eraseChip) ops->eraseChip(flash);
}

void FLASH_eraseSector(FlashHandle* flash, uint32_t sector) {
  const FlashChipOps* ops = opsOf(flash);
  if (ops && ops->eraseSector) ops->eraseSector(flash, sector);
}

uint32_t FLASH_isBusy(FlashHandle* flash) {
  uint32_t status = 0;
  return FLASH_isBusyAt(flash, flash->base, &status);
}

uint32_t FLASH_isBusyAt(FlashHandle* flash, uint32_t address, uint32_t* status) {
  const FlashChipOps* ops = opsOf(flash);
  if (!ops || !ops->isBusy) return 0;
  return ops->isBusy(flash, address, status);
}

uint32_t FLASH_isSectorLocked(FlashHandle* flash, uint32_t sector) {
  const FlashChipOps* ops = opsOf(flash);
  if (!ops || !ops->isSectorLocked) return 0;
  return ops->isSectorLocked(flash, sector);
}

void FLASH_unlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status) {
  const FlashChipOps* ops = opsOf(flash);
  if (!ops || !ops->unlockSector) {
    setStatus(status, FLASH_STATUS_NO_UNLOCK);
    return;
  }
  ops->unlockSector(flash, sector, status);
}

void FLASH_flush(FlashHandle* flash) {
  const FlashChipOps* ops = opsOf(flash);
  if (ops && ops->flush) ops->flush(flash);
}

uint32_t FLASH_isErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  const FlashChipOps* ops = opsOf(flash);
  if (!ops || !ops->isErased) return 0;
  return ops->isErased(flash, address, inReadMode);
}

uint8_t FLASH_read8(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_1);
  const FlashBusAccessors* access = accessOf(flash);
  return (access && access->read) ? (uint8_t)access->read(flash, address, inReadMode) : 0;
}

uint16_t FLASH_read16(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_2);
  const FlashBusAccessors* access = accessOf(flash);
  return (access && access->read) ? (uint16_t)access->read(flash, address, inReadMode) : 0;
}

uint32_t FLASH_read32(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_4);
  const FlashBusAccessors* access = accessOf(flash);
  return (access && access->read) ? (uint32_t)access->read(flash, address, inReadMode) : 0;
}

uint64_t FLASH_read64(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_8);
  const FlashBusAccessors* access = accessOf(flash);
  return (access && access->read) ? access->read(flash, address, inReadMode) : 0;
}

namespace {

template <typename Unit>
void programUnits(FlashHandle* flash, uint32_t address, const Unit* data, uint32_t count) {
  const FlashBusAccessors* access = accessOf(flash);
  if (!access || !access->program) return;
  if (count == 1 && data[0] == (Unit)~(Unit)0) return;  // all ones: nothing to program
  access->program(flash, address, data, count);
}

}  // namespace

void FLASH_program8(FlashHandle* flash, uint32_t address, const uint8_t* data, uint32_t count) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_1);
  programUnits(flash, address, data, count);
}

void FLASH_program16(FlashHandle* flash, uint32_t address, const uint16_t* data, uint32_t count) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_2);
  programUnits(flash, address, data, count);
}

void FLASH_program32(FlashHandle* flash, uint32_t address, const uint32_t* data, uint32_t count) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_4);
  programUnits(flash, address, data, count);
}

void FLASH_program64(FlashHandle* flash, uint32_t address, const uint64_t* data, uint32_t count) {
  FLASH_ASSERT(FLASH_getFlashWidth(flash) == BYTE_8);
  programUnits(flash, address, data, count);
}

uint32_t FLASH_getFailure(const FlashHandle* flash) { return flash->failure; }

void FLASH_clearFailure(FlashHandle* flash) { flash->failure = 0; }

void FLASH_recordFailure(FlashHandle* flash, uint32_t* status, uint32_t failure) {
  if (failure == 0) return;
  setStatus(status, failure);
  if (flash && flash->failure == 0) flash->failure = failure;
}

void FLASH_detectChip(const char* configName, FlashHandle* flash, FlashDetectInfo* info,
                      uint32_t* status) {
  FLASH_detectChipEx(configName, flash, info, status, 1, 1, nullptr);
}

void FLASH_detectChipEx(const char* configName, FlashHandle* flash, FlashDetectInfo* info,
                        uint32_t* status, uint32_t ramTest, uint32_t cfiProbe,
                        uint32_t* cfiIdentified) {
  FlashDetectInfo result = {0, 0, 0};
  uint32_t localStatus = 0;
  if (!status) status = &localStatus;
  if (cfiIdentified) *cfiIdentified = 0;
  flash->failure = 0;
  const char* name = configName ? configName : "";

  // Memories that are not programmed by bus cycles are bound by their fixed names alone.
  const FlashChip* fixedRow = nullptr;
  if (startsWith(name, "PPC563C3F_1")) fixedRow = &FlashChipPPC563C3F;
  else if (startsWith(name, "PPC565C3F_1")) fixedRow = &FlashChipPPC565C3F;
  else if (startsWith(name, "MPC5554H7Fa_1")) fixedRow = &FlashChipMPC5554H7Fa;
  if (fixedRow) {
    flash->chip = fixedRow;
    result.valid = 1;
    result.chipCount = 1;
    if (info) *info = result;
    return;
  }

  if (ramTest && *status == 0 && baseHoldsRam(flash->base, status)) {
    setStatus(status, FLASH_STATUS_RAM);
    if (info) *info = result;
    return;
  }

  if (cfiProbe && CFI_probe(flash)) {
    if (cfiIdentified) *cfiIdentified = 1;
    if (info) *info = result;
    return;
  }

  uint8_t manufacturer = 0;
  uint16_t device = 0;
  FlashWidth chipWidth = FLASH_WIDTH_NONE;
  FlashWidth busWidth = FLASH_WIDTH_NONE;
  uint32_t answered =
      JEDEC_identify(flash->base, &manufacturer, &device, &chipWidth, &busWidth, status);

  if (strncmp(name, "auto", 4) == 0) {
    const FlashChip* found = nullptr;
    if (answered) {
      for (uint32_t i = 0; FlashChipList[i] && !found; ++i) {
        const FlashChip* row = FlashChipList[i];
        if (!row->m_identify && idsMatch(row, manufacturer, device, chipWidth, busWidth))
          found = row;
      }
    }
    if (!found) {
      FlashWidth filter = FLASH_WIDTH_NONE;
      if (startsWith(name, "auto8")) filter = BYTE_1;
      else if (startsWith(name, "auto16")) filter = BYTE_2;
      else if (startsWith(name, "auto32")) filter = BYTE_4;
      else if (startsWith(name, "auto64")) filter = BYTE_8;
      for (uint32_t i = 0; FlashChipList[i] && !found; ++i) {
        const FlashChip* row = FlashChipList[i];
        if (filter != FLASH_WIDTH_NONE && row->m_flashWidth != filter) continue;
        if (row->m_identify && row->m_identify(flash->base)) found = row;
      }
    }
    if (found) {
      flash->chip = found;
    } else {
      setStatus(status, FLASH_STATUS_NO_ROW);
      flash->chip = nullptr;
    }
  } else {
    size_t length = strlen(name);
    const FlashChip* candidate = nullptr;
    bool confirmed = false;
    for (uint32_t i = 0; FlashChipList[i] && !confirmed; ++i) {
      const FlashChip* row = FlashChipList[i];
      if (strncmp(row->m_configName, name, length) != 0) continue;
      candidate = row;
      if (answered && idsMatch(row, manufacturer, device, chipWidth, busWidth)) confirmed = true;
      else if (row->m_identify && row->m_identify(flash->base)) confirmed = true;
    }
    if (!candidate) {
      setStatus(status, FLASH_STATUS_NO_ROW);
    } else {
      flash->chip = candidate;
      if (!confirmed) setStatus(status, FLASH_STATUS_NOT_CONFIRMED);
    }
  }

  if (answered) {
    result.valid = 1;
    result.manufacturerId = manufacturer;
    uint32_t chipBytes = chipWidth <= BYTE_8 ? FlashWidthBytes[chipWidth] : 0;
    uint32_t busBytes = busWidth <= BYTE_8 ? FlashWidthBytes[busWidth] : 0;
    result.chipCount = (uint8_t)(chipBytes ? busBytes / chipBytes : 0);
  }
  if (info) *info = result;
}
