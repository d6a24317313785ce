// Writes into the log, log clusters, relocation after a failed write, the bad-block map and its
// deferred updates, garbage collection, the erased-cluster pool and the copy-on-write update of
// the mapping directories.
#include <string.h>

#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_trace.h"

int klfs_guarded_copy(KlfsImage* im, void* to, const void* from, uint32_t length);

namespace {

uint64_t listCount(CList* l) { return clist_count(l); }

void removeFromLog(KlfsImage* im, uint64_t cluster) {
  uint64_t key;
  if (clist_find_value(&im->all0, cluster, &key)) clist_remove(&im->all0, cluster, key);
  if (clist_find_value(&im->open0, cluster, &key)) clist_remove(&im->open0, cluster, key);
  if (clist_find_value(&im->full0, cluster, &key)) clist_remove(&im->full0, cluster, key);
  if (clist_find_value(&im->recent, cluster, &key)) clist_remove(&im->recent, cluster, key);
}

uint64_t prepare(KlfsImage* im, uint64_t cluster, uint32_t type, uint64_t* seq) {
  return phys_prepare_cluster(im->phys, cluster, im->spare_slots, im->spare_clusters, im->logblocksize, type,
                              im->generation, seq);
}

uint64_t rootClusters(KlfsImage* im) {
  return klfs_get_be(im->root + ROOT_DATA_CLUSTERS, 8) + klfs_get_be(im->root + ROOT_META_CLUSTERS, 8);
}

void noteSuperseded(KlfsImage* im, uint64_t cluster) {
  if (cluster < im->phys->total_clusters && im->superseded[cluster] < im->dspc) ++im->superseded[cluster];
}

uint32_t* deadWord(KlfsImage* im, uint64_t cluster, uint32_t slot, uint32_t* mask) {
  *mask = 1u << (slot % 32);
  return im->dead_slots + cluster * im->dead_words + slot / 32;
}

bool knownDead(KlfsImage* im, uint64_t cluster, uint32_t slot) {
  uint32_t mask;
  return (*deadWord(im, cluster, slot, &mask) & mask) != 0;
}

// The copy a write replaced: dead for certain (counted unless a discard already counted it).
void noteDead(KlfsImage* im, uint64_t cluster, uint32_t slot, bool counted) {
  if (cluster >= im->phys->total_clusters || slot >= im->dspc) return;
  uint32_t mask;
  uint32_t* w = deadWord(im, cluster, slot, &mask);
  if (*w & mask) return;
  *w |= mask;
  if (!counted) noteSuperseded(im, cluster);
}

// The collection victim among the log clusters: the one with the most slots known to be
// superseded (the oldest of those), so that clusters of blocks nobody rewrites are not copied
// forward on every turn of the log.  Every eighth collection takes the oldest cluster instead:
// those blocks move too, and the erases spread over the whole flash.  Not the cluster being
// filled.
bool chooseVictim(KlfsImage* im, uint64_t* cluster, uint64_t* key) {
  if (!clist_first(&im->all0, cluster, key)) return false;
  if (im->gc_runs % 8 == 0) return true;
  uint64_t writing = klfs_loc_slot(im->wpos.packed) < im->dspc ? klfs_loc_cluster(im->wpos.packed) : ~uint64_t(0);
  uint64_t best = *cluster, bestKey = *key;
  uint32_t most = best == writing ? 0 : im->superseded[best];
  uint64_t c = *cluster, k = *key;
  while (clist_next(&im->all0, k, &c, &k)) {
    if (c == writing || c >= im->phys->total_clusters) continue;
    if (im->superseded[c] > most) {
      most = im->superseded[c];
      best = c;
      bestKey = k;
    }
  }
  if (most == 0) return true;  // nothing known: the oldest
  *cluster = best;
  *key = bestKey;
  return true;
}

}  // namespace

uint64_t klfs_ecp_target(KlfsImage* im) {
  uint64_t t = im->bad_block_slots / im->dspc + 1 + rootClusters(im);
  uint64_t bad = blockset_count(im->bad_clusters);
  return t > bad ? t - bad : 0;
}

int klfs_defer_update(KlfsImage* im, uint32_t space, uint64_t lbn, uint32_t entry, uint64_t value) {
  if (im->deferred_count >= KLFS_MAX_DEFERRED) {
    klfs_log_print("Warning. Dropped deferred update due to limit of %u updates.\n", unsigned(KLFS_MAX_DEFERRED));
    return 0;
  }
  im->deferred[im->deferred_count++] = KlfsDeferred{lbn, space, entry, value, 1};
  return 1;
}

void klfs_add_bad_block(KlfsImage* im, uint64_t sector) {
  if (blockset_count(im->bad_clusters) * im->dspc >= im->bad_block_slots) {
    im->flags |= KLFS_FLAG_OUT_OF_SPACE;
    return;
  }
  uint64_t e = im->map_entries++;
  uint64_t first = klfs_get_be(im->root + ROOT_MAP_FIRST, 8);
  if (!klfs_defer_update(im, LbnSpaceMeta, first + e / 64, uint32_t(e % 64), sector))
    klfs_log_print("Warning! Could not update bad block map to include bad block %llu\n", (unsigned long long)sector);
}

void klfs_apply_deferred_updates(KlfsImage* im) {
  for (uint32_t i = 0; i < im->deferred_count; ++i) {
    KlfsDeferred& d = im->deferred[i];
    if (!d.pending) continue;
    uint8_t block[KLFS_BLOCK_BYTES];
    uint8_t* stored;
    uint32_t access;
    if (klfs_get_block(im, d.lbn, d.space, &stored, &access) < 0) {
      // Out of the map's range or unreadable: the record cannot be kept.
      klfs_log_print("Warning! Could not update bad block map to include bad block %llu\n", (unsigned long long)d.value);
      d.pending = 0;
      continue;
    }
    memcpy(block, stored, sizeof block);
    klfs_put_block(im, d.lbn, d.space, stored, access);
    for (uint32_t j = i; j < im->deferred_count; ++j) {
      KlfsDeferred& o = im->deferred[j];
      if (o.pending && o.lbn == d.lbn && o.space == d.space) {
        klfs_put_be(block + (o.entry % 64) * 8, 8, o.value);
        o.pending = 0;
      }
    }
    klfs_write_block(im, nullptr, nullptr, block, d.space, d.lbn, 0);
  }
  im->deferred_count = 0;
}

int klfs_allocate_cluster(KlfsImage* im, uint32_t type, KlfsLocation* loc) {
  for (;;) {
    uint64_t cluster, key;
    if (!clist_first(&im->erased, &cluster, &key)) {
      // Nothing left to allocate from: every later write is refused rather than spinning.
      im->flags |= KLFS_FLAG_OUT_OF_SPACE;
      return 0;
    }
    clist_remove(&im->erased, cluster, key);
    if (blockset_contains(im->bad_clusters, cluster)) continue;
    uint64_t seq;
    if (!prepare(im, cluster, type, &seq)) {
      klfs_add_bad_block(im, phys_last_bad_sector(im->phys));
      continue;
    }
    if (loc) *loc = KlfsLocation{seq, klfs_pack(cluster, 0)};
    if (type != ClusterTypeData) im->free_slots -= im->dspc;
    im->superseded[cluster] = 0;
    memset(im->dead_slots + cluster * im->dead_words, 0, sizeof(uint32_t) * im->dead_words);
    return 1;
  }
}

int64_t klfs_collect_garbage(KlfsImage* im) {
  // While the directories are being rewritten, liveness as the directory sees it is changing
  // under the collector: it could copy an older copy of a block forward.  Collect afterwards.
  if (im->flags & KLFS_FLAG_UPDATING) return 0;
  ++im->gc_runs;
  uint64_t cluster, key;
  while (clist_first(&im->dir_obsolete, &cluster, &key)) {
    clist_remove(&im->dir_obsolete, cluster, key);
    uint64_t k1;
    if (clist_find_value(&im->all1, cluster, &k1)) clist_remove(&im->all1, cluster, k1);
    klfs_trace("Beginning GC (");
    uint64_t seq;
    if (prepare(im, cluster, ClusterTypeErased, &seq)) {
      clist_insert(&im->erased, cluster, seq);
      im->free_slots += im->dspc;
      klfs_trace("%llu slots freed)\n", (unsigned long long)im->dspc);
      return int64_t(im->dspc);
    }
    klfs_add_bad_block(im, phys_last_bad_sector(im->phys));
  }
  klfs_trace("Beginning GC (");
  if (!chooseVictim(im, &cluster, &key)) return 0;
  if (cluster == klfs_loc_cluster(im->wpos.packed) && listCount(&im->all0) == 1 &&
      klfs_loc_slot(im->wpos.packed) < im->dspc)
    return 0;  // the only log cluster is still being filled
  klfs_trace("victim cluster %llu generation %llu. ", (unsigned long long)cluster, (unsigned long long)key);
  int64_t freed = int64_t(im->dspc);
  for (uint32_t s = 0; s < im->dspc; ++s) {
    uint8_t* data;
    uint64_t lbn;
    uint32_t space;
    PhysicalStorageView* v;
    if (knownDead(im, cluster, s)) continue;  // written again since: not even read
    if (phys_read_slot_cached(im->phys, cluster, s, &data, &lbn, &space, &v) != 0) continue;
    if (space > LbnSpaceRoot) {
      phys_release_slot(im->phys, cluster, s, v, 0);
      continue;
    }
    uint64_t c;
    uint32_t sl;
    uint64_t seq;
    int t = klfs_translate(im, lbn, space, &c, &sl, &seq, 1, nullptr);
    if (t < 0) {
      // Liveness unknown: erasing the victim could lose the block.
      phys_release_slot(im->phys, cluster, s, v, 0);
      klfs_trace("failed to write)\n");
      return -1;
    }
    if (t == 1 && c == cluster && sl == s) {
      uint8_t copy[KLFS_BLOCK_BYTES];
      memcpy(copy, data, sizeof copy);
      phys_release_slot(im->phys, cluster, s, v, 0);
      if (!klfs_write_block(im, nullptr, nullptr, copy, space, lbn, 1)) {
        klfs_trace("failed to write)\n");
        return -1;
      }
      --freed;
    } else {
      phys_release_slot(im->phys, cluster, s, v, 0);
    }
  }
  // The copies may have moved the write position out of the victim; it must not be erased
  // under the write position.
  if (klfs_loc_cluster(im->wpos.packed) == cluster) {
    uint64_t full = im->dspc;
    im->wpos.packed = klfs_pack(cluster, full);
    if (!klfs_open_write_cluster(im, 1)) return -1;
  }
  removeFromLog(im, cluster);
  uint64_t seq;
  if (prepare(im, cluster, ClusterTypeErased, &seq)) clist_insert(&im->erased, cluster, seq);
  else klfs_add_bad_block(im, phys_last_bad_sector(im->phys));
  im->free_slots += im->dspc;
  klfs_trace("%llu slots freed)\n", (unsigned long long)freed);
  return freed;
}

int klfs_replenish_ecp(KlfsImage* im) {
  // Each loop stops once a whole turn of the log brings no progress: a collection that frees
  // nothing would otherwise be repeated for ever.
  uint64_t idle = 0;
  while (listCount(&im->erased) < klfs_ecp_target(im)) {
    uint64_t cluster, key;
    if (clist_first(&im->dir_obsolete, &cluster, &key)) {
      clist_remove(&im->dir_obsolete, cluster, key);
      uint64_t k1;
      if (clist_find_value(&im->all1, cluster, &k1)) clist_remove(&im->all1, cluster, k1);
      uint64_t seq;
      if (prepare(im, cluster, ClusterTypeErased, &seq)) {
        clist_insert(&im->erased, cluster, seq);
      } else {
        klfs_add_bad_block(im, phys_last_bad_sector(im->phys));
      }
      im->free_slots += im->dspc;
      continue;
    }
    uint64_t before = listCount(&im->erased);
    if (klfs_collect_garbage(im) < 0) return 0;
    if (listCount(&im->erased) > before) idle = 0;
    else if (++idle > listCount(&im->all0)) return 0;
  }
  idle = 0;
  while (im->free_slots < im->min_free_slots) {
    uint64_t before = im->free_slots;
    if (klfs_collect_garbage(im) < 0) return 0;
    if (im->free_slots > before) idle = 0;
    else if (++idle > listCount(&im->all0)) return 0;
  }
  return 1;
}

int klfs_open_write_cluster(KlfsImage* im, int internal) {
  auto full = [&] { return klfs_loc_slot(im->wpos.packed) >= im->dspc; };
  if (!internal) {
    uint64_t idle = 0;
    while (listCount(&im->erased) <= klfs_ecp_target(im) && full()) {
      uint64_t before = listCount(&im->erased);
      if (klfs_collect_garbage(im) < 0) break;
      if (listCount(&im->erased) > before) idle = 0;
      else if (++idle > listCount(&im->all0)) break;
    }
  }
  if (!full()) return 1;
  KlfsLocation loc;
  if (!klfs_allocate_cluster(im, ClusterTypeData, &loc)) return 0;
  uint64_t old = klfs_loc_cluster(im->wpos.packed), key;
  if (clist_find_value(&im->open0, old, &key)) {
    clist_remove(&im->open0, old, key);
    clist_insert(&im->full0, old, key);
  }
  uint64_t c = klfs_loc_cluster(loc.packed);
  clist_insert(&im->recent, c, loc.sequence);
  clist_insert(&im->open0, c, loc.sequence);
  clist_insert(&im->all0, c, loc.sequence);
  im->wpos = loc;
  return 1;
}

int klfs_write_block(KlfsImage* im, uint64_t* out_cluster, uint32_t* out_slot, const uint8_t* data, uint32_t space,
                     uint64_t lbn, int internal) {
  if (im->flags & KLFS_FLAG_OUT_OF_SPACE) return 0;
  if (!internal && im->free_slots <= im->min_free_slots) klfs_collect_garbage(im);
  // Discards free nothing until an update records them, and until then collection copies
  // their blocks like any other: two clusters' worth is worth the update's cost.
  if (!internal && space <= LbnSpaceMeta && !(im->flags & KLFS_FLAG_UPDATING) &&
      (im->written_since_update >= im->cache_entries ||
       blockset_count(im->discarded) >= 2 * im->dspc)) {
    // A failed update leaves the old directory in force; the write goes on and the update is
    // tried again at the next write.
    klfs_update_directory(im);
  }
  if (klfs_loc_slot(im->wpos.packed) >= im->dspc && !klfs_open_write_cluster(im, internal)) return 0;
  BlockSet* dirty = klfs_dirty_set(im, space);
  if (dirty) blockset_insert(dirty, lbn);
  for (;;) {
    uint64_t cluster = klfs_loc_cluster(im->wpos.packed);
    uint32_t slot = klfs_loc_slot(im->wpos.packed);
    if (out_cluster) *out_cluster = cluster;
    if (out_slot) *out_slot = slot;
    if (im->flags & KLFS_FLAG_OUT_OF_SPACE) return 0;
    if (im->phys->ops.write_slot(im->phys, cluster, slot, data, lbn, space)) break;
    // Relocate: the log cluster's earlier slots move to a replacement at the same positions.
    klfs_add_bad_block(im, phys_last_bad_sector(im->phys));
    if (im->flags & KLFS_FLAG_OUT_OF_SPACE) return 0;
    KlfsLocation rep;
    bool copied = false;
    while (!copied) {
      if (!clist_count(&im->erased)) {
        im->flags |= KLFS_FLAG_OUT_OF_SPACE;
        return 0;
      }
      if (!klfs_allocate_cluster(im, ClusterTypeData, &rep)) return 0;
      uint64_t rc = klfs_loc_cluster(rep.packed);
      copied = true;
      for (uint32_t s = 0; s < slot && copied; ++s) {
        uint8_t* d;
        uint64_t l;
        uint32_t sp;
        PhysicalStorageView* v;
        if (phys_read_slot_cached(im->phys, cluster, s, &d, &l, &sp, &v) != 0) continue;
        uint8_t copy[KLFS_BLOCK_BYTES];
        memcpy(copy, d, sizeof copy);
        phys_release_slot(im->phys, cluster, s, v, 0);
        if (!im->phys->ops.write_slot(im->phys, rc, s, copy, l, sp)) {
          klfs_add_bad_block(im, phys_last_bad_sector(im->phys));
          copied = false;
        }
      }
      if (!copied && (im->flags & KLFS_FLAG_OUT_OF_SPACE)) return 0;
    }
    uint64_t rc = klfs_loc_cluster(rep.packed);
    // Cache entries that named the failed cluster now name the replacement's same slots.
    for (TranslationEntry* e = im->cache_head; e; e = e->lru_next)
      if (e->state == CacheMapped && klfs_loc_cluster(e->loc.packed) == cluster)
        e->loc = KlfsLocation{rep.sequence, klfs_pack(rc, klfs_loc_slot(e->loc.packed))};
    bool wasReplay = klfs_loc_cluster(im->replay.packed) == cluster;
    removeFromLog(im, cluster);
    phys_drop_cluster_views(im->phys, cluster);
    im->wpos = KlfsLocation{rep.sequence, klfs_pack(rc, slot)};
    if (wasReplay) im->replay = KlfsLocation{rep.sequence, klfs_pack(rc, im->replay_slot)};
    clist_insert(&im->recent, rc, rep.sequence);
    clist_insert(&im->all0, rc, rep.sequence);
    clist_insert(&im->open0, rc, rep.sequence);
  }
  klfs_cache_map(im, space, lbn, im->wpos.sequence, im->wpos.packed);
  if (im->free_slots) --im->free_slots;
  im->wpos.packed = klfs_pack(klfs_loc_cluster(im->wpos.packed), klfs_loc_slot(im->wpos.packed) + 1);
  ++im->written_since_update;
  ++im->block_writes;
  return 1;
}

int klfs_write(KlfsImage* im, const void* buffer, uint64_t lbn) {
  if (lbn >= im->data_lbn_count) return -1;
  // Written again: whatever the write leaves (even the old contents, when the write is skipped
  // as unchanged) is what the block holds.  Its old copy was counted superseded at the discard.
  bool wasDiscarded = blockset_remove(im->discarded, lbn);
  uint8_t* block = static_cast<uint8_t*>(pool_alloc(&im->buffers));
  if (!block) return -1;
  int result = -1;
  // An aborted copy leaves the flash untouched.
  if (klfs_guarded_copy(im, block, buffer, KLFS_BLOCK_BYTES) == 0) {
    if (klfs_same_block(im, block, lbn)) {
      result = int(KLFS_BLOCK_BYTES);
    } else {
      uint64_t old = ~uint64_t(0);
      uint32_t oldSlot = 0;
      if (klfs_translate(im, lbn, LbnSpaceData, &old, &oldSlot, nullptr, 1, nullptr) != 1) old = ~uint64_t(0);
      if (klfs_write_block(im, nullptr, nullptr, block, LbnSpaceData, lbn, 0)) {
        result = int(KLFS_BLOCK_BYTES);
        noteDead(im, old, oldSlot, wasDiscarded);
      }
    }
  }
  pool_free(&im->buffers, block);
  if (im->deferred_count) klfs_apply_deferred_updates(im);
  return result;
}

int klfs_discard(KlfsImage* im, uint64_t lbn) {
  if (lbn >= im->data_lbn_count) return -1;
  if (blockset_contains(im->discarded, lbn)) return 0;
  uint64_t cluster = 0;
  int t = klfs_translate(im, lbn, LbnSpaceData, &cluster, nullptr, nullptr, 1, nullptr);
  if (t < 0) return -1;
  if (t == 0) return 0;  // nothing stored: nothing to give up
  // Not among the dirty blocks: those are found in the log, and a discarded block's copy may
  // be anywhere.  The update walks both sets.
  if (!blockset_insert(im->discarded, lbn)) return -1;
  ++im->discards;
  noteSuperseded(im, cluster);
  return 0;
}
