#pragma once
// The partition table of the configuration EEPROM: typed byte ranges of the part, listed in a
// 108-byte table at offset 0 with a CRC-32, created on first use.
//
// Stored form (big-endian): magic "Epar", count (at most 8), a reserved byte, header length
// (108), eight 12-byte entries {type (0: free), flags, 2 reserved, offset, length}, then the
// CRC-32 (pb_crc32 from 0xFFFFFFFF) of the bytes before it.  Partitions are page-aligned; the
// first one starts at 128.  In memory the table is held in native byte order.
#include <stdint.h>

#include "probe/lib/pb_error.h"

constexpr uint32_t EEP_TABLE_MAGIC = 0x45706172u;    // "Epar"
constexpr uint32_t EEP_TABLE_INVALID = 0xBA8F9E8Du;  // a copy that failed its checks
constexpr uint32_t EEP_TABLE_BYTES = 108;
constexpr uint32_t EEP_MAX_PARTITIONS = 8;

enum : uint32_t {
  EPAR_BOOT_CONFIG = 1,
  EPAR_NET_CONFIG = 2,
};
constexpr uint32_t BOOT_CONFIG_PART_LENGTH = 984;
constexpr uint32_t NET_CONFIG_PART_LENGTH = 960;

// A range outside its partition (no text of its own).
constexpr err_code ERR_EEP_RANGE = 74;
constexpr err_code ERR_NO_MATCH = 6;

struct eep_partition_entry {
  uint8_t type;
  uint8_t flags;
  uint8_t reserved[2];
  uint32_t offset;
  uint32_t length;
};
static_assert(sizeof(eep_partition_entry) == 12, "eep_partition_entry layout");

struct eep_partition_table {
  uint32_t magic;
  uint8_t count;
  uint8_t reserved;
  uint16_t header_length;
  eep_partition_entry entries[EEP_MAX_PARTITIONS];
  uint32_t crc;
};
static_assert(sizeof(eep_partition_table) == EEP_TABLE_BYTES, "eep_partition_table layout");

struct eep_part_info {
  uint32_t dev;
  uint32_t type;
  uint8_t index;
  uint8_t flags;
  uint8_t pad[2];
  uint32_t offset;
  uint32_t length;
};
static_assert(sizeof(eep_part_info) == 20, "eep_part_info layout");

// Stored form <-> native form.
void eep_table_encode(const eep_partition_table* table, uint8_t out[EEP_TABLE_BYTES]);
void eep_table_decode(const uint8_t in[EEP_TABLE_BYTES], eep_partition_table* table);

uint32_t eep_table_crc(const eep_partition_table* table);
bool eep_table_valid(const eep_partition_table* table);
err_code eep_read_partition_table(int dev, eep_partition_table* table);
err_code eep_write_partition_table(int dev, eep_partition_table* table);
err_code eep_make_partition_table(eep_partition_table* table);
err_code eep_find_partition(const eep_partition_table* table, uint32_t type, int start,
                            int* index);
err_code eep_add_partition(int dev, eep_partition_table* table, uint32_t type, uint32_t offset,
                           uint32_t length, int* index);
err_code eep_alloc_partition(int dev, eep_partition_table* table, uint32_t type,
                             uint32_t req_length, int* index);
err_code eep_get_part_info(const eep_partition_table* table, int index, eep_part_info* part);
err_code eep_find_or_create_partition(int dev, eep_partition_table* table, uint32_t type,
                                      eep_part_info* part, uint32_t req_length);
err_code eep_part_read(const eep_part_info* part, uint32_t offset, uint8_t* buffer,
                       uint32_t length);
err_code eep_part_write(const eep_part_info* part, uint32_t offset, const uint8_t* buffer,
                        uint32_t length);
err_code eep_part_update(const eep_part_info* part, uint32_t offset, const uint8_t* old_data,
                         const uint8_t* new_data, uint32_t length);

// True when [offset, offset + length) lies inside [0, limit), without wrapping in 32 bits.
inline bool eep_range_inside(uint32_t offset, uint32_t length, uint32_t limit) {
  return offset <= limit && length <= limit - offset;
}
