// The mount scan: an image from the flash of one instance.
#include <string.h>

#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_trace.h"

namespace {

// Reads every cluster header, sorts the clusters of the newest generation into lists, finds the
// newest root and replays the log slots written since its replay point. The order is fixed: the
// root search needs the lists, replay needs the cache and the write position, and the bad-block
// map is read through klfs_get_block and so needs the replay. Only then are headerless clusters
// prepared, an open log cluster secured and the free slots counted. Scan holds two temporary sets
// of klfs_open, and once the image is allocated every failure leaves through fail, which frees
// them.
struct Scan {
  BlockSet* headerless;
  BlockSet* older;
};

// Lets the header scan start over when it meets a newer generation.
void clearLists(KlfsImage* im) {
  CList* lists[] = {&im->all0, &im->open0, &im->full0, &im->all1, &im->dir_in_use, &im->dir_obsolete, &im->erased, &im->recent};
  for (CList* l : lists) clist_clear(l);
}

// Removal needs the sequence key as well as the cluster, so each list is searched for the key
// first, and again until the cluster is gone from it.
void removeEverywhere(KlfsImage* im, uint64_t cluster) {
  CList* lists[] = {&im->all0, &im->open0, &im->full0, &im->all1, &im->dir_in_use, &im->dir_obsolete, &im->erased, &im->recent};
  for (CList* l : lists) {
    uint64_t key;
    while (clist_find_value(l, cluster, &key)) clist_remove(l, cluster, key);
  }
}

// The newest readable root slot of a log cluster.
bool searchRoot(KlfsImage* im, uint64_t cluster, uint64_t* packed) {
  // Slots fill upwards, so going down meets the newest root first. An unreadable slot is passed
  // over, which can lead to an older root.
  for (uint32_t s = uint32_t(im->dspc); s-- > 0;) {
    uint8_t* d;
    uint64_t lbn;
    uint32_t space;
    PhysicalStorageView* v;
    if (phys_read_slot_cached(im->phys, cluster, s, &d, &lbn, &space, &v) != 0) continue;
    phys_release_slot(im->phys, cluster, s, v, 0);
    if (space == LbnSpaceRoot && lbn == 0) {
      *packed = klfs_pack(cluster, s);
      return true;
    }
  }
  return false;
}

// Marks the directory clusters of a tree as in use, depth first; false when a node is unreadable.
bool visitTree(KlfsImage* im, uint64_t cluster, uint32_t level, uint32_t depth) {
  if (cluster >= im->phys->total_clusters) return false;
  uint64_t key;
  // A cluster can be reached through many entries; this check keeps it from being listed twice.
  if (!clist_find_value(&im->dir_in_use, cluster, &key)) {
    uint64_t seq = 0;
    // Moves the cluster over with the sequence it already has. The header is consulted only if the
    // cluster was not listed as obsolete.
    if (clist_find_value(&im->dir_obsolete, cluster, &seq)) clist_remove(&im->dir_obsolete, cluster, seq);
    else seq = klfs_cluster_sequence(im, cluster);
    clist_insert(&im->dir_in_use, cluster, seq);
  }
  // Entries at the lowest level name the blocks themselves, not directory clusters, so they are
  // not followed. With depth 1 only the top cluster is marked.
  if (level + 1 >= depth) return true;
  for (uint32_t s = 0; s < im->dspc; ++s) {
    uint8_t node[KLFS_BLOCK_BYTES];
    uint8_t* d;
    PhysicalStorageView* v;
    if (phys_read_slot_cached(im->phys, cluster, s, &d, nullptr, nullptr, &v) != 0) return false;
    // The node is copied so that its view can be released before the recursion; otherwise each
    // level would hold one.
    memcpy(node, d, sizeof node);
    phys_release_slot(im->phys, cluster, s, v, 1);
    for (uint32_t e = 0; e < 64; ++e) {
      uint64_t entry = klfs_get_be(node + e * 8, 8);
      if (entry != KLFS_NO_LOCATION && !visitTree(im, klfs_loc_cluster(entry), level + 1, depth)) return false;
    }
  }
  return true;
}

// Before the physical layer exists only the two bad-block sets need freeing; later klfs_close
// takes down everything, those sets included. Returns null so that callers can return its result
// directly.
KlfsImage* fail(KlfsImage* im, Scan* scan) {
  blockset_destroy(scan->headerless);
  blockset_destroy(scan->older);
  if (im) {
    if (!im->phys) {
      blockset_destroy(im->bad_sectors);
      blockset_destroy(im->bad_clusters);
      pool_free(&KlfsImagePool, im);
    } else {
      klfs_close(im);
    }
  }
  return nullptr;
}

}  // namespace

// Returns a ready image, or null with everything released. The image keeps the storage pointer.
KlfsImage* klfs_open(KlfsStorage* storage) {
  Scan scan{};
  if (!storage) return nullptr;
  KlfsImage* im = static_cast<KlfsImage*>(pool_alloc(&KlfsImagePool));
  if (!im) return nullptr;
  im->storage = storage;
  im->access_free = 0xFFFFFFFFu;
  // The bound is the highest sector number; the test keeps an empty storage from wrapping it
  // round.
  im->bad_sectors = blockset_create(0, 1, storage->total_sectors ? storage->total_sectors - 1 : 0);
  im->bad_clusters = blockset_create(0, 0, 0);
  scan.headerless = blockset_create(0, 0, 0);
  scan.older = blockset_create(0, 0, 0);
  if (!im->bad_sectors || !im->bad_clusters || !scan.headerless || !scan.older) return fail(im, &scan);
  im->phys = phys_create(storage, 31, im->bad_sectors, im->bad_clusters);
  if (!im->phys) return fail(im, &scan);
  PhysicalStorage* p = im->phys;
  const uint64_t total = phys_total_clusters(p);
  if (total == 0) return fail(im, &scan);
  // The cluster count comes from the physical layer, which itself needs this set, so the bound can
  // only be set now.
  blockset_set_bound(im->bad_clusters, total - 1);
  im->dspc = phys_data_slots_per_cluster(p);
  im->flags &= ~(KLFS_FLAG_UPDATING | KLFS_FLAG_OUT_OF_SPACE | KLFS_FLAG_DEGRADED);
  im->deferred_count = 0;

  // Header scan.
  bool haveGeneration = false, haveFirst = false;
  // Indexed by cluster type, since each type has its own sequence numbers.
  uint64_t maxSeq[3] = {0, 0, 0};
  bool anySeq[3] = {false, false, false};
  for (uint64_t c = 0; c < total; ++c) {
    // Counts clusters with unreadable headers too; they may be prepared again further down.
    im->total_slots += im->dspc;
    uint64_t spareSlots, spareClusters, erases, seq, gen;
    uint32_t lbs, type, mismatch;
    if (!p->ops.read_header(p, c, &spareSlots, &spareClusters, &lbs, &erases, &type, &seq, &gen, &mismatch)) {
      blockset_insert(scan.headerless, c);
      continue;
    }
    if (mismatch) {
      klfs_trace("klfs_open: Found a cluster with incorrect geometry. Returning failure.\n");
      return fail(im, &scan);
    }
    // A newer generation makes everything gathered so far worthless. If clusters 0 to 4 are of
    // generation 3 and cluster 5 is of generation 4, the scan restarts and then sets 0 to 4 aside
    // as older. The generation only rises, so the restarts come to an end.
    if (!haveGeneration || gen > im->generation) {
      if (haveGeneration) {
        clearLists(im);
        blockset_clear(scan.headerless);
        blockset_clear(scan.older);
        haveFirst = false;
        im->total_slots = 0;
        for (int i = 0; i < 3; ++i) anySeq[i] = false, maxSeq[i] = 0;
        im->generation = gen;
        // The loop's increment wraps this to cluster 0.
        c = uint64_t(-1);
        continue;
      }
      haveGeneration = true;
      im->generation = gen;
    }
    if (gen < im->generation) {
      blockset_insert(scan.older, c);
      continue;
    }
    if (lbs != KLFS_BLOCK_BYTES) {
      klfs_log_print("klfs_open: Logical block sizes other than 512 not supported. Found %d\n", int(lbs));
      return fail(im, &scan);
    }
    // The first header of the generation sets the spare figures; every later one must agree, or
    // the mount fails.
    if (!haveFirst) {
      haveFirst = true;
      im->logblocksize = KLFS_BLOCK_BYTES;
      im->spare_slots = spareSlots;
      im->spare_clusters = spareClusters;
      im->bad_block_slots = spareClusters * im->dspc;
      im->min_free_slots = im->dspc;
    } else if (spareSlots != im->spare_slots) {
      klfs_log_print("klfs_open: Image inconsistent. Claims spare_slots of both %llu and %llu\n",
                     (unsigned long long)im->spare_slots, (unsigned long long)spareSlots);
      return fail(im, &scan);
    } else if (spareClusters != im->spare_clusters) {
      klfs_log_print("klfs_open: Image inconsistent. Claims spare_clusters of both %llu and %llu\n",
                     (unsigned long long)im->spare_clusters, (unsigned long long)spareClusters);
      return fail(im, &scan);
    }
    if (!anySeq[type] || seq > maxSeq[type]) maxSeq[type] = seq;
    anySeq[type] = true;
    if (type == ClusterTypeData) {
      // Slots are filled in ascending order, so an erased last slot means the cluster still has
      // room.
      if (p->ops.slot_erased(p, c, uint32_t(im->dspc - 1))) clist_insert(&im->open0, c, seq);
      else clist_insert(&im->full0, c, seq);
      clist_insert(&im->all0, c, seq);
    } else if (type == ClusterTypeDirectory) {
      clist_insert(&im->all1, c, seq);
    } else {
      clist_insert(&im->erased, c, seq);
    }
    if (type != ClusterTypeErased && p->ops.slot_erased(p, c, 0))
      klfs_trace("Empty non-ClusterTypeErased cluster (%llu, %llu) of type %u found\n", (unsigned long long)c,
                 (unsigned long long)seq, type);
  }
  // A usable image has at least one log cluster and one directory cluster.
  if (!haveFirst || !clist_count(&im->all0) || !clist_count(&im->all1)) return fail(im, &scan);
  // New clusters must sort after all existing ones, so each type continues one past its highest
  // sequence: 41 gives 42. A type not seen starts at 0.
  phys_set_sequences(p, anySeq[0] ? maxSeq[0] + 1 : 0, anySeq[1] ? maxSeq[1] + 1 : 0, anySeq[2] ? maxSeq[2] + 1 : 0);

  if (!pool_create(&im->buffers, "KlfsImageViews", KLFS_BLOCK_BYTES, 1, KLFS_IMAGE_VIEWS, 0, 0))
    return fail(im, &scan);

  // Root search: an open log cluster newer than every full one first, then newest down.
  uint64_t rootAt = KLFS_NO_LOCATION;
  {
    uint64_t fullSeq = 0, c, k;
    if (clist_last(&im->full0, &c, &k)) fullSeq = k;
    bool found = false;
    // Only open clusters newer than every full one are tried here, since an older open one could
    // yield an outdated root. The second loop covers all log clusters if this finds nothing.
    for (bool more = clist_last(&im->open0, &c, &k); more && !found; more = clist_prev(&im->open0, k, &c, &k))
      if (k > fullSeq) found = searchRoot(im, c, &rootAt);
    for (bool more = clist_last(&im->all0, &c, &k); more && !found; more = clist_prev(&im->all0, k, &c, &k))
      found = searchRoot(im, c, &rootAt);
    if (!found) {
      klfs_log_print("klfs_open: Unable to locate mapping directory root.\n");
      return fail(im, &scan);
    }
  }
  {
    uint8_t* d;
    PhysicalStorageView* v;
    if (phys_read_slot_cached(p, klfs_loc_cluster(rootAt), klfs_loc_slot(rootAt), &d, nullptr, nullptr, &v) != 0)
      return fail(im, &scan);
    // The root is used throughout the image's life, so it is copied out of the view.
    memcpy(im->root, d, KLFS_BLOCK_BYTES);
    phys_release_slot(p, klfs_loc_cluster(rootAt), klfs_loc_slot(rootAt), v, 0);
  }
  const uint8_t* r = im->root;
  uint64_t replayCluster = klfs_get_be(r + ROOT_REPLAY_CLUSTER, 8);
  uint64_t replaySeq = klfs_get_be(r + ROOT_REPLAY_SEQUENCE, 8);
  im->replay = KlfsLocation{replaySeq, klfs_pack(replayCluster, klfs_get_be(r + ROOT_REPLAY_SLOT, 2))};
  im->replay_slot = uint32_t(klfs_get_be(r + ROOT_REPLAY_SLOT, 2));
  uint64_t dataTop = klfs_get_be(r + ROOT_DATA_TOP, 8), metaTop = klfs_get_be(r + ROOT_META_TOP, 8);
  im->data_depth = uint32_t(klfs_get_be(r + ROOT_DATA_DEPTH, 4));
  im->meta_depth = uint32_t(klfs_get_be(r + ROOT_META_DEPTH, 4));
  // At depth 0 the top names a block and not a directory cluster, and its sequence is left at 0.
  im->data_top = KlfsLocation{dataTop == KLFS_NO_LOCATION || im->data_depth == 0 ? 0 : klfs_cluster_sequence(im, klfs_loc_cluster(dataTop)), dataTop};
  im->meta_top = KlfsLocation{metaTop == KLFS_NO_LOCATION || im->meta_depth == 0 ? 0 : klfs_cluster_sequence(im, klfs_loc_cluster(metaTop)), metaTop};
  uint64_t maxMeta = klfs_get_be(r + ROOT_MAX_META_LBN, 8);
  uint64_t dirClusters = klfs_get_be(r + ROOT_DATA_CLUSTERS, 8) + klfs_get_be(r + ROOT_META_CLUSTERS, 8);
  // Counts the directory clusters twice: 3 clusters of 100 data slots reserve 600.
  im->directory_slots = 2 * im->dspc * dirClusters;
  // The term maxMeta + 2 covers meta blocks 0 to maxMeta and the root. With 10000 slots in total,
  // 1000 spare, 600 for the directory, maxMeta 6, 200 for bad blocks and 100 as the minimum, 1908
  // are reserved and data LBNs run from 0 to 8091.
  uint64_t reserved = im->spare_slots + im->directory_slots + (maxMeta + 2) + im->bad_block_slots + im->min_free_slots;
  // This must come before the subtraction, which would wrap. Equality is refused too, as it would
  // leave no data blocks. The depth limit also bounds the recursion of visitTree.
  if (im->total_slots <= reserved || im->data_depth > 8 || im->meta_depth > 8) return fail(im, &scan);
  im->data_lbn_count = im->total_slots - reserved;

  im->dirty_data = blockset_create(0, 1, im->data_lbn_count - 1);
  im->dirty_meta = blockset_create(0, 1, maxMeta);
  im->discarded = blockset_create(0, 1, im->data_lbn_count - 1);
  im->superseded = static_cast<uint32_t*>(klfs_port_calloc(sizeof(uint32_t) * total));
  // Rounded up to whole words: 100 slots take 4.
  im->dead_words = uint32_t((im->dspc + 31) / 32);
  im->dead_slots = static_cast<uint32_t*>(klfs_port_calloc(sizeof(uint32_t) * total * im->dead_words));
  if (!im->dirty_data || !im->dirty_meta || !im->discarded || !im->superseded || !im->dead_slots)
    return fail(im, &scan);

  // Directory clusters: those the trees reach are in use, the others obsolete.
  clist_append(&im->dir_obsolete, &im->all1);
  if (im->data_depth && dataTop != KLFS_NO_LOCATION && !visitTree(im, klfs_loc_cluster(dataTop), 0, im->data_depth))
    return fail(im, &scan);
  if (im->meta_depth && metaTop != KLFS_NO_LOCATION && !visitTree(im, klfs_loc_cluster(metaTop), 0, im->meta_depth))
    return fail(im, &scan);

  // Recent clusters: the replay cluster and every later log cluster.
  {
    uint64_t c, k;
    // The root's directories cover what was written before the replay point, so older log clusters
    // need no replay.
    for (bool more = clist_first(&im->all0, &c, &k); more; more = clist_next(&im->all0, k, &c, &k))
      if (k >= replaySeq) clist_insert(&im->recent, c, k);
  }

  // Translation cache.
  {
    // The cache aims for as many entries as one directory cluster has, capped at half of all slots
    // but never below dspc + 1. With 100 data slots and 10000 in total that is 5000 instead of
    // 6400. If memory is short the number is halved, and the mount fails once it is down to dspc
    // or less.
    uint64_t wanted = 64 * im->dspc;
    uint64_t half = im->total_slots / 2 > im->dspc + 1 ? im->total_slots / 2 : im->dspc + 1;
    if (half < wanted) wanted = half;
    uint64_t n = wanted;
    while (n > im->dspc && !klfs_cache_create(im, uint32_t(n))) n /= 2;
    if (n <= im->dspc) {
      klfs_log_print("Insufficent memory available for translation cache\n");
      return fail(im, &scan);
    }
    if (n < wanted)
      klfs_trace("Using %u instead of %u cache entries due to heap shortage.\n", unsigned(n), unsigned(64 * im->dspc));
  }

  // Write position: after the highest written slot of the newest recent cluster.
  {
    uint64_t c, k;
    if (!clist_last(&im->recent, &c, &k)) return fail(im, &scan);
    uint32_t next = 0;
    // Tests for erased flash, not for readable slots: a slot whose write was cut short cannot be
    // programmed again and must be skipped. A full cluster gives next = dspc, which later steps
    // recognise as full.
    for (uint32_t s = uint32_t(im->dspc); s-- > 0;)
      if (!p->ops.slot_erased(p, c, s)) {
        next = s + 1;
        break;
      }
    im->wpos = KlfsLocation{k, klfs_pack(c, next)};
  }

  // Replay.
  {
    uint64_t wc = klfs_loc_cluster(im->wpos.packed);
    uint32_t ws = klfs_loc_slot(im->wpos.packed);
    uint64_t c, k;
    // Goes from the oldest cluster to the newest and upwards through the slots, so a later copy of
    // a block replaces the earlier one in the cache.
    for (bool more = clist_first(&im->recent, &c, &k); more; more = clist_next(&im->recent, k, &c, &k)) {
      // The lower bound belongs to the root's replay cluster only as that cluster then was.
      uint32_t from = (c == replayCluster && k == replaySeq) ? im->replay_slot : 0;
      uint32_t to = c == wc ? ws : uint32_t(im->dspc);
      for (uint32_t s = from; s < to; ++s) {
        uint8_t* d;
        uint64_t lbn;
        uint32_t space;
        PhysicalStorageView* v;
        // A slot that cannot be read is skipped, and the block keeps its earlier copy or its
        // directory entry.
        if (phys_read_slot_cached(p, c, s, &d, &lbn, &space, &v) != 0) continue;
        phys_release_slot(p, c, s, v, 0);
        if (space > LbnSpaceRoot) continue;
        // Blocks beyond the current sizes lie outside the bounds of the dirty sets.
        if (space == LbnSpaceData && lbn >= im->data_lbn_count) continue;
        if (space == LbnSpaceMeta && lbn > maxMeta) continue;
        klfs_cache_map(im, space, lbn, k, klfs_pack(c, s));
        BlockSet* dirty = klfs_dirty_set(im, space);
        // Cache entries can be recycled; the dirty set is what makes klfs_translate search the log
        // again for this block.
        if (dirty) blockset_insert(dirty, lbn);
        // Counts slots, not distinct blocks: three copies of one block add 3.
        ++im->written_since_update;
      }
    }
  }

  // Bad-block map.
  {
    // The map lies in consecutive meta blocks. Reading them through klfs_get_block picks up copies
    // that are newer than the directory.
    uint64_t first = klfs_get_be(r + ROOT_MAP_FIRST, 8), blocks = klfs_get_be(r + ROOT_MAP_BLOCKS, 8);
    im->map_entries = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
      uint8_t* d;
      uint32_t access;
      if (klfs_get_block(im, first + b, LbnSpaceMeta, &d, &access) < 0) return fail(im, &scan);
      uint8_t block[KLFS_BLOCK_BYTES];
      memcpy(block, d, sizeof block);
      klfs_put_block(im, first + b, LbnSpaceMeta, d, access);
      for (uint32_t e = 0; e < 64; ++e) {
        uint64_t sector = klfs_get_be(block + e * 8, 8);
        if (sector == KLFS_NO_LOCATION) continue;
        // Entries are counted before they are checked, so one that names no usable sector still
        // counts.
        ++im->map_entries;
        uint64_t cluster;
        if (sector >= storage->total_sectors || !phys_cluster_of_sector(p, sector, &cluster)) continue;
        // A bad cluster leaves every list and the headerless set, so that it is neither written
        // nor prepared again.
        removeEverywhere(im, cluster);
        blockset_remove(scan.headerless, cluster);
        if (!blockset_insert(im->bad_clusters, cluster) || !blockset_insert(im->bad_sectors, sector))
          return fail(im, &scan);
      }
    }
  }

  if (!phys_unlock_clusters(p, 0, total - 1)) return fail(im, &scan);

  auto openCount = [&] { return clist_count(&im->open0); };
  // Every open log cluster but the newest counts as full: only the newest can take writes.
  while (openCount() > 1) {
    uint64_t c, k;
    // The list is in sequence order, so the oldest open cluster goes first and the newest is left.
    clist_first(&im->open0, &c, &k);
    clist_remove(&im->open0, c, k);
    clist_insert(&im->full0, c, k);
  }
  if (openCount() == 1) {
    uint64_t c, k;
    clist_first(&im->open0, &c, &k);
    // Writes continue at the write position only, so an open cluster elsewhere cannot be filled
    // further and counts as full.
    if (c != klfs_loc_cluster(im->wpos.packed)) {
      clist_remove(&im->open0, c, k);
      clist_insert(&im->full0, c, k);
    }
  }

  // Clusters without a header are erased and headed again.
  for (uint64_t c = 0; blockset_next(scan.headerless, &c); ++c) {
    if (blockset_contains(im->bad_clusters, c)) continue;
    uint64_t seq;
    bool full = klfs_loc_slot(im->wpos.packed) >= im->dspc;
    // With no open log cluster and a full write cluster, the first headerless cluster that can be
    // prepared becomes the new log cluster. The ones after it join the erased list, because an
    // open cluster then exists.
    if (!openCount() && full) {
      if (phys_prepare_cluster(p, c, im->spare_slots, im->spare_clusters, KLFS_BLOCK_BYTES, ClusterTypeData,
                               im->generation, &seq)) {
        uint64_t old = klfs_loc_cluster(im->wpos.packed), ok;
        if (clist_find_value(&im->open0, old, &ok)) clist_remove(&im->open0, old, ok);
        clist_insert(&im->open0, c, seq);
        clist_insert(&im->all0, c, seq);
        // It must be on the recent list too, or klfs_translate would not find the blocks written
        // into it.
        clist_insert(&im->recent, c, seq);
        im->wpos = KlfsLocation{seq, klfs_pack(c, 0)};
        continue;
      }
    } else if (phys_prepare_cluster(p, c, im->spare_slots, im->spare_clusters, KLFS_BLOCK_BYTES, ClusterTypeErased,
                                    im->generation, &seq)) {
      clist_insert(&im->erased, c, seq);
      continue;
    }
    // Reached only when preparing failed, as both successes continue above. The sector that failed
    // goes into the bad-block map.
    klfs_add_bad_block(im, phys_last_bad_sector(p));
  }
  if (!openCount() && !clist_count(&im->erased)) return fail(im, &scan);
  // No headerless cluster filled the gap, so an erased one is taken as the log cluster. It joins
  // the same three lists, and the write position moves to it.
  if (!openCount()) {
    KlfsLocation loc;
    if (!klfs_allocate_cluster(im, ClusterTypeData, &loc)) return fail(im, &scan);
    uint64_t c = klfs_loc_cluster(loc.packed);
    clist_insert(&im->open0, c, loc.sequence);
    clist_insert(&im->all0, c, loc.sequence);
    clist_insert(&im->recent, c, loc.sequence);
    im->wpos = loc;
  }
  if (!clist_count(&im->erased) && openCount() != 1) return fail(im, &scan);

  uint64_t bad = blockset_count(im->bad_clusters);
  // More bad clusters than the reserve covers would eat into the space promised to data blocks.
  if (bad * im->dspc > im->bad_block_slots) return fail(im, &scan);
  uint64_t avail = (clist_count(&im->erased) + openCount()) * im->dspc;
  // Holds back the unused part of the bad-block reserve and the slots already written in the open
  // cluster. With 10 erased clusters and 1 open, 100 slots each, a reserve of 200, one bad cluster
  // and write slot 30, it is 1100 - (100 + 30) = 970 free.
  uint64_t hold = im->bad_block_slots - bad * im->dspc + klfs_loc_slot(im->wpos.packed);
  // The count is unsigned, so a shortage is clamped to 0 instead of wrapping.
  im->free_slots = avail > hold ? avail - hold : 0;
  im->mount_free_slots = im->free_slots;

  blockset_destroy(scan.headerless);
  blockset_destroy(scan.older);
  scan = Scan{};
  klfs_replenish_ecp(im);
  // Updates queued during the mount wait until here, when the lists, the write position and the
  // free count are all set.
  if (im->deferred_count) klfs_apply_deferred_updates(im);
  klfs_trace(
      "klfs_open summary:\n\ttotal_slots     = %llu\n\tspare_slots     = %llu\n\tdirectory_slots = %llu\n\tbad_block_slots = "
      "%llu\n\tmin_free_slots  = %llu\n\tmax_meta_LBN    = %llu\n\tmax_data_LBN    = %llu\n",
      (unsigned long long)im->total_slots, (unsigned long long)im->spare_slots, (unsigned long long)im->directory_slots,
      (unsigned long long)im->bad_block_slots, (unsigned long long)im->min_free_slots, (unsigned long long)maxMeta,
      (unsigned long long)(im->data_lbn_count - 1));
  return im;
}
