// The NOR back-end: the board's flash ranges of an instance as storage sectors, reached through
// the flash library, every access to one part under that part's mutex.
//
// Unlike a bare driver loop, every program and erase here is checked: the failure kept in the
// flash handle is read after each call, the waits for the part are bounded, an erase waits for
// its end and checks that the sector reads blank, and buffering parts are flushed at the end of
// every program, so that what the store was told is on flash is on flash.
#include <string.h>

#include "storage/klfs2/klfs_storage.h"
#include "storage/klfs2/klfs_trace.h"

namespace {

// One entry per flash base address, filled in order from index 0. StorageRange objects point
// straight into this array, so its entries are reused only through klfs_nor_reset_parts, and
// entries at or above g_part_count hold no usable part.
NorPart g_parts[KLFS2_MAX_NOR_PARTS];
uint32_t g_part_count;

// Longest wait for a part to become ready, in tenths of a microsecond of the flash library's
// delay: far above any erase time of a supported part.
constexpr uint64_t kWaitBudget = 600000000ull;  // 60 s

// Polls with a growing delay: steps of 10, 20, 40 and so on up to 10240, that is from 1
// microsecond to about 1 millisecond, so that short programs are noticed quickly while long erases
// don't keep the bus busy. The budget is tested only after the part has reported busy, so a part
// that finishes during the last delay still counts as ready.
bool waitReady(NorPart* part) {
  uint32_t step = 10;
  uint64_t waited = 0;
  while (FLASH_isBusy(&part->flash)) {
    if (waited >= kWaitBudget) return false;
    FLASH_delay(step);
    waited += step;
    if (step < 10000) step *= 2;
  }
  return true;
}

// The mutex guards the flash handle as well as the chip, since the failure kept in the handle and
// the read_mode_valid and may_be_busy flags belong to whichever operation is running.
void lockPart(NorPart* part) {
  if (klfs_port_mutex_lock(part->mutex) != 0) klfs_port_halt("KLFS2 NOR part lock");
}
void unlockPart(NorPart* part) {
  if (klfs_port_mutex_unlock(part->mutex) != 0) klfs_port_halt("KLFS2 NOR part unlock");
}

// The range of a storage sector and the part's own sector number.
StorageRange* rangeOf(KlfsStorage* s, uint64_t sector, uint32_t* device_sector) {
  // Sectors are numbered across all ranges of the instance. Nothing is written to device_sector
  // when the sector is out of range, so callers test the returned pointer first.
  if (!s->ranges || sector >= s->total_sectors) return nullptr;
  StorageRange* r = &s->ranges[0];
  // Searches from the last range down, because first_storage_sector rises with the index: the
  // first hit is the range that holds the sector. With device sectors 4 to 7 in range 0 and 10 to
  // 11 in range 1, the ranges start at storage sectors 0 and 4, and storage sector 5 becomes 5 - 4
  // + 10 = device sector 11.
  for (uint32_t i = s->range_count; i-- > 0;)
    if (s->ranges[i].first_storage_sector <= sector) {
      r = &s->ranges[i];
      break;
    }
  *device_sector = uint32_t(sector - r->first_storage_sector + r->FirstSector);
  return r;
}

// Needs an address aligned to the width, which both callers get by masking. The last argument
// tells the library whether the part was left in read mode by the previous read; pass 0 after any
// other command.
uint64_t unitRead(NorPart* part, uint32_t address, unsigned width, uint32_t inReadMode) {
  switch (width) {
    case 1: return FLASH_read8(&part->flash, address, inReadMode);
    case 2: return FLASH_read16(&part->flash, address, inReadMode);
    case 4: return FLASH_read32(&part->flash, address, inReadMode);
    default: return FLASH_read64(&part->flash, address, inReadMode);
  }
}

// Programs count whole units from big-endian bytes; answers false on a reported failure.
bool programUnits(NorPart* part, uint32_t address, const uint8_t* bytes, uint32_t count, unsigned width) {
  // Holds up to 32 units of the widest kind; narrower widths reuse the same storage, so a call to
  // the library never carries more than 32 units whatever the width. Larger counts go round the
  // loop.
  uint64_t units[32];
  while (count) {
    uint32_t n = count < 32 ? count : 32;
    if (!waitReady(part)) return false;
    // Cleared before the call so that the failure read afterwards belongs to this program and not
    // to an earlier operation.
    FLASH_clearFailure(&part->flash);
    switch (width) {
      case 1:
        FLASH_program8(&part->flash, address, bytes, n);
        break;
      case 2: {
        uint16_t* u = reinterpret_cast<uint16_t*>(units);
        // Bytes are gathered big-endian into unit values here and spread big-endian again in
        // nor_read, so data comes back in the order it was given. Changing one side alone would
        // swap the bytes within each unit.
        for (uint32_t i = 0; i < n; ++i) u[i] = uint16_t(klfs_get_be(bytes + 2 * i, 2));
        FLASH_program16(&part->flash, address, u, n);
        break;
      }
      case 4: {
        uint32_t* u = reinterpret_cast<uint32_t*>(units);
        for (uint32_t i = 0; i < n; ++i) u[i] = uint32_t(klfs_get_be(bytes + 4 * i, 4));
        FLASH_program32(&part->flash, address, u, n);
        break;
      }
      default:
        for (uint32_t i = 0; i < n; ++i) units[i] = klfs_get_be(bytes + 8 * i, 8);
        FLASH_program64(&part->flash, address, units, n);
        break;
    }
    // Set before the result is examined, so that a failed program also makes the next read wait
    // and enter read mode again.
    part->read_mode_valid = 0;
    part->may_be_busy = 1;
    // The wait comes first because the failure is meaningful only once the part has finished.
    if (!waitReady(part) || FLASH_getFailure(&part->flash)) return false;
    address += n * width;
    bytes += n * width;
    count -= n;
  }
  return true;
}

// Programs any byte range on a part that takes whole units, and answers how many bytes were
// programmed before the first failure. With w = 4, address 0x1002 and 7 bytes, it merges 2 bytes
// into the unit at 0x1000, programs the unit at 0x1004 whole, then merges the last byte into the
// unit at 0x1008. The caller holds the part's lock.
uint32_t programWidth(NorPart* part, uint32_t address, const uint8_t* data, uint32_t length, unsigned w) {
  uint32_t done = 0;
  while (done < length) {
    uint32_t remaining = length - done;
    uint32_t a = address + done;
    bool merge = w == 2 ? ((a & 1) || (remaining & 1)) : (w > 1 && ((a % w) || remaining < w));
    if (merge) {
      // The mask works because w is a power of two.
      uint32_t aligned = a & ~(w - 1);
      if (!waitReady(part)) return done;
      // The present content is read so that the bytes of the unit outside the caller's range are
      // programmed with the values they already have. The 0 forces read mode, since a program may
      // have come just before.
      uint64_t unit = unitRead(part, aligned, w, 0);
      uint8_t bytes[8];
      klfs_put_be(bytes, w, unit);
      uint32_t lane = a % w;
      uint32_t take = w == 2 ? 1 : (w - lane < remaining ? w - lane : remaining);
      memcpy(bytes + lane, data + done, take);
      if (!programUnits(part, aligned, bytes, 1, w)) return done;
      done += take;
    } else {
      uint32_t k = remaining / w;
      // The chunk counts units, not bytes, and 0 means no limit. With a chunk of 16, w = 2 and 100
      // bytes left, k drops from 50 to 16 and this pass covers 32 bytes.
      if (part->program_chunk && k > part->program_chunk) k = uint32_t(part->program_chunk);
      if (!programUnits(part, a, data + done, k, w)) return done;
      done += k * w;
    }
  }
  waitReady(part);
  return done;
}

}  // namespace

// These four only fix the width, giving one signature that can be stored in program_routine;
// findOrCreatePart picks among them by the width of the detected chip.
uint32_t nor_program_8(NorPart* p, uint32_t a, const uint8_t* d, uint32_t n) { return programWidth(p, a, d, n, 1); }
uint32_t nor_program_16(NorPart* p, uint32_t a, const uint8_t* d, uint32_t n) { return programWidth(p, a, d, n, 2); }
uint32_t nor_program_32(NorPart* p, uint32_t a, const uint8_t* d, uint32_t n) { return programWidth(p, a, d, n, 4); }
uint32_t nor_program_64(NorPart* p, uint32_t a, const uint8_t* d, uint32_t n) { return programWidth(p, a, d, n, 8); }

// Storages created earlier hold pointers to these entries and their mutexes, so they must be
// destroyed before this runs.
void klfs_nor_reset_parts(void) {
  for (uint32_t i = 0; i < g_part_count; ++i) klfs_port_mutex_destroy(g_parts[i].mutex);
  memset(g_parts, 0, sizeof g_parts);
  g_part_count = 0;
}

uint32_t klfs_nor_part_count(void) { return g_part_count; }

namespace {

// Ranges on the same base share one entry, and with it one mutex and one set of mode flags;
// separate entries for one chip would let two operations overlap on it.
NorPart* findOrCreatePart(uint32_t base) {
  for (uint32_t i = 0; i < g_part_count; ++i)
    if (g_parts[i].base == base) return &g_parts[i];
  if (g_part_count == KLFS2_MAX_NOR_PARTS) {
    klfs_console_print(
        "KLFS2: Error: Configuration uses more than KLFS2_MAX_NOR_PARTS (%d)\n       NOR flash base "
        "addresses. Please redefine KLFS2_MAX_NOR_PARTS.\n",
        KLFS2_MAX_NOR_PARTS);
    return nullptr;
  }
  // The slot is filled before g_part_count is raised, so a failure on the way leaves it unlisted
  // and the next call can use it again.
  NorPart* part = &g_parts[g_part_count];
  memset(part, 0, sizeof *part);
  if (klfs_port_mutex_create(&part->mutex)) return nullptr;
  FLASH_setBaseAddress(&part->flash, base);
  FlashDetectInfo info;
  uint32_t status = 0;
  FLASH_detectChip("auto", &part->flash, &info, &status);
  if (status != 0 || !part->flash.chip) {
    klfs_console_print("KLFS2: Error: Failed to detect flash chip at 0x%x.\n", base);
    // The mutex already exists at this point and would leak when the entry is cleared.
    klfs_port_mutex_destroy(part->mutex);
    memset(part, 0, sizeof *part);
    return nullptr;
  }
  part->base = base;
  part->read_mode_valid = 0;
  // The state of the chip after detection is not assumed: the first read will wait for it and
  // enter read mode.
  part->may_be_busy = 1;
  switch (FLASH_getFlashWidth(&part->flash)) {
    case BYTE_1: part->program_routine = nor_program_8; break;
    case BYTE_2: part->program_routine = nor_program_16; break;
    case BYTE_4: part->program_routine = nor_program_32; break;
    case BYTE_8: part->program_routine = nor_program_64; break;
    // An unknown width doesn't fail here; nor_create refuses the range when it finds no routine.
    default: part->program_routine = nullptr; break;
  }
  part->program_chunk = FLASH_getProgramChunk(&part->flash);
  ++g_part_count;
  return part;
}

const KlfsBackendType kNorBackend = {1, nullptr, nor_create};

}  // namespace

// Ends with a null entry, which is what stops the search in klfs_storage_create.
const KlfsBackendType* const KlfsBackends[] = {&kNorBackend, nullptr};

// Lays the matching ranges end to end in table order to form one run of storage sectors.
// range_count must already be set, and must have been counted with the same userType and instance
// test as the loop below, since it sizes the array that the loop fills.
int nor_create(KlfsStorage* s, const FlashDeviceRange* ranges, uint32_t count, uint32_t instance) {
  s->ranges = static_cast<StorageRange*>(klfs_port_calloc(sizeof(StorageRange) * s->range_count));
  if (!s->ranges) return 0;
  s->total_sectors = 0;
  uint32_t filled = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const FlashDeviceRange& r = ranges[i];
    if (r.userType != KLFS_RANGE_USER_TYPE || r.instance != instance) continue;
    NorPart* part = findOrCreatePart(r.base);
    if (!part) goto fail;
    {
      StorageRange& sr = s->ranges[filled++];
      sr.part = part;
      sr.FirstSector = r.FirstSector;
      sr.LastSector = r.LastSector;
      // The running total is taken before this range is added, which makes it the number of the
      // range's first storage sector and keeps the starts ascending, as rangeOf needs.
      sr.first_storage_sector = s->total_sectors;
      uint32_t n = FLASH_getSectorCount(&part->flash);
      // Both bounds are inclusive device sector numbers: a chip of 128 sectors accepts 0 to 127.
      // The checks come before the total grows, so the subtraction below can't wrap.
      if (r.LastSector >= n) {
        klfs_console_print("KLFS2: Error: Flash range %d has illegal LastSector value\n", int(i));
        goto fail;
      }
      if (r.FirstSector >= n) {
        klfs_console_print("KLFS2: Error: Flash range %d has illegal FirstSector value\n", int(i));
        goto fail;
      }
      if (r.LastSector < r.FirstSector) {
        klfs_console_print(
            "KLFS2: Error: In flash range %d, the LastSector value is smaller than the\n              "
            "FirstSector value\n",
            int(i));
        goto fail;
      }
      if (!part->program_routine) goto fail;
      s->total_sectors += uint64_t(r.LastSector) - r.FirstSector + 1;
    }
  }
  // Entries not set here stay zero from the calloc in klfs_storage_create, and the storage_
  // functions then supply their defaults.
  s->ops.destroy = nor_destroy;
  s->ops.erase = nor_erase;
  s->ops.sector_size = nor_sector_size;
  // A NOR sector is treated as a single page, which fits the default of one page per sector.
  s->ops.page_data_size = nor_sector_size;
  s->ops.is_locked = nor_is_locked;
  s->ops.unlock = nor_unlock;
  return 1;
// Frees only the ranges. Parts found so far stay in the table for later instances, and the storage
// object itself is freed by klfs_storage_create.
fail:
  klfs_port_free(s->ranges);
  s->ranges = nullptr;
  return 0;
}

void nor_destroy(KlfsStorage* s) {
  klfs_port_free(s->ranges);
  s->ranges = nullptr;
}

// Answers 0 only when the part became ready, the library reported no failure and every byte then
// read back as 0xFF; anything else gives -1, which makes phys_prepare_cluster mark the sector bad.
int nor_erase(KlfsStorage* s, uint64_t sector) {
  uint32_t ds;
  StorageRange* r = rangeOf(s, sector, &ds);
  if (!r) return -1;
  NorPart* part = r->part;
  lockPart(part);
  int result = -1;
  if (waitReady(part)) {
    FLASH_clearFailure(&part->flash);
    FLASH_eraseSector(&part->flash, ds);
    part->read_mode_valid = 0;
    part->may_be_busy = 1;
    if (waitReady(part) && FLASH_getFailure(&part->flash) == 0) result = 0;
  }
  // Released before the blank check because nor_read takes the same lock for itself.
  unlockPart(part);
  if (result == 0 && !nor_blank(s, sector, 0, nor_sector_size(s, sector))) result = -1;
  return result;
}

uint64_t nor_sector_size(KlfsStorage* s, uint64_t sector) {
  uint32_t ds;
  StorageRange* r = rangeOf(s, sector, &ds);
  if (!r) return 0;
  return FLASH_getSectorSize(&r->part->flash, ds);
}

int nor_is_locked(KlfsStorage* s, uint64_t sector) {
  uint32_t ds;
  StorageRange* r = rangeOf(s, sector, &ds);
  if (!r) return 0;
  lockPart(r->part);
  int locked = waitReady(r->part) ? int(FLASH_isSectorLocked(&r->part->flash, ds)) : 0;
  // Asking for the lock state sends the part commands of its own, so it is treated like a program:
  // the next read starts again from an unknown mode.
  r->part->read_mode_valid = 0;
  r->part->may_be_busy = 1;
  unlockPart(r->part);
  return locked;
}

// Answers 0 for success and nonzero for failure, including a sector outside the storage or a part
// that stays busy.
int nor_unlock(KlfsStorage* s, uint64_t sector) {
  uint32_t ds;
  StorageRange* r = rangeOf(s, sector, &ds);
  if (!r) return 1;
  lockPart(r->part);
  uint32_t status = 0;
  if (waitReady(r->part)) FLASH_unlockSector(&r->part->flash, ds, &status);
  else status = FLASH_STATUS_OPERATION_FAILED;
  r->part->read_mode_valid = 0;
  r->part->may_be_busy = 1;
  unlockPart(r->part);
  return status != 0;
}

int nor_program(KlfsStorage* s, const void* data, uint32_t length, uint64_t sector, uint64_t offset) {
  if (s->kind != 1) return 0;
  uint32_t ds;
  StorageRange* r = rangeOf(s, sector, &ds);
  if (!r) return -1;
  NorPart* part = r->part;
  lockPart(part);
  uint32_t start = FLASH_getSectorOffset(&part->flash, ds) + uint32_t(offset);
  uint64_t len = length;
  uint32_t address = FLASH_getAddress(&part->flash, start, &len);
  // A failed program shows up only as a short count here, because the handle's failure is cleared
  // next so that the flush can be judged by itself. Both results are combined in the return value.
  uint32_t done = part->program_routine(part, address, static_cast<const uint8_t*>(data), length);
  // A buffering part keeps its last page in RAM until told.
  FLASH_clearFailure(&part->flash);
  FLASH_flush(&part->flash);
  bool flushed = waitReady(part) && FLASH_getFailure(&part->flash) == 0;
  part->read_mode_valid = 0;
  part->may_be_busy = 1;
  unlockPart(part);
  return done == length && flushed ? 0 : -1;
}

int nor_read(KlfsStorage* s, void* buffer, uint32_t length, uint64_t sector, uint64_t offset) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (s->kind != 1) return 0;
  uint32_t ds;
  StorageRange* r = rangeOf(s, sector, &ds);
  if (!r) {
    // The buffer is filled as if erased, so a caller never sees stale memory, and the -1 tells it
    // apart from a blank sector.
    memset(out, 0xFF, length);
    return -1;
  }
  NorPart* part = r->part;
  lockPart(part);
  // Reads leave the flag clear, so a series of reads polls the part once and not on every call.
  if (part->may_be_busy) {
    waitReady(part);
    part->may_be_busy = 0;
  }
  // The library's width is an exponent: 0 gives 1 byte and 3 gives 8.
  unsigned w = 1u << FLASH_getFlashWidth(&part->flash);
  uint32_t address = part->flash.base + FLASH_getSectorOffset(&part->flash, ds) + uint32_t(offset);
  uint32_t done = 0;
  // Reads whole aligned units and copies the wanted bytes. With w = 4, address 0x2003 and 6 bytes,
  // the units at 0x2000, 0x2004 and 0x2008 give 1, 4 and 1 bytes.
  while (done < length) {
    uint32_t a = address + done;
    uint32_t aligned = a & ~(w - 1);
    uint8_t bytes[8];
    klfs_put_be(bytes, w, unitRead(part, aligned, w, part->read_mode_valid));
    // Only the first unit after another command pays for entering read mode; later ones pass 1
    // until a program, erase or lock command clears the flag.
    part->read_mode_valid = 1;
    uint32_t lane = a - aligned;
    uint32_t take = w - lane < length - done ? w - lane : length - done;
    memcpy(out + done, bytes + lane, take);
    done += take;
  }
  unlockPart(part);
  return 0;
}

// A read failure counts as not blank, and a length of 0 counts as blank. Each piece of up to 512
// bytes takes and releases the part's lock separately, so a 64 KiB sector needs 128 reads and
// other users of the part can get in between.
int nor_blank(KlfsStorage* s, uint64_t sector, uint64_t offset, uint64_t length) {
  uint8_t buffer[512];
  while (length) {
    uint32_t n = length < sizeof buffer ? uint32_t(length) : uint32_t(sizeof buffer);
    if (nor_read(s, buffer, n, sector, offset) != 0) return 0;
    for (uint32_t i = 0; i < n; ++i)
      if (buffer[i] != 0xFF) return 0;
    offset += n;
    length -= n;
  }
  return 1;
}

// Dispatch with the defaults of empty entries.
int storage_erase(KlfsStorage* s, uint64_t sector) { return s->ops.erase ? s->ops.erase(s, sector) : -1; }
uint64_t storage_sector_size(KlfsStorage* s, uint64_t sector) { return s->ops.sector_size ? s->ops.sector_size(s, sector) : 0; }
uint64_t storage_page_data_size(KlfsStorage* s, uint64_t sector) { return s->ops.page_data_size ? s->ops.page_data_size(s, sector) : 0; }
uint64_t storage_page_spare_size(KlfsStorage* s, uint64_t sector) { return s->ops.page_spare_size ? s->ops.page_spare_size(s, sector) : 0; }
// The default is 1 rather than 0, so a back-end without pages is seen as having one page per
// sector.
uint64_t storage_pages_per_sector(KlfsStorage* s, uint64_t sector) { return s->ops.pages_per_sector ? s->ops.pages_per_sector(s, sector) : 1; }
uint64_t storage_extra_info(KlfsStorage* s) { return s->ops.extra_info ? s->ops.extra_info(s) : 0; }
int storage_is_factory_bad(KlfsStorage* s, uint64_t sector) { return s->ops.is_factory_bad ? s->ops.is_factory_bad(s, sector) : 0; }
int storage_is_locked(KlfsStorage* s, uint64_t sector) { return s->ops.is_locked ? s->ops.is_locked(s, sector) : 0; }
int storage_unlock(KlfsStorage* s, uint64_t sector) { return s->ops.unlock ? s->ops.unlock(s, sector) : 0; }

// Instance configuration.
uint32_t klfs_instance_count(uint32_t user_type) {
  uint32_t count = 0;
  const FlashDeviceRange* r = klfs_port_flash_ranges(&count);
  uint32_t highest = 0;
  bool any = false;
  for (uint32_t i = 0; r && i < count; ++i)
    if (r[i].userType == user_type) {
      if (!any || r[i].instance > highest) highest = r[i].instance;
      any = true;
    }
  // This is one more than the highest number, not the number of distinct instances: instances 0
  // and 3 give 4. Use klfs_instance_present to find the gaps.
  return any ? highest + 1 : 0;
}

int klfs_instance_present(uint32_t instance) {
  uint32_t count = 0;
  const FlashDeviceRange* r = klfs_port_flash_ranges(&count);
  for (uint32_t i = 0; r && i < count; ++i)
    if (r[i].userType == KLFS_RANGE_USER_TYPE && r[i].instance == instance) return 1;
  return 0;
}

// Counts the ranges and checks that they agree in kind before anything is allocated, then hands
// the same range table to the back-end of that kind.
KlfsStorage* klfs_storage_create(uint32_t instance) {
  uint32_t count = 0;
  const FlashDeviceRange* r = klfs_port_flash_ranges(&count);
  uint32_t n = 0;
  bool firstNor = false;
  for (uint32_t i = 0; r && i < count; ++i) {
    if (r[i].userType != KLFS_RANGE_USER_TYPE || r[i].instance != instance) continue;
    bool nor = r[i].memoryKind == KLFS_MEMORY_NOR;
    if (n == 0) {
      firstNor = nor;
    } else if (nor != firstNor) {
      klfs_console_print("KLFS2: Error: Flash ranges for instance %d are not all the same type\n", int(instance));
      return nullptr;
    }
    ++n;
  }
  if (n == 0) return nullptr;
  KlfsStorage* s = static_cast<KlfsStorage*>(klfs_port_calloc(sizeof(KlfsStorage)));
  if (!s) return nullptr;
  // Must be set before create is called, since nor_create sizes its array from it.
  s->range_count = n;
  s->kind = firstNor ? 1 : 0;
  for (const KlfsBackendType* const* b = KlfsBackends; *b; ++b)
    if ((*b)->kind == s->kind) {
      if ((*b)->create(s, r, count, instance)) return s;
      break;
    }
  // Reached when no back-end has the kind or its create failed; nor_create has already released
  // its ranges by then.
  klfs_port_free(s);
  return nullptr;
}

void klfs_storage_destroy(KlfsStorage* s) {
  if (!s) return;
  // The back-end goes first, as it still needs the object to find its ranges.
  if (s->ops.destroy) s->ops.destroy(s);
  klfs_port_free(s);
}
