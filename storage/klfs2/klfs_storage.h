// An instance's flash as numbered storage sectors (the back-end, here NOR through the flash
// library) and, above it, the PhysicalStorage: the sectors grouped into equal clusters, the bad
// sets, the per-type sequence counters, the slot views with their cache and the cluster store
// operations.
#pragma once

#include <stdint.h>

#include "storage/flash/flash.h"
#include "storage/klfs2/klfs_blockset.h"
#include "storage/klfs2/klfs_layout.h"
#include "storage/klfs2/klfs_pool.h"
#include "storage/klfs2/klfs_port.h"
#include "storage/klfs2/klfs_splay.h"

#define KLFS2_MAX_NOR_PARTS 16
#define KLFS_PHYS_MAX_BLOCK_RUNS 64

struct KlfsStorage;
typedef uint32_t (*NorProgramRoutine)(struct NorPart* part, uint32_t address, const uint8_t* data,
                                      uint32_t length);

struct NorPart {
  uint32_t base;
  FlashHandle flash;
  KlfsMutex mutex;
  uint32_t read_mode_valid;
  uint32_t may_be_busy;
  uint64_t program_chunk;
  NorProgramRoutine program_routine;
};

struct StorageRange {
  NorPart* part;
  uint64_t FirstSector;
  uint64_t LastSector;
  uint64_t first_storage_sector;
};

struct KlfsStorageOps {
  void (*destroy)(KlfsStorage* s);
  int (*erase)(KlfsStorage* s, uint64_t sector);
  uint64_t (*sector_size)(KlfsStorage* s, uint64_t sector);
  uint64_t (*page_data_size)(KlfsStorage* s, uint64_t sector);
  uint64_t (*page_spare_size)(KlfsStorage* s, uint64_t sector);
  uint64_t (*pages_per_sector)(KlfsStorage* s, uint64_t sector);
  uint64_t (*extra_info)(KlfsStorage* s);
  int (*is_factory_bad)(KlfsStorage* s, uint64_t sector);
  int (*is_locked)(KlfsStorage* s, uint64_t sector);
  int (*unlock)(KlfsStorage* s, uint64_t sector);
};

struct KlfsStorage {
  StorageRange* ranges;
  uint64_t total_sectors;
  uint32_t range_count;
  uint32_t kind;  // 1 NOR, 0 other
  KlfsStorageOps ops;
};

struct KlfsBackendType {
  uint32_t kind;
  int (*probe)(void);
  int (*create)(KlfsStorage* s, const FlashDeviceRange* ranges, uint32_t count, uint32_t instance);
};
extern const KlfsBackendType* const KlfsBackends[];

// Instance configuration.
uint32_t klfs_instance_count(uint32_t user_type);
int klfs_instance_present(uint32_t instance);
KlfsStorage* klfs_storage_create(uint32_t instance);
void klfs_storage_destroy(KlfsStorage* s);
// Host tests: forget every NorPart (the parts live for the whole run on the board).
void klfs_nor_reset_parts(void);
uint32_t klfs_nor_part_count(void);

// Dispatch with the defaults of empty entries.
int storage_erase(KlfsStorage* s, uint64_t sector);
uint64_t storage_sector_size(KlfsStorage* s, uint64_t sector);
uint64_t storage_page_data_size(KlfsStorage* s, uint64_t sector);
uint64_t storage_page_spare_size(KlfsStorage* s, uint64_t sector);
uint64_t storage_pages_per_sector(KlfsStorage* s, uint64_t sector);
uint64_t storage_extra_info(KlfsStorage* s);
int storage_is_factory_bad(KlfsStorage* s, uint64_t sector);
int storage_is_locked(KlfsStorage* s, uint64_t sector);
int storage_unlock(KlfsStorage* s, uint64_t sector);

// NOR back-end.
int nor_create(KlfsStorage* s, const FlashDeviceRange* ranges, uint32_t count, uint32_t instance);
void nor_destroy(KlfsStorage* s);
int nor_erase(KlfsStorage* s, uint64_t sector);
uint64_t nor_sector_size(KlfsStorage* s, uint64_t sector);
int nor_is_locked(KlfsStorage* s, uint64_t sector);
int nor_unlock(KlfsStorage* s, uint64_t sector);
int nor_program(KlfsStorage* s, const void* data, uint32_t length, uint64_t sector, uint64_t offset);
int nor_read(KlfsStorage* s, void* buffer, uint32_t length, uint64_t sector, uint64_t offset);
// 1 when every byte of the range reads 0xFF.
int nor_blank(KlfsStorage* s, uint64_t sector, uint64_t offset, uint64_t length);
// Bus-width program routines (exposed for their tests).
uint32_t nor_program_8(NorPart* part, uint32_t address, const uint8_t* data, uint32_t length);
uint32_t nor_program_16(NorPart* part, uint32_t address, const uint8_t* data, uint32_t length);
uint32_t nor_program_32(NorPart* part, uint32_t address, const uint8_t* data, uint32_t length);
uint32_t nor_program_64(NorPart* part, uint32_t address, const uint8_t* data, uint32_t length);

// One slot read into memory.
struct PhysicalStorageView {
  PhysicalStorageView* lru_prev;
  PhysicalStorageView* lru_next;
  PhysicalStorageView* left;
  PhysicalStorageView* right;
  uint8_t data[KLFS_SLOT_BYTES];  // 512 data bytes, then the tail
  uint64_t key;                   // cluster << 16 | data slot
  uint64_t lbn;
  uint32_t space;
  uint32_t cached;
};

struct BlockRun {
  uint64_t first_sector;
  uint64_t sector_count;
  uint64_t sector_size;
  uint64_t first_cluster;
  uint64_t cluster_count;
  uint64_t sectors_per_cluster;
};

struct PhysicalStorage;

// The cluster store operations (the first entry, a bad-sector probe, is empty for NOR; the
// second slot write and the flush entry are empty too).
struct ClusterStoreOps {
  int (*bad_probe)(PhysicalStorage* p, uint64_t sector);
  int (*write_header)(PhysicalStorage* p, uint64_t cluster, uint64_t spare_slots,
                      uint64_t spare_clusters, uint32_t logblocksize, uint32_t type,
                      uint64_t generation, uint64_t erase_count, uint64_t* sequence);
  int (*restamp)(PhysicalStorage* p, uint64_t cluster, uint32_t type, uint64_t* sequence);
  int (*read_header)(PhysicalStorage* p, uint64_t cluster, uint64_t* spare_slots,
                     uint64_t* spare_clusters, uint32_t* logblocksize, uint64_t* erase_count,
                     uint32_t* type, uint64_t* sequence, uint64_t* generation, uint32_t* mismatch);
  uint64_t (*slot_count)(PhysicalStorage* p, uint64_t bytes);
  int (*read_slot)(PhysicalStorage* p, uint64_t cluster, uint32_t slot, PhysicalStorageView** view);
  void (*release_view)(PhysicalStorage* p, uint64_t cluster, uint32_t slot, PhysicalStorageView* view);
  int (*write_slot)(PhysicalStorage* p, uint64_t cluster, uint32_t slot, const uint8_t* data,
                    uint64_t lbn, uint32_t space);
  int (*write_slot2)(PhysicalStorage* p, uint64_t cluster, uint32_t slot, const uint8_t* data,
                     uint64_t lbn, uint32_t space);
  int (*flush)(PhysicalStorage* p);
  int (*slot_erased)(PhysicalStorage* p, uint64_t cluster, uint32_t slot);
};

struct PhysicalStorage {
  KlfsStorage* storage;
  BlockSet* bad_sectors;
  BlockSet* bad_clusters;
  uint16_t slots_per_cluster;
  uint16_t header_slots;
  ClusterStoreOps ops;
  uint64_t last_bad_sector;
  uint64_t sequences[3];
  ObjectPool views;
  PhysicalStorageView* lru_head;  // most recently used
  PhysicalStorageView* lru_tail;
  SplayTree cache;
  uint64_t hits;
  uint64_t misses;
  uint64_t slot_programs;    // slots programmed (for the benchmarks)
  uint64_t header_programs;  // headers and update records programmed
  BlockRun runs[KLFS_PHYS_MAX_BLOCK_RUNS];
  uint32_t run_count;
  uint64_t cluster_bytes;
  uint64_t total_clusters;
};

extern const ClusterStoreOps KlfsNorClusterOps;

PhysicalStorage* phys_create(KlfsStorage* s, uint32_t min_data_slots, BlockSet* bad_sectors,
                             BlockSet* bad_clusters);
void phys_destroy(PhysicalStorage* p);
uint64_t phys_total_clusters(PhysicalStorage* p);
uint64_t phys_data_slots_per_cluster(PhysicalStorage* p);
uint64_t phys_total_data_slots(PhysicalStorage* p);
uint64_t phys_last_bad_sector(PhysicalStorage* p);
void phys_set_sequences(PhysicalStorage* p, uint64_t s0, uint64_t s1, uint64_t s2);
// 1 with the cluster of a sector; 0 for a sector that belongs to no cluster.
int phys_cluster_of_sector(PhysicalStorage* p, uint64_t sector, uint64_t* cluster);
uint64_t phys_cluster_first_sector(PhysicalStorage* p, uint64_t cluster);
uint64_t phys_cluster_sector_count(PhysicalStorage* p, uint64_t cluster);
int phys_read_slot_cached(PhysicalStorage* p, uint64_t cluster, uint32_t slot, uint8_t** data,
                          uint64_t* lbn, uint32_t* space, PhysicalStorageView** view);
void phys_release_slot(PhysicalStorage* p, uint64_t cluster, uint32_t slot,
                       PhysicalStorageView* view, int keep);
void phys_drop_cluster_views(PhysicalStorage* p, uint64_t cluster);
uint64_t phys_prepare_cluster(PhysicalStorage* p, uint64_t cluster, uint64_t spare_slots,
                              uint64_t spare_clusters, uint32_t logblocksize, uint32_t type,
                              uint64_t generation, uint64_t* sequence);
int phys_unlock_clusters(PhysicalStorage* p, uint64_t first, uint64_t last);
void phys_bad_from_probe(PhysicalStorage* p);
// Marks a sector and its cluster bad and remembers the sector.
void phys_mark_bad(PhysicalStorage* p, uint64_t sector);

// Cluster store (installed in KlfsNorClusterOps).
struct SlotPosition {
  uint64_t data_sector;
  uint64_t data_offset;
  uint64_t tail_sector;
  uint64_t tail_offset;
};
void cluster_slot_position(PhysicalStorage* p, uint64_t cluster, uint32_t data_slot, SlotPosition* pos);
int cluster_write_header(PhysicalStorage* p, uint64_t cluster, uint64_t spare_slots,
                         uint64_t spare_clusters, uint32_t logblocksize, uint32_t type,
                         uint64_t generation, uint64_t erase_count, uint64_t* sequence);
int cluster_restamp(PhysicalStorage* p, uint64_t cluster, uint32_t type, uint64_t* sequence);
int cluster_read_header(PhysicalStorage* p, uint64_t cluster, uint64_t* spare_slots,
                        uint64_t* spare_clusters, uint32_t* logblocksize, uint64_t* erase_count,
                        uint32_t* type, uint64_t* sequence, uint64_t* generation, uint32_t* mismatch);
// 1 when the header's update record still reads all 0xFF (it may be restamped).
int cluster_update_record_erased(PhysicalStorage* p, uint64_t cluster);
uint64_t cluster_slot_count(PhysicalStorage* p, uint64_t bytes);
int cluster_read_slot(PhysicalStorage* p, uint64_t cluster, uint32_t slot, PhysicalStorageView** view);
void cluster_release_view(PhysicalStorage* p, uint64_t cluster, uint32_t slot, PhysicalStorageView* view);
int cluster_write_slot(PhysicalStorage* p, uint64_t cluster, uint32_t slot, const uint8_t* data,
                       uint64_t lbn, uint32_t space);
int cluster_slot_erased(PhysicalStorage* p, uint64_t cluster, uint32_t slot);
// The 128 header bytes and the 16 tail bytes as the writer builds them (also used by tests).
void cluster_build_header(uint8_t out[KLFS_HEADER_BYTES], uint64_t spare_slots, uint64_t spare_clusters,
                          uint32_t logblocksize, uint32_t type, uint64_t sequence, uint64_t generation,
                          uint64_t erase_count, uint64_t first_sector, uint64_t total_sectors,
                          uint64_t cluster, uint64_t total_clusters, uint32_t slots_per_cluster);
void cluster_build_update(uint8_t out[KLFS_UPDATE_BYTES], uint64_t sequence, uint32_t type);
void cluster_build_tail(uint8_t out[KLFS_TAIL_BYTES], const uint8_t data[KLFS_BLOCK_BYTES],
                        uint64_t lbn, uint32_t space);
