// The scalable command set: operations of the Intel, Sharp and TI rows and the accessor pairs
// CFI identification installs for such parts.
#include "storage/flash/flash_scs.h"

#include "storage/flash/flash_internal.h"

namespace {

const uint32_t kUnlockPollBound = 65535;
const uint32_t kBufferAttemptBound = 65535;

uint8_t modeCommand(uint32_t mode) {
  switch (mode) {
    case FLASH_MODE_READ_ARRAY: return 0xFF;
    case FLASH_MODE_READ_STATUS: return 0x70;
    case FLASH_MODE_READ_IDENTIFIER: return 0x90;
    case FLASH_MODE_PROGRAM: return 0x40;
    default: return 0x00;
  }
}

// The status bits of every chip lane, folded into one byte.
uint8_t foldedStatus(const FlashHandle* flash, uint64_t raw) {
  uint32_t chipBytes = flashChipBytes(flash);
  uint32_t busBytes = flashBusBytes(flash);
  if (!chipBytes || !busBytes) return 0;
  uint32_t shift = (chipBytes == 2 && FLASH_getByteSwap(flash)) ? 8u : 0u;
  uint8_t folded = 0;
  for (uint32_t lane = 0; lane < busBytes / chipBytes; ++lane)
    folded |= (uint8_t)(raw >> (lane * 8u * chipBytes + shift));
  return folded;
}

// Read-status mode, then unit 0 of base at the bus width.
uint64_t decodedStatusRaw(FlashHandle* flash, uint32_t* status) {
  SCS_setMode(flash, FLASH_MODE_READ_STATUS);
  return FLASH_readUnit(flash, flash->base, status);
}

// The word-programming poll: the unit with the lowest address bit of its bus unit cleared and,
// when that is not ready, with it set.  Answers the status unit that showed ready.
uint64_t pollPair(FlashHandle* flash, uint32_t unitAddress, uint32_t* status) {
  uint32_t busBytes = flashBusBytes(flash);
  uint32_t even = unitAddress & ~busBytes;
  uint32_t odd = unitAddress | busBytes;
  const FlashWidth width = FLASH_getFlashWidth(flash);
  const uint64_t ready = FLASH_replicate(flash, 0x80);
  for (;;) {
    uint64_t raw = FLASH_readIndexedWidth(width, even, 0, status);
    if ((raw & ready) == ready || *status) return raw;
    raw = FLASH_readIndexedWidth(width, odd, 0, status);
    if ((raw & ready) == ready || *status) return raw;
  }
}

// One look at the pair of units of the word-programming poll.
uint64_t pollPairOnce(FlashHandle* flash, uint32_t unitAddress, uint32_t* status) {
  uint32_t busBytes = flashBusBytes(flash);
  uint64_t raw = FLASH_readUnit(flash, unitAddress & ~busBytes, status);
  if (SCS_allReady(flash, raw)) return raw;
  return FLASH_readUnit(flash, unitAddress | busBytes, status);
}

uint64_t pollDecoded(FlashHandle* flash, uint32_t* status) {
  for (;;) {
    uint64_t raw = decodedStatusRaw(flash, status);
    if (SCS_allReady(flash, raw) || *status) return raw;
  }
}

bool sectorAddress(const FlashHandle* flash, uint32_t sector, uint32_t* address) {
  uint32_t offset = FLASH_getSectorOffset(flash, sector);
  uint32_t size = FLASH_getSectorSize(flash, sector);
  uint64_t validLength = size;
  *address = FLASH_getAddress(flash, offset, &validLength);
  FLASH_ASSERT(validLength >= size);
  return *address >= flash->base;
}

uint64_t dataUnit(const void* data, FlashWidth width, uint32_t i) {
  switch (width) {
    case BYTE_1: return ((const uint8_t*)data)[i];
    case BYTE_2: return ((const uint16_t*)data)[i];
    case BYTE_4: return ((const uint32_t*)data)[i];
    case BYTE_8: return ((const uint64_t*)data)[i];
    default: return 0;
  }
}

void wordProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  FlashWidth width = FLASH_getFlashWidth(flash);
  uint32_t busBytes = flashBusBytes(flash);
  uint64_t setup = FLASH_replicate(flash, 0x40);
  uint32_t status = 0;
  for (uint32_t i = 0; i < count && status == 0; ++i) {
    FLASH_writeIndexedWidth(width, address, i, setup, &status);
    FLASH_writeIndexedWidth(width, address, i, dataUnit(data, width, i), &status);
    uint64_t raw = width == BYTE_8 ? pollDecoded(flash, &status)
                                   : pollPair(flash, address + i * busBytes, &status);
    SCS_checkStatus(flash, flash->base, raw, &status);
  }
}

// Waits for the write buffer after 0xE8 at unit s.  Answers 0 when it was granted, else the
// failure that ended the wait.
uint32_t requestBuffer(FlashHandle* flash, uint32_t address, uint32_t s, uint32_t* status) {
  FlashWidth width = FLASH_getFlashWidth(flash);
  uint32_t busBytes = flashBusBytes(flash);
  uint64_t request = FLASH_replicate(flash, 0xE8);
  uint32_t unitAddress = address + s * busBytes;
  FLASH_writeIndexedWidth(width, address, s, request, status);
  for (uint32_t attempt = 1;; ++attempt) {
    uint64_t raw = width == BYTE_1 ? pollPairOnce(flash, unitAddress, status)
                                   : FLASH_readUnit(flash, unitAddress, status);
    if (SCS_allReady(flash, raw)) return 0;
    if (*status) return *status;
    if (width == BYTE_2) {
      FLASH_writeIndexedWidth(width, address, s, FLASH_replicate(flash, 0xFF), status);
      FLASH_writeIndexedWidth(width, address, s, FLASH_replicate(flash, 0x50), status);
      FLASH_writeIndexedWidth(width, address, s, request, status);
      continue;
    }
    if (attempt >= kBufferAttemptBound) return FLASH_STATUS_BUFFER_UNAVAILABLE;
    if (attempt % 10 == 0) {
      FLASH_writeIndexedWidth(width, address, s, FLASH_replicate(flash, 0x70), status);
      raw = FLASH_readUnit(flash, unitAddress, status);
      if (SCS_allReady(flash, raw) && (raw & FLASH_replicate(flash, 0x30))) {
        uint32_t failure = SCS_statusFailure(flash, raw);
        FLASH_writeIndexedWidth(width, address, s, FLASH_replicate(flash, 0xD0), status);
        FLASH_writeIndexedWidth(width, address, s, FLASH_replicate(flash, 0x50), status);
        return failure ? failure : FLASH_STATUS_BUFFER_UNAVAILABLE;
      }
    }
    FLASH_writeIndexedWidth(width, address, s, request, status);
  }
}

void bufferedProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count,
                     uint32_t unitsPerBuffer) {
  FlashWidth width = FLASH_getFlashWidth(flash);
  uint32_t busBytes = flashBusBytes(flash);
  uint32_t status = 0;
  uint32_t i = 0;
  while (i < count && status == 0) {
    uint32_t n = count - i < unitsPerBuffer ? count - i : unitsPerBuffer;
    uint32_t s = i;
    uint32_t failure = requestBuffer(flash, address, s, &status);
    if (failure) {
      FLASH_recordFailure(flash, &status, failure);
      return;
    }
    FLASH_writeIndexedWidth(width, address, s, FLASH_replicate(flash, (uint8_t)(n - 1)), &status);
    for (uint32_t j = i; j < i + n; ++j)
      FLASH_writeIndexedWidth(width, address, j, dataUnit(data, width, j), &status);
    FLASH_writeIndexedWidth(width, address, s, FLASH_replicate(flash, 0xD0), &status);
    i += n;
    if (width == BYTE_2) {
      uint64_t raw = SCS_waitReady(flash, address + i * busBytes, &status);
      SCS_checkStatus(flash, flash->base, raw, &status);
    }
  }
  if (status == 0) {
    uint64_t raw = pollPair(flash, address + count * busBytes, &status);
    SCS_checkStatus(flash, flash->base, raw, &status);
  }
}

void scsProgram(FlashHandle* flash, uint32_t address, const void* data, uint32_t count) {
  if (count == 0) return;
  FlashWidth width = FLASH_getFlashWidth(flash);
  uint32_t chipBytes = flashChipBytes(flash);
  uint32_t bufferBytes = FLASH_getWriteBufferSize(flash);
  uint32_t unitsPerBuffer = chipBytes ? bufferBytes / chipBytes : 0;
  SCS_clearStatus(flash, flash->base);
  // A part without a write buffer of at least two units is programmed word by word.
  if (bufferBytes == 0 || count == 1 || width == BYTE_8 || unitsPerBuffer < 2)
    wordProgram(flash, address, data, count);
  else
    bufferedProgram(flash, address, data, count, unitsPerBuffer);
}

uint64_t scsRead(FlashHandle* flash, uint32_t address, uint32_t inReadMode) {
  if (inReadMode) return FLASH_readUnit(flash, address, nullptr);
  uint32_t status = 0;
  uint64_t readArray = FLASH_replicate(flash, 0xFF);
  bool resume = false;
  uint64_t raw = decodedStatusRaw(flash, &status);
  if (!SCS_allReady(flash, raw)) {
    // Suspend the running erase (or program) so that the array can be read.
    FLASH_writeUnit(flash, flash->base, FLASH_replicate(flash, 0xB0), &status);
    raw = pollDecoded(flash, &status);
    FLASH_writeUnit(flash, flash->base, readArray, &status);
    // Resume whatever was suspended: a program left suspended would never finish.
    resume = (foldedStatus(flash, raw) & 0x44) != 0;
  }
  FLASH_writeUnit(flash, flash->base, readArray, &status);
  uint64_t value = FLASH_readUnit(flash, address, &status);
  if (resume) FLASH_writeUnit(flash, flash->base, FLASH_replicate(flash, 0xD0), &status);
  return value;
}

}  // namespace

uint32_t SCS_allReady(const FlashHandle* flash, uint64_t raw) {
  uint64_t mask = FLASH_replicate(flash, 0x80);
  return (raw & mask) == mask ? 1u : 0u;
}

uint32_t SCS_statusFailure(const FlashHandle* flash, uint64_t raw) {
  return SCS_failureOfBits(foldedStatus(flash, raw));
}

uint32_t SCS_failureOfBits(uint8_t bits) {
  if ((bits & 0x02) && (bits & 0x30)) return FLASH_STATUS_BLOCK_LOCKED;
  if (bits & 0x08) return FLASH_STATUS_VOLTAGE_ERROR;
  if ((bits & 0x30) == 0x30) return FLASH_STATUS_SEQUENCE_ERROR;
  if (bits & 0x20) return FLASH_STATUS_ERASE_FAILED;
  if (bits & 0x10) return FLASH_STATUS_PROGRAM_FAILED;
  return 0;
}

uint64_t SCS_waitReady(FlashHandle* flash, uint32_t address, uint32_t* status) {
  // The poll lasts the whole program or erase: its loop only reads and tests.
  return FLASH_pollUnit(FLASH_getFlashWidth(flash), address, FLASH_replicate(flash, 0x80), status);
}

void SCS_clearStatus(const FlashHandle* flash, uint32_t address) {
  uint32_t status = 0;
  FLASH_writeUnit(flash, address, FLASH_replicate(flash, 0x50), &status);
}

uint32_t SCS_checkStatus(FlashHandle* flash, uint32_t address, uint64_t raw, uint32_t* status) {
  if (!SCS_allReady(flash, raw)) return 0;
  uint32_t failure = SCS_statusFailure(flash, raw);
  if (failure) {
    FLASH_recordFailure(flash, status, failure);
    SCS_clearStatus(flash, address);
  }
  return failure;
}

void SCS_setMode(FlashHandle* flash, uint32_t mode) {
  uint32_t status = 0;
  FLASH_writeUnit(flash, flash->base, FLASH_replicate(flash, modeCommand(mode)), &status);
}

void SCS_eraseSector(FlashHandle* flash, uint32_t sector) {
  uint32_t address;
  if (!sectorAddress(flash, sector, &address)) return;
  uint32_t status = 0;
  SCS_clearStatus(flash, flash->base);
  FLASH_writeUnit(flash, address, FLASH_replicate(flash, 0x20), &status);
  FLASH_writeUnit(flash, address, FLASH_replicate(flash, 0xD0), &status);
  uint64_t raw = FLASH_getFlashWidth(flash) == BYTE_8 ? pollDecoded(flash, &status)
                                                      : SCS_waitReady(flash, address, &status);
  SCS_checkStatus(flash, flash->base, raw, &status);
}

uint32_t SCS_isBusy(FlashHandle* flash, uint32_t address, uint32_t* status) {
  (void)address;
  return SCS_allReady(flash, decodedStatusRaw(flash, status)) ? 0u : 1u;
}

uint32_t SCS_isSectorLocked(FlashHandle* flash, uint32_t sector) {
  uint32_t address;
  if (!sectorAddress(flash, sector, &address)) return 0;
  uint32_t status = 0;
  SCS_setMode(flash, FLASH_MODE_READ_IDENTIFIER);
  uint64_t lock = FLASH_readIndexedWidth(FLASH_getFlashWidth(flash), address,
                                         FLASH_usedNarrower(flash) ? 4u : 2u, &status);
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  return (lock & FLASH_replicate(flash, 0x01)) ? 1u : 0u;
}

void SCS_unlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status) {
  uint32_t address;
  uint32_t local = 0;
  if (!status) status = &local;
  sectorAddress(flash, sector, &address);
  FLASH_writeUnit(flash, address, FLASH_replicate(flash, 0x60), status);
  FLASH_writeUnit(flash, address, FLASH_replicate(flash, 0xD0), status);
  for (uint32_t n = 0; n < kUnlockPollBound && *status == 0 && SCS_isBusy(flash, address, status);
       ++n) {
  }
  SCS_setMode(flash, FLASH_MODE_READ_ARRAY);
  if (SCS_isSectorLocked(flash, sector) && *status == 0) *status = FLASH_STATUS_STILL_LOCKED;
}

const FlashChipOps ScsStandardOps = {
    SCS_setMode, FLASH_genericEraseChip, SCS_eraseSector, SCS_isBusy,
    nullptr,     nullptr,                nullptr,         FLASH_genericIsErased,
};

const FlashChipOps ScsLockingOps = {
    SCS_setMode,        FLASH_genericEraseChip, SCS_eraseSector, SCS_isBusy,
    SCS_isSectorLocked, SCS_unlockSector,       nullptr,         FLASH_genericIsErased,
};

const FlashBusAccessors ScsAccessors[4] = {
    {scsRead, scsProgram},
    {scsRead, scsProgram},
    {scsRead, scsProgram},
    {scsRead, scsProgram},
};
