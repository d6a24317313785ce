// The AMD/Fujitsu command set: three-cycle unlocked commands, embedded program and erase, and
// completion by the toggle bit, by data polling or by reading erased data.
//
// Two forms: the standard one with unlock offsets 0x555/0x2AA (scaled by how the part is used),
// and the 0x5555/0x2AAA form of the Am29F010, SST, Atmel and Macronix rows.
//
// A part whose embedded algorithm exceeds its limits raises DQ5 and keeps toggling until it is
// reset.  Every wait of this driver (and of the chip drivers built on it) watches DQ5: a lane
// that still toggles after raising DQ5 has failed, the part is reset to read mode and the
// failure is reported (FLASH_STATUS_OPERATION_FAILED) through the status and the handle.
#pragma once

#include <stdint.h>

#include "storage/flash/flash.h"

// Where DQ6 (toggle) and DQ5 (exceeded limits) of each chip lane lie in a bus unit.
struct AmdStatusLanes {
  uint32_t lanes;
  uint64_t dq6[8];
  uint64_t dq5[8];
  uint64_t dq6All;
  uint64_t dq5All;
};

// The lanes of the row: one per chip, status in the low byte of each lane (upper byte of a 16-bit
// lane on a byte-swapped row).
void AMD_statusLanes(const FlashHandle* flash, AmdStatusLanes* lanes);
// Lanes built from explicit DQ6/DQ5 masks of one lane, repeated every laneBits over the bus.
void AMD_statusLanesOf(AmdStatusLanes* lanes, uint32_t count, uint32_t laneBits, uint64_t dq6,
                       uint64_t dq5);
// Nonzero when a lane toggled between a and b and reads DQ5 in b.
uint32_t AMD_failedLanes(const AmdStatusLanes* lanes, uint64_t a, uint64_t b);

// Reports a failed embedded operation: resets the part to read mode (through the row's setMode)
// and records FLASH_STATUS_OPERATION_FAILED.
void AMD_reportFailure(FlashHandle* flash, uint32_t* status);

// The toggle-bit wait of the standard form at an address: answers 0 when the part is idle (or
// has failed and been reset), 1 while it is still busy.
uint32_t AMD_toggleBusy(FlashHandle* flash, uint32_t address, uint32_t* status,
                        const AmdStatusLanes* lanes);
// One look of a chip driver at a unit of the given width: two reads, busy while DQ6 toggles in a
// lane.  When DQ5 is up, two more reads tell a lane that has failed (the part is reset and the
// failure reported, answer 0) from one whose operation ended meanwhile.
uint32_t AMD_busyAt(FlashHandle* flash, FlashWidth width, uint32_t address, uint32_t* status,
                    const AmdStatusLanes* lanes);
// Reads the unit at the address until it reads all ones, at most `bound` times or until the
// status turns nonzero; answers 1 when it did.
uint32_t AMD_pollErased(FlashHandle* flash, uint32_t address, uint32_t bound, uint32_t* status,
                        const AmdStatusLanes* lanes);
// Reads the unit at the address until it equals the expected value (data polling), at most
// `bound` times (0: no bound) or until the status turns nonzero; answers 1 when it did.
uint32_t AMD_pollData(FlashHandle* flash, uint32_t address, uint64_t expected, uint32_t bound,
                      uint32_t* status, const AmdStatusLanes* lanes);

// Unlock byte offsets from base.
void AMD_unlockOffsets(const FlashHandle* flash, uint32_t* first, uint32_t* second);
void AMD5555_unlockOffsets(const FlashHandle* flash, uint32_t* first, uint32_t* second);
// A three-cycle command: 0xAA at first, 0x55 at second, the command at `at` (byte offsets).
void AMD_threeCycle(const FlashHandle* flash, uint32_t first, uint32_t second, uint32_t at,
                    uint8_t command);

// Standard form.
void AMD_setMode(FlashHandle* flash, uint32_t mode);
void AMD_eraseChip(FlashHandle* flash);
void AMD_eraseSector(FlashHandle* flash, uint32_t sector);
uint32_t AMD_isBusy(FlashHandle* flash, uint32_t address, uint32_t* status);
uint32_t AMD_isSectorLocked(FlashHandle* flash, uint32_t sector);
extern const FlashChipOps AmdStandardOps;

// 0x5555 form: parts without an exceeded-limits flag (SST, Atmel) and the Am29F010, which has one.
void AMD5555_setMode(FlashHandle* flash, uint32_t mode);
void AMD5555_eraseChip(FlashHandle* flash);
void AMD5555_eraseSector(FlashHandle* flash, uint32_t sector);
uint32_t AMD5555_isBusy(FlashHandle* flash, uint32_t address, uint32_t* status);
extern const FlashChipOps Amd5555Ops;
extern const FlashChipOps Amd5555Dq5Ops;

// Macronix page-buffered parts (16-bit bus): one page held in RAM until another page, an erase,
// a read of the page or FLASH_flush writes it.
extern const FlashChipOps MacronixOps;
extern const FlashBusAccessors MacronixAccessors;
// Forgets a buffered page without writing it (for tests that start the system afresh).
void MX_discardBuffer(void);
