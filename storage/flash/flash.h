// The flash device library: a NOR flash part at a base address seen as a sequence of erase
// sectors that can be read, programmed, erased, locked and unlocked without knowing the part.
//
// A caller fills a FlashHandle with the base address, binds a row of the device table with
// FLASH_detectChip ("auto" or a configuration name), and then uses the operations below, which
// dispatch through the row's FlashChipOps and FlashBusAccessors.  All bus cycles go through the
// record of flash_bus.h.
//
// Failures.  Every routine that takes a status pointer only ever writes a failure into it (the
// caller clears it beforehand).  Program and erase failures that a part reports after the call
// that started them (program accessors and eraseSector have no status argument) are also kept in
// the handle: the first failure since FLASH_clearFailure stays in `failure` and is read with
// FLASH_getFailure.  FLASH_isBusy answers 0 once a failed operation has ended and its part has
// been returned to read mode, so callers that poll FLASH_isBusy until it answers 0 never hang on
// a failed part; they then look at FLASH_getFailure.
//
// Buffering parts.  A few parts are programmed a page or a sector at a time; their drivers keep
// the data of the last page in RAM until another page is written.  FLASH_flush writes it out;
// callers call it after the last program of a run (before they rely on the data surviving a
// reset).  Reads, erases and blank checks of these parts flush first, so the data a caller has
// programmed is what it reads back.
#pragma once

#include <stdint.h>

#include "storage/flash/flash_bus.h"

// A width is the base-2 logarithm of a byte count.
enum FlashWidth : uint32_t {
  BYTE_1 = 0,
  BYTE_2 = 1,
  BYTE_4 = 2,
  BYTE_8 = 3,
  FLASH_WIDTH_NONE = 4,  // no width (an identification that found nothing)
};

extern const uint32_t FlashWidthBytes[4];

#define CFI_EBR_MAX 8

// One erase-block region as the CFI query encodes it.
struct CfiEraseBlockRegion {
  uint16_t sizeDiv256;   // block size / 256; 0 means 128 bytes
  uint16_t countMinus1;  // number of equal blocks - 1
};

// The erase layout of one chip.
struct CfiGeometry {
  uint8_t log2DeviceSize;
  uint16_t interfaceCode;  // 0 x8, 1 x16, 2 x8/x16, 3 x32, 5 x16/x32
  uint16_t log2WriteBuffer;
  uint8_t eraseBlockRegionCount;
  const CfiEraseBlockRegion* regions;  // from the lowest address up
};

struct FlashChip;

// The caller's handle; usually embedded in the caller's own record.
struct FlashHandle {
  const FlashChip* chip;  // the bound row; null until a detection binds one
  uint32_t base;          // address of the part's first byte
  uint32_t failure;       // first program or erase failure since FLASH_clearFailure (a status)
};
static_assert(sizeof(FlashHandle) == 12, "FlashHandle is three words");

// The eight operations of a part.  Any slot may be null; the wrappers say what that means.
enum FlashMode : uint32_t {
  FLASH_MODE_READ_ARRAY = 0,
  FLASH_MODE_READ_STATUS = 1,
  FLASH_MODE_READ_IDENTIFIER = 2,
  FLASH_MODE_PROGRAM = 3,  // the next write is data
};

struct FlashChipOps {
  void (*setMode)(FlashHandle* flash, uint32_t mode);
  void (*eraseChip)(FlashHandle* flash);
  void (*eraseSector)(FlashHandle* flash, uint32_t sector);
  uint32_t (*isBusy)(FlashHandle* flash, uint32_t address, uint32_t* status);
  uint32_t (*isSectorLocked)(FlashHandle* flash, uint32_t sector);
  void (*unlockSector)(FlashHandle* flash, uint32_t sector, uint32_t* status);
  void (*flush)(FlashHandle* flash);
  uint32_t (*isErased)(FlashHandle* flash, uint32_t address, uint32_t inReadMode);
};

// The width-specific read and program routines of a part.  read answers the unit at the address
// (8 to 64 bits by the bus width) and first sets read-array mode unless inReadMode is nonzero;
// program writes count consecutive bus units from data (native integers of the bus width) and
// waits for each.
struct FlashBusAccessors {
  uint64_t (*read)(FlashHandle* flash, uint32_t address, uint32_t inReadMode);
  void (*program)(FlashHandle* flash, uint32_t address, const void* data, uint32_t count);
};

typedef uint32_t (*FlashIdentifyHook)(uint32_t base);

// One row of the device table.
struct FlashChip {
  const char* m_manufacturerName;
  const char* m_partName;
  const char* m_configName;
  uint32_t m_byteSwap;
  uint8_t m_manufacturerId;
  uint16_t m_deviceId;
  uint64_t m_programChunk;  // most bus units one program call may carry; 0 = no limit
  FlashWidth m_flashWidth;  // bus width
  FlashWidth m_chipWidth;   // width of one physical chip
  const CfiGeometry* m_flashGeometry;
  FlashIdentifyHook m_identify;
  const FlashChipOps* m_ops;
  const FlashBusAccessors* m_access;
};

// The result record of a detection.
struct FlashDetectInfo {
  uint32_t valid;
  uint8_t manufacturerId;
  uint8_t chipCount;
};

// Status values.
enum FlashStatus : uint32_t {
  FLASH_STATUS_OK = 0,
  FLASH_STATUS_STILL_LOCKED = 1,       // the sector is still locked after unlockSector
  FLASH_STATUS_NOT_CONFIRMED = 2,      // named row found, part does not answer to it (bound)
  FLASH_STATUS_NO_ROW = 3,             // no row found
  FLASH_STATUS_RAM = 4,                // the base address holds RAM
  FLASH_STATUS_NO_UNLOCK = 5,          // the part has no unlockSector operation
  FLASH_STATUS_OPERATION_FAILED = 6,   // an embedded program or erase exceeded its limits
  FLASH_STATUS_PROGRAM_FAILED = 7,     // the part reported a program error
  FLASH_STATUS_ERASE_FAILED = 8,       // the part reported an erase error
  FLASH_STATUS_VOLTAGE_ERROR = 9,      // the part reported a programming-voltage error
  FLASH_STATUS_BLOCK_LOCKED = 10,      // program or erase refused: the block is locked
  FLASH_STATUS_SEQUENCE_ERROR = 11,    // the part refused the command sequence
  FLASH_STATUS_BUFFER_UNAVAILABLE = 12,  // a buffered program never got the write buffer
};

// Handle and row.
void FLASH_setBaseAddress(FlashHandle* flash, uint32_t address);
uint32_t FLASH_getBaseAddress(const FlashHandle* flash);
void FLASH_setChip(FlashHandle* flash, const FlashChip* chip);
void FLASH_detectChip(const char* configName, FlashHandle* flash, FlashDetectInfo* info,
                      uint32_t* status);
// The selection with its switches: the RAM test and the CFI probe can be skipped, and
// cfiIdentified (may be null) tells whether the CFI probe identified the part.
void FLASH_detectChipEx(const char* configName, FlashHandle* flash, FlashDetectInfo* info,
                        uint32_t* status, uint32_t ramTest, uint32_t cfiProbe,
                        uint32_t* cfiIdentified);

uint8_t FLASH_getChipCount(const FlashHandle* flash);
FlashWidth FLASH_getFlashWidth(const FlashHandle* flash);
FlashWidth FLASH_getChipWidth(const FlashHandle* flash);
uint32_t FLASH_getByteSwap(const FlashHandle* flash);
uint8_t FLASH_getManufacturerId(const FlashHandle* flash);
const char* FLASH_getManufacturerName(const FlashHandle* flash);
const char* FLASH_getPartName(const FlashHandle* flash);
uint64_t FLASH_getProgramChunk(const FlashHandle* flash);

// Geometry of the bound part (all chips of the bus together).
uint32_t FLASH_getSectorCount(const FlashHandle* flash);
uint32_t FLASH_getSectorOffset(const FlashHandle* flash, uint32_t sector);
uint32_t FLASH_getSectorSize(const FlashHandle* flash, uint32_t sector);
uint32_t FLASH_getSectorOfAddress(const FlashHandle* flash, uint32_t address);
uint64_t FLASH_getDeviceSize(const FlashHandle* flash);
uint16_t FLASH_getWriteBufferSize(const FlashHandle* flash);
uint32_t FLASH_supportsWidth(const FlashHandle* flash, FlashWidth width);
uint32_t FLASH_getAddress(const FlashHandle* flash, uint32_t offset, uint64_t* length);

// Operations.
void FLASH_setMode(FlashHandle* flash, uint32_t mode);
void FLASH_eraseChip(FlashHandle* flash);
void FLASH_eraseSector(FlashHandle* flash, uint32_t sector);
uint32_t FLASH_isBusy(FlashHandle* flash);
uint32_t FLASH_isBusyAt(FlashHandle* flash, uint32_t address, uint32_t* status);
uint32_t FLASH_isSectorLocked(FlashHandle* flash, uint32_t sector);
void FLASH_unlockSector(FlashHandle* flash, uint32_t sector, uint32_t* status);
void FLASH_flush(FlashHandle* flash);
uint32_t FLASH_isErased(FlashHandle* flash, uint32_t address, uint32_t inReadMode);

uint8_t FLASH_read8(FlashHandle* flash, uint32_t address, uint32_t inReadMode);
uint16_t FLASH_read16(FlashHandle* flash, uint32_t address, uint32_t inReadMode);
uint32_t FLASH_read32(FlashHandle* flash, uint32_t address, uint32_t inReadMode);
uint64_t FLASH_read64(FlashHandle* flash, uint32_t address, uint32_t inReadMode);
void FLASH_program8(FlashHandle* flash, uint32_t address, const uint8_t* data, uint32_t count);
void FLASH_program16(FlashHandle* flash, uint32_t address, const uint16_t* data, uint32_t count);
void FLASH_program32(FlashHandle* flash, uint32_t address, const uint32_t* data, uint32_t count);
void FLASH_program64(FlashHandle* flash, uint32_t address, const uint64_t* data, uint32_t count);

// Failures kept in the handle (see the top of this file).
uint32_t FLASH_getFailure(const FlashHandle* flash);
void FLASH_clearFailure(FlashHandle* flash);
// Records a failure: into *status when status is given and still 0, and into the handle when it
// holds none yet.  Used by the drivers.
void FLASH_recordFailure(FlashHandle* flash, uint32_t* status, uint32_t failure);

// Geometry arithmetic over one chip's layout, scaled by the chip count.
uint16_t CFI_getBlockCount(const CfiGeometry* geom);
uint64_t CFI_getBlockSize(const CfiGeometry* geom, uint32_t block, uint32_t chipCount);
uint64_t CFI_getBlockOffset(const CfiGeometry* geom, uint32_t block, uint32_t chipCount);
uint64_t CFI_getDeviceSizeB(const CfiGeometry* geom, uint32_t chipCount);
uint32_t CFI_getBlockOfOffset(const CfiGeometry* geom, uint64_t offset, uint32_t chipCount);

// The device table: the selectable list (null-terminated, in search order) and the row that only
// its fixed name selects.
extern const FlashChip* const FlashChipList[];
extern const FlashChip FlashChipMPC5554H7Fa;
// Rows in FlashChipList (without the terminating null).
uint32_t FLASH_getChipListLength(void);
