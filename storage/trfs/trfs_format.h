#pragma once
// The on-disk records of a TRFS disk.  Everything on disk is big-endian; the records below are
// the in-memory (native) forms, loaded from and stored to their block bytes by the helpers at
// the end, so the field order and widths are the on-disk ones.
#include <stddef.h>
#include <stdint.h>

#include "probe/lib/pb_byteorder.h"

constexpr uint32_t TRFS_NONE = 0xFFFFFFFFu;
constexpr uint32_t TRFS_MAX_DISKS = 3;
constexpr uint32_t TRFS_MAX_VOLUMES = 3;
constexpr uint32_t TRFS_MAX_SPARES = 256;
constexpr uint32_t TRFS_NAME_MAX = 31;
constexpr uint32_t TRFS_HEADER_BYTES = 0x80;
constexpr uint32_t TRFS_VOLUME_TABLE_ENTRIES = 0x20;  // offset of the first volume entry
constexpr uint32_t TRFS_ROOT_ENTRIES = 0x20;          // offset of the first root entry
constexpr uint32_t TRFS_DIR_RECORD = 0x40;

// Item tags (bits 1-6 of a map entry's id word).
enum : uint32_t {
  TRFS_TAG_FREE = 0,
  TRFS_TAG_SPARE = 1,
  TRFS_TAG_HEADER = 2,
  TRFS_TAG_DATA = 3,
  TRFS_TAG_POINTER = 4,  // 4 points at data blocks, 5 at tag-4 blocks, ...
  TRFS_TAG_LIMIT = 8,
};

enum : uint8_t { TRFS_TYPE_FILE = 1, TRFS_TYPE_DIRECTORY = 2 };
constexpr uint8_t TRFS_FLAG_READ_ONLY = 0x80;

// Item header block offsets.
enum : uint32_t {
  TRFS_IH_TYPE = 0x01,
  TRFS_IH_FLAGS = 0x03,
  TRFS_IH_ID = 0x04,
  TRFS_IH_PARENT = 0x0C,
  TRFS_IH_SIZE = 0x18,
  TRFS_IH_RESERVED64 = 0x20,
  TRFS_IH_LIMIT = 0x28,
  TRFS_IH_CTIME = 0x30,
  TRFS_IH_MTIME = 0x34,
  TRFS_IH_TRIPLE = 0x40,
  TRFS_IH_DOUBLE = 0x44,
  TRFS_IH_SINGLE = 0x48,
  TRFS_IH_DIRECT = 0x4C,
  TRFS_IH_INLINE = 0x50,
};
constexpr uint64_t TRFS_SIZE_LIMIT_DEFAULT = 0x7FFFFFFFFFFFFFFFull;

// Map entry id-word fields.
constexpr uint32_t TRFS_ID_FREE = 0x01;
constexpr uint32_t TRFS_ID_KEPT = 0x80;
constexpr uint32_t TRFS_ID_TAG_MASK = 0x7E;
inline uint32_t trfs_id_tag(uint32_t idWord) { return (idWord >> 1) & 0x3F; }
inline uint32_t trfs_id_generation(uint32_t idWord) { return idWord >> 8; }

struct TrfsItemId {
  uint32_t item;
  uint32_t idWord;  // generation in bits 8-31, tag in bits 1-6
};
static_assert(sizeof(TrfsItemId) == 8);
constexpr TrfsItemId TRFS_INVALID_ID = {0xFFFFFFFFu, 0x7Eu};
inline bool trfs_id_equal(TrfsItemId a, TrfsItemId b) {
  return a.item == b.item && (a.idWord & ~(TRFS_ID_FREE | TRFS_ID_KEPT)) ==
                                 (b.idWord & ~(TRFS_ID_FREE | TRFS_ID_KEPT));
}
inline bool trfs_id_valid(TrfsItemId id) { return !trfs_id_equal(id, TRFS_INVALID_ID); }

struct TrfsLocation {
  uint32_t deviceBlock;
  uint32_t unread;
  uint32_t deviceCount;
};
static_assert(sizeof(TrfsLocation) == 12);

struct TrfsDiskHeader {
  char magic[16];
  uint8_t one;
  uint8_t sizeofDiskSize;
  uint8_t sizeofFileSize;
  uint8_t sizeofTime;
  uint8_t sizeofDirHeader;
  uint8_t sizeofDirEntry;
  uint8_t sizeofItemHeader;
  uint8_t padding;
  uint32_t one32;
  uint32_t headerSize;
  uint32_t fsVersion;
  uint32_t zero;
  uint32_t blockSize;
  uint32_t devicePerBlock;
  uint32_t volumeCount;
  uint8_t unread1[16];
  uint32_t areaFirst;
  uint32_t areaEnd;
  uint8_t unread2[16];
  TrfsLocation volumeTable;
  TrfsLocation slotA;
  TrfsLocation slotB;
};
static_assert(sizeof(TrfsDiskHeader) == TRFS_HEADER_BYTES);
static_assert(offsetof(TrfsDiskHeader, blockSize) == 0x28);
static_assert(offsetof(TrfsDiskHeader, areaFirst) == 0x44);
static_assert(offsetof(TrfsDiskHeader, volumeTable) == 0x5C);
static_assert(offsetof(TrfsDiskHeader, slotB) == 0x74);

struct TrfsVolumeEntry {
  char name[32];
  uint32_t first;
  uint32_t end;
  uint32_t largestFile;
  uint32_t firstSpare;
  uint32_t firstRegular;
  uint32_t spareCount;
  TrfsItemId rootDir;
};
static_assert(sizeof(TrfsVolumeEntry) == 0x40);
static_assert(offsetof(TrfsVolumeEntry, rootDir) == 0x38);

struct TrfsRootEntry {
  uint32_t levels;
  uint32_t itemCount;
  uint32_t topBlock;
  uint32_t freeItems;
};
static_assert(sizeof(TrfsRootEntry) == 16);

struct TrfsMapEntry {
  uint32_t block;  // child map block, or the item's block at the last level
  uint32_t word;   // free count below, or the item's id word at the last level
};
static_assert(sizeof(TrfsMapEntry) == 8);

struct TrfsDirEntry {
  uint32_t item;
  uint32_t idWord;
  uint32_t type;
  uint8_t zero[20];
  char name[32];
};
static_assert(sizeof(TrfsDirEntry) == TRFS_DIR_RECORD);

// ---- big-endian codecs ----
inline uint64_t trfs_be64_load(const void* at) {
  const uint8_t* p = static_cast<const uint8_t*>(at);
  return (static_cast<uint64_t>(pb_be32_load(p)) << 32) | pb_be32_load(p + 4);
}
inline void trfs_be64_store(void* at, uint64_t v) {
  uint8_t* p = static_cast<uint8_t*>(at);
  pb_be32_store(p, static_cast<uint32_t>(v >> 32));
  pb_be32_store(p + 4, static_cast<uint32_t>(v));
}

void trfs_header_load(TrfsDiskHeader* h, const uint8_t* bytes);
void trfs_header_store(const TrfsDiskHeader* h, uint8_t* bytes);
void trfs_volume_entry_load(TrfsVolumeEntry* e, const uint8_t* bytes);
void trfs_volume_entry_store(const TrfsVolumeEntry* e, uint8_t* bytes);
void trfs_root_entry_load(TrfsRootEntry* e, const uint8_t* bytes);
void trfs_root_entry_store(const TrfsRootEntry* e, uint8_t* bytes);
void trfs_dir_entry_load(TrfsDirEntry* e, const uint8_t* bytes);
void trfs_dir_entry_store(const TrfsDirEntry* e, uint8_t* bytes);
inline TrfsMapEntry trfs_map_load(const uint8_t* block, uint32_t index) {
  return {pb_be32_load(block + 8 * index), pb_be32_load(block + 8 * index + 4)};
}
inline void trfs_map_store(uint8_t* block, uint32_t index, TrfsMapEntry e) {
  pb_be32_store(block + 8 * index, e.block);
  pb_be32_store(block + 8 * index + 4, e.word);
}
inline TrfsItemId trfs_id_load(const uint8_t* at) { return {pb_be32_load(at), pb_be32_load(at + 4)}; }
inline void trfs_id_store(uint8_t* at, TrfsItemId id) {
  pb_be32_store(at, id.item);
  pb_be32_store(at + 4, id.idWord);
}
