// The block cache of one client: 32 hash buckets by block number, four LRU classes for victims,
// device transfers with the client lock given up and the disk's device mutex held.
#include <string.h>

#include "storage/trfs/trfs_core.h"

namespace {

// Keeps a client's file-system blocks in memory, so that a lookup by key and block number finds
// the loaded copy or recycles an old buffer. A buffer sits both in a hash bucket, which find
// searches, and in a class list, which orders the victims and is renewed by refile after a change
// of state, references or pin. trfs_cache_get hands out a referenced buffer, trfs_cache_read or
// trfs_cache_new gives it contents, and trfs_cache_release gives it back. Transfers let other
// workers run, so what a caller saw before one may no longer hold after it.
TrfsDisk* disk_of(uintptr_t key) { return reinterpret_cast<TrfsDisk*>(key); }

// Both kinds of list are rings: *head is the newest entry and its prev the oldest. A buffer whose
// next is itself is alone, so the head becomes null.
void list_remove(TrfsBuffer** head, TrfsBuffer* b, bool bucket) {
  TrfsBuffer*& next = bucket ? b->bucketNext : b->classNext;
  TrfsBuffer*& prev = bucket ? b->bucketPrev : b->classPrev;
  if (next == b) {
    *head = nullptr;
  } else {
    (bucket ? prev->bucketNext : prev->classNext) = next;
    (bucket ? next->bucketPrev : next->classPrev) = prev;
    if (*head == b)
      *head = next;
  }
  // next and prev are references to b's own links, so they are cleared only after the neighbours
  // have been joined.
  next = prev = nullptr;
}

void list_push_head(TrfsBuffer** head, TrfsBuffer* b, bool bucket) {
  TrfsBuffer*& next = bucket ? b->bucketNext : b->classNext;
  TrfsBuffer*& prev = bucket ? b->bucketPrev : b->classPrev;
  if (*head == nullptr) {
    next = prev = b;
  } else {
    TrfsBuffer* h = *head;
    // In a ring of one, h and t are the same buffer, and the assignments below still make a
    // correct ring of two.
    TrfsBuffer* t = bucket ? h->bucketPrev : h->classPrev;
    next = h;
    prev = t;
    (bucket ? t->bucketNext : t->classNext) = b;
    (bucket ? h->bucketPrev : h->classPrev) = b;
  }
  *head = b;
}

// Class 0 is unreferenced and empty, 1 unreferenced with contents, 2 referenced, 3 referenced and
// also pinned or in transfer. Only classes 0 and 1 may give up a buffer.
uint8_t class_of(const TrfsBuffer* b) {
  if (b->refs == 0)
    return b->state == TRFS_BUF_EMPTY ? 0 : 1;
  if (b->pinned || b->state == TRFS_BUF_READING || b->state == TRFS_BUF_WRITING)
    return 3;
  return 2;
}

// klass must still name the list that holds b. Even when the class stays the same, b moves to the
// head and so becomes the newest of its class.
void refile(TrfsBlockCache* c, TrfsBuffer* b) {
  list_remove(&c->classes[b->klass], b, false);
  b->klass = class_of(b);
  list_push_head(&c->classes[b->klass], b, false);
}

// With 32 buckets, block 70 is sought in bucket 6. The key is compared too, as equal block numbers
// of two disks share a bucket. No reference is taken.
TrfsBuffer* find(TrfsBlockCache* c, uintptr_t key, uint32_t block) {
  TrfsBuffer* head = c->buckets[block % TRFS_BUCKETS];
  if (!head)
    return nullptr;
  TrfsBuffer* b = head;
  do {
    if (b->key == key && b->block == block)
      return b;
    b = b->bucketNext;
  } while (b != head);
  return nullptr;
}

// Runs one device transfer of a whole file-system block with the client lock given up.
int transfer(TrfsWorker* w, TrfsBuffer* b, bool write) {
  TrfsDisk* d = disk_of(b->key);
  TrfsBlockCache* cache = &w->client->cache;
  uint32_t bs = d->server->params.blockSize;
  // Device blocks per file-system block: with 4096 and 512 bytes this is 8, so block 5 starts at
  // device block 40.
  uint32_t per = bs / d->device.blockSize;
  trfs_client_unlock(w);
  // The client lock is given up before the device mutex is taken, and taken back only after that
  // is released, so no worker waits for one while holding the other.
  trfs_mutex_lock(&d->device.mutex);
  int rc = write ? d->device.ops.write(&d->device, b->block * per, b->data, bs)
                 : d->device.ops.read(&d->device, b->block * per, b->data, bs);
  trfs_mutex_unlock(&d->device.mutex);
  if (w->client->workerCount > 1)
    trfs_mutex_lock(&w->client->lock);
  TRFS_ASSERT(w->client->holder == nullptr);
  w->client->holder = w;
  if (write)
    cache->deviceWrites++;
  else
    cache->deviceReads++;
  return rc;
}

// The caller holds a reference, which puts the buffer in class 3 while the lock is away. A failed
// write leaves it DIRTY, so the contents are kept for another try.
bool write_back(TrfsWorker* w, TrfsBuffer* b) {
  TrfsBlockCache* c = &w->client->cache;
  TRFS_ASSERT(b->state == TRFS_BUF_DIRTY);
  b->state = TRFS_BUF_WRITING;
  refile(c, b);
  int rc = transfer(w, b, true);
  b->state = rc == 0 ? TRFS_BUF_VALID : TRFS_BUF_DIRTY;
  refile(c, b);
  trfs_condition_wake(w->client, &b->condition);
  return rc == 0;
}

}  // namespace

int trfs_cache_build(TrfsBlockCache* c, TrfsClient* client, uint8_t* start, uint8_t* end) {
  memset(c, 0, sizeof *c);
  c->start = start;
  c->end = end;
  c->client = client;
  const TrfsParameters& p = client->server->params;
  uint32_t bs = p.blockSize;
  size_t bytes = static_cast<size_t>(end - start);
  if (bytes <= TRFS_CACHE_RECORD)
    return TRFS_ENOSPC;
  uint32_t n = static_cast<uint32_t>((bytes - TRFS_CACHE_RECORD) / bs);
  // The first estimate ignores the headers; this takes off the blocks they fill, rounded down.
  // Rounding and alignment can cost a little more, so the loop tries up to three counts, each one
  // lower.
  n -= static_cast<uint32_t>(static_cast<uint64_t>(n) * sizeof(TrfsBuffer) / bs);
  for (uint32_t tries = 0; tries < 3 && n > 0; tries++, n--) {
    uintptr_t headers = (reinterpret_cast<uintptr_t>(start) + TRFS_CACHE_RECORD + 7) & ~uintptr_t{7};
    uintptr_t data = headers + n * sizeof(TrfsBuffer);
    // The mask rounds up correctly only if cacheAlign is a power of two.
    data = (data + p.cacheAlign - 1) & ~uintptr_t{p.cacheAlign - 1};
    if (data + static_cast<uintptr_t>(n) * bs > reinterpret_cast<uintptr_t>(end))
      continue;
    // Two workers, for example, need at least 9 buffers.
    if (n < 4 * client->workerCount + 1)
      return TRFS_ENOSPC;
    c->count = n;
    c->buffers = reinterpret_cast<TrfsBuffer*>(headers);
    c->dataArea = reinterpret_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < n; i++) {
      TrfsBuffer* b = &c->buffers[i];
      memset(b, 0, sizeof *b);
      b->data = c->dataArea + static_cast<size_t>(i) * bs;
      b->block = TRFS_NONE;
      b->bucket = 0;
      // Unused buffers all wait in bucket 0, whatever TRFS_NONE would hash to. The first one
      // pushed ends as the tail, so buffer 0 is the first victim.
      list_push_head(&c->buckets[0], b, true);
      b->klass = 0;
      list_push_head(&c->classes[0], b, false);
    }
    return TRFS_OK;
  }
  return TRFS_ENOSPC;
}

// Returns the block's buffer with one reference for the caller, or null with *error set if error
// is given. A recycled buffer comes back EMPTY: its data still belongs to the old block until the
// caller fills it.
TrfsBuffer* trfs_cache_get(TrfsWorker* w, uintptr_t key, uint32_t block, int* error) {
  TrfsBlockCache* c = &w->client->cache;
  // The number marks buffers whose write-back failed in this search. Counting starts at 1, so the
  // zeroed failedPass of a fresh buffer does not exclude it.
  uint32_t pass = ++c->pass;
  uint32_t failures = 0;
  for (;;) {
    TrfsBuffer* b = find(c, key, block);
    if (b) {
      if (b->evicting) {
        // After the wait the buffer may stand for another block, so the lookup starts over.
        trfs_condition_wait(w, &b->condition);
        continue;
      }
      b->refs++;
      refile(c, b);
      return b;
    }
    // The victim: the least recently filed of the lowest class, skipping buffers whose
    // write-back already failed in this search.
    TrfsBuffer* victim = nullptr;
    for (uint32_t k = 0; k < 3 && !victim; k++) {
      TrfsBuffer* head = c->classes[k];
      if (!head)
        continue;
      TrfsBuffer* t = head->classPrev;
      for (;;) {
        if (t->failedPass != pass) {
          victim = t;
          break;
        }
        if (t == head)
          break;
        t = t->classPrev;
      }
    }
    if (!victim || (victim->klass != 1 && victim->klass != 0)) {
      // Every unreferenced buffer failed its write-back: the device is unusable.
      if (error)
        *error = TRFS_EIO;
      return nullptr;
    }
    if (victim->state == TRFS_BUF_DIRTY) {
      // The reference and pin keep other searches from choosing this buffer during the write, and
      // evicting makes lookups of its block wait.
      victim->pinned = true;
      victim->evicting = true;
      victim->refs++;
      bool ok = write_back(w, victim);
      victim->refs--;
      victim->pinned = false;
      victim->evicting = false;
      if (!ok) {
        victim->failedPass = pass;
        // Two searches at once can overwrite each other's failedPass marks and retry the same
        // buffers, so this count is what ends the loop.
        if (++failures > c->count) {
          if (error)
            *error = TRFS_EIO;
          return nullptr;
        }
      }
      refile(c, victim);
      trfs_condition_wake(w->client, &victim->condition);
      continue;  // another worker may have brought the block in meanwhile
    }
    TRFS_ASSERT(victim->refs == 0);
    // The stored bucket is used, not one worked out from the old block number, because never-used
    // buffers are in bucket 0.
    list_remove(&c->buckets[victim->bucket], victim, true);
    victim->key = key;
    victim->block = block;
    victim->state = TRFS_BUF_EMPTY;
    victim->refs = 1;
    victim->bucket = static_cast<uint8_t>(block % TRFS_BUCKETS);
    list_push_head(&c->buckets[victim->bucket], victim, true);
    refile(c, victim);
    return victim;
  }
}

TrfsBuffer* trfs_cache_read(TrfsWorker* w, uintptr_t key, uint32_t block, int* error) {
  TrfsBlockCache* c = &w->client->cache;
  TrfsBuffer* b = trfs_cache_get(w, key, block, error);
  if (!b)
    return nullptr;
  for (;;) {
    switch (b->state) {
      case TRFS_BUF_EMPTY: {
        // READING is set before the lock is given up, so a second reader of the block waits
        // instead of starting its own transfer. If the read fails, the state returns to EMPTY and
        // a woken waiter tries the read itself.
        b->state = TRFS_BUF_READING;
        refile(c, b);
        int rc = transfer(w, b, false);
        b->state = rc == 0 ? TRFS_BUF_VALID : TRFS_BUF_EMPTY;
        refile(c, b);
        trfs_condition_wake(w->client, &b->condition);
        if (rc != 0) {
          trfs_cache_release(w, b);
          if (error)
            *error = TRFS_EIO;
          return nullptr;
        }
        return b;
      }
      case TRFS_BUF_READING:
        trfs_condition_wait(w, &b->condition);
        continue;
      case TRFS_BUF_VALID:
      // A write leaves the contents unchanged, so readers need not wait for it.
      case TRFS_BUF_WRITING:
      case TRFS_BUF_DIRTY:
        return b;
      default:
        TRFS_ASSERT(!"buffer state");
    }
  }
}

// For a block about to be filled afresh: it is zeroed and marked DIRTY without reading the device.
// The caller must be its only user.
TrfsBuffer* trfs_cache_new(TrfsWorker* w, uintptr_t key, uint32_t block, int* error) {
  TrfsBlockCache* c = &w->client->cache;
  TrfsBuffer* b = trfs_cache_get(w, key, block, error);
  if (!b)
    return nullptr;
  // A write-back of the block's older contents may be running; let it end first.
  while (b->state == TRFS_BUF_WRITING || b->state == TRFS_BUF_READING)
    trfs_condition_wait(w, &b->condition);
  TRFS_ASSERT(b->refs == 1);
  b->state = TRFS_BUF_DIRTY;
  memset(b->data, 0, w->client->server->params.blockSize);
  refile(c, b);
  return b;
}

void trfs_cache_set_dirty(TrfsWorker* w, TrfsBuffer* b) {
  for (;;) {
    switch (b->state) {
      case TRFS_BUF_VALID:
        b->state = TRFS_BUF_DIRTY;
        refile(&w->client->cache, b);
        return;
      // write_back ends by setting VALID, which would hide a change marked during the write; hence
      // the wait before marking.
      case TRFS_BUF_WRITING:
        trfs_condition_wait(w, &b->condition);
        continue;
      case TRFS_BUF_DIRTY:
        return;
      default:
        TRFS_ASSERT(!"set dirty of a buffer without data");
    }
  }
}

// One pin at a time; later callers wait. The pin takes its own reference, besides the one from
// trfs_cache_get.
void trfs_cache_pin(TrfsWorker* w, TrfsBuffer* b) {
  while (b->pinned)
    trfs_condition_wait(w, &b->condition);
  b->refs++;
  b->pinned = true;
  refile(&w->client->cache, b);
}

void trfs_cache_unpin(TrfsWorker* w, TrfsBuffer* b) {
  TRFS_ASSERT(b->pinned && b->refs > 0);
  b->refs--;
  b->pinned = false;
  refile(&w->client->cache, b);
  trfs_condition_wake(w->client, &b->condition);
}

void trfs_cache_release(TrfsWorker* w, TrfsBuffer* b) {
  TRFS_ASSERT(b->refs > 0);
  b->refs--;
  if (b->pinned) {
    b->pinned = false;
    trfs_condition_wake(w->client, &b->condition);
  }
  refile(&w->client->cache, b);
}

// All workers of the client share this one key and block, so the pin hands the buffer to one at a
// time. It is marked VALID without a read: its contents are leftovers.
TrfsBuffer* trfs_cache_scratch(TrfsWorker* w) {
  TrfsBuffer* b = trfs_cache_get(w, TRFS_SCRATCH_KEY, 1, nullptr);
  if (!b)
    return nullptr;
  trfs_cache_pin(w, b);
  b->state = TRFS_BUF_VALID;
  refile(&w->client->cache, b);
  return b;
}

// Returns the two references taken by get and pin. Unpin must come first, as release would clear
// the pin and unpin's assertion would then fail.
void trfs_cache_scratch_release(TrfsWorker* w, TrfsBuffer* b) {
  trfs_cache_unpin(w, b);
  trfs_cache_release(w, b);
}

// Covers blocks from first up to but not including end; with first equal to end, only the device's
// own flush is run. A failed write is remembered in the result and the other buffers are still
// written.
int trfs_cache_flush(TrfsWorker* w, uintptr_t key, uint32_t first, uint32_t end, bool invalidate) {
  TrfsBlockCache* c = &w->client->cache;
  int result = TRFS_OK;
  if (first != end) {
    for (uint32_t i = 0; i < c->count; i++) {
      TrfsBuffer* b = &c->buffers[i];
      if (b->key != key || b->block < first || b->block >= end)
        continue;
      while (b->state == TRFS_BUF_WRITING || b->state == TRFS_BUF_READING)
        trfs_condition_wait(w, &b->condition);
      // The buffer may have been recycled for another block during the wait, so its identity is
      // tested again.
      if (b->key != key || b->block < first || b->block >= end)
        continue;
      if (b->state == TRFS_BUF_DIRTY) {
        b->refs++;
        if (!write_back(w, b))
          result = TRFS_EIO;
        b->refs--;
        refile(c, b);
      } else if (invalidate && b->state == TRFS_BUF_VALID && b->refs == 0) {
        b->state = TRFS_BUF_EMPTY;
        refile(c, b);
      }
    }
  }
  TrfsDisk* d = disk_of(key);
  if (d->device.ops.flush) {
    trfs_client_unlock(w);
    trfs_mutex_lock(&d->device.mutex);
    int rc = d->device.ops.flush ? d->device.ops.flush(&d->device) : 0;
    trfs_mutex_unlock(&d->device.mutex);
    if (w->client->workerCount > 1)
      trfs_mutex_lock(&w->client->lock);
    TRFS_ASSERT(w->client->holder == nullptr);
    w->client->holder = w;
    if (rc != 0)
      result = TRFS_EIO;
  }
  return result;
}

// Discards even unwritten changes, but leaves a buffer alone while it is referenced. The buffer
// keeps its key and block, so a later read loads the block from the device again.
void trfs_cache_drop(TrfsWorker* w, uintptr_t key, uint32_t block) {
  TrfsBlockCache* c = &w->client->cache;
  TrfsBuffer* b = find(c, key, block);
  if (b && b->refs == 0 && (b->state == TRFS_BUF_VALID || b->state == TRFS_BUF_DIRTY)) {
    b->state = TRFS_BUF_EMPTY;
    refile(c, b);
  }
}

// Returns how many blocks the device accepted. Other failures than TRFS_ENOTSUP skip just that
// block.
uint32_t trfs_cache_discard(TrfsWorker* w, uintptr_t key, const uint32_t* blocks, uint32_t count) {
  TrfsDisk* d = disk_of(key);
  if (!d->device.ops.discard || count == 0)
    return 0;
  uint32_t bs = d->server->params.blockSize;
  uint32_t per = bs / d->device.blockSize;
  uint32_t done = 0;
  trfs_client_unlock(w);
  trfs_mutex_lock(&d->device.mutex);
  for (uint32_t i = 0; i < count && d->device.ops.discard; i++) {
    int rc = d->device.ops.discard(&d->device, blocks[i] * per, bs);
    if (rc == TRFS_ENOTSUP)
      d->device.ops.discard = nullptr;  // never ask again
    else if (rc == 0)
      done++;
  }
  trfs_mutex_unlock(&d->device.mutex);
  if (w->client->workerCount > 1)
    trfs_mutex_lock(&w->client->lock);
  TRFS_ASSERT(w->client->holder == nullptr);
  w->client->holder = w;
  return done;
}
