// The block store's records on flash.  Every number of two or more bytes is big-endian; flash
// is programmed only from the erased state (0xFF), each record once.
//
// Cluster: S bytes of consecutive sectors, cut into 528-byte slots.  Slot 0 carries the header;
// data slot d is slot d + 1.  Data areas (512 bytes) grow from the front, 16-byte tails from the
// back: slot i's data is at [512 i, 512 i + 512), its tail at [S - 16 (i + 1), S - 16 i), placed
// sector by sector so that neither crosses a sector boundary.
#pragma once

#include <stdint.h>

enum : uint32_t {
  KLFS_BLOCK_BYTES = 512,
  KLFS_SLOT_BYTES = 528,
  KLFS_TAIL_BYTES = 16,
  KLFS_HEADER_BYTES = 128,
  KLFS_OLD_HEADER_BYTES = 104,
  KLFS_UPDATE_OFFSET = 104,
  KLFS_UPDATE_BYTES = 24,
  KLFS_MAGIC = 0x466C7368,  // "Flsh"
  KLFS_VERSION = 2,
};

enum KlfsClusterType : uint32_t {
  ClusterTypeData = 0,
  ClusterTypeDirectory = 1,
  ClusterTypeErased = 2,
};

enum LbnSpace : uint32_t {
  LbnSpaceData = 0,
  LbnSpaceMeta = 1,
  LbnSpaceRoot = 2,
  LbnSpaceNone = 3,
  LbnSpaceInvalid = 4,
};

// Header field offsets.
enum : uint32_t {
  HDR_MAGIC = 0,
  HDR_VERSION = 4,
  HDR_FLAGS = 6,
  HDR_LOGBLOCKSIZE = 8,
  HDR_SIZE = 12,
  HDR_ERASE_COUNT = 16,
  HDR_SPARE_SLOTS = 24,
  HDR_SPARE_CLUSTERS = 32,
  HDR_SEQUENCE = 40,
  HDR_GENERATION = 48,
  HDR_FIRST_SECTOR = 56,
  HDR_TOTAL_SECTORS = 64,
  HDR_CLUSTER_NUMBER = 72,
  HDR_TOTAL_CLUSTERS = 80,
  HDR_SLOTS_PER_CLUSTER = 88,
  HDR_TYPE = 92,
  HDR_CRC = 94,
  HDR_CODE = 96,
};

struct ClusterHeader {
  uint8_t bytes[KLFS_HEADER_BYTES];
};
static_assert(sizeof(ClusterHeader) == 128, "the cluster header is 128 bytes");

// The one-shot record at header bytes 104-127: {sequence 8, type 2, 0xFFFF, 0xFFFF, crc 2,
// code 8}.
struct ClusterUpdateRecord {
  uint8_t bytes[KLFS_UPDATE_BYTES];
};
static_assert(sizeof(ClusterUpdateRecord) == 24, "the update record is 24 bytes");

// Tail: LBN (6), CRC-16 (2), space byte (1), check code (7).
struct SlotTail {
  uint8_t bytes[KLFS_TAIL_BYTES];
};
static_assert(sizeof(SlotTail) == 16, "a slot tail is 16 bytes");

// Root node field offsets (space 2, LBN 0).
enum : uint32_t {
  ROOT_REPLAY_CLUSTER = 0,
  ROOT_REPLAY_SEQUENCE = 8,
  ROOT_REPLAY_SLOT = 16,
  ROOT_DATA_TOP = 24,
  ROOT_META_TOP = 32,
  ROOT_DATA_CLUSTERS = 40,
  ROOT_META_CLUSTERS = 48,
  ROOT_DATA_DEPTH = 56,
  ROOT_META_DEPTH = 60,
  ROOT_MAX_META_LBN = 64,
  ROOT_MAP_FIRST = 72,
  ROOT_MAP_BLOCKS = 80,
};

// A location: cluster in the upper 48 bits, data slot in the lower 16; all ones is none.
constexpr uint64_t KLFS_NO_LOCATION = ~uint64_t(0);
inline uint64_t klfs_pack(uint64_t cluster, uint64_t slot) { return (cluster << 16) | (slot & 0xFFFF); }
inline uint64_t klfs_loc_cluster(uint64_t loc) { return loc >> 16; }
inline uint32_t klfs_loc_slot(uint64_t loc) { return uint32_t(loc & 0xFFFF); }

uint8_t klfs_space_to_byte(uint32_t space);
uint32_t klfs_space_from_byte(uint8_t byte);

// Big-endian helpers.
inline uint64_t klfs_get_be(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline void klfs_put_be(uint8_t* p, unsigned n, uint64_t v) {
  for (unsigned i = n; i-- > 0;) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}
