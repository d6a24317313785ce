// Big-endian codecs of the on-disk records.
#include "storage/trfs/trfs_format.h"

#include <string.h>

namespace {
// Converts each on-disk record between its big-endian bytes and its native struct, field by field
// at fixed offsets. Each load has a matching store with the same offsets, so a layout change must
// be made in both. Names are cut and zero-terminated on the way, and raw byte fields are copied
// unswapped.
void load_location(TrfsLocation* l, const uint8_t* b) {
  l->deviceBlock = pb_be32_load(b);
  l->unread = pb_be32_load(b + 4);
  l->deviceCount = pb_be32_load(b + 8);
}
void store_location(const TrfsLocation* l, uint8_t* b) {
  pb_be32_store(b, l->deviceBlock);
  pb_be32_store(b + 4, l->unread);
  pb_be32_store(b + 8, l->deviceCount);
}
}  // namespace

// Reads TRFS_HEADER_BYTES bytes: the last location starts at 0x74 and takes 12, ending at 0x80.
void trfs_header_load(TrfsDiskHeader* h, const uint8_t* b) {
  memcpy(h->magic, b, 16);
  // Copies the eight single-byte fields from one to padding in one go, which needs them to stay
  // adjacent and in disk order.
  memcpy(&h->one, b + 0x10, 8);
  h->one32 = pb_be32_load(b + 0x18);
  h->headerSize = pb_be32_load(b + 0x1C);
  h->fsVersion = pb_be32_load(b + 0x20);
  h->zero = pb_be32_load(b + 0x24);
  h->blockSize = pb_be32_load(b + 0x28);
  h->devicePerBlock = pb_be32_load(b + 0x2C);
  h->volumeCount = pb_be32_load(b + 0x30);
  // Kept as raw bytes so that loading and storing a header preserves them.
  memcpy(h->unread1, b + 0x34, 16);
  h->areaFirst = pb_be32_load(b + 0x44);
  h->areaEnd = pb_be32_load(b + 0x48);
  memcpy(h->unread2, b + 0x4C, 16);
  load_location(&h->volumeTable, b + 0x5C);
  load_location(&h->slotA, b + 0x68);
  load_location(&h->slotB, b + 0x74);
}

// Writes just the 0x80 header bytes; the rest of the block is left to the caller.
void trfs_header_store(const TrfsDiskHeader* h, uint8_t* b) {
  memcpy(b, h->magic, 16);
  memcpy(b + 0x10, &h->one, 8);
  pb_be32_store(b + 0x18, h->one32);
  pb_be32_store(b + 0x1C, h->headerSize);
  pb_be32_store(b + 0x20, h->fsVersion);
  pb_be32_store(b + 0x24, h->zero);
  pb_be32_store(b + 0x28, h->blockSize);
  pb_be32_store(b + 0x2C, h->devicePerBlock);
  pb_be32_store(b + 0x30, h->volumeCount);
  memcpy(b + 0x34, h->unread1, 16);
  pb_be32_store(b + 0x44, h->areaFirst);
  pb_be32_store(b + 0x48, h->areaEnd);
  memcpy(b + 0x4C, h->unread2, 16);
  store_location(&h->volumeTable, b + 0x5C);
  store_location(&h->slotA, b + 0x68);
  store_location(&h->slotB, b + 0x74);
}

void trfs_volume_entry_load(TrfsVolumeEntry* e, const uint8_t* b) {
  memcpy(e->name, b, 32);
  // Guarantees a terminated string even if all 32 bytes on disk are nonzero.
  e->name[31] = 0;
  e->first = pb_be32_load(b + 0x20);
  e->end = pb_be32_load(b + 0x24);
  e->largestFile = pb_be32_load(b + 0x28);
  e->firstSpare = pb_be32_load(b + 0x2C);
  e->firstRegular = pb_be32_load(b + 0x30);
  e->spareCount = pb_be32_load(b + 0x34);
  e->rootDir = trfs_id_load(b + 0x38);
}

void trfs_volume_entry_store(const TrfsVolumeEntry* e, uint8_t* b) {
  // Clearing first pads short names with zeros and leaves byte 31 as terminator, since at most 31
  // are copied.
  memset(b, 0, 32);
  memcpy(b, e->name, strnlen(e->name, 31));
  pb_be32_store(b + 0x20, e->first);
  pb_be32_store(b + 0x24, e->end);
  pb_be32_store(b + 0x28, e->largestFile);
  pb_be32_store(b + 0x2C, e->firstSpare);
  pb_be32_store(b + 0x30, e->firstRegular);
  pb_be32_store(b + 0x34, e->spareCount);
  trfs_id_store(b + 0x38, e->rootDir);
}

void trfs_root_entry_load(TrfsRootEntry* e, const uint8_t* b) {
  e->levels = pb_be32_load(b);
  e->itemCount = pb_be32_load(b + 4);
  e->topBlock = pb_be32_load(b + 8);
  e->freeItems = pb_be32_load(b + 12);
}

void trfs_root_entry_store(const TrfsRootEntry* e, uint8_t* b) {
  pb_be32_store(b, e->levels);
  pb_be32_store(b + 4, e->itemCount);
  pb_be32_store(b + 8, e->topBlock);
  pb_be32_store(b + 12, e->freeItems);
}

void trfs_dir_entry_load(TrfsDirEntry* e, const uint8_t* b) {
  e->item = pb_be32_load(b);
  e->idWord = pb_be32_load(b + 4);
  e->type = pb_be32_load(b + 8);
  // Loaded as found, whereas the store writes zeros here whatever the struct holds.
  memcpy(e->zero, b + 12, 20);
  memcpy(e->name, b + 32, 32);
  e->name[31] = 0;
}

void trfs_dir_entry_store(const TrfsDirEntry* e, uint8_t* b) {
  pb_be32_store(b, e->item);
  pb_be32_store(b + 4, e->idWord);
  pb_be32_store(b + 8, e->type);
  memset(b + 12, 0, 20);
  memset(b + 32, 0, 32);
  memcpy(b + 32, e->name, strnlen(e->name, TRFS_NAME_MAX));
}
