// Transactions: begin and end with spare reservations, copy-on-write through the spare table,
// commit, and the item map (walk, allocation, free).
#include <string.h>

#include "storage/trfs/trfs_core.h"

namespace {

uintptr_t key_of(const TrfsTransaction* t) { return reinterpret_cast<uintptr_t>(t->disk); }

bool in_volume(const TrfsVolume* v, uint32_t block) {
  return block >= v->entry.first && block < v->entry.end;
}

int set_error(TrfsTransaction* t, int error) {
  if (t->error == 0)
    t->error = error;
  return error;
}

// Walks the map entries of every spare item for writing, so that each map block a commit will
// change is a copy of this interval before anything else changes.
int copy_spare_map(TrfsTransaction* t);

enum MapOp { MAP_LOOKUP, MAP_FREE, MAP_SET_BLOCK, MAP_TOUCH };

TrfsBuffer* map_walk(TrfsTransaction* t, uint32_t n, uint32_t tag, MapOp op, bool forWrite,
                     uint32_t setBlock) {
  TrfsVolume* v = t->volume;
  const TrfsParameters& p = t->disk->server->params;
  if (forWrite && !t->writeAccess) {
    set_error(t, TRFS_EACCES);
    return nullptr;
  }
  TrfsRootEntry* root = t->writeAccess ? &v->working : &v->committed;
  bool spareOp = tag == TRFS_TAG_SPARE;
  if (n >= root->itemCount || (spareOp ? n >= v->entry.firstRegular : n < v->entry.firstRegular)) {
    if (t->writeAccess)
      trfs_inconsistent(t, "item number out of range");
    else
      set_error(t, TRFS_EINCONSISTENT);
    return nullptr;
  }
  uint32_t L = root->levels;
  uint32_t block = root->topBlock;
  if (!in_volume(v, block)) {
    trfs_inconsistent(t, "map block outside the volume");
    return nullptr;
  }
  int err = 0;
  TrfsBuffer* b;
  if (forWrite) {
    b = trfs_cow(t, &block, false);
    if (b)
      root->topBlock = block;
  } else {
    b = trfs_cache_read(t->worker, key_of(t), block, &err);
    if (!b)
      set_error(t, TRFS_EIO);
  }
  if (!b)
    return nullptr;
  for (uint32_t level = 0; level < L; level++) {
    uint32_t shift = (L - level - 1) * p.mapShift;
    uint32_t idx = (n >> shift) & (p.mapEntries - 1);
    TrfsMapEntry e = trfs_map_load(b->data, idx);
    if (level + 1 < L) {
      uint32_t child = e.block;
      if (child == TRFS_NONE || !in_volume(v, child) || child == block) {
        trfs_cache_release(t->worker, b);
        trfs_inconsistent(t, "bad map entry");
        return nullptr;
      }
      TrfsBuffer* cb;
      if (forWrite) {
        cb = trfs_cow(t, &child, false);
        if (cb) {
          e.block = child;
          if (op == MAP_FREE)
            e.word++;
          trfs_map_store(b->data, idx, e);
        }
      } else {
        cb = trfs_cache_read(t->worker, key_of(t), child, &err);
        if (!cb)
          set_error(t, TRFS_EIO);
      }
      trfs_cache_release(t->worker, b);
      if (!cb)
        return nullptr;
      b = cb;
      block = child;
      continue;
    }
    // The last level: the item's own entry.
    uint32_t etag = trfs_id_tag(e.word);
    bool freeFlag = e.word & TRFS_ID_FREE;
    if (e.block == TRFS_NONE || !in_volume(v, e.block) || etag >= TRFS_TAG_LIMIT ||
        freeFlag != (etag == TRFS_TAG_FREE)) {
      trfs_cache_release(t->worker, b);
      trfs_inconsistent(t, "bad item entry");
      return nullptr;
    }
    if (etag != tag) {
      trfs_cache_release(t->worker, b);
      if (etag == TRFS_TAG_FREE && tag == TRFS_TAG_HEADER)
        set_error(t, TRFS_EINCONSISTENT);  // a stale id of a freed item
      else if (t->writeAccess)
        trfs_inconsistent(t, "item of another kind");
      else
        set_error(t, TRFS_EWRONGKIND);
      return nullptr;
    }
    switch (op) {
      case MAP_FREE: {
        uint32_t gen = (trfs_id_generation(e.word) + 1) & 0xFFFFFF;
        e.word = (gen << 8) | (e.word & TRFS_ID_KEPT) | TRFS_ID_FREE;
        trfs_map_store(b->data, idx, e);
        root->freeItems++;
        return b;
      }
      case MAP_SET_BLOCK:
        e.block = setBlock;
        trfs_map_store(b->data, idx, e);
        return b;
      case MAP_TOUCH:
        return b;
      case MAP_LOOKUP: {
        uint32_t itemBlock = e.block;
        TrfsBuffer* ib;
        if (forWrite) {
          ib = trfs_cow(t, &itemBlock, false);
          if (ib && itemBlock != e.block) {
            e.block = itemBlock;
            trfs_map_store(b->data, idx, e);
          }
        } else {
          ib = trfs_cache_read(t->worker, key_of(t), itemBlock, &err);
          if (!ib)
            set_error(t, TRFS_EIO);
        }
        trfs_cache_release(t->worker, b);
        return ib;
      }
    }
  }
  return nullptr;
}

int copy_spare_map(TrfsTransaction* t) {
  TrfsVolume* v = t->volume;
  uint32_t perLeaf = t->disk->server->params.mapEntries;
  for (uint32_t i = 0; i < v->spareCapacity; i += perLeaf) {
    TrfsBuffer* b = map_walk(t, i, TRFS_TAG_SPARE, MAP_TOUCH, true, 0);
    if (!b)
      return t->error ? t->error : TRFS_EIO;
    trfs_cache_release(t->worker, b);
  }
  return TRFS_OK;
}

void sort_spares(TrfsSpare* s, uint32_t n) {
  for (uint32_t i = 1; i < n; i++) {
    TrfsSpare x = s[i];
    uint32_t j = i;
    while (j > 0 && s[j - 1].replaced > x.replaced) {
      s[j] = s[j - 1];
      j--;
    }
    s[j] = x;
  }
}

// After a commit is durable: the blocks of the items it left free hold nothing any root
// reaches, so the device may drop them.  Never before: until the new root is on the medium, the
// old one still names those blocks.  The blocks it replaced are dead too, but they are the next
// interval's spares and written again soon: telling the device would only cost it work.
void discard_dead_blocks(TrfsWorker* w, TrfsVolume* v) {
  TrfsDisk* d = v->disk;
  if (!d->device.ops.discard)
    return;
  // In small batches: a worker's stack is small.
  uint32_t blocks[32];
  uint32_t n = 0;
  auto add = [&](uint32_t block) {
    blocks[n++] = block;
    if (n == sizeof blocks / sizeof blocks[0]) {
      v->discards += trfs_cache_discard(w, reinterpret_cast<uintptr_t>(d), blocks, n);
      n = 0;
    }
  };
  // An item freed and handed out again in the same interval is in use: only the blocks of
  // items the committed map still lists as free, with the block they had when freed.
  TrfsTransaction t = {};
  t.worker = w;
  t.client = w->client;
  t.disk = d;
  t.volume = v;
  const TrfsParameters& p = d->server->params;
  for (uint32_t i = 0; i < v->freedCount; i++) {
    TrfsBuffer* b = map_walk(&t, v->freed[i].item, TRFS_TAG_FREE, MAP_TOUCH, false, 0);
    t.error = 0;
    if (!b)
      continue;
    TrfsMapEntry e = trfs_map_load(b->data, v->freed[i].item & (p.mapEntries - 1));
    trfs_cache_release(w, b);
    if (e.block == v->freed[i].block)
      add(e.block);
  }
  v->discards += trfs_cache_discard(w, reinterpret_cast<uintptr_t>(d), blocks, n);
}

}  // namespace

int trfs_inconsistent(TrfsTransaction* t, const char* what) {
  TrfsVolume* v = t->volume;
  if (v && !v->readOnly) {
    trfs_log("volume %s of disk %s is inconsistent (%s), now read-only.\n", v->entry.name,
             t->disk->name, what);
    v->readOnly = true;
  }
  return set_error(t, TRFS_EINCONSISTENT);
}

uint32_t trfs_budget_blocks(const TrfsVolume* v, const TrfsBudget* b) {
  uint32_t bs = v->disk->server->params.blockSize;
  uint32_t k = b->dirEntries;
  if (b->dataBytes)
    k += (b->dataBytes + 2 * bs - 2) / bs;
  return (b->items + k * v->depth + 1) * v->working.levels + 1;
}

TrfsBuffer* trfs_cow(TrfsTransaction* t, uint32_t* block, bool whole) {
  TrfsVolume* v = t->volume;
  uint32_t old = *block;
  int err = 0;
  if (!t->writeAccess) {
    set_error(t, TRFS_EACCES);
    return nullptr;
  }
  // A spare handed out in this interval is already a private copy: change it in place.
  for (uint32_t i = 0; i < v->sparesUsed; i++) {
    if (v->spares[i].spare == old) {
      TrfsBuffer* b = whole ? trfs_cache_new(t->worker, key_of(t), old, &err)
                            : trfs_cache_read(t->worker, key_of(t), old, &err);
      if (!b) {
        set_error(t, TRFS_EIO);
        return nullptr;
      }
      trfs_cache_set_dirty(t->worker, b);
      return b;
    }
  }
  // Past its budget a request may still take spares nobody has reserved, rather than stop
  // half-way through a change; a commit takes none (its map blocks were copied beforehand).
  bool overrun = t->used >= t->budget;
  if (v->mounting || v->sparesUsed + 1 >= v->spareCapacity ||
      (overrun && (v->committing || v->sparesAvailable <= v->sparesReserved + 1))) {
    set_error(t, TRFS_ENOSPC);
    return nullptr;
  }
  uint32_t spare = v->spares[v->sparesUsed].spare;
  TrfsBuffer* nb;
  if (whole) {
    nb = trfs_cache_new(t->worker, key_of(t), spare, &err);
  } else {
    TrfsBuffer* ob = trfs_cache_read(t->worker, key_of(t), old, &err);
    if (!ob) {
      set_error(t, TRFS_EIO);
      return nullptr;
    }
    nb = trfs_cache_new(t->worker, key_of(t), spare, &err);
    if (nb)
      memcpy(nb->data, ob->data, t->disk->server->params.blockSize);
    trfs_cache_release(t->worker, ob);
  }
  if (!nb) {
    set_error(t, TRFS_EIO);
    return nullptr;
  }
  v->spares[v->sparesUsed].replaced = old;
  v->sparesUsed++;
  v->sparesAvailable--;
  if (!overrun) {
    v->sparesReserved--;
    t->used++;
  }
  *block = spare;
  return nb;
}

int trfs_begin(TrfsTransaction* t, TrfsWorker* w, const TrfsTarget* target, bool wantWrite,
               const TrfsBudget* budget, bool allowCommit) {
  memset(t, 0, sizeof *t);
  t->worker = w;
  t->client = w->client;
  TrfsServer* server = w->client->server;
  TrfsVolume* v = target->volume;
  t->rest = "";
  if (target->path) {
    TrfsDisk* d = nullptr;
    int rc = trfs_path_parse(server, target->path, target->pathLength, &d, &v, &t->rest);
    if (rc)
      return set_error(t, rc);
  } else if (!v) {
    if (target->handle < 0 || target->handle >= static_cast<int>(TRFS_HANDLES) ||
        w->client->handles[target->handle].disk == 0xFF)
      return set_error(t, TRFS_EBADF);
    const TrfsHandle& h = w->client->handles[target->handle];
    if (h.disk >= server->diskCount || h.volume >= server->disks[h.disk].volumeCount)
      return set_error(t, TRFS_EBADF);
    v = &server->disks[h.disk].volumes[h.volume];
  }
  t->volume = v;
  t->disk = v->disk;
  t->diskIndex = v->disk->index;
  t->volumeIndex = v->index;
  t->wantWrite = wantWrite;
  if (!t->disk->mounted && !t->disk->maintenance)
    return set_error(t, TRFS_ENODEV);
  int right = trfs_access(server, w->client->index, t->diskIndex, t->volumeIndex);
  if (right == TRFS_ACCESS_WRITE && v->readOnly)
    right = TRFS_ACCESS_READ;
  if (!(right == TRFS_ACCESS_WRITE || (right == TRFS_ACCESS_READ && !wantWrite)))
    return set_error(t, t->disk->mounted ? TRFS_EPERM : TRFS_ENODEV);
  t->writeAccess = right == TRFS_ACCESS_WRITE;
  if (v->mounting)
    return TRFS_OK;
  trfs_lock_shared(w, v);
  t->locked = true;
  if (!wantWrite)
    return TRFS_OK;
  uint32_t blocks = trfs_budget_blocks(v, budget);
  if (blocks > v->spareCapacity) {
    trfs_end(t);
    return set_error(t, TRFS_ENOSPC);
  }
  // One spare always stays free: the table may never fill (a copy needs used + 1 < capacity).
  if (v->sparesReserved + blocks >= v->sparesAvailable || v->sparesUsed == 0) {
    trfs_lock_upgrade(w, v);
    // The lock was given up while waiting: look again.
    int rc = TRFS_OK;
    if (v->sparesReserved + blocks >= v->sparesAvailable) {
      rc = allowCommit ? trfs_commit(w, v) : TRFS_ENOSPC;
    }
    if (rc == TRFS_OK && v->sparesUsed == 0 && v->spareCapacity > 0) {
      uint32_t perLeaf = t->disk->server->params.mapEntries;
      uint32_t reserve = 2 * ((v->sparesAvailable + perLeaf - 1) / perLeaf) * v->working.levels;
      v->sparesReserved += reserve;
      t->budget = reserve;
      t->used = 0;
      rc = copy_spare_map(t);
      v->sparesReserved -= t->budget - t->used;
      t->budget = t->used = 0;
      if (rc)
        trfs_inconsistent(t, "spare map copy failed");
    }
    if (rc == TRFS_OK && v->sparesReserved + blocks >= v->sparesAvailable)
      rc = TRFS_ENOSPC;
    if (rc) {
      trfs_lock_release(w, v);
      t->locked = false;
      return set_error(t, rc);
    }
    v->sparesReserved += blocks;
    trfs_lock_downgrade(w, v);
  } else {
    v->sparesReserved += blocks;
  }
  t->budget = blocks;
  t->used = 0;
  return TRFS_OK;
}

void trfs_end(TrfsTransaction* t) {
  if (!t->locked)
    return;
  TrfsVolume* v = t->volume;
  if (t->budget > t->used)
    v->sparesReserved -= t->budget - t->used;
  t->budget = t->used = 0;
  trfs_lock_release(t->worker, v);
  t->locked = false;
}

int trfs_renew(TrfsTransaction* t, const TrfsBudget* budget, bool consistentHere) {
  TrfsTransaction n;
  TrfsTarget target = {nullptr, 0, -1, t->volume};
  int error = t->error;
  const char* rest = t->rest;
  uint32_t renewals = t->renewals + 1;
  trfs_end(t);
  int rc = trfs_begin(&n, t->worker, &target, true, budget, consistentHere);
  n.rest = rest;
  n.renewals = renewals;
  if (rc == TRFS_OK)
    n.error = error;
  *t = n;
  return rc;
}

int trfs_commit(TrfsWorker* w, TrfsVolume* v) {
  TRFS_ASSERT(v->lock.exclusive);
  if (v->sparesUsed == 0)
    return TRFS_OK;
  TrfsDisk* d = v->disk;
  v->committing = true;
  // The new table is built on a copy and installed only once the new root is durable: a failed
  // commit leaves the interval exactly as it was, and a retry maps the spare items afresh.
  uint32_t used = v->sparesUsed;
  memcpy(v->nextSpares, v->spares, used * sizeof(TrfsSpare));
  sort_spares(v->nextSpares, used);
  TrfsTransaction t = {};
  t.worker = w;
  t.client = w->client;
  t.disk = d;
  t.volume = v;
  t.writeAccess = true;
  t.budget = 0;  // the spare items' map blocks were copied when the interval began
  for (uint32_t i = 0; i < used; i++) {
    TrfsBuffer* b = map_walk(&t, i, TRFS_TAG_SPARE, MAP_SET_BLOCK, true, v->nextSpares[i].replaced);
    if (!b) {
      v->committing = false;
      return t.error ? t.error : TRFS_EIO;
    }
    trfs_cache_release(w, b);
  }
  uintptr_t key = reinterpret_cast<uintptr_t>(d);
  int rc = trfs_cache_flush(w, key, v->entry.first, v->entry.end, false);
  if (rc == TRFS_OK) {
    TrfsRootEntry before = v->committed;
    v->committed = v->working;
    rc = trfs_root_write(w, d);
    if (rc != TRFS_OK)
      v->committed = before;
  }
  if (rc != TRFS_OK) {
    v->committing = false;
    return rc;
  }
  for (uint32_t i = 0; i < used; i++)
    v->spares[i] = {TRFS_NONE, v->nextSpares[i].replaced};
  v->sparesAvailable = v->spareCapacity;
  v->sparesUsed = 0;
  v->commits++;
  v->committing = false;
  // The root is written; a failing device flush still means it may not be on the medium.
  rc = trfs_cache_flush(w, key, 0, 0, false);
  if (rc == TRFS_OK)
    discard_dead_blocks(w, v);
  v->freedCount = 0;
  return rc;
}

int trfs_sync(TrfsWorker* w, TrfsVolume* v) {
  trfs_lock_exclusive(w, v);
  int rc = trfs_commit(w, v);
  trfs_lock_release(w, v);
  return rc;
}

TrfsBuffer* trfs_map_lookup(TrfsTransaction* t, uint32_t item, uint32_t tag, bool forWrite) {
  return map_walk(t, item, tag, MAP_LOOKUP, forWrite, 0);
}

TrfsBuffer* trfs_item_allocate(TrfsTransaction* t, uint32_t tag, TrfsItemId* id) {
  TrfsVolume* v = t->volume;
  const TrfsParameters& p = t->disk->server->params;
  TrfsRootEntry* root = &v->working;
  if (!t->writeAccess) {
    set_error(t, TRFS_EACCES);
    return nullptr;
  }
  if (root->freeItems == 0) {
    set_error(t, TRFS_ENOSPC);
    return nullptr;
  }
  // Worst case: a copy of every map block on the way and of the item's block.
  uint32_t left = t->budget - t->used + (v->sparesAvailable - v->sparesReserved);
  if (root->levels + 2 > left) {
    set_error(t, TRFS_ENOSPC);
    return nullptr;
  }
  uint32_t block = root->topBlock;
  TrfsBuffer* b = trfs_cow(t, &block, false);
  if (!b)
    return nullptr;
  root->topBlock = block;
  uint32_t n = 0;
  for (uint32_t level = 0; level < root->levels; level++) {
    bool leaf = level + 1 == root->levels;
    uint32_t idx = 0;
    TrfsMapEntry e = {};
    for (; idx < p.mapEntries; idx++) {
      e = trfs_map_load(b->data, idx);
      if (e.block == TRFS_NONE)
        idx = p.mapEntries;
      else if (leaf ? (e.word & TRFS_ID_FREE) != 0 : e.word != 0)
        break;
    }
    if (idx >= p.mapEntries || !in_volume(v, e.block)) {
      trfs_cache_release(t->worker, b);
      trfs_inconsistent(t, "free counts do not match the map");
      return nullptr;
    }
    n = (n << p.mapShift) | idx;
    if (!leaf) {
      uint32_t child = e.block;
      TrfsBuffer* cb = trfs_cow(t, &child, false);
      if (!cb) {
        trfs_cache_release(t->worker, b);
        v->readOnly = true;  // counts above were already taken
        return nullptr;
      }
      e.block = child;
      e.word--;
      trfs_map_store(b->data, idx, e);
      trfs_cache_release(t->worker, b);
      b = cb;
      continue;
    }
    if (trfs_id_tag(e.word) != TRFS_TAG_FREE) {
      trfs_cache_release(t->worker, b);
      trfs_inconsistent(t, "free flag on a used item");
      return nullptr;
    }
    uint32_t gen = (trfs_id_generation(e.word) + 1) & 0xFFFFFF;
    uint32_t itemBlock = e.block;
    TrfsBuffer* ib = trfs_cow(t, &itemBlock, true);
    if (!ib) {
      trfs_cache_release(t->worker, b);
      v->readOnly = true;
      return nullptr;
    }
    e.block = itemBlock;
    e.word = (gen << 8) | (e.word & TRFS_ID_KEPT) | (tag << 1);
    trfs_map_store(b->data, idx, e);
    trfs_cache_release(t->worker, b);
    root->freeItems--;
    *id = {n, (gen << 8) | (tag << 1)};
    return ib;
  }
  trfs_cache_release(t->worker, b);
  return nullptr;
}

// Frees an item number of the given tag (its block stays in its map entry).
int trfs_map_free(TrfsTransaction* t, uint32_t item, uint32_t tag) {
  uint32_t block = TRFS_NONE;
  // The kind is checked before any free count on the way is raised.
  TrfsBuffer* b = map_walk(t, item, tag, MAP_TOUCH, false, 0);
  if (!b)
    return t->error ? t->error : TRFS_EIO;
  trfs_cache_release(t->worker, b);
  b = map_walk(t, item, tag, MAP_FREE, true, 0);
  if (!b) {
    // The free counts on the way may already be raised.
    if (t->error != TRFS_ENOSPC || t->used)
      t->volume->readOnly = true;
    return t->error ? t->error : TRFS_EIO;
  }
  const TrfsParameters& p = t->disk->server->params;
  uint32_t idx = item & (p.mapEntries - 1);
  block = trfs_map_load(b->data, idx).block;
  trfs_cache_release(t->worker, b);
  trfs_cache_drop(t->worker, key_of(t), block);
  TrfsVolume* v = t->volume;
  if (v->freedCount < TRFS_MAX_FREED)
    v->freed[v->freedCount++] = {item, block};
  return TRFS_OK;
}
