// The copy-on-write update of the two mapping directories and the root node.
//
// A tree of depth d has F = 64 * (data slots per cluster) entries per directory cluster; level k
// (0 = top) of LBN x uses index (x div F^(d-1-k)) mod F: node index div 64, entry index mod 64.
// Only the directory clusters above dirty blocks are rewritten, into fresh type-1 clusters; the
// new tree takes effect when the root node naming it has been written and read back.
#include <string.h>

#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_trace.h"

namespace {

uint64_t power(uint64_t f, uint32_t e) {
  uint64_t v = 1;
  while (e--) v *= f;
  return v;
}

// Follows the tree from a top cluster `levels` levels down towards LBN x: 1 with the cluster
// reached, 0 when an entry on the way is empty, -1 when a node cannot be read.
int walk(KlfsImage* im, uint64_t top, uint32_t depth, uint64_t x, uint32_t levels, uint64_t* out) {
  uint64_t f = 64 * im->dspc;
  uint64_t cur = top;
  for (uint32_t k = 0; k < levels; ++k) {
    if (cur == KLFS_NO_LOCATION) return 0;
    uint64_t index = (x / power(f, depth - 1 - k)) % f;
    uint64_t cluster = klfs_loc_cluster(cur);
    uint32_t slot = uint32_t(index / 64);
    uint8_t* data;
    PhysicalStorageView* v;
    if (cluster >= im->phys->total_clusters ||
        phys_read_slot_cached(im->phys, cluster, slot, &data, nullptr, nullptr, &v) != 0)
      return -1;
    cur = klfs_get_be(data + (index % 64) * 8, 8);
    phys_release_slot(im->phys, cluster, slot, v, 1);
  }
  if (cur == KLFS_NO_LOCATION) return 0;
  *out = klfs_loc_cluster(cur);
  return 1;
}

struct Attempt {
  CList added;     // this attempt's new directory clusters
  CList replaced;  // the clusters they replace
};

void moveAll(CList* to, CList* from) {
  clist_append(to, from);
  clist_clear(from);
}

enum Result { Done, Retry, Failed };

// A discarded block is rewritten like a dirty one; the update records it as never written.
bool discardedBlock(KlfsImage* im, uint32_t space, uint64_t lbn) {
  return space == LbnSpaceData && blockset_contains(im->discarded, lbn);
}

// The new tree is in force: the discarded blocks it records as unmapped read so from now on,
// and collection may drop their last copies.
void forgetDiscarded(KlfsImage* im) {
  for (uint64_t n = 0; blockset_next(im->discarded, &n); ++n) {
    TranslationEntry* e = klfs_cache_entry(im, LbnSpaceData, n);
    if (!e) continue;
    e->state = CacheUnmapped;
    e->loc = KlfsLocation{0, KLFS_NO_LOCATION};
  }
  blockset_clear(im->discarded);
}

Result updateSpace(KlfsImage* im, uint32_t space, KlfsLocation* top, Attempt* a) {
  BlockSet* dirty = klfs_dirty_set(im, space);
  BlockSet* discarded = space == LbnSpaceData ? im->discarded : nullptr;
  uint32_t d = space == LbnSpaceData ? im->data_depth : im->meta_depth;
  KlfsLocation cur = *top;
  if (!blockset_count(dirty) && !(discarded && blockset_count(discarded))) return Done;
  klfs_trace("|");
  if (d == 0) {
    uint64_t c;
    uint32_t s;
    uint64_t seq;
    int zero = 0;
    if (discardedBlock(im, space, 0)) {
      *top = KlfsLocation{0, KLFS_NO_LOCATION};
      return Done;
    }
    int t = klfs_translate(im, 0, space, &c, &s, &seq, 0, &zero);
    if (t < 0) return Failed;
    if (t == 1) *top = KlfsLocation{seq, zero ? KLFS_NO_LOCATION : klfs_pack(c, s)};
    return Done;
  }
  const uint64_t f = 64 * im->dspc;
  BlockSet* levels[8] = {};
  if (d > 8) return Failed;
  Result result = Done;
  for (uint32_t k = 0; k < d; ++k) {
    levels[k] = blockset_create(0, 0, 0);
    if (!levels[k]) result = Failed;
  }
  if (result == Done) {
    for (uint64_t n = 0; blockset_next(dirty, &n); ++n) blockset_insert(levels[d - 1], n / f);
    for (uint64_t n = 0; discarded && blockset_next(discarded, &n); ++n) blockset_insert(levels[d - 1], n / f);
    for (uint32_t k = d - 1; k > 0; --k)
      for (uint64_t c = 0; blockset_next(levels[k], &c); ++c) blockset_insert(levels[k - 1], c / f);
  }
  KlfsLocation newTop{0, KLFS_NO_LOCATION};
  if (result == Done) {
    if (!klfs_allocate_cluster(im, ClusterTypeDirectory, &newTop)) result = Failed;
    else {
      clist_insert(&a->added, klfs_loc_cluster(newTop.packed), newTop.sequence);
      if (cur.packed != KLFS_NO_LOCATION) clist_insert(&a->replaced, klfs_loc_cluster(cur.packed), cur.sequence);
    }
  }
  uint8_t node[KLFS_BLOCK_BYTES];
  uint8_t old[KLFS_BLOCK_BYTES];
  for (uint32_t k = 0; k < d && result == Done; ++k) {
    for (uint64_t c = 0; result == Done && blockset_next(levels[k], &c); ++c) {
      uint64_t x = c * power(f, d - k);
      uint64_t newCluster = 0, oldCluster = 0;
      if (walk(im, newTop.packed, d, x, k, &newCluster) != 1) {
        result = Failed;
        break;
      }
      int o = walk(im, cur.packed, d, x, k, &oldCluster);
      if (o < 0) {
        result = Failed;
        break;
      }
      klfs_trace(".");
      for (uint32_t s = 0; s < im->dspc && result == Done; ++s) {
        if (o == 1) {
          uint8_t* data;
          PhysicalStorageView* v;
          if (phys_read_slot_cached(im->phys, oldCluster, s, &data, nullptr, nullptr, &v) != 0) {
            // Its entries are known nowhere else: keep the old tree.
            im->flags |= KLFS_FLAG_DEGRADED;
            result = Failed;
            break;
          }
          memcpy(old, data, sizeof old);
          phys_release_slot(im->phys, oldCluster, s, v, 1);
        } else {
          memset(old, 0xFF, sizeof old);
        }
        for (uint32_t e = 0; e < 64 && result == Done; ++e) {
          uint64_t child = c * f + uint64_t(s) * 64 + e;
          uint64_t entry = klfs_get_be(old + e * 8, 8);
          if (k + 1 < d) {
            if (blockset_contains(levels[k + 1], child)) {
              KlfsLocation n;
              if (!klfs_allocate_cluster(im, ClusterTypeDirectory, &n)) {
                result = Failed;
                break;
              }
              clist_insert(&a->added, klfs_loc_cluster(n.packed), n.sequence);
              if (entry != KLFS_NO_LOCATION)
                clist_insert(&a->replaced, klfs_loc_cluster(entry), klfs_cluster_sequence(im, klfs_loc_cluster(entry)));
              entry = klfs_pack(klfs_loc_cluster(n.packed), 0);
            }
          } else if (child < klfs_space_size(im, space) && discardedBlock(im, space, child)) {
            entry = KLFS_NO_LOCATION;
          } else if (child < klfs_space_size(im, space) && blockset_contains(dirty, child)) {
            uint64_t cl;
            uint32_t sl;
            uint64_t seq;
            int zero = 0;
            int t = klfs_translate(im, child, space, &cl, &sl, &seq, 0, &zero);
            if (t < 0) {
              result = Failed;
              break;
            }
            if (t == 1 && !zero) {
              entry = klfs_pack(cl, sl);
            } else if (t == 1) {
              entry = KLFS_NO_LOCATION;
              TranslationEntry* te = klfs_cache_entry(im, space, child);
              if (te) te->state = CacheUnmapped;
            } else {
              // No copy found anywhere: dropping the entry would delete the block.
              klfs_trace("No location for dirty block %llu; entry kept.\n", (unsigned long long)child);
            }
          }
          klfs_put_be(node + e * 8, 8, entry);
        }
        if (result != Done) break;
        static const uint8_t kNone[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        (void)kNone;
        int written = im->phys->ops.write_slot2
                          ? im->phys->ops.write_slot2(im->phys, newCluster, s, node, KLFS_NO_LOCATION, LbnSpaceNone)
                          : im->phys->ops.write_slot(im->phys, newCluster, s, node, KLFS_NO_LOCATION, LbnSpaceNone);
        if (written && s + 1 == im->dspc && im->phys->ops.flush) written = im->phys->ops.flush(im->phys);
        if (!written) {
          klfs_add_bad_block(im, phys_last_bad_sector(im->phys));
          result = Retry;
        }
      }
    }
  }
  for (uint32_t k = 0; k < d; ++k) blockset_destroy(levels[k]);
  if (result == Done) *top = newTop;
  return result;
}

// Slots from the replay start to the write position back into the cache and the dirty sets.
void replayWindow(KlfsImage* im) {
  uint64_t cluster = klfs_loc_cluster(im->replay.packed);
  uint64_t key = im->replay.sequence;
  uint32_t slot = im->replay_slot;
  uint64_t wc = klfs_loc_cluster(im->wpos.packed);
  uint32_t ws = klfs_loc_slot(im->wpos.packed);
  if (!clist_find(&im->recent, key, nullptr)) {
    if (!clist_next(&im->recent, key, &cluster, &key)) return;
    slot = 0;
  }
  for (;;) {
    uint32_t end = cluster == wc ? ws : uint32_t(im->dspc);
    for (; slot < end; ++slot) {
      ++im->written_since_update;
      uint8_t* d;
      uint64_t lbn;
      uint32_t space;
      PhysicalStorageView* v;
      if (phys_read_slot_cached(im->phys, cluster, slot, &d, &lbn, &space, &v) != 0) continue;
      phys_release_slot(im->phys, cluster, slot, v, 0);
      if (space > LbnSpaceRoot) continue;
      klfs_cache_map(im, space, lbn, key, klfs_pack(cluster, slot));
      BlockSet* dirty = klfs_dirty_set(im, space);
      if (dirty) blockset_insert(dirty, lbn);
    }
    if (cluster == wc || !clist_next(&im->recent, key, &cluster, &key)) return;
    slot = 0;
  }
}

// When the dirty sets have grown to the cache's size (collection copies and mount replays do
// not start updates), the update would describe more blocks than the cache can hold while it
// runs.  Rebuild the dirty sets from the log instead: from the replay start onwards, each
// block read becomes dirty and is mapped in the cache to its newest copy, until the write
// position or until every cache entry holds a block of this pass.  The position reached is the
// new replay start; the blocks after it stay in the replay window.  `held` keeps the former
// dirty sets, so that a failed update can put them back.
void rebuildWindow(KlfsImage* im, KlfsLocation* reached, uint32_t* reached_slot, BlockSet* held[2]) {
  for (uint32_t space = 0; space < 2; ++space) {
    BlockSet* dirty = klfs_dirty_set(im, space);
    for (uint64_t n = 0; blockset_next(dirty, &n); ++n) blockset_insert(held[space], n);
    blockset_clear(dirty);
  }
  uint64_t cluster = klfs_loc_cluster(im->replay.packed);
  uint64_t key = im->replay.sequence;
  uint32_t slot = im->replay_slot;
  uint64_t wc = klfs_loc_cluster(im->wpos.packed);
  uint32_t ws = klfs_loc_slot(im->wpos.packed);
  *reached = im->wpos;
  *reached_slot = ws;
  if (!clist_find(&im->recent, key, nullptr)) {
    if (!clist_next(&im->recent, key, &cluster, &key)) return;
    slot = 0;
  }
  uint64_t blocks = 0;
  for (;;) {
    uint32_t end = cluster == wc ? ws : uint32_t(im->dspc);
    for (; slot < end; ++slot) {
      if (blocks >= im->cache_entries) {
        *reached = KlfsLocation{key, klfs_pack(cluster, slot)};
        *reached_slot = slot;
        return;
      }
      uint8_t* d;
      uint64_t lbn;
      uint32_t space;
      PhysicalStorageView* v;
      if (phys_read_slot_cached(im->phys, cluster, slot, &d, &lbn, &space, &v) != 0) continue;
      phys_release_slot(im->phys, cluster, slot, v, 0);
      if (space > LbnSpaceMeta || lbn >= klfs_space_size(im, space)) continue;
      BlockSet* dirty = klfs_dirty_set(im, space);
      if (blockset_contains(dirty, lbn)) continue;
      blockset_insert(dirty, lbn);
      ++blocks;
      // Dirty now, so a block missing from the cache is looked up in the recent clusters,
      // newest copy first, never in the directory being replaced.
      uint64_t c, seq;
      uint32_t sl;
      klfs_translate(im, lbn, space, &c, &sl, &seq, 0, nullptr);
    }
    if (cluster == wc || !clist_next(&im->recent, key, &cluster, &key)) return;
    slot = 0;
  }
}

}  // namespace

int klfs_update_directory(KlfsImage* im) {
  im->flags |= KLFS_FLAG_UPDATING;
  ++im->directory_updates;
  KlfsLocation newReplay = im->wpos;
  uint32_t newReplaySlot = klfs_loc_slot(im->wpos.packed);
  uint8_t root[KLFS_BLOCK_BYTES];
  memcpy(root, im->root, sizeof root);
  klfs_trace("Beginning directory tree update ");
  BlockSet* held[2] = {nullptr, nullptr};
  if (uint64_t(blockset_count(im->dirty_data)) + blockset_count(im->dirty_meta) + 1 > im->cache_entries) {
    held[0] = blockset_create(0, 0, 0);
    held[1] = blockset_create(0, 0, 0);
    if (held[0] && held[1]) {
      rebuildWindow(im, &newReplay, &newReplaySlot, held);
    } else {
      blockset_destroy(held[0]);
      blockset_destroy(held[1]);
      held[0] = held[1] = nullptr;
    }
  }
  klfs_put_be(root + ROOT_REPLAY_CLUSTER, 8, klfs_loc_cluster(newReplay.packed));
  klfs_put_be(root + ROOT_REPLAY_SEQUENCE, 8, newReplay.sequence);
  klfs_put_be(root + ROOT_REPLAY_SLOT, 2, newReplaySlot);
  Attempt update{}, attempt{};
  KlfsLocation tops[2] = {im->data_top, im->meta_top};
  bool ok = true;
  for (uint32_t space = 0; space < 2 && ok; ++space) {
    for (uint32_t tries = 0;; ++tries) {
      KlfsLocation top = tops[space];
      Result r = updateSpace(im, space, &top, &attempt);
      if (r == Done) {
        tops[space] = top;
        moveAll(&update.added, &attempt.added);
        moveAll(&update.replaced, &attempt.replaced);
        break;
      }
      // Abandoned clusters hold no live node: they are obsolete at once.
      moveAll(&im->dir_obsolete, &attempt.added);
      clist_clear(&attempt.replaced);
      if (r == Failed || tries >= 4 || (im->flags & KLFS_FLAG_OUT_OF_SPACE)) {
        ok = false;
        break;
      }
      // Collection may run now and judges liveness by translation: every block of the window
      // must be found through the recent clusters again, not through the old directory.
      for (uint32_t sp = 0; sp < 2 && held[0]; ++sp)
        for (uint64_t n = 0; blockset_next(held[sp], &n); ++n) blockset_insert(klfs_dirty_set(im, sp), n);
      im->flags &= ~KLFS_FLAG_UPDATING;
      klfs_replenish_ecp(im);
      im->flags |= KLFS_FLAG_UPDATING;
    }
  }
  klfs_trace(" done.\n");
  bool rootOk = false;
  if (ok) {
    klfs_put_be(root + ROOT_DATA_TOP, 8, tops[0].packed);
    klfs_put_be(root + ROOT_META_TOP, 8, tops[1].packed);
    if (klfs_write_block(im, nullptr, nullptr, root, LbnSpaceRoot, 0, 0)) {
      // The old tree may be retired only once the new root reads back as written.
      uint8_t* back;
      uint32_t access;
      if (klfs_get_block(im, 0, LbnSpaceRoot, &back, &access) >= 0) {
        rootOk = memcmp(back, root, sizeof root) == 0;
        klfs_put_block(im, 0, LbnSpaceRoot, back, access);
      }
    }
  }
  if (held[0]) {
    // Failed: the blocks left out of the rebuilt sets are dirty again.  Done: the walk of the
    // replay window below makes the blocks after the new replay start dirty again.
    for (uint32_t space = 0; space < 2 && !rootOk; ++space)
      for (uint64_t n = 0; blockset_next(held[space], &n); ++n) blockset_insert(klfs_dirty_set(im, space), n);
    blockset_destroy(held[0]);
    blockset_destroy(held[1]);
  }
  if (!rootOk) {
    moveAll(&im->dir_obsolete, &update.added);
    clist_clear(&update.replaced);
    im->flags &= ~KLFS_FLAG_UPDATING;
    return 0;
  }
  im->data_top = tops[0];
  im->meta_top = tops[1];
  memcpy(im->root, root, sizeof root);
  uint64_t c, k;
  while (clist_first(&im->recent, &c, &k) && k < newReplay.sequence) clist_remove(&im->recent, c, k);
  im->replay = newReplay;
  im->replay_slot = newReplaySlot;
  blockset_clear(im->dirty_data);
  blockset_clear(im->dirty_meta);
  im->written_since_update = 0;
  // Before the replay window: a copy collection made after the new replay start is what a
  // mount finds again, so it maps the block once more, here as there.
  forgetDiscarded(im);
  replayWindow(im);
  clist_remove_all(&im->dir_in_use, &update.replaced);
  moveAll(&im->dir_obsolete, &update.replaced);
  clist_append(&im->dir_in_use, &update.added);
  moveAll(&im->all1, &update.added);
  im->flags &= ~KLFS_FLAG_UPDATING;
  klfs_replenish_ecp(im);
  klfs_trace("    Root node rewritten and ECP replenished.\n");
  return 1;
}
