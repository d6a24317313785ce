// The Intel/Sharp scalable command set: single-cycle commands at the target address, a status
// register, word and buffered programming, block erase, block lock bits and erase suspend.
//
// Errors.  Before a program or erase the status register is cleared, so that what it shows
// afterwards belongs to that operation; once the part is ready its error bits are examined:
// block locked (bit 1 with bit 4 or 5), programming voltage (bit 3), command sequence (bits 4
// and 5), erase (bit 5), program (bit 4).  A failure is recorded in the handle
// (FLASH_getFailure), the status register is cleared, and a program run stops at the failed
// unit.  A buffered program that never gets the write buffer reports
// FLASH_STATUS_BUFFER_UNAVAILABLE the same way.
#pragma once

#include <stdint.h>

#include "storage/flash/flash.h"

void SCS_setMode(FlashHandle* flash, uint32_t mode);
void SCS_eraseSector(FlashHandle* flash, uint32_t sector);
uint32_t SCS_isBusy(FlashHandle* flash, uint32_t address, uint32_t* status);
uint32_t SCS_isSectorLocked(FlashHandle* flash, uint32_t sector);
void SCS_unlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status);

// setMode, generic eraseChip, eraseSector, isBusy, generic isErased.
extern const FlashChipOps ScsStandardOps;
// The same with isSectorLocked and unlockSector.
extern const FlashChipOps ScsLockingOps;
// Read (with erase suspend) and program accessors by bus width: 8, 16, 32 and 64 bits.
extern const FlashBusAccessors ScsAccessors[4];

// Helpers for the chip drivers that use the same status register.
// Whether every chip of the bus reports ready in a raw status unit.
uint32_t SCS_allReady(const FlashHandle* flash, uint64_t raw);
// The failure a raw status unit reports (0 when none).
uint32_t SCS_statusFailure(const FlashHandle* flash, uint64_t raw);
// The failure the status bits of one chip (or of several, ORed together) report.
uint32_t SCS_failureOfBits(uint8_t bits);
// Examines a raw status unit read after an operation ended: records its failure, clears the
// status register (0x50 at `address`) and answers the failure (0 when none).
uint32_t SCS_checkStatus(FlashHandle* flash, uint32_t address, uint64_t raw, uint32_t* status);
// Reads the unit at `address` until every chip reports ready or the status turns nonzero;
// answers the last unit read.
uint64_t SCS_waitReady(FlashHandle* flash, uint32_t address, uint32_t* status);
// Clears the status register with the replicated 0x50 at `address`.
void SCS_clearStatus(const FlashHandle* flash, uint32_t address);
