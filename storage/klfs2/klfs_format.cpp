// The formatter: a new, empty image on an instance's flash.  Its parameters are checked against
// the flash before anything is erased, so that an impossible request leaves the old image.
#include <string.h>

#include "storage/klfs2/klfs_image.h"
#include "storage/klfs2/klfs_trace.h"

namespace {

// Rounds up without a special case for zero: a = 0 gives 0, and 16 blocks over 640 entries give 1
// cluster.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Shape of one directory tree: n blocks are mapped through depth levels, which together take the
// given number of clusters. A depth of 0 means no directory clusters at all.
struct Tree {
  uint64_t n;
  uint32_t depth;
  uint64_t clusters;
};

// Writes one tree into the type-1 clusters from *next on; its top into *top.
void writeTree(PhysicalStorage* p, const Tree& t, uint64_t dspc, const uint64_t* dirs, uint64_t dirCount,
               uint64_t* next, uint64_t* top, uint8_t* node) {
  const uint64_t f = 64 * dspc;
  *top = KLFS_NO_LOCATION;
  // With no levels, *next stays put and the top stays empty, so the next tree starts at the same
  // cluster.
  if (t.depth == 0) return;
  uint64_t pow[9];
  pow[0] = 1;
  for (uint32_t i = 1; i <= t.depth; ++i) pow[i] = pow[i - 1] * f;
  uint64_t levelStart = *next;
  for (uint32_t k = 0; k < t.depth; ++k) {
    // Levels lie one after another in dirs, top first, so the children of this level start right
    // behind its own clusters. With f = 640, n = 10000 and depth 2, level 0 takes ceil(10000 /
    // 409600) = 1 cluster and level 1 takes 16, at levelStart + 1.
    uint64_t count = ceilDiv(t.n, pow[t.depth - k]);
    uint64_t childCount = k + 1 < t.depth ? ceilDiv(t.n, pow[t.depth - k - 1]) : 0;
    uint64_t childStart = levelStart + count;
    if (k == 0 && levelStart < dirCount) *top = klfs_pack(dirs[levelStart], 0);
    for (uint64_t j = 0; j < count * dspc; ++j) {
      for (uint32_t e = 0; e < 64; ++e) {
        uint64_t child = j * 64 + e;
        uint64_t v = KLFS_NO_LOCATION;
        // Only the upper levels get pointers, and only to children that exist. Entries of the
        // lowest level all stay KLFS_NO_LOCATION, since no block has been written yet.
        if (k + 1 < t.depth && child < childCount && childStart + child < dirCount)
          v = klfs_pack(dirs[childStart + child], 0);
        klfs_put_be(node + e * 8, 8, v);
      }
      uint64_t ci = levelStart + j / dspc;
      if (ci < dirCount) p->ops.write_slot(p, dirs[ci], uint32_t(j % dspc), node, KLFS_NO_LOCATION, LbnSpaceNone);
    }
    levelStart += count;
  }
  *next = levelStart;
}

// Sums the levels from the top down, rounding each one up: n = 10000, f = 640 and depth 2 give 1 +
// 16 = 17. The depth is passed in, not derived, so a tree can keep its depth when n shrinks.
uint64_t treeClusters(uint64_t n, uint64_t f, uint32_t depth) {
  uint64_t total = 0, pow = 1;
  for (uint32_t i = 0; i < depth; ++i) pow *= f;
  for (uint32_t k = 0; k < depth; ++k) {
    total += ceilDiv(n, pow);
    pow /= f;
  }
  return total;
}

}  // namespace

// Returns 0 once the root has been written and -1 on any failure. A spare count of all ones asks
// for a default. Known bad sectors come from `given`, else from the image already on the flash,
// else from a probe.
int klfs_format(KlfsStorage* storage, uint64_t spare_slots, uint64_t spare_clusters, BlockSet* given) {
  if (!storage) return -1;
  BlockSet* badSectors = blockset_create(0, 1, storage->total_sectors - 1);
  BlockSet* badClusters = blockset_create(0, 0, 0);
  PhysicalStorage* p = badSectors && badClusters ? phys_create(storage, 31, badSectors, badClusters) : nullptr;
  int result = -1;
  uint64_t* dirs = nullptr;
  ObjectPool views{};
  uint8_t* node = nullptr;
  // The block that follows confines its locals, because C++ does not allow a goto to jump past
  // initialisations into their scope.
  if (!p) goto done;
  {
    const uint64_t total = phys_total_clusters(p), dspc = phys_data_slots_per_cluster(p), f = 64 * dspc;
    if (spare_slots == ~uint64_t(0)) spare_slots = phys_total_data_slots(p) / 16;
    blockset_set_bound(badClusters, total - 1);
    auto take = [&](BlockSet* from) {
      for (uint64_t s = 0; blockset_next(from, &s); ++s) phys_mark_bad(p, s);
    };
    if (given) {
      take(given);
    } else {
      KlfsImage* old = klfs_open(storage);
      if (old) {
        take(old->bad_sectors);
        klfs_close(old);
      } else {
        phys_bad_from_probe(p);
      }
    }
    // This default is twice the number of bad sectors, so it has to wait until they have been
    // collected above.
    if (spare_clusters == ~uint64_t(0)) spare_clusters = 2 * blockset_count(badSectors);
    // One map block lists 64 sectors. 100 spare clusters need two blocks, so the highest number is
    // 1; with no spares, block 0 still exists.
    uint64_t maxMeta = spare_clusters ? ceilDiv(spare_clusters, 64) - 1 : 0;
    Tree data{0, 0, 0}, meta{0, 0, 0};
    uint64_t all = phys_total_data_slots(p);
    uint64_t reserve = spare_slots + spare_clusters * dspc;
    uint64_t n = all > reserve ? all - reserve : 0;
    // Sizes the tree for more blocks than will remain, as directory and log space are not yet
    // deducted. The cluster count is therefore an upper bound; with f = 640, 10000 blocks go to 16
    // and then 1, giving depth 2 and 17 clusters.
    while (n > 1) {
      n = ceilDiv(n, f);
      ++data.depth;
      data.clusters += n;
    }
    uint64_t m = maxMeta + 1;
    while (m >= 2) {
      m = ceilDiv(m, f);
      meta.clusters += m;
      ++meta.depth;
    }
    // Unlike the data tree, the meta tree has at least one level, even for a single map block.
    if (meta.depth == 0) {
      meta.depth = 1;
      meta.clusters = 1;
    }
    uint32_t maxDepth = data.depth > meta.depth ? data.depth : meta.depth;
    // Adds one cluster for each level of the deeper tree. 17 data clusters, 1 meta cluster and
    // depth 2 make 20 clusters, or 200 slots at 10 per cluster.
    uint64_t dirSlots = (data.clusters + meta.clusters + maxDepth) * dspc;
    // Room for maxMeta + 1 map blocks and the root.
    uint64_t logSlots = maxMeta + 2;
    uint64_t good = total - blockset_count(badClusters);
    // Everything that can be known before erasing is checked here.
    if (blockset_count(badClusters) > spare_clusters) {
      klfs_log_print("Error: Too many bad blocks for the requested spare block count.\n");
      goto done;
    }
    uint64_t needed = reserve + logSlots + dspc + 1 + dirSlots;
    uint64_t clustersNeeded = ceilDiv(dirSlots, dspc) + ceilDiv(logSlots, dspc) + 1;
    if (good * dspc < spare_slots || good * dspc <= needed || good < clustersNeeded + spare_clusters) {
      klfs_log_print("Error: Too many bad blocks for the requested spare slot count.\n");
      goto done;
    }
    // Bad clusters are not deducted here: there are at most spare_clusters of them, and the
    // reserve already covers those. The depths found above are kept; only the cluster counts are
    // recomputed for the final n.
    data.n = all - needed;
    meta.n = maxMeta + 1;
    data.clusters = treeClusters(data.n, f, data.depth);
    meta.clusters = treeClusters(meta.n, f, meta.depth);

    // The new generation is one above the highest in any readable header, so it differs from every
    // one found. The headers have to be read before the clusters are prepared anew.
    uint64_t generation = 0;
    bool anyHeader = false;
    for (uint64_t c = 0; c < total; ++c) {
      uint64_t g;
      if (p->ops.read_header(p, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g, nullptr)) {
        if (!anyHeader || g > generation) generation = g;
        anyHeader = true;
      }
    }
    if (anyHeader) ++generation;
    phys_unlock_clusters(p, 0, total - 1);

    dirs = static_cast<uint64_t*>(klfs_port_calloc(sizeof(uint64_t) * total));
    if (!dirs) goto done;
    uint64_t dirCount = 0, firstLog = KLFS_NO_LOCATION, firstLogSeq = 0;
    uint64_t logClusters[64];
    uint64_t logCount = 0;
    uint64_t dirDone = 0, logDone = 0;
    for (uint64_t c = 0; c < total; ++c) {
      // Directory clusters come first, then the log, then the rest as erased. The totals advance
      // only on success, so when a cluster cannot be prepared the next one is tried for the same
      // purpose.
      uint32_t type = dirDone < dirSlots ? ClusterTypeDirectory : logDone < logSlots ? ClusterTypeData : ClusterTypeErased;
      uint64_t seq;
      if (!phys_prepare_cluster(p, c, spare_slots, spare_clusters, KLFS_BLOCK_BYTES, type, generation, &seq)) continue;
      if (type == ClusterTypeDirectory) {
        dirs[dirCount++] = c;
        dirDone += dspc;
      } else if (type == ClusterTypeData) {
        if (firstLog == KLFS_NO_LOCATION) {
          firstLog = c;
          firstLogSeq = seq;
        }
        if (logCount < 64) logClusters[logCount++] = c;
        logDone += dspc;
      }
    }
    // Checked again because the set may have grown while clusters were being prepared. A failure
    // from here on no longer leaves the old image in place.
    if (blockset_count(badClusters) > spare_clusters) {
      klfs_log_print("Error: Too many bad blocks for the requested spare block count.\n");
      goto done;
    }
    if (phys_total_data_slots(p) - blockset_count(badClusters) * dspc < spare_slots || firstLog == KLFS_NO_LOCATION ||
        dirDone < dirSlots) {
      klfs_log_print("Error: Too many bad blocks for the requested spare slot count.\n");
      goto done;
    }
    if (!pool_create(&views, "KlfsImageView", KLFS_BLOCK_BYTES, 8, KLFS_IMAGE_VIEWS, 0, 0)) goto done;
    node = static_cast<uint8_t*>(pool_alloc(&views));
    uint64_t next = 0, dataTop, metaTop;
    // Both trees draw on the same list: the data tree takes the first clusters and leaves `next`
    // where the meta tree begins.
    writeTree(p, data, dspc, dirs, dirCount, &next, &dataTop, node);
    writeTree(p, meta, dspc, dirs, dirCount, &next, &metaTop, node);
    // The bad-block map and the root go into the log, where the first mount's replay finds them.
    uint64_t li = 0;
    uint32_t slot = 0;
    // A slot that fails is skipped and the same block goes to the next one, moving on to the next
    // log cluster when needed. It returns false only when the remembered clusters are used up.
    auto writeLog = [&](const uint8_t* block, uint32_t space, uint64_t lbn) {
      while (li < logCount) {
        if (slot >= dspc) {
          ++li;
          slot = 0;
          continue;
        }
        if (p->ops.write_slot(p, logClusters[li], slot++, block, lbn, space)) return true;
      }
      return false;
    };
    uint64_t cursor = 0;
    bool haveBad = blockset_next(badSectors, &cursor);
    for (uint64_t b = 0; b <= maxMeta; ++b) {
      memset(node, 0xFF, KLFS_BLOCK_BYTES);
      // The cursor steps past each sector before the search resumes. Of 70 bad sectors, block 0
      // takes 64 and block 1 takes 6; unused entries, and whole blocks without sectors, keep the
      // 0xFF fill.
      for (uint32_t e = 0; e < 64 && haveBad; ++e) {
        klfs_put_be(node + e * 8, 8, cursor);
        ++cursor;
        haveBad = blockset_next(badSectors, &cursor);
      }
      writeLog(node, LbnSpaceMeta, b);
    }
    memset(node, 0, KLFS_BLOCK_BYTES);
    // Replay starts at slot 0 of the first log cluster, ahead of the map blocks, because the empty
    // trees hold no entry for them.
    klfs_put_be(node + ROOT_REPLAY_CLUSTER, 8, firstLog);
    klfs_put_be(node + ROOT_REPLAY_SEQUENCE, 8, firstLogSeq);
    klfs_put_be(node + ROOT_REPLAY_SLOT, 2, 0);
    klfs_put_be(node + ROOT_DATA_TOP, 8, dataTop);
    klfs_put_be(node + ROOT_META_TOP, 8, metaTop);
    klfs_put_be(node + ROOT_DATA_CLUSTERS, 8, data.clusters);
    klfs_put_be(node + ROOT_META_CLUSTERS, 8, meta.clusters);
    klfs_put_be(node + ROOT_DATA_DEPTH, 4, data.depth);
    klfs_put_be(node + ROOT_META_DEPTH, 4, meta.depth);
    klfs_put_be(node + ROOT_MAX_META_LBN, 8, maxMeta);
    klfs_put_be(node + ROOT_MAP_FIRST, 8, 0);
    klfs_put_be(node + ROOT_MAP_BLOCKS, 8, maxMeta + 1);
    if (!writeLog(node, LbnSpaceRoot, 0)) goto done;
    result = 0;
  }
done:
  // The buffer goes back before its pool is destroyed, and p goes before the two sets it was
  // created with.
  if (node) pool_free(&views, node);
  pool_destroy(&views);
  klfs_port_free(dirs);
  phys_destroy(p);
  blockset_destroy(badSectors);
  blockset_destroy(badClusters);
  return result;
}
