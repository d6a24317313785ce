// The TRFS block device on the flash block store over the board's flash model.
#include "tools/trfs/trfs_klfs_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "machine/devices/norflash/norflash_part.h"
#include "storage/flash/flash_bus.h"
#include "storage/klfs2/klfs_pool.h"
#include "storage/klfs2/klfs_port.h"
#include "storage/klfs2/klfs_storage.h"
#include "storage/trfs/trfs_mkfs.h"

namespace {

using machine::norflash::NorFlashDevice;
using machine::norflash::NorImage;
using machine::norflash::Wiring;

// The library and port callbacks are plain functions with no context argument, so they reach the
// board in use through this pointer. It is null before a board is built and after its destructor,
// and the callbacks test it first.
TrfsFlashBoard* current = nullptr;
FlashDeviceRange range;
uint64_t programmedEarlier = 0;  // slot programs of the store's earlier openings

// Without a board the result is all ones of the access width: size 1 shifts by 24 and gives 0xFF,
// size 4 shifts by 0 and gives 0xFFFFFFFF. Size must be 1 to 4, since a shift by 32 is undefined.
uint32_t busRead(uint32_t a, unsigned size) {
  uint32_t v = 0xFFFFFFFFu >> (32 - 8 * size);
  if (current)
    current->bus.read(a, size, v);
  return v;
}
void busWrite(uint32_t a, unsigned size, uint32_t v) {
  if (current)
    current->bus.write(a, size, v);
}
uint32_t read8(uint32_t a) { return busRead(a, 1); }
uint32_t read16(uint32_t a) { return busRead(a, 2); }
uint32_t read32(uint32_t a) { return busRead(a, 4); }
void write8(uint32_t a, uint32_t v) { busWrite(a, 1, v); }
void write16(uint32_t a, uint32_t v) { busWrite(a, 2, v); }
void write32(uint32_t a, uint32_t v) { busWrite(a, 4, v); }
// The part's busy times pass in the model's own clock, so waits cost no host time.
void delayUs(uint32_t us) {
  // Widened before the multiplication: in 32 bits the product would wrap for delays past 4,294,967
  // us.
  if (current)
    current->clock.advance(uint64_t(us) * 1000);
}
uint64_t nowUs() { return current ? current->clock.now_ns() / 1000 : 0; }

const FlashBusInterface kBus = {read8, read16, read32, write8, write16, write32,
                                nullptr, delayUs, nowUs};

// The board's part with its busy times shortened: the library polls the status once per bus
// cycle, and at the part's real erase time every erase would cost millions of model cycles on
// the host.  What lands on flash is the same; only the model's waits are shorter.
machine::norflash::PartProfile quick_part() {
  machine::norflash::PartProfile p = machine::norflash::board_flash_part();
  machine::norflash::Timing& t = p.timing;
  // Each time shrinks by 1000 but never reaches 0: 2,000,000 ns becomes 2000, while 500 ns divides
  // to 0 and is raised to 1.
  for (uint64_t* ns : {&t.program_ns, &t.buffer_base_ns, &t.buffer_unit_ns, &t.page_program_ns,
                       &t.block_erase_ns, &t.chip_erase_ns, &t.lock_ns, &t.unlock_ns,
                       &t.suspend_ns})
    *ns = *ns / 1000 ? *ns / 1000 : 1;
  return p;
}

// Built on first use and kept for the life of the process, so the sector walks below can call it
// in a loop and hold references into it.
const machine::norflash::PartProfile& part() {
  static const machine::norflash::PartProfile p = quick_part();
  return p;
}

}  // namespace

// ---- the store's surroundings ----
void* klfs_port_calloc(size_t size) { return calloc(1, size); }
void klfs_port_free(void* block) { free(block); }
// The mutex lives on the heap and belongs to the handle until klfs_port_mutex_destroy deletes it.
// A failed allocation throws instead of giving an error code.
int klfs_port_mutex_create(KlfsMutex* mutex) {
  *mutex = new std::mutex;
  return 0;
}
int klfs_port_mutex_lock(KlfsMutex mutex) {
  static_cast<std::mutex*>(mutex)->lock();
  return 0;
}
int klfs_port_mutex_unlock(KlfsMutex mutex) {
  static_cast<std::mutex*>(mutex)->unlock();
  return 0;
}
void klfs_port_mutex_destroy(KlfsMutex mutex) { delete static_cast<std::mutex*>(mutex); }
void klfs_port_console(const char* text) {
  if (current)
    current->console += text;
}
// Does not return. abort() runs no destructors, so the board's closing sync_image() does not
// happen on this path.
void klfs_port_halt(const char* why) {
  fprintf(stderr, "flash block store stopped: %s\n", why);
  abort();
}
// Hands out a pointer to the file-wide range, not a copy. The count is 1 as soon as a board
// exists, but attach() is what fills the range, so it has to succeed before the store is created.
const FlashDeviceRange* klfs_port_flash_ranges(uint32_t* count) {
  *count = current ? 1 : 0;
  return current ? &range : nullptr;
}

// ---- the board ----
TrfsFlashBoard::TrfsFlashBoard() {
  // Set before the start-up calls, so that a port callback made during them already finds this
  // board.
  current = this;
  programmedEarlier = 0;
  klfs_nor_reset_parts();
  pool_system_start(0, 0);
  FLASH_setBusInterface(&kBus);
}

// Order matters: the open image goes before the storage it was opened from, and the image is
// synced once the store can write no more. The bus functions are unhooked after the store and pool
// are down.
TrfsFlashBoard::~TrfsFlashBoard() {
  close();
  klfs_storage_destroy(storage);
  storage = nullptr;
  sync_image();
  pool_system_stop();
  klfs_nor_reset_parts();
  FLASH_setBusInterface(nullptr);
  // A board built later has already put itself here, and its pointer must survive this destructor.
  if (current == this)
    current = nullptr;
}

uint32_t TrfsFlashBoard::sector_count() {
  uint32_t n = 0;
  for (const auto& r : part().regions)
    n += r.count;
  return n;
}

// Sums whole regions until the sector falls inside one. With regions of 2 and 4 sectors, sector 3
// lies at two blocks of the first plus one of the second. Passing sector_count() gives the end of
// the flash, which geometry() relies on.
uint32_t TrfsFlashBoard::sector_offset(uint32_t sector) {
  uint32_t off = 0;
  for (const auto& r : part().regions) {
    uint32_t here = sector < r.count ? sector : r.count;
    off += here * r.block_bytes;
    sector -= here;
    if (sector == 0)
      break;
  }
  return off;
}

// Both bounds must match sector offsets exactly. A range from the flash base to the offset of
// sector 2 gives first 0 and last 1. *first may already be written when the result is false.
bool TrfsFlashBoard::sectors_of(uint64_t start, uint64_t end, uint32_t* first, uint32_t* last) {
  if (start < TRFS_FLASH_BASE || end <= start)
    return false;
  uint64_t s = start - TRFS_FLASH_BASE, e = end - TRFS_FLASH_BASE;
  bool haveFirst = false;
  // Runs one step past the last sector, because the end of the flash is a valid end bound too.
  for (uint32_t k = 0; k <= sector_count(); k++) {
    uint64_t off = k < sector_count() ? sector_offset(k) : part().size();
    if (off == s) {
      *first = k;
      haveFirst = true;
    }
    if (off == e && haveFirst && k > *first) {
      *last = k - 1;
      return true;
    }
  }
  return false;
}

// On failure the sector members and the range keep their earlier values; they change only once the
// flash is mapped. The bus gets a bare pointer, so the flash must stay alive while the bus is
// used.
bool TrfsFlashBoard::attach(const std::string& path, uint32_t first, uint32_t last,
                            std::string* error) {
  if (first > last || last >= sector_count()) {
    *error = "sectors " + std::to_string(first) + "-" + std::to_string(last) +
             " are not sectors of the flash (0-" + std::to_string(sector_count() - 1) + ")";
    return false;
  }
  std::unique_ptr<NorImage> img = path.empty()
                                      ? NorImage::in_memory(size_t(part().size()))
                                      : NorImage::open_file(path, size_t(part().size()), error);
  if (!img)
    return false;
  flash = std::make_unique<NorFlashDevice>("boot flash", part(), Wiring::side_by_side(2, 1, 2),
                                           std::move(img), &clock);
  if (!bus.map(TRFS_FLASH_BASE, flash->size(), flash.get(), error))
    return false;
  firstSector = first;
  lastSector = last;
  range = {TRFS_FLASH_BASE, first, last, KLFS_RANGE_USER_TYPE, 0, KLFS_MEMORY_NOR};
  return true;
}

// Run-length codes the sector sizes: 131072, 131072, 32768 gives "131072x2,32768x1". The loop goes
// one past lastSector with size 0, which differs from a real size and so flushes the final run.
std::string TrfsFlashBoard::geometry() const {
  std::string g;
  uint32_t size = 0, count = 0;
  for (uint32_t k = firstSector; k <= lastSector + 1; k++) {
    uint32_t z = k <= lastSector ? sector_offset(k + 1) - sector_offset(k) : 0;
    if (z == size) {
      count++;
      continue;
    }
    if (count)
      g += (g.empty() ? "" : ",") + std::to_string(size) + "x" + std::to_string(count);
    size = z;
    count = 1;
  }
  return g;
}

std::vector<uint8_t> TrfsFlashBoard::range_bytes() const {
  uint32_t from = sector_offset(firstSector);
  uint64_t to = lastSector + 1 < sector_count() ? sector_offset(lastSector + 1) : part().size();
  const uint8_t* d = flash->image().data();
  return std::vector<uint8_t>(d + from, d + to);
}

// The storage is created on first need, after attach() has set the range, and then kept for later
// formats and openings. The open image is closed first, so callers must call open() again.
int TrfsFlashBoard::format(uint64_t spareSlots) {
  close();
  if (!storage)
    storage = klfs_storage_create(0);
  if (!storage)
    return -1;
  return klfs_format(storage, spareSlots, ~uint64_t(0), nullptr);
}

// Clears the cut even when the store does not open; transfers are then refused because image is
// null.
bool TrfsFlashBoard::open() {
  close();
  if (!storage)
    storage = klfs_storage_create(0);
  if (!storage)
    return false;
  image = klfs_open(storage);
  cut = false;
  return image != nullptr;
}

void TrfsFlashBoard::close() {
  if (image) {
    // Read before klfs_close, while the image is still there to ask; otherwise
    // flash_bytes_programmed() would lose this opening's count.
    programmedEarlier += image->phys->slot_programs;
    klfs_close(image);
  }
  image = nullptr;
}

bool TrfsFlashBoard::remount() {
  close();
  // Disarms a cut still pending, so that the writes of the reopening cannot trigger it.
  flash->cut_power_at_write(0);
  if (!flash->powered())
    flash->power_on();
  return open();
}

void TrfsFlashBoard::cut_at_write(uint64_t n) { flash->cut_power_at_write(n); }

uint64_t TrfsFlashBoard::flash_bytes_programmed() const {
  return (programmedEarlier + (image ? image->phys->slot_programs : 0)) * KLFS_SLOT_BYTES;
}

void TrfsFlashBoard::sync_image() {
  // The destructor comes here even if attach() never made a flash.
  if (flash)
    flash->image().sync();
}

// ---- device operations ----
namespace {

TrfsFlashBoard* board_of(TrfsDevice* d) { return static_cast<TrfsFlashBoard*>(d->handle); }

int klfs_dev_open(TrfsDevice* d) {
  TrfsFlashBoard* b = board_of(d);
  if (!b->image)
    return TRFS_ENXIO;
  // Whole file-system blocks only: the tail of the store past the last 2048-byte block is unused.
  uint32_t blocks = uint32_t(b->image->data_lbn_count) & ~3u;
  d->blockSize = KLFS_BLOCK_BYTES;
  d->maxTransfer = KLFS_BLOCK_BYTES;
  d->blockCount = blocks;
  // Widened first: 8,388,608 blocks of 512 bytes are 4 GiB, which wraps to 0 in 32 bits.
  d->size = uint64_t(blocks) * KLFS_BLOCK_BYTES;
  return 0;
}

// Stops at the first failing block, with the earlier ones already in the buffer. Zero bytes
// succeed without touching the store.
int klfs_dev_read(TrfsDevice* d, uint32_t block, void* buffer, uint32_t bytes) {
  TrfsFlashBoard* b = board_of(d);
  if (b->cut || !b->image || bytes % KLFS_BLOCK_BYTES)
    return TRFS_EIO;
  for (uint32_t i = 0; i < bytes / KLFS_BLOCK_BYTES; i++) {
    b->blockReads++;
    int r = klfs_read(b->image, static_cast<uint8_t*>(buffer) + i * KLFS_BLOCK_BYTES, block + i);
    // Checked before the result, so a power loss is remembered even if the store reported success;
    // later transfers then fail until open() clears the flag.
    if (!b->flash->powered())
      b->cut = true;
    if (r != int(KLFS_BLOCK_BYTES) || b->cut)
      return TRFS_EIO;
  }
  return 0;
}

// A failed transfer is not undone: blocks before the failing one are already written. blockWrites
// counts attempts, the failing one included.
int klfs_dev_write(TrfsDevice* d, uint32_t block, const void* buffer, uint32_t bytes) {
  TrfsFlashBoard* b = board_of(d);
  if (b->cut || !b->image || bytes % KLFS_BLOCK_BYTES)
    return TRFS_EIO;
  for (uint32_t i = 0; i < bytes / KLFS_BLOCK_BYTES; i++) {
    b->blockWrites++;
    int r = klfs_write(b->image, static_cast<const uint8_t*>(buffer) + i * KLFS_BLOCK_BYTES,
                       block + i);
    if (!b->flash->powered())
      b->cut = true;
    if (r != int(KLFS_BLOCK_BYTES) || b->cut)
      return TRFS_EIO;
  }
  return 0;
}

int klfs_dev_discard(TrfsDevice* d, uint32_t block, uint32_t bytes) {
  TrfsFlashBoard* b = board_of(d);
  if (b->cut || !b->image || bytes % KLFS_BLOCK_BYTES)
    return TRFS_EIO;
  if (!b->withDiscard)
    return TRFS_ENOTSUP;
  for (uint32_t i = 0; i < bytes / KLFS_BLOCK_BYTES; i++)
    if (klfs_discard(b->image, block + i) != 0)
      return TRFS_EIO;
  return 0;
}

const TrfsDeviceOps kOps = {klfs_dev_open, klfs_dev_read, klfs_dev_write, nullptr,
                            klfs_dev_discard};

}  // namespace

const TrfsDeviceOps* trfs_klfs_device_ops() { return &kOps; }

// ---- a disk on the store ----
bool TrfsFlashDisk::format(const std::string& path, uint32_t first, uint32_t last, uint32_t spares,
                           std::string* error, uint32_t cacheBuffers, const char* volume) {
  if (!board.attach(path, first, last, error))
    return false;
  if (board.format() != 0) {
    *error = "the flash block store could not be formatted: " + board.console;
    return false;
  }
  if (!board.open()) {
    *error = "the flash block store does not open after its format: " + board.console;
    return false;
  }
  // A temporary device for trfs_mkfs only; its open call below fills in the sizes. The mounted
  // disk gets its own through rig.init.
  TrfsDevice d = {};
  d.ops = *trfs_klfs_device_ops();
  d.handle = &board;
  if (d.ops.open(&d) != 0) {
    *error = "the flash block store has no blocks";
    return false;
  }
  TrfsMkfsConfig c = {};
  c.blockSize = 2048;
  c.volumeCount = 1;
  // The spares go to the volume, not to the block store, which was formatted with its own default.
  c.volumes[0] = {volume, 0, spares};
  std::vector<uint8_t> scratch(2048);
  int rc = trfs_mkfs(&d, &c, scratch.data());
  if (rc != 0) {
    *error = "the file system could not be written (error " + std::to_string(rc) + ")";
    return false;
  }
  rc = remount(cacheBuffers);
  if (rc != 0) {
    *error = "the fresh file system does not mount: " + trfs_host_take_log();
    return false;
  }
  return true;
}

int TrfsFlashDisk::open(const std::string& path, uint32_t first, uint32_t last, std::string* error,
                        uint32_t cacheBuffers) {
  if (!board.attach(path, first, last, error))
    return TRFS_ENXIO;
  if (!board.open()) {
    *error = "the flash block store does not open: " + board.console;
    return TRFS_ENXIO;
  }
  int rc = remount(cacheBuffers);
  if (rc != 0)
    *error = trfs_host_take_log();
  return rc;
}

// The store is reopened first; if that fails, the old rig is left as it was. The result is 0, or
// an error from either layer.
int TrfsFlashDisk::remount(uint32_t cacheBuffers) {
  if (!board.remount())
    return TRFS_ENXIO;
  // Rebuilt in place, so the new rig starts from fresh state at the same address.
  rig.~TrfsRig();
  new (&rig) TrfsRig();
  if (!rig.init("f", "FlashDisk1", trfs_klfs_device_ops(), &board, workers, cacheBuffers))
    return -1;
  return rig.mount();
}
