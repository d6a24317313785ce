// The PhysicalStorage: clusters over the storage sectors, bad sets, sequence counters and the
// slot views with their LRU cache.
#include <stddef.h>
#include <string.h>

#include "storage/klfs2/klfs_storage.h"
#include "storage/klfs2/klfs_trace.h"

uint32_t klfs_physical_storage_size(void) { return sizeof(PhysicalStorage); }

namespace {

// Binary gcd: the factors of two common to both are counted in shift and put back at the end. For
// 12 and 8, shift becomes 2 and leaves 3 and 2, whose odd parts reduce to 1, giving 1 << 2 = 4.
// The zero tests come first because the shifting loops would not end on a zero.
uint32_t steinGcd(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  unsigned shift = 0;
  while (((a | b) & 1) == 0) {
    a >>= 1;
    b >>= 1;
    ++shift;
  }
  while ((a & 1) == 0) a >>= 1;
  do {
    while ((b & 1) == 0) b >>= 1;
    if (a > b) {
      uint32_t t = a;
      a = b;
      b = t;
    }
    // Both values are odd here, so the difference is even and the next round can halve it again.
    b -= a;
  } while (b != 0);
  return a << shift;
}

// Compares instead of subtracting, since a 64-bit difference would not fit the int result.
int compareView(const void* key, const void* node) {
  uint64_t k = *static_cast<const uint64_t*>(key);
  uint64_t n = static_cast<const PhysicalStorageView*>(node)->key;
  return k < n ? -1 : k > n ? 1 : 0;
}

const SplayDesc kViewDesc = {offsetof(PhysicalStorageView, left), offsetof(PhysicalStorageView, right),
                             compareView};

void lruUnlink(PhysicalStorage* p, PhysicalStorageView* v) {
  if (v->lru_prev) v->lru_prev->lru_next = v->lru_next; else p->lru_head = v->lru_next;
  if (v->lru_next) v->lru_next->lru_prev = v->lru_prev; else p->lru_tail = v->lru_prev;
  v->lru_prev = v->lru_next = nullptr;
}

// Takes the view out of both the list and the tree but doesn't free it: from here on it belongs to
// the caller. Clearing cached is what allows phys_release_slot to put it back.
void uncache(PhysicalStorage* p, PhysicalStorageView* v) {
  lruUnlink(p, v);
  splay_remove(&p->cache, &v->key);
  v->cached = 0;
}

// Finds the last run that starts at or before the cluster, which also steps over runs too short to
// hold one: with starts 0, 8 and 8, cluster 8 falls in the third run. There is no upper check, so
// the cluster must be below total_clusters.
const BlockRun* runOfCluster(PhysicalStorage* p, uint64_t cluster) {
  uint32_t lo = 0, hi = p->run_count;
  while (hi - lo > 1) {
    uint32_t mid = (lo + hi) / 2;
    if (p->runs[mid].first_cluster <= cluster) lo = mid; else hi = mid;
  }
  return &p->runs[lo];
}

}  // namespace

// Chooses one cluster size that is a whole number of sectors in every run. The storage and both
// bad sets are borrowed: phys_destroy frees none of them.
PhysicalStorage* phys_create(KlfsStorage* s, uint32_t min_data_slots, BlockSet* bad_sectors,
                             BlockSet* bad_clusters) {
  if (!s || s->total_sectors == 0) return nullptr;
  PhysicalStorage* p = static_cast<PhysicalStorage*>(pool_alloc(&KlfsPhysicalStoragePool));
  if (!p) return nullptr;
  p->storage = s;
  p->bad_sectors = bad_sectors;
  p->bad_clusters = bad_clusters;
  p->last_bad_sector = 0xDEADBEEF;
  if (!pool_create(&p->views, "PhysicalStorageViews", sizeof(PhysicalStorageView), 8, 32, 0, 0)) {
    pool_free(&KlfsPhysicalStoragePool, p);
    return nullptr;
  }
  if (s->kind == 1) p->ops = KlfsNorClusterOps;
  p->header_slots = 1;
  // Runs of equal sectors.
  p->run_count = 1;
  p->runs[0] = BlockRun{0, 1, storage_sector_size(s, 0), 0, 0, 0};
  // Only the latest run is compared, so equal sizes separated by another size form separate runs
  // and each run stays contiguous.
  for (uint64_t sector = 1; sector < s->total_sectors; ++sector) {
    uint64_t size = storage_sector_size(s, sector);
    BlockRun& last = p->runs[p->run_count - 1];
    if (size == last.sector_size) {
      ++last.sector_count;
      continue;
    }
    if (p->run_count == KLFS_PHYS_MAX_BLOCK_RUNS) {
      klfs_console_print("ERROR: Flash geometry too complex. Please increase KLFS_PHYS_MAX_BLOCK_RUNS\n");
      phys_destroy(p);
      return nullptr;
    }
    p->runs[p->run_count++] = BlockRun{sector, 1, size, 0, 0, 0};
  }
  uint32_t l = 1;
  for (uint32_t i = 0; i < p->run_count; ++i) {
    uint32_t size = uint32_t(p->runs[i].sector_size);
    if (size == 0) {
      klfs_console_print("KLFS2: Error: Flash sector %llu has no size\n",
                         (unsigned long long)p->runs[i].first_sector);
      phys_destroy(p);
      return nullptr;
    }
    // Least common multiple of the sector sizes, dividing before multiplying to keep the
    // intermediate value small. Sizes 8192 and 65536 give 65536.
    l = l / steinGcd(l, size) * size;
  }
  uint64_t perUnit = cluster_slot_count(p, l);
  if (perUnit == 0) {
    // A cluster of any number of such units would hold no slot: refuse instead of searching.
    klfs_console_print("KLFS2: Error: Flash sectors of %u bytes are too small for a %u-byte slot\n", l,
                       unsigned(KLFS_SLOT_BYTES));
    phys_destroy(p);
    return nullptr;
  }
  // Finds the smallest number of units that holds the wanted data slots plus one for the header.
  // With 31 slots per unit and a minimum of 100, n = 4 gives 124 slots, 123 of them for data.
  uint64_t n = 1;
  while (n * perUnit < uint64_t(min_data_slots) + 1) ++n;
  // slots_per_cluster has 16 bits, so a larger count would be cut off when stored.
  if (n * perUnit > 0xFFFF) {
    klfs_console_print("KLFS2: Error: Clusters of %llu slots are too large\n", (unsigned long long)(n * perUnit));
    phys_destroy(p);
    return nullptr;
  }
  p->cluster_bytes = n * l;
  p->slots_per_cluster = uint16_t(n * perUnit);
  uint64_t first = 0;
  for (uint32_t i = 0; i < p->run_count; ++i) {
    BlockRun& r = p->runs[i];
    r.sectors_per_cluster = p->cluster_bytes / r.sector_size;
    // Rounds down: 11 sectors at 8 per cluster give 1 cluster, and the last 3 sectors belong to
    // none. phys_cluster_of_sector answers 0 for such sectors.
    r.cluster_count = r.sector_count / r.sectors_per_cluster;
    r.first_cluster = first;
    first += r.cluster_count;
  }
  p->total_clusters = first;
  splay_init(&p->cache, &kViewDesc);
  return p;
}

void phys_destroy(PhysicalStorage* p) {
  if (!p) return;
  // Flushing comes first, while the views and the storage can still be used; the views must then
  // go back before their pool is destroyed.
  if (p->ops.flush) p->ops.flush(p);
  while (p->lru_head) {
    PhysicalStorageView* v = p->lru_head;
    uncache(p, v);
    pool_free(&p->views, v);
  }
  pool_destroy(&p->views);
  pool_free(&KlfsPhysicalStoragePool, p);
}

uint64_t phys_total_clusters(PhysicalStorage* p) { return p->total_clusters; }
uint64_t phys_data_slots_per_cluster(PhysicalStorage* p) { return p->slots_per_cluster - p->header_slots; }
uint64_t phys_total_data_slots(PhysicalStorage* p) { return phys_total_clusters(p) * phys_data_slots_per_cluster(p); }
uint64_t phys_last_bad_sector(PhysicalStorage* p) { return p->last_bad_sector; }
void phys_set_sequences(PhysicalStorage* p, uint64_t s0, uint64_t s1, uint64_t s2) {
  p->sequences[0] = s0;
  p->sequences[1] = s1;
  p->sequences[2] = s2;
}

// Answers 0, leaving cluster untouched, for a sector beyond the storage or one in the remainder at
// the end of a run that fills no cluster.
int phys_cluster_of_sector(PhysicalStorage* p, uint64_t sector, uint64_t* cluster) {
  uint32_t lo = 0, hi = p->run_count;
  while (hi - lo > 1) {
    uint32_t mid = (lo + hi) / 2;
    if (p->runs[mid].first_sector <= sector) lo = mid; else hi = mid;
  }
  const BlockRun& r = p->runs[lo];
  if (sector < r.first_sector || sector >= r.first_sector + r.sector_count) return 0;
  uint64_t index = (sector - r.first_sector) / r.sectors_per_cluster;
  if (index >= r.cluster_count) return 0;
  *cluster = r.first_cluster + index;
  return 1;
}

// For a run starting at sector 8 and cluster 1 with one sector per cluster, cluster 3 begins at
// sector 8 + (3 - 1) * 1 = 10.
uint64_t phys_cluster_first_sector(PhysicalStorage* p, uint64_t cluster) {
  const BlockRun* r = runOfCluster(p, cluster);
  return r->first_sector + (cluster - r->first_cluster) * r->sectors_per_cluster;
}

uint64_t phys_cluster_sector_count(PhysicalStorage* p, uint64_t cluster) {
  return runOfCluster(p, cluster)->sectors_per_cluster;
}

// A sector outside every cluster is recorded only in the sector set.
void phys_mark_bad(PhysicalStorage* p, uint64_t sector) {
  blockset_insert(p->bad_sectors, sector);
  uint64_t cluster;
  if (phys_cluster_of_sector(p, sector, &cluster)) blockset_insert(p->bad_clusters, cluster);
  p->last_bad_sector = sector;
}

int phys_read_slot_cached(PhysicalStorage* p, uint64_t cluster, uint32_t slot, uint8_t** data,
                          uint64_t* lbn, uint32_t* space, PhysicalStorageView** view) {
  uint64_t key = klfs_pack(cluster, slot);
  PhysicalStorageView* v = static_cast<PhysicalStorageView*>(splay_find(&p->cache, &key));
  if (v) {
    // A hit leaves the cache while the caller uses it, so neither phys_take_lru_view nor
    // phys_drop_cluster_views can take it away. The caller must hand it back through
    // phys_release_slot, or the view is lost to the pool.
    uncache(p, v);
    ++p->hits;
  } else {
    ++p->misses;
    if (!p->ops.read_slot || !p->ops.read_slot(p, cluster, slot, &v)) return -1;
  }
  if (data) *data = v->data;
  if (lbn) *lbn = v->lbn;
  if (space) *space = v->space;
  *view = v;
  return 0;
}

void phys_release_slot(PhysicalStorage* p, uint64_t cluster, uint32_t slot, PhysicalStorageView* v,
                       int keep) {
  (void)cluster;
  (void)slot;
  if (!v) return;
  // A kept view goes to the head of the list, which makes the tail the least recently used. If the
  // tree doesn't accept it, the view is freed below as though keep were 0.
  if (keep && !v->cached && splay_insert(&p->cache, v, &v->key)) {
    v->cached = 1;
    v->lru_prev = nullptr;
    v->lru_next = p->lru_head;
    if (p->lru_head) p->lru_head->lru_prev = v; else p->lru_tail = v;
    p->lru_head = v;
    return;
  }
  if (!v->cached) pool_free(&p->views, v);
}

// The least recently used cached view, taken out of the cache (none when nothing is cached).
PhysicalStorageView* phys_take_lru_view(PhysicalStorage* p) {
  // Ownership passes to the caller, who must reuse the view or free it.
  PhysicalStorageView* v = p->lru_tail;
  if (v) uncache(p, v);
  return v;
}

void phys_drop_cluster_views(PhysicalStorage* p, uint64_t cluster) {
  for (PhysicalStorageView* v = p->lru_head; v;) {
    // Saved first, because the view may be freed before the loop moves on.
    PhysicalStorageView* next = v->lru_next;
    if (klfs_loc_cluster(v->key) == cluster) {
      uncache(p, v);
      pool_free(&p->views, v);
    }
    v = next;
  }
}

// Answers the number of data slots made available, or 0 on failure. The old header is read before
// anything else because the erase destroys the erase count that the new header carries on.
uint64_t phys_prepare_cluster(PhysicalStorage* p, uint64_t cluster, uint64_t spare_slots,
                              uint64_t spare_clusters, uint32_t logblocksize, uint32_t type,
                              uint64_t generation, uint64_t* sequence) {
  uint64_t eraseCount = 0, oldGeneration = 0;
  uint32_t oldType = 0, mismatch = 0;
  int readable = p->ops.read_header &&
                 p->ops.read_header(p, cluster, nullptr, nullptr, nullptr, &eraseCount, &oldType, nullptr,
                                    &oldGeneration, &mismatch);
  // An unreadable header starts the count again at 0.
  eraseCount = readable ? eraseCount + 1 : 0;
  // A restamp programs the update record, which is possible only while all 24 of its bytes are
  // still erased: a restamp cut short leaves bits that a second one cannot set again.
  bool restamp = readable && !mismatch && oldGeneration == generation && oldType == ClusterTypeErased &&
                 cluster_update_record_erased(p, cluster);
  // Done before the flash changes on either path, so that no cached view outlives the content it
  // was read from.
  phys_drop_cluster_views(p, cluster);
  if (restamp && p->ops.restamp) return p->ops.restamp(p, cluster, type, sequence) ? phys_data_slots_per_cluster(p) : 0;
  uint64_t first = phys_cluster_first_sector(p, cluster);
  uint64_t count = phys_cluster_sector_count(p, cluster);
  for (uint64_t s = first; s < first + count; ++s) {
    // Tested before each erase, so a sector already known as bad is not erased again.
    if (blockset_contains(p->bad_sectors, s)) return 0;
    if (storage_erase(p->storage, s) != 0) {
      phys_mark_bad(p, s);
      return 0;
    }
  }
  // Written only after every sector has been erased, since the header lies in the cluster being
  // erased.
  if (!p->ops.write_header ||
      !p->ops.write_header(p, cluster, spare_slots, spare_clusters, logblocksize, type, generation,
                           eraseCount, sequence))
    return 0;
  return phys_data_slots_per_cluster(p);
}

// The last cluster is included, and the second condition ends the loop at the end of the storage
// even when last is the largest 64-bit value. Results of single unlocks are not passed on.
int phys_unlock_clusters(PhysicalStorage* p, uint64_t first, uint64_t last) {
  for (uint64_t c = first; c <= last && c < p->total_clusters; ++c) {
    uint64_t s0 = phys_cluster_first_sector(p, c);
    uint64_t n = phys_cluster_sector_count(p, c);
    for (uint64_t s = s0; s < s0 + n; ++s)
      if (storage_is_locked(p->storage, s)) storage_unlock(p->storage, s);
  }
  return 1;
}

// Walks storage sectors rather than clusters, so sectors left over at the end of a run are
// recorded too.
void phys_bad_from_probe(PhysicalStorage* p) {
  if (!p->ops.bad_probe) return;
  for (uint64_t s = 0; s < p->storage->total_sectors; ++s)
    if (p->ops.bad_probe(p, s)) phys_mark_bad(p, s);
}
