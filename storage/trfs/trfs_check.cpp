// The consistency check of a mounted disk: volume placement, the map walk from the committed
// root, every item's entry and header, pointer blocks and the spare table.  A fault is printed
// and answered with an errno; nothing stops.
#include <string.h>

#include "storage/trfs/trfs_core.h"

namespace {

// Checks the structure of each volume on a mounted disk and stops at the first problem. trfs_check
// tests a volume's placement, then walk descends the map and adds up free items, then check_items
// examines the item headers, and last the spare table is tested. The order matters: items are
// looked up through the map only once the map itself has passed. The checker carries a transaction
// filled in by hand, through which the lookups find the worker, disk and volume and report their
// errors.
struct Checker {
  TrfsTransaction t;
  const TrfsParameters* p;
  TrfsVolume* v;
  uint32_t items;
};

// Makes the volume read-only as well as logging. Failed block reads in walk return TRFS_EIO
// without coming here.
int fault(Checker* c, const char* what, uint32_t where) {
  trfs_log("check of volume %s of disk %s: %s (%u).\n", c->v->entry.name, c->t.disk->name, what,
           where);
  c->v->readOnly = true;
  return TRFS_EINCONSISTENT;
}

// Walks one map block of the given level; *freeCount gets the free items below it.
int walk(Checker* c, uint32_t block, uint32_t level, uint32_t levels, uint32_t base,
         uint32_t* freeCount) {
  TrfsVolume* v = c->v;
  if (block < v->entry.first || block >= v->entry.end)
    return fault(c, "map block outside the volume", block);
  int err = 0;
  TrfsBuffer* b = trfs_cache_read(c->t.worker, reinterpret_cast<uintptr_t>(c->t.disk), block, &err);
  if (!b)
    return TRFS_EIO;
  // Working from a copy lets the buffer go before the recursion, so a deep map holds no cache
  // references. blockSize must not exceed 4096, and each level uses that much stack.
  uint8_t copy[4096];
  memcpy(copy, b->data, c->p->blockSize);
  trfs_cache_release(c->t.worker, b);
  uint32_t sum = 0;
  bool ended = false;
  // Items covered by one entry of this level. With 3 levels of 512 entries it is 262144 at level
  // 0, 512 at level 1 and 1 at level 2; entry 2 of a level 1 block with base 262144 therefore
  // starts at item 263168.
  uint64_t span = 1;
  for (uint32_t k = level + 1; k < levels; k++)
    span *= c->p->mapEntries;
  for (uint32_t i = 0; i < c->p->mapEntries; i++) {
    TrfsMapEntry e = trfs_map_load(copy, i);
    if (e.block == TRFS_NONE) {
      ended = true;
      continue;
    }
    // Used entries must come first, without gaps.
    if (ended)
      return fault(c, "used map entry after an empty one", block);
    if (e.block == block)
      return fault(c, "map entry names its own block", block);
    for (uint32_t k = 0; k < i; k++)
      if (trfs_map_load(copy, k).block == e.block)
        return fault(c, "two map entries name one block", block);
    uint32_t item = base + static_cast<uint32_t>(i * span);
    if (level + 1 < levels) {
      uint32_t below = 0;
      int rc = walk(c, e.block, level + 1, levels, item, &below);
      if (rc)
        return rc;
      // In an upper level the entry's word is the number of free items below it; in the lowest
      // level it is the item's id word, tested further down.
      if (below != e.word)
        return fault(c, "free count does not match the entries below", block);
      sum += below;
      continue;
    }
    uint32_t tag = trfs_id_tag(e.word);
    bool isFree = e.word & TRFS_ID_FREE;
    // The free flag and the free tag must agree: one without the other is a fault.
    if (tag >= TRFS_TAG_LIMIT || isFree != (tag == TRFS_TAG_FREE))
      return fault(c, "bad tag or free flag", item);
    if (e.block < v->entry.first || e.block >= v->entry.end)
      return fault(c, "item block outside the volume", item);
    // Items below firstRegular must be spares, and spares may not appear above it.
    if ((tag == TRFS_TAG_SPARE) != (item < v->entry.firstRegular))
      return fault(c, "spare item outside the spare range", item);
    sum += isFree;
    c->items++;
  }
  *freeCount = sum;
  return TRFS_OK;
}

// Looks up every regular item as a header. Items of other kinds fail that lookup and are passed
// over; any other lookup error ends the check with TRFS_EIO.
int check_items(Checker* c) {
  TrfsVolume* v = c->v;
  const TrfsParameters& p = *c->p;
  for (uint32_t n = v->entry.firstRegular; n < v->committed.itemCount; n++) {
    TrfsBuffer* b = trfs_map_lookup(&c->t, n, TRFS_TAG_HEADER, false);
    if (!b) {
      if (c->t.error == TRFS_EWRONGKIND || c->t.error == TRFS_EINCONSISTENT) {
        c->t.error = 0;  // another kind of item: checked through its owner's pointers
        continue;
      }
      return TRFS_EIO;
    }
    // Copied so that the buffer is released before the lookups of the first data block and the
    // parent.
    uint8_t h[4096];
    memcpy(h, b->data, p.blockSize);
    trfs_cache_release(c->t.worker, b);
    TrfsItemId own = trfs_id_load(h + TRFS_IH_ID);
    TrfsItemId parent = trfs_id_load(h + TRFS_IH_PARENT);
    uint8_t type = h[TRFS_IH_TYPE];
    uint64_t size = trfs_be64_load(h + TRFS_IH_SIZE);
    if (own.item != n || trfs_id_tag(own.idWord) != TRFS_TAG_HEADER)
      return fault(c, "item header names another item", n);
    if (trfs_id_tag(parent.idWord) != TRFS_TAG_HEADER || parent.item < v->entry.firstRegular ||
        parent.item >= v->committed.itemCount)
      return fault(c, "bad parent id", n);
    if (type != TRFS_TYPE_FILE && type != TRFS_TYPE_DIRECTORY)
      return fault(c, "bad item type", n);
    if (size > trfs_be64_load(h + TRFS_IH_LIMIT) ||
        trfs_be64_load(h + TRFS_IH_RESERVED64) > trfs_be64_load(h + TRFS_IH_LIMIT))
      return fault(c, "size beyond the limit", n);
    if (type == TRFS_TYPE_DIRECTORY && size % TRFS_DIR_RECORD)
      return fault(c, "directory size not whole records", n);
    if (type == TRFS_TYPE_DIRECTORY) {
      if (size < TRFS_DIR_RECORD)
        return fault(c, "directory without its header", n);
      uint32_t count = 0;
      // The entry count is the first word of the directory's contents, which lie in the header
      // itself when small enough and otherwise in the first data block.
      if (size <= p.inlineCapacity) {
        count = pb_be32_load(h + TRFS_IH_INLINE);
      } else {
        uint32_t first = pb_be32_load(h + TRFS_IH_DIRECT);
        TrfsBuffer* db = first == TRFS_NONE ? nullptr
                                            : trfs_map_lookup(&c->t, first, TRFS_TAG_DATA, false);
        if (!db)
          return fault(c, "directory without its first block", n);
        count = pb_be32_load(db->data);
        trfs_cache_release(c->t.worker, db);
      }
      // One leading record plus one per entry: a count of 3 needs a size of exactly 4 records. The
      // 64-bit product keeps a damaged count from wrapping to a matching size.
      if (TRFS_DIR_RECORD + static_cast<uint64_t>(count) * TRFS_DIR_RECORD != size)
        return fault(c, "directory count does not match its size", n);
    }
    // Only the volume's root directory may name itself as parent.
    if (parent.item == n) {
      if (!trfs_id_equal(own, v->entry.rootDir))
        return fault(c, "item is its own parent", n);
    } else {
      uint8_t ptype = 0;
      if (trfs_item_stat(&c->t, parent, &ptype, nullptr, nullptr) || ptype != TRFS_TYPE_DIRECTORY) {
        c->t.error = 0;
        return fault(c, "parent is not a directory", n);
      }
    }
    if (size > p.inlineCapacity) {
      // Pointers: used ones first, all in the regular range.
      uint32_t blocks = static_cast<uint32_t>((size + p.blockSize - 1) / p.blockSize);
      bool ended = false;
      for (uint32_t i = 0; i < p.direct; i++) {
        uint32_t ptr = pb_be32_load(h + TRFS_IH_DIRECT + 4 * i);
        if (ptr == TRFS_NONE) {
          ended = true;
          continue;
        }
        // With 4096-byte blocks, a size of 10000 rounds up to 3 blocks, so pointers 0 to 2 may be
        // used and a later one is a fault, as is one after a gap.
        if (ended || i >= blocks || ptr < v->entry.firstRegular || ptr >= v->committed.itemCount)
          return fault(c, "bad direct pointer", n);
      }
    }
  }
  return TRFS_OK;
}

}  // namespace

int trfs_check(TrfsWorker* w, TrfsDisk* d) {
  if (!d->mounted)
    return TRFS_ENODEV;
  d->maintenance = true;
  int rc = TRFS_OK;
  for (uint32_t i = 0; i < d->volumeCount && rc == TRFS_OK; i++) {
    TrfsVolume* v = &d->volumes[i];
    const TrfsVolumeEntry& e = v->entry;
    Checker c = {};
    c.t.worker = w;
    c.t.client = w->client;
    c.t.disk = d;
    c.t.volume = v;
    c.t.volumeIndex = i;
    c.t.diskIndex = d->index;
    c.p = &d->server->params;
    c.v = v;
    // Volumes must be listed in ascending order. The end is exclusive, so a volume may start
    // exactly where the previous one ends.
    if (e.first >= e.end || e.first < d->geometry.areaFirst || e.end > d->geometry.areaEnd ||
        (i > 0 && e.first < d->volumes[i - 1].entry.end)) {
      rc = fault(&c, "volume outside the volume area or overlapping", i);
      break;
    }
    // From here on failures are carried in rc rather than returned, so that the flag is cleared
    // again below in each case.
    v->mounting = true;
    uint32_t freeCount = 0;
    rc = walk(&c, v->committed.topBlock, 0, v->committed.levels, 0, &freeCount);
    // The top block has no entry above it to hold its free count, so the committed root's figure
    // is compared instead.
    if (rc == TRFS_OK && freeCount != v->committed.freeItems)
      rc = fault(&c, "root free count does not match the map", freeCount);
    if (rc == TRFS_OK)
      rc = check_items(&c);
    for (uint32_t a = 0; rc == TRFS_OK && a < v->spareCapacity; a++) {
      uint32_t s = v->spares[a].spare;
      if (s < e.first || s >= e.end)
        rc = fault(&c, "spare block outside the volume", s);
      // Each spare is compared with those before it, so a repeated block is found at its second
      // listing.
      for (uint32_t b = 0; rc == TRFS_OK && b < a; b++)
        if (v->spares[b].spare == s)
          rc = fault(&c, "spare block listed twice", s);
    }
    v->mounting = false;
  }
  d->maintenance = false;
  if (rc) {
    // A disk that fails its check is not served: requests naming it get errno 19.
    d->mounted = false;
    trfs_log("failed to check disk: %s.\n", d->name);
  }
  return rc;
}
