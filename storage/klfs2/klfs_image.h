// An opened store: translation of logical blocks to slots (translation cache, recent log
// clusters, mapping directories), block access, writes into the log, the copy-on-write
// directory update, garbage collection, the bad-block map, the mount scan and the formatter.
#pragma once

#include <stdint.h>

#include "storage/klfs2/klfs_blockset.h"
#include "storage/klfs2/klfs_clist.h"
#include "storage/klfs2/klfs_storage.h"

enum : uint32_t {
  KLFS_FLAG_UPDATING = 1u << 31,     // a directory update is running
  KLFS_FLAG_OUT_OF_SPACE = 1u << 30,  // writes refused
  KLFS_FLAG_DEGRADED = 1u << 29,      // a directory node could not be read
  KLFS_MAX_DEFERRED = 64,
  KLFS_ACCESS_SLOTS = 32,
  KLFS_IMAGE_VIEWS = 32,
};

enum KlfsCacheState : uint32_t { CacheUnknown = 0, CacheMapped = 1, CacheUnmapped = 2 };

struct KlfsLocation {
  uint64_t sequence;
  uint64_t packed;  // cluster << 16 | data slot; all ones: none
};

struct TranslationEntry {
  TranslationEntry* lru_prev;
  TranslationEntry* lru_next;
  TranslationEntry* left;
  TranslationEntry* right;
  uint64_t key;  // space << 48 | LBN
  uint64_t lbn;
  uint32_t space;
  uint32_t state;
  uint32_t in_tree;
  KlfsLocation loc;
};

struct KlfsAccessSlot {
  uint32_t is_view;
  KlfsLocation loc;
  uint8_t* data;
  PhysicalStorageView* view;
};

struct KlfsDeferred {
  uint64_t lbn;
  uint32_t space;
  uint32_t entry;
  uint64_t value;
  uint32_t pending;
};

typedef int (*KlfsCopyCallback)(uint32_t user_word);

struct KlfsImage {
  PhysicalStorage* phys;
  KlfsStorage* storage;
  uint64_t generation;
  uint32_t logblocksize;
  uint32_t flags;
  uint64_t spare_slots;
  uint64_t dspc;  // data slots per cluster
  uint64_t directory_slots;
  uint64_t total_slots;
  uint64_t free_slots;
  uint64_t bad_block_slots;
  uint64_t min_free_slots;
  uint64_t spare_clusters;
  uint64_t data_lbn_count;
  CList all0, open0, full0, all1, dir_in_use, dir_obsolete, erased, recent;
  KlfsLocation replay;
  uint32_t replay_slot;
  KlfsLocation wpos;  // the current log cluster and its next data slot
  uint64_t written_since_update;
  BlockSet* dirty_data;
  BlockSet* dirty_meta;
  // Data blocks given up by their user since the last directory update.  Each stays mapped to
  // its last copy (so collection keeps that copy, which the directory on flash still names)
  // until an update records it as unmapped; only then may collection drop its slot.
  BlockSet* discarded;
  // Per cluster: slots whose block was written again or discarded since the cluster was
  // prepared for the log.  A hint for the choice of collection victims, never for liveness
  // (a mount starts it at 0: nothing known).
  uint32_t* superseded;
  // Per cluster, a bit per data slot: the slot's block was written again since, so the slot
  // is dead for certain and collection need not read it.
  uint32_t* dead_slots;
  uint32_t dead_words;  // words per cluster
  BlockSet* bad_sectors;
  BlockSet* bad_clusters;
  uint64_t map_entries;
  KlfsDeferred deferred[KLFS_MAX_DEFERRED];
  uint32_t deferred_count;
  KlfsLocation data_top, meta_top;
  uint32_t data_depth, meta_depth;
  uint8_t root[KLFS_BLOCK_BYTES];
  uint32_t root_access;
  uint32_t cache_entries;
  ObjectPool cache_pool;
  SplayTree cache_tree;
  TranslationEntry* cache_head;  // most recently used
  TranslationEntry* cache_tail;
  ObjectPool buffers;
  KlfsAccessSlot access[KLFS_ACCESS_SLOTS];
  uint32_t access_free;
  // The copy to or from the caller's buffer runs between the two callbacks; an abort asked for
  // by klfs_abort_copy ends it at the next chunk.
  uint32_t user_word;
  KlfsCopyCallback begin_copy;
  KlfsCopyCallback end_copy;
  volatile uint32_t abort_requested;
  // Counters for benchmarks and tests.
  uint64_t gc_runs;
  uint64_t directory_updates;
  uint64_t block_writes;
  uint64_t discards;          // discards that gave up a stored block
  uint64_t mount_free_slots;  // the free slots the mount scan counted
};

// Image and translation.
uint64_t klfs_space_size(KlfsImage* im, uint32_t space);
// 1 with the location, 0 when never written, -1 on a read error of the directory.
int klfs_translate(KlfsImage* im, uint64_t lbn, uint32_t space, uint64_t* cluster, uint32_t* slot,
                   uint64_t* sequence, int keep_lru, int* all_zero);
int klfs_find_in_cluster(KlfsImage* im, uint64_t cluster, uint64_t lbn, uint32_t space, uint32_t lowest,
                         uint64_t* location);
int klfs_directory_lookup(KlfsImage* im, uint32_t space, uint64_t lbn, uint64_t* location);
int klfs_get_block(KlfsImage* im, uint64_t lbn, uint32_t space, uint8_t** data, uint32_t* access);
void* klfs_put_block(KlfsImage* im, uint64_t lbn, uint32_t space, uint8_t* data, uint32_t access);
int klfs_read(KlfsImage* im, void* buffer, uint64_t lbn);
int klfs_same_block(KlfsImage* im, const uint8_t* data, uint64_t lbn);
void klfs_set_user_word(KlfsImage* im, uint32_t word);
void klfs_set_callbacks(KlfsImage* im, KlfsCopyCallback begin, KlfsCopyCallback end);
void klfs_abort_copy(KlfsImage* im);
void klfs_close(KlfsImage* im);
// Cache helpers shared with the update engine and the mount scan.
TranslationEntry* klfs_cache_entry(KlfsImage* im, uint32_t space, uint64_t lbn);
void klfs_cache_map(KlfsImage* im, uint32_t space, uint64_t lbn, uint64_t sequence, uint64_t packed);
int klfs_cache_create(KlfsImage* im, uint32_t entries);
BlockSet* klfs_dirty_set(KlfsImage* im, uint32_t space);
uint64_t klfs_cluster_sequence(KlfsImage* im, uint64_t cluster);

// Update engine.
int klfs_write(KlfsImage* im, const void* buffer, uint64_t lbn);
// The block's contents are no longer wanted: the next directory update records it as never
// written, so that collection no longer copies it.  Until that update is on flash the block
// reads as before; afterwards it reads as zeros.  A write before then takes it back.  0, or -1
// for a block out of range or a directory that cannot be read.
int klfs_discard(KlfsImage* im, uint64_t lbn);
int klfs_write_block(KlfsImage* im, uint64_t* cluster, uint32_t* slot, const uint8_t* data, uint32_t space,
                     uint64_t lbn, int internal);
int klfs_open_write_cluster(KlfsImage* im, int internal);
int klfs_allocate_cluster(KlfsImage* im, uint32_t type, KlfsLocation* loc);
// Slots freed (a negative value: the collection could not finish).
int64_t klfs_collect_garbage(KlfsImage* im);
int klfs_replenish_ecp(KlfsImage* im);
int klfs_update_directory(KlfsImage* im);
void klfs_add_bad_block(KlfsImage* im, uint64_t sector);
int klfs_defer_update(KlfsImage* im, uint32_t space, uint64_t lbn, uint32_t entry, uint64_t value);
void klfs_apply_deferred_updates(KlfsImage* im);
uint64_t klfs_ecp_target(KlfsImage* im);

// Mount and format.
KlfsImage* klfs_open(KlfsStorage* storage);
int klfs_format(KlfsStorage* storage, uint64_t spare_slots, uint64_t spare_clusters, BlockSet* bad);
