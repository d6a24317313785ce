// Mount of a disk, the root write of a commit and the consistency check.
#include <string.h>

#include "storage/trfs/trfs_core.h"

namespace {

// One direct device transfer (header, volume table, root slots) through the scratch buffer,
// with the client lock given up like every other device transfer.
int device_io(TrfsWorker* w, TrfsDisk* d, uint32_t deviceBlock, uint8_t* data, uint32_t bytes,
              bool write) {
  trfs_client_unlock(w);
  trfs_mutex_lock(&d->device.mutex);
  int rc = write ? d->device.ops.write(&d->device, deviceBlock, data, bytes)
                 : d->device.ops.read(&d->device, deviceBlock, data, bytes);
  trfs_mutex_unlock(&d->device.mutex);
  if (w->client->workerCount > 1)
    trfs_mutex_lock(&w->client->lock);
  TRFS_ASSERT(w->client->holder == nullptr);
  w->client->holder = w;
  if (write)
    w->client->cache.deviceWrites++;
  else
    w->client->cache.deviceReads++;
  return rc == 0 ? TRFS_OK : TRFS_EIO;
}

int refuse(TrfsDisk* d, const char* reason, int error) {
  trfs_log("can't mount \"%s\", %s.\n", d->name, reason);
  return error;
}

bool location_ok(const TrfsDisk* d, const TrfsLocation& l, uint32_t maxCount) {
  return l.deviceCount >= 1 && l.deviceCount <= maxCount && l.deviceBlock < d->device.blockCount &&
         l.deviceCount <= d->device.blockCount - l.deviceBlock;
}

// Reads a root slot and checks its record; the entries are copied into roots.
int read_slot(TrfsWorker* w, TrfsDisk* d, const TrfsLocation& l, uint8_t* data, uint32_t* sequence,
              TrfsRootEntry* roots) {
  int rc = device_io(w, d, l.deviceBlock, data, l.deviceCount * d->device.blockSize, false);
  if (rc)
    return refuse(d, "root slot unreadable", rc);
  if (pb_be32_load(data) != 0 || pb_be32_load(data + 4) != d->volumeCount ||
      pb_be32_load(data + 8) != sizeof(TrfsRootEntry))
    return refuse(d, "bad root slot", TRFS_EINCONSISTENT);
  *sequence = pb_be32_load(data + 12);
  const TrfsParameters& p = d->server->params;
  for (uint32_t v = 0; v < d->volumeCount; v++) {
    TrfsRootEntry& r = roots[v];
    trfs_root_entry_load(&r, data + TRFS_ROOT_ENTRIES + 16 * v);
    const TrfsVolumeEntry& e = d->volumes[v].entry;
    uint64_t reach = 1;
    for (uint32_t i = 0; i < r.levels && i < 3; i++)
      reach *= p.mapEntries;
    if (r.levels < 1 || r.levels > 3 || r.topBlock < e.first || r.topBlock >= e.end ||
        r.itemCount > reach || r.freeItems > r.itemCount || r.itemCount < e.firstRegular)
      return refuse(d, "bad root entry", TRFS_EINCONSISTENT);
  }
  return TRFS_OK;
}

// Finds items whose parent directory no longer lists them, from item `from` on; at most
// `room` of them go to out.  Such an item is what a cut leaves between the steps of an unlink,
// a remove or a replacing rename: its name was taken away first and the emptying steps may
// commit before the item is freed.  Only files and empty directories are ever left so.
uint32_t find_unlisted(TrfsWorker* w, TrfsVolume* v, uint32_t* from, TrfsItemId* out,
                       uint8_t* out_types, uint32_t room) {
  TrfsTransaction t = {};
  t.worker = w;
  t.client = w->client;
  t.disk = v->disk;
  t.volume = v;
  t.diskIndex = v->disk->index;
  t.volumeIndex = v->index;
  uint32_t found = 0;
  TrfsItemId root = v->entry.rootDir;
  for (; *from < v->committed.itemCount && found < room; (*from)++) {
    t.error = 0;
    TrfsBuffer* b = trfs_map_lookup(&t, *from, TRFS_TAG_HEADER, false);
    if (!b)
      continue;  // free, or a data or pointer block
    TrfsItemId id = trfs_id_load(b->data + TRFS_IH_ID);
    TrfsItemId parent = trfs_id_load(b->data + TRFS_IH_PARENT);
    uint8_t type = b->data[TRFS_IH_TYPE];
    trfs_cache_release(w, b);
    if (id.item != *from || trfs_id_equal(id, root) || trfs_id_equal(parent, id))
      continue;
    uint8_t parentType = 0;
    t.error = 0;
    int rc = trfs_item_stat(&t, parent, &parentType, nullptr, nullptr);
    if (rc == TRFS_EIO)
      continue;  // unreadable: nothing is decided on a guess
    if (rc != TRFS_OK || parentType != TRFS_TYPE_DIRECTORY)
      continue;  // only a parent read whole decides
    TrfsDirEntry entry;
    if (trfs_dir_find_id(&t, parent, id, &entry) == TRFS_ENOENT && t.error == TRFS_OK) {
      out_types[found] = type;
      out[found++] = id;
    }
  }
  return found;
}

// Frees the items no directory lists, then commits, so that their blocks come back for good.
void reclaim_unlisted(TrfsWorker* w, TrfsVolume* v) {
  constexpr uint32_t kBatch = 16;
  TrfsItemId ids[kBatch];
  uint8_t types[kBatch];
  uint32_t from = v->entry.firstRegular, freed = 0;
  for (;;) {
    uint32_t n = find_unlisted(w, v, &from, ids, types, kBatch);
    if (v->readOnly) {
      // The scan met damage: nothing is freed on a volume that is not sound.  The damage is
      // reported where a request meets it, as on a volume that was never scanned.
      v->readOnly = false;
      return;
    }
    for (uint32_t i = 0; i < n; i++) {
      TrfsTransaction t;
      TrfsTarget target = {nullptr, 0, -1, v};
      TrfsBudget budget = {1, 0, 0};
      if (trfs_begin(&t, w, &target, true, &budget, true) != TRFS_OK)
        continue;
      int rc = types[i] == TRFS_TYPE_DIRECTORY ? trfs_file_resize(&t, ids[i], 0)
                                               : trfs_file_truncate(&t, ids[i], 0);
      if (rc == TRFS_OK && trfs_item_free(&t, ids[i]) == TRFS_OK)
        freed++;
      trfs_end(&t);
    }
    if (n < kBatch)
      break;
  }
  if (freed) {
    trfs_log("volume %s of disk %s: freed %u unlisted items.\n", v->entry.name, v->disk->name,
             freed);
    trfs_sync(w, v);
  }
}

}  // namespace

int trfs_mount(TrfsWorker* w, TrfsDisk* d) {
  const TrfsParameters& p = d->server->params;
  int rc = trfs_device_open(d);
  if (rc)
    return rc;
  d->mounted = false;
  d->maintenance = true;
  TrfsBuffer* s = trfs_cache_scratch(w);
  if (!s) {
    d->maintenance = false;
    return TRFS_EIO;
  }
  uint8_t* data = s->data;
  uint32_t per = p.blockSize / d->device.blockSize;
  TrfsRootEntry rootsA[TRFS_MAX_VOLUMES];
  TrfsRootEntry rootsB[TRFS_MAX_VOLUMES];
  uint32_t seqA = 0, seqB = 0;
  TrfsDiskHeader h;
  auto fail = [&](int error) {
    trfs_cache_scratch_release(w, s);
    d->maintenance = false;
    return error;
  };

  if ((rc = device_io(w, d, 0, data, p.blockSize, false)) != 0)
    return fail(refuse(d, "header unreadable", rc));
  trfs_header_load(&h, data);
  if (memcmp(h.magic, "trfs_v1_le", 11) == 0)
    return fail(refuse(d, "bad endian", TRFS_ENODEV));
  if (memcmp(h.magic, "trfs_v1_be", 11) != 0)
    return fail(TRFS_ENODEV);
  if (h.blockSize != p.blockSize)
    return fail(refuse(d, "bad blockSize", TRFS_ENODEV));
  if (h.fsVersion != 1)
    return fail(refuse(d, "bad fsVersion", TRFS_ENODEV));
  if (h.sizeofDiskSize != 8)
    return fail(refuse(d, "bad sizeof(diskSize)", TRFS_ENODEV));
  if (h.sizeofFileSize != 8)
    return fail(refuse(d, "bad sizeof(fileSize)", TRFS_ENODEV));
  if (h.sizeofTime != 4)
    return fail(refuse(d, "bad sizeof(time)", TRFS_ENODEV));
  if (h.sizeofDirHeader != 0x40)
    return fail(refuse(d, "bad sizeof(dirHeader)", TRFS_ENODEV));
  if (h.sizeofDirEntry != 0x40)
    return fail(refuse(d, "bad szeof(dirEnt)", TRFS_ENODEV));
  if (h.sizeofItemHeader != 0x40)
    return fail(refuse(d, "bad sizeof(itemHeader)", TRFS_ENODEV));
  if (h.volumeCount > TRFS_MAX_VOLUMES)
    return fail(refuse(d, "too many volumes", TRFS_ENODEV));
  // Words every writer of the format sets; a disk without them is not one we wrote.
  if (h.one != 1 || h.one32 != 1 || h.headerSize != TRFS_HEADER_BYTES || h.zero != 0)
    return fail(refuse(d, "bad header", TRFS_ENODEV));
  uint64_t fsBlocks = d->device.size / p.blockSize;
  if (h.devicePerBlock != per || !location_ok(d, h.volumeTable, per) ||
      !location_ok(d, h.slotA, 1) || !location_ok(d, h.slotB, 1) || h.areaFirst >= h.areaEnd ||
      h.areaEnd > fsBlocks)
    return fail(refuse(d, "bad geometry", TRFS_ENODEV));
  d->geometry = h;

  if ((rc = device_io(w, d, h.volumeTable.deviceBlock, data,
                      h.volumeTable.deviceCount * d->device.blockSize, false)) != 0)
    return fail(refuse(d, "volume table unreadable", rc));
  if (pb_be32_load(data + 4) != h.volumeCount || pb_be32_load(data + 8) != sizeof(TrfsVolumeEntry) ||
      TRFS_VOLUME_TABLE_ENTRIES + h.volumeCount * sizeof(TrfsVolumeEntry) >
          h.volumeTable.deviceCount * d->device.blockSize)
    return fail(refuse(d, "bad volume table", TRFS_EINCONSISTENT));
  d->volumeCount = h.volumeCount;
  for (uint32_t v = 0; v < d->volumeCount; v++) {
    TrfsVolume* vol = &d->volumes[v];
    memset(vol, 0, sizeof *vol);
    vol->disk = d;
    vol->index = v;
    TrfsVolumeEntry& e = vol->entry;
    trfs_volume_entry_load(&e, data + TRFS_VOLUME_TABLE_ENTRIES + sizeof(TrfsVolumeEntry) * v);
    uint32_t spares = e.spareCount < TRFS_MAX_SPARES ? e.spareCount : TRFS_MAX_SPARES;
    if (e.first >= e.end || e.first < h.areaFirst || e.end > h.areaEnd ||
        (v > 0 && e.first < d->volumes[v - 1].entry.end) || e.firstSpare != 0 ||
        e.firstRegular < spares || e.rootDir.item < e.firstRegular)
      return fail(refuse(d, "bad volume entry", TRFS_EINCONSISTENT));
  }

  if ((rc = read_slot(w, d, h.slotA, data, &seqA, rootsA)) != 0)
    return fail(rc);
  if ((rc = read_slot(w, d, h.slotB, data, &seqB, rootsB)) != 0)
    return fail(rc);
  // The newer slot wins by serial-number order: a slot whose write failed keeps its older
  // sequence, and the sequence only advances after a root write succeeded.
  bool useB = static_cast<int32_t>(seqB - seqA) > 0;
  uint32_t seq = useB ? seqB : seqA;
  if ((seq & 1) != (useB ? 1u : 0u))
    return fail(refuse(d, "bad root sequence", TRFS_EINCONSISTENT));
  d->sequence = seq;
  trfs_cache_scratch_release(w, s);

  for (uint32_t v = 0; v < d->volumeCount; v++) {
    TrfsVolume* vol = &d->volumes[v];
    vol->committed = vol->working = useB ? rootsB[v] : rootsA[v];
    vol->mounting = true;
    vol->spareCapacity = vol->entry.spareCount < TRFS_MAX_SPARES ? vol->entry.spareCount
                                                                 : TRFS_MAX_SPARES;
    vol->sparesAvailable = vol->spareCapacity;
    vol->sparesUsed = 0;
    TrfsTransaction t = {};
    t.worker = w;
    t.client = w->client;
    t.disk = d;
    t.volume = vol;
    t.diskIndex = d->index;
    t.volumeIndex = v;
    for (uint32_t i = 0; i < vol->spareCapacity; i++) {
      TrfsBuffer* b = trfs_map_lookup(&t, i, TRFS_TAG_SPARE, false);
      if (!b) {
        d->maintenance = false;
        vol->mounting = false;
        return refuse(d, "bad spare items", t.error ? t.error : TRFS_EINCONSISTENT);
      }
      uint32_t block = b->block;
      trfs_cache_release(w, b);
      if (block < vol->entry.first || block >= vol->entry.end) {
        d->maintenance = false;
        vol->mounting = false;
        return refuse(d, "bad spare items", TRFS_EINCONSISTENT);
      }
      vol->spares[i] = {TRFS_NONE, block};
    }
    uint64_t lf = vol->entry.largestFile;
    uint64_t one = static_cast<uint64_t>(p.direct) + p.perIndirect;
    vol->depth = lf < one ? 1 : lf < one + p.doubleCount ? 2 : 3;
    vol->mounting = false;
  }
  d->mounted = true;
  // Still in maintenance: every caller may write while the leftovers of a cut are freed.
  for (uint32_t v = 0; v < d->volumeCount; v++)
    if (!d->volumes[v].readOnly)
      reclaim_unlisted(w, &d->volumes[v]);
  d->maintenance = false;
  return TRFS_OK;
}

int trfs_root_write(TrfsWorker* w, TrfsDisk* d) {
  TrfsBuffer* s = trfs_cache_scratch(w);
  if (!s)
    return TRFS_EIO;
  uint8_t* data = s->data;
  memset(data, 0, d->server->params.blockSize);
  // The sequence advances only once the slot is written: after a failed write the retry goes to
  // the same slot, and the other slot still holds the current root.
  uint32_t next = d->sequence + 1;
  pb_be32_store(data + 4, d->volumeCount);
  pb_be32_store(data + 8, sizeof(TrfsRootEntry));
  pb_be32_store(data + 12, next);
  for (uint32_t v = 0; v < d->volumeCount; v++)
    trfs_root_entry_store(&d->volumes[v].committed, data + TRFS_ROOT_ENTRIES + 16 * v);
  const TrfsLocation& slot = (next & 1) ? d->geometry.slotB : d->geometry.slotA;
  TRFS_ASSERT(slot.deviceCount == 1);
  int rc = device_io(w, d, slot.deviceBlock, data, d->device.blockSize, true);
  trfs_cache_scratch_release(w, s);
  if (rc == 0)
    d->sequence = next;
  return rc;
}
