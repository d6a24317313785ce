// The image's translation of logical blocks and block access.
//
// A block's newest copy is found in this order: the translation cache; for blocks written since
// the last directory update (the dirty sets) and for the root, the recent log clusters newest
// first; then the mapping directory.  A directory node that cannot be read is an I/O error for
// the blocks below it: it fails the lookup and is never cached as "unmapped", and the image is
// marked degraded.
#include <stddef.h>
#include <string.h>

#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_trace.h"

// Finds where a logical block lies on flash and lends out its contents. klfs_get_block translates
// the block, claims one of 32 access slots and hands back either a view of the stored slot or a
// zero-filled buffer; a successful call must be paired with klfs_put_block, as klfs_read and
// klfs_same_block do. Translations live in a fixed set of entries that stay on an LRU list and
// join a splay tree once they carry a key. A location travels as one packed word of cluster and
// slot, with the cluster's sequence beside it.
uint32_t klfs_image_size(void) { return sizeof(KlfsImage); }

namespace {

// Compares instead of subtracting, because a 64-bit difference does not fit the int result.
int compareEntry(const void* key, const void* node) {
  uint64_t k = *static_cast<const uint64_t*>(key);
  uint64_t n = static_cast<const TranslationEntry*>(node)->key;
  return k < n ? -1 : k > n ? 1 : 0;
}

const SplayDesc kEntryDesc = {offsetof(TranslationEntry, left), offsetof(TranslationEntry, right), compareEntry};

// The space sits above the 48-bit LBN, so equal LBNs of different spaces get different keys: space
// 1, LBN 5 gives 0x0001000000000005.
uint64_t entryKey(uint32_t space, uint64_t lbn) { return (uint64_t(space) << 48) | (lbn & 0xFFFFFFFFFFFFull); }

// The entry must be on the list. A missing neighbour is taken to mean the list's end, so unlinking
// a detached entry would reset both head and tail to null.
void lruUnlink(KlfsImage* im, TranslationEntry* e) {
  if (e->lru_prev) e->lru_prev->lru_next = e->lru_next; else im->cache_head = e->lru_next;
  if (e->lru_next) e->lru_next->lru_prev = e->lru_prev; else im->cache_tail = e->lru_prev;
  e->lru_prev = e->lru_next = nullptr;
}

void lruFront(KlfsImage* im, TranslationEntry* e) {
  lruUnlink(im, e);
  e->lru_next = im->cache_head;
  if (im->cache_head) im->cache_head->lru_prev = e; else im->cache_tail = e;
  im->cache_head = e;
}

// Bits that differ between two byte strings.
unsigned distance(const uint8_t* a, const uint8_t* b, unsigned n) {
  unsigned d = 0;
  for (unsigned i = 0; i < n; ++i) d += __builtin_popcount(unsigned(a[i] ^ b[i]));
  return d;
}

}  // namespace

uint64_t klfs_space_size(KlfsImage* im, uint32_t space) {
  switch (space) {
    case LbnSpaceData: return im->data_lbn_count;
    // The root records the highest meta LBN, not a count, hence the + 1. An unknown space gets
    // size 0, which makes klfs_get_block refuse every LBN in it.
    case LbnSpaceMeta: return klfs_get_be(im->root + ROOT_MAX_META_LBN, 8) + 1;
    case LbnSpaceRoot: return 1;
    default: return 0;
  }
}

// The root space has no dirty set, so null is a normal result and callers test for it.
BlockSet* klfs_dirty_set(KlfsImage* im, uint32_t space) {
  return space == LbnSpaceData ? im->dirty_data : space == LbnSpaceMeta ? im->dirty_meta : nullptr;
}

// Puts all entries on the LRU list with none in the tree; klfs_cache_entry then takes them from
// the tail. No entry is allocated after this, so the cache never grows.
int klfs_cache_create(KlfsImage* im, uint32_t entries) {
  if (!pool_create(&im->cache_pool, "TranslationCache", sizeof(TranslationEntry), 8, entries, 0, 0)) return 0;
  splay_init(&im->cache_tree, &kEntryDesc);
  im->cache_entries = entries;
  for (uint32_t i = 0; i < entries; ++i) {
    TranslationEntry* e = static_cast<TranslationEntry*>(pool_alloc(&im->cache_pool));
    // A short pool only makes the list shorter; the call still succeeds.
    if (!e) break;
    e->lru_prev = im->cache_tail;
    if (im->cache_tail) im->cache_tail->lru_next = e; else im->cache_head = e;
    im->cache_tail = e;
  }
  return 1;
}

// Returns the entry for the block, recycling the least recently used one on a miss; null only when
// the cache has no entries. A recycled entry comes back as CacheUnknown. The pointer holds only
// until a call for another block, which may recycle the same entry.
TranslationEntry* klfs_cache_entry(KlfsImage* im, uint32_t space, uint64_t lbn) {
  uint64_t key = entryKey(space, lbn);
  TranslationEntry* e = static_cast<TranslationEntry*>(splay_find(&im->cache_tree, &key));
  if (e) return e;
  e = im->cache_tail;
  if (!e) return nullptr;
  // The entry has to leave the tree under its old key; overwriting the key first would break the
  // tree's order.
  if (e->in_tree) splay_remove(&im->cache_tree, &e->key);
  e->key = key;
  e->lbn = lbn;
  e->space = space;
  e->state = CacheUnknown;
  e->loc = KlfsLocation{0, KLFS_NO_LOCATION};
  e->in_tree = uint32_t(splay_insert(&im->cache_tree, e, &e->key));
  // A new entry stays at the least recently used end until it holds something: a run of
  // directory lookups then recycles one entry instead of pushing out the recent writes.
  return e;
}

// Records a known location and makes the entry the most recently used. Callers go from older to
// newer copies, since the last call for a block wins.
void klfs_cache_map(KlfsImage* im, uint32_t space, uint64_t lbn, uint64_t sequence, uint64_t packed) {
  TranslationEntry* e = klfs_cache_entry(im, space, lbn);
  if (!e) return;
  e->state = CacheMapped;
  e->loc = KlfsLocation{sequence, packed};
  lruFront(im, e);
}

// The list is keyed by sequence and searched by cluster, which spares a flash read for log
// clusters. Others, such as directory clusters, have their header read; 0 stands for an unreadable
// header.
uint64_t klfs_cluster_sequence(KlfsImage* im, uint64_t cluster) {
  uint64_t key = 0;
  if (clist_find_value(&im->all0, cluster, &key)) return key;
  uint64_t seq = 0;
  uint32_t type;
  if (im->phys->ops.read_header(im->phys, cluster, nullptr, nullptr, nullptr, nullptr, &type, &seq, nullptr, nullptr))
    return seq;
  return 0;
}

// Searches from the highest slot down to and including lowest, so the newest copy within the
// cluster is found first. Returns 0 both when the block is absent and when its candidate slots
// cannot be read.
int klfs_find_in_cluster(KlfsImage* im, uint64_t cluster, uint64_t lbn, uint32_t space, uint32_t lowest,
                         uint64_t* location) {
  PhysicalStorage* p = im->phys;
  uint32_t top = uint32_t(im->dspc);
  // In the cluster being written, slots from the write position on hold nothing yet.
  if (klfs_loc_cluster(im->wpos.packed) == cluster) top = klfs_loc_slot(im->wpos.packed);
  uint8_t want[9];
  klfs_put_be(want, 6, lbn);
  // Bytes 6 and 7 of a tail are the CRC, which is unknown here and left out of the comparison
  // below.
  want[6] = want[7] = 0;
  want[8] = klfs_space_to_byte(space);
  for (uint32_t s = top; s-- > lowest;) {
    // The tail alone tells whether the slot can be this block: a tail more than four bits away
    // from the block's LBN and space byte cannot be corrected into them.
    SlotPosition pos;
    cluster_slot_position(p, cluster, s, &pos);
    uint8_t tail[KLFS_TAIL_BYTES];
    if (nor_read(p->storage, tail, KLFS_TAIL_BYTES, pos.tail_sector, pos.tail_offset) != 0) continue;
    if (distance(tail, want, 6) + distance(tail + 8, want + 8, 1) > 4) continue;
    uint8_t* data;
    uint64_t got;
    uint32_t gotSpace;
    PhysicalStorageView* v;
    if (phys_read_slot_cached(p, cluster, s, &data, &got, &gotSpace, &v) != 0) continue;
    phys_release_slot(p, cluster, s, v, 0);
    // The tail was only a filter; the LBN and space returned by the full slot read decide. Tails
    // store 48 bits of LBN, so the wanted one is masked to match.
    if (got == (lbn & 0xFFFFFFFFFFFFull) && gotSpace == space) {
      *location = klfs_pack(cluster, s);
      return 1;
    }
  }
  return 0;
}

// Walks the tree from its top cluster, one cluster per level. Each has f = 64 * dspc entries, 64
// to a slot. With 100 data slots f is 6400; at depth 2, LBN 13000 takes index 2 (slot 0, entry 2)
// in the top cluster, then index 200 (slot 3, entry 8) in the next. Returns 1, 0 or -1 as
// klfs_translate does.
int klfs_directory_lookup(KlfsImage* im, uint32_t space, uint64_t lbn, uint64_t* location) {
  const KlfsLocation& top = space == LbnSpaceData ? im->data_top : im->meta_top;
  uint32_t depth = space == LbnSpaceData ? im->data_depth : im->meta_depth;
  if (space > LbnSpaceMeta) return 0;
  uint64_t cur = top.packed;
  if (cur == KLFS_NO_LOCATION) return 0;
  // At depth 0 there are no nodes, and the top location is that of the block itself.
  if (depth == 0) {
    *location = cur;
    return 1;
  }
  uint64_t f = 64 * im->dspc;
  uint64_t div = 1;
  // Now div is the number of blocks below one entry of the top cluster: f to the power depth - 1.
  for (uint32_t k = 1; k < depth; ++k) div *= f;
  for (uint32_t k = 0; k < depth; ++k) {
    uint64_t index = (lbn / div) % f;
    div /= f ? f : 1;
    uint64_t cluster = klfs_loc_cluster(cur);
    if (cluster >= im->phys->total_clusters) {
      im->flags |= KLFS_FLAG_DEGRADED;
      return -1;
    }
    uint32_t slot = uint32_t(index / 64);
    uint8_t* data;
    PhysicalStorageView* v;
    if (phys_read_slot_cached(im->phys, cluster, slot, &data, nullptr, nullptr, &v) != 0) {
      im->flags |= KLFS_FLAG_DEGRADED;
      return -1;
    }
    uint64_t entry = klfs_get_be(data + (index % 64) * 8, 8);
    phys_release_slot(im->phys, cluster, slot, v, 1);
    // An empty entry at any level means that none of the blocks below it are mapped.
    if (entry == KLFS_NO_LOCATION) return 0;
    cur = entry;
  }
  *location = cur;
  return 1;
}

// The outputs are written only when a location is found; a result of 0 leaves them and all_zero
// untouched. keep_lru keeps a cached mapping at its place in the LRU order.
int klfs_translate(KlfsImage* im, uint64_t lbn, uint32_t space, uint64_t* cluster, uint32_t* slot,
                   uint64_t* sequence, int keep_lru, int* all_zero) {
  TranslationEntry* e = klfs_cache_entry(im, space, lbn);
  uint64_t packed = KLFS_NO_LOCATION, seq = 0;
  int result = 0;
  if (e && e->state == CacheMapped) {
    if (!keep_lru) lruFront(im, e);
    packed = e->loc.packed;
    seq = e->loc.sequence;
    result = 1;
  } else if (e && e->state == CacheUnmapped) {
    return 0;
  } else {
    BlockSet* dirty = klfs_dirty_set(im, space);
    // The root is in neither a dirty set nor a directory, so the log is its only source.
    if (space == LbnSpaceRoot || (dirty && blockset_contains(dirty, lbn))) {
      uint64_t c = 0, k = 0;
      bool more = clist_last(&im->recent, &c, &k);
      while (more) {
        // The lower bound belongs to the replay cluster only as it then was: collection may
        // have erased it and the log reused it since.
        uint32_t lowest = c == klfs_loc_cluster(im->replay.packed) && k == im->replay.sequence ? im->replay_slot : 0;
        if (klfs_find_in_cluster(im, c, lbn, space, lowest, &packed)) {
          seq = k;
          klfs_cache_map(im, space, lbn, seq, packed);
          result = 1;
          break;
        }
        more = clist_prev(&im->recent, k, &c, &k);
      }
    }
    // Not among the recent writes (its write may have failed): the directory still holds it.
    if (!result) {
      result = klfs_directory_lookup(im, space, lbn, &packed);
      // The entry stays CacheUnknown, so the next call tries the directory again.
      if (result < 0) return -1;
      if (result == 0) {
        // Only the unmapped answer is cached here. A location found in the directory is returned
        // without being stored, and its entry stays at the tail for reuse.
        if (e) {
          e->state = CacheUnmapped;
          lruFront(im, e);
        }
        return 0;
      }
      seq = klfs_cluster_sequence(im, klfs_loc_cluster(packed));
    }
  }
  if (cluster) *cluster = klfs_loc_cluster(packed);
  if (slot) *slot = klfs_loc_slot(packed);
  if (sequence) *sequence = seq;
  // This test reads the block itself, so it can fail after the location has been delivered.
  if (all_zero) {
    uint8_t* data;
    PhysicalStorageView* v;
    if (phys_read_slot_cached(im->phys, klfs_loc_cluster(packed), klfs_loc_slot(packed), &data, nullptr, nullptr, &v) != 0)
      return -1;
    int zero = 1;
    for (uint32_t i = 0; i < KLFS_BLOCK_BYTES && zero; ++i) zero = data[i] == 0;
    phys_release_slot(im->phys, klfs_loc_cluster(packed), klfs_loc_slot(packed), v, 0);
    *all_zero = zero;
  }
  return result;
}

// Returns the block length, or -1. The data stays usable until klfs_put_block is called with the
// same access number. A block never written reads as zeros from a pool buffer.
int klfs_get_block(KlfsImage* im, uint64_t lbn, uint32_t space, uint8_t** data, uint32_t* access) {
  // A set bit marks a free access slot. The test also guards __builtin_ctz, which is undefined for
  // 0.
  if (!im->access_free) return -1;
  uint32_t a = uint32_t(__builtin_ctz(im->access_free));
  if (lbn >= klfs_space_size(im, space)) return -1;
  uint64_t cluster;
  uint32_t slot;
  uint64_t seq;
  int t = klfs_translate(im, lbn, space, &cluster, &slot, &seq, 0, nullptr);
  if (t < 0) return -1;
  KlfsAccessSlot& s = im->access[a];
  if (t == 0) {
    uint8_t* b = static_cast<uint8_t*>(pool_alloc(&im->buffers));
    if (!b) return -1;
    memset(b, 0, im->logblocksize);
    s = KlfsAccessSlot{0, KlfsLocation{0, KLFS_NO_LOCATION}, b, nullptr};
  } else {
    uint8_t* d;
    PhysicalStorageView* v;
    if (phys_read_slot_cached(im->phys, cluster, slot, &d, nullptr, nullptr, &v) != 0) return -1;
    s = KlfsAccessSlot{1, KlfsLocation{seq, klfs_pack(cluster, slot)}, d, v};
  }
  // The slot is claimed only now, so the failure returns above have nothing to undo.
  im->access_free &= ~(1u << a);
  *data = s.data;
  *access = a;
  return int(im->logblocksize);
}

// Only the access number counts. The result is the address of the view or buffer just given back,
// useful as an identity but not for access; null means the slot was not in use.
void* klfs_put_block(KlfsImage* im, uint64_t lbn, uint32_t space, uint8_t* data, uint32_t access) {
  (void)lbn;
  (void)space;
  (void)data;
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  if (access >= KLFS_ACCESS_SLOTS || (im->access_free & (1u << access))) return nullptr;
  KlfsAccessSlot& s = im->access[access];
  void* what = s.is_view ? static_cast<void*>(s.view) : static_cast<void*>(s.data);
  if (s.is_view) phys_release_slot(im->phys, klfs_loc_cluster(s.loc.packed), klfs_loc_slot(s.loc.packed), s.view, 0);
  else pool_free(&im->buffers, s.data);
  s = KlfsAccessSlot{};
  im->access_free |= 1u << access;
  return what;
}

// Copies between the caller's buffer and a block in chunks, so that an abort asked for while
// the copy runs ends it; 0 when the copy finished.
int klfs_guarded_copy(KlfsImage* im, void* to, const void* from, uint32_t length) {
  // An abort asked for before this point is forgotten. If the begin callback refuses, the end
  // callback is not called.
  im->abort_requested = 0;
  if (im->begin_copy && im->begin_copy(im->user_word) != 0) return -1;
  uint8_t* d = static_cast<uint8_t*>(to);
  const uint8_t* s = static_cast<const uint8_t*>(from);
  int result = 0;
  for (uint32_t done = 0; done < length; done += 64) {
    if (im->abort_requested) {
      result = -1;
      break;
    }
    uint32_t n = length - done < 64 ? length - done : 64;
    memcpy(d + done, s + done, n);
  }
  // An abort during the last chunk still counts as a failure, even though every byte may have been
  // copied.
  if (im->abort_requested) result = -1;
  if (im->end_copy) im->end_copy(im->user_word);
  return result;
}

// Fills exactly 512 bytes. After an aborted copy the buffer may hold part of the block, and the
// access slot is still given back.
int klfs_read(KlfsImage* im, void* buffer, uint64_t lbn) {
  uint8_t* data;
  uint32_t access;
  if (klfs_get_block(im, lbn, LbnSpaceData, &data, &access) < 0) return -1;
  int copied = klfs_guarded_copy(im, buffer, data, KLFS_BLOCK_BYTES);
  klfs_put_block(im, lbn, LbnSpaceData, data, access);
  return copied == 0 ? int(KLFS_BLOCK_BYTES) : -1;
}

// An unreadable block counts as different, and one never written equals a block of zeros.
int klfs_same_block(KlfsImage* im, const uint8_t* data, uint64_t lbn) {
  uint8_t* stored;
  uint32_t access;
  if (klfs_get_block(im, lbn, LbnSpaceData, &stored, &access) < 0) return 0;
  int same = memcmp(stored, data, KLFS_BLOCK_BYTES) == 0;
  klfs_put_block(im, lbn, LbnSpaceData, stored, access);
  return same;
}

void klfs_set_user_word(KlfsImage* im, uint32_t word) { im->user_word = word; }

// Either callback may be null and is then skipped.
void klfs_set_callbacks(KlfsImage* im, KlfsCopyCallback begin, KlfsCopyCallback end) {
  im->begin_copy = begin;
  im->end_copy = end;
}

void klfs_abort_copy(KlfsImage* im) { im->abort_requested = 1; }

// Blocks still lent out go back first, because that needs both the buffer pool and the physical
// layer. Mount failures also end here, so members may not have been created yet.
void klfs_close(KlfsImage* im) {
  if (!im) return;
  for (uint32_t a = 0; a < KLFS_ACCESS_SLOTS; ++a)
    if (!(im->access_free & (1u << a)) && im->access[a].data) klfs_put_block(im, 0, 0, im->access[a].data, a);
  pool_destroy(&im->cache_pool);
  pool_destroy(&im->buffers);
  CList* lists[] = {&im->all0, &im->open0, &im->full0, &im->all1, &im->dir_in_use, &im->dir_obsolete, &im->erased, &im->recent};
  for (CList* l : lists) clist_clear(l);
  blockset_destroy(im->dirty_data);
  blockset_destroy(im->dirty_meta);
  blockset_destroy(im->discarded);
  klfs_port_free(im->superseded);
  klfs_port_free(im->dead_slots);
  // The physical layer was given the two bad-block sets when it was created, so they are destroyed
  // after it.
  phys_destroy(im->phys);
  blockset_destroy(im->bad_sectors);
  blockset_destroy(im->bad_clusters);
  pool_free(&KlfsImagePool, im);
}
