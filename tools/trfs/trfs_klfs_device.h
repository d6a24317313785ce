#pragma once
// The TRFS block device on the flash block store, for host tests, tools and benchmarks: the
// board's boot flash model (its part on the 16-bit bus at 0xFE000000, backed by an image file or
// by memory) on a bus of its own, the flash library bound to that bus, and the block store over
// a range of the flash's sectors.  Every TRFS transfer is one klfs_read or klfs_write of one
// 512-byte block; there is no flush, since a block is on flash when klfs_write returns.  A
// discard is a klfs_discard of each block.
//
// Power cuts: the flash model cuts at its N-th write cycle; the block store's write then fails
// and the device refuses every transfer until remount(), which powers the flash on and opens
// the store again (the TRFS layer above is then mounted afresh by its owner).
//
// The store's surroundings (heap, mutexes, console, the board's flash ranges) and the flash
// library's bus are process-wide, so one TrfsFlashBoard is in use at a time.
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "machine/devices/norflash/norflash_device.h"
#include "storage/klfs2/klfs_image.h"
#include "storage/trfs/trfs_core.h"
#include "tools/trfs/trfs_host.h"

constexpr uint32_t TRFS_FLASH_BASE = 0xFE000000u;
// The block-store range the board's OTP page names by default (bus addresses, end exclusive);
// it leaves the top boot sectors alone.
constexpr uint32_t TRFS_FLASH_DEFAULT_START = 0xFFC00000u;
constexpr uint32_t TRFS_FLASH_DEFAULT_END = 0xFFF00000u;

struct TrfsFlashBoard {
  machine::norflash::NorClock clock;
  machine::Bus bus;
  std::unique_ptr<machine::norflash::NorFlashDevice> flash;
  uint32_t firstSector = 0;
  uint32_t lastSector = 0;  // included
  KlfsStorage* storage = nullptr;
  KlfsImage* image = nullptr;
  bool cut = false;  // the flash lost power under a transfer: every transfer fails
  bool withDiscard = true;  // false: discards answer that the device has none
  uint64_t blockReads = 0;
  uint64_t blockWrites = 0;
  std::string console;  // the store's console lines

  TrfsFlashBoard();
  ~TrfsFlashBoard();
  TrfsFlashBoard(const TrfsFlashBoard&) = delete;
  TrfsFlashBoard& operator=(const TrfsFlashBoard&) = delete;

  // The flash from an image file (created erased when missing; "" keeps it in memory), with the
  // store over the sectors [first, last].  False with a message.
  bool attach(const std::string& path, uint32_t first, uint32_t last, std::string* error);
  // The sectors that hold the bus range [start, end); false when the range does not fall on
  // sector bounds of the part (an end of 1 << 32 is the flash's end).
  static bool sectors_of(uint64_t start, uint64_t end, uint32_t* first, uint32_t* last);
  static uint32_t sector_count();
  static uint32_t sector_offset(uint32_t sector);  // from the flash base
  // The sizes of the range's sectors in order, as the dump tool's --geometry takes them.
  std::string geometry() const;
  // The range's bytes in bus view, from its first sector (what the dump tool reads).
  std::vector<uint8_t> range_bytes() const;

  // klfs_format over the range (spare slots all ones: the default); 0 or -1.
  int format(uint64_t spareSlots = ~uint64_t(0));
  // Opens the store; false with the console's message in `console`.
  bool open();
  void close();
  // Ends a cut: the flash is powered on and the store opened again.
  bool remount();
  // Cuts power at the n-th flash write cycle from now (0: never).
  void cut_at_write(uint64_t n);
  // Bytes the flash was asked to program for slots (528 per 512-byte block).
  uint64_t flash_bytes_programmed() const;
  void sync_image();
};

// The device operations over the board's open store (handle: the TrfsFlashBoard).
const TrfsDeviceOps* trfs_klfs_device_ops();

// A TRFS disk "f" on the block store of a TrfsFlashBoard, mounted in a rig.
struct TrfsFlashDisk {
  TrfsFlashBoard board;
  TrfsRig rig;
  uint32_t workers = 1;
  // Attaches the flash (path "" in memory) over the sectors, formats the store and writes a
  // fresh TRFS disk with one volume filling it; then mounts it.  False with a message.
  bool format(const std::string& path, uint32_t first, uint32_t last, uint32_t spares,
              std::string* error, uint32_t cacheBuffers = 64, const char* volume = "sys");
  // Attaches an existing flash image and mounts the store and the disk on it.
  int open(const std::string& path, uint32_t first, uint32_t last, std::string* error,
           uint32_t cacheBuffers = 64);
  // Both layers again: the store (powered on after a cut) and the disk in a new rig.
  int remount(uint32_t cacheBuffers = 64);
};
