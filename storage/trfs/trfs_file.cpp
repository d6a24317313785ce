// Items (create, get, free) and file data: inline bytes, direct and indirect block pointers,
// read, write, resize and the stepped truncate.
#include <string.h>

#include "storage/trfs/trfs_core.h"

namespace {

// Keeps an item's data either inline in its header block or in data blocks reached through direct,
// single, double and triple indirect pointers, depending on size. block_path turns a block number
// into a route from the header, which block_item, block_for_write and free_block follow to read,
// create or free a block. resize moves a file between the two forms, and writing past the end
// grows the file through it before any byte is copied. Existing items are reached through
// trfs_item_get, which checks id and header first. Failures are recorded in the transaction, which
// the callers pass on.
const TrfsParameters& params(const TrfsTransaction* t) { return t->disk->server->params; }

// The first error sticks: a later failure does not overwrite it, so the value returned can be an
// earlier code than the one passed in.
int fail(TrfsTransaction* t, int error) {
  if (t->error == 0)
    t->error = error;
  return t->error;
}

// Route from the header to one data block: slot picks the pointer in the header, then index[0] to
// index[levels - 1] pick the entry in each pointer block, topmost first.
struct BlockPath {
  uint32_t levels;  // pointer blocks below the header slot (0 for a direct pointer)
  uint32_t slot;    // offset of the pointer in the header
  uint32_t index[3];
};

// Subtracts each range in turn, so i becomes relative to the range it falls in. With direct = 2,
// perIndirect = 4 and doubleCount = 16, block 11 becomes 9, then 5, and gets the double indexes 5
// / 4 = 1 and 5 % 4 = 1.
int block_path(const TrfsTransaction* t, uint64_t i, BlockPath* path) {
  const TrfsParameters& p = params(t);
  uint64_t per = p.perIndirect;
  if (i < p.direct) {
    *path = {0, static_cast<uint32_t>(TRFS_IH_DIRECT + 4 * i), {}};
    return TRFS_OK;
  }
  i -= p.direct;
  if (i < per) {
    *path = {1, TRFS_IH_SINGLE, {static_cast<uint32_t>(i)}};
    return TRFS_OK;
  }
  i -= per;
  if (i < p.doubleCount) {
    *path = {2, TRFS_IH_DOUBLE, {static_cast<uint32_t>(i / per), static_cast<uint32_t>(i % per)}};
    // A volume of smaller depth refuses the block even though the path is filled in; callers
    // ignore the path when the result is nonzero.
    return t->volume->depth >= 2 ? TRFS_OK : TRFS_ENOSPC;
  }
  i -= p.doubleCount;
  // With perIndirect = 4, a remaining i of 28 gives 28 / 16 = 1, (28 / 4) % 4 = 3 and 28 % 4 = 0.
  if (i < p.tripleCount) {
    *path = {3, TRFS_IH_TRIPLE,
             {static_cast<uint32_t>(i / (per * per)), static_cast<uint32_t>((i / per) % per),
              static_cast<uint32_t>(i % per)}};
    return t->volume->depth >= 3 ? TRFS_OK : TRFS_ENOSPC;
  }
  return TRFS_ENOSPC;
}

// Zero means the data fits inline in the header. Otherwise the size is rounded up: with 1024-byte
// blocks, 1025 bytes give (1025 + 1023) / 1024 = 2.
uint32_t blocks_for(const TrfsTransaction* t, uint64_t size) {
  const TrfsParameters& p = params(t);
  if (size <= p.inlineCapacity)
    return 0;
  return static_cast<uint32_t>((size + p.blockSize - 1) / p.blockSize);
}

// The data item of block i of a file, or TRFS_NONE for a hole; reads only.
int block_item(TrfsTransaction* t, const uint8_t* header, uint64_t i, uint32_t* item) {
  BlockPath path;
  int rc = block_path(t, i, &path);
  if (rc)
    return fail(t, rc);
  uint32_t cur = pb_be32_load(header + path.slot);
  // A TRFS_NONE at any level ends the walk, so one missing pointer block makes its whole range
  // read as a hole.
  for (uint32_t d = 0; d < path.levels && cur != TRFS_NONE; d++) {
    // The expected tag falls by one per level, so a triple path asks for tags 6, 5 and 4; tag 4 is
    // the block that points at data.
    TrfsBuffer* b = trfs_map_lookup(t, cur, TRFS_TAG_POINTER + path.levels - 1 - d, false);
    if (!b)
      return t->error;
    cur = pb_be32_load(b->data + 4 * path.index[d]);
    trfs_cache_release(t->worker, b);
  }
  *item = cur;
  return TRFS_OK;
}

// Block i of the file for writing, with the pointer blocks and the data block created when
// missing.  Existing blocks on the way are copied first, then the missing ones allocated, and
// only when all of them exist are they linked in: a failure leaves no half-linked path.
TrfsBuffer* block_for_write(TrfsTransaction* t, TrfsBuffer* header, uint64_t i) {
  BlockPath path;
  int rc = block_path(t, i, &path);
  if (rc) {
    fail(t, rc);
    return nullptr;
  }
  // held[0] is the caller's header and is not released here; the loop at the end starts at 1 for
  // that reason.
  TrfsBuffer* held[4] = {header, nullptr, nullptr, nullptr};  // header, pointer blocks
  // slots[d] is the byte offset, inside held[d], of the pointer that leads to the next block down.
  uint32_t slots[4] = {path.slot, 0, 0, 0};
  for (uint32_t d = 0; d < path.levels; d++)
    slots[d + 1] = 4 * path.index[d];
  uint32_t have = 0;  // pointer blocks that exist
  TrfsBuffer* result = nullptr;
  TrfsBuffer* created[4] = {};
  TrfsItemId createdId[4] = {};
  uint32_t made = 0;
  uint32_t cur = pb_be32_load(header->data + path.slot);
  // After this loop cur is the pointer found in held[have]: TRFS_NONE if the path breaks off
  // there, else the item of the data block.
  while (have < path.levels && cur != TRFS_NONE) {
    TrfsBuffer* b = trfs_map_lookup(t, cur, TRFS_TAG_POINTER + path.levels - 1 - have, true);
    if (!b)
      goto out;
    held[++have] = b;
    cur = pb_be32_load(b->data + slots[have]);
  }
  if (have == path.levels && cur != TRFS_NONE) {
    result = trfs_map_lookup(t, cur, TRFS_TAG_DATA, true);
    goto out;
  }
  // Runs through d == levels, which stands for the data block itself. A double path with have = 1
  // creates one pointer block and one data block.
  for (uint32_t d = have; d <= path.levels; d++) {
    uint32_t tag = d < path.levels ? TRFS_TAG_POINTER + path.levels - 1 - d : TRFS_TAG_DATA;
    TrfsBuffer* b = trfs_item_allocate(t, tag, &createdId[made]);
    if (!b) {
      // Give back what this path created; nothing links to it yet.
      for (uint32_t k = made; k-- > 0;) {
        // The buffer is released before its item is freed, newest first.
        trfs_cache_release(t->worker, created[k]);
        created[k] = nullptr;
        trfs_map_free(t, createdId[k].item, trfs_id_tag(createdId[k].idWord));
      }
      made = 0;
      goto out;
    }
    // All bits set makes each slot of a new pointer block read as TRFS_NONE, so the untouched
    // slots count as holes.
    if (tag != TRFS_TAG_DATA)
      memset(b->data, 0xFF, params(t).blockSize);
    created[made++] = b;
  }
  {
    // The chain hangs from the deepest block that already existed. For a double path with have =
    // 1, created[0] goes into held[1] at slots[1], then created[1] into created[0] at slots[2].
    TrfsBuffer* parent = held[have];
    for (uint32_t k = 0; k < made; k++) {
      pb_be32_store(parent->data + slots[have + k], createdId[k].item);
      parent = created[k];
    }
    // The last block created is the data block. It stays held for the caller, who must release it,
    // while the new pointer blocks above it are let go.
    result = created[made - 1];
    for (uint32_t k = 0; k + 1 < made; k++)
      trfs_cache_release(t->worker, created[k]);
  }
out:
  for (uint32_t d = 1; d <= have; d++)
    trfs_cache_release(t->worker, held[d]);
  return result;
}

// Frees the data block of index i and every pointer block that it leaves empty.  Blocks are
// freed from the last one down, so a pointer block is empty once its first slot goes.
int free_block(TrfsTransaction* t, TrfsBuffer* header, uint64_t i) {
  BlockPath path;
  int rc = block_path(t, i, &path);
  if (rc)
    return fail(t, rc);
  TrfsBuffer* held[4] = {header, nullptr, nullptr, nullptr};
  uint32_t items[4] = {};
  uint32_t slots[4] = {path.slot, 0, 0, 0};
  for (uint32_t d = 0; d < path.levels; d++)
    slots[d + 1] = 4 * path.index[d];
  // Unlike block_for_write, a missing pointer block is not created: the walk stops, and a hole
  // simply has no data block to free.
  uint32_t have = 0;
  uint32_t cur = pb_be32_load(header->data + path.slot);
  rc = TRFS_OK;
  while (have < path.levels && cur != TRFS_NONE) {
    TrfsBuffer* b = trfs_map_lookup(t, cur, TRFS_TAG_POINTER + path.levels - 1 - have, true);
    if (!b) {
      rc = t->error;
      break;
    }
    items[have + 1] = cur;
    held[++have] = b;
    cur = pb_be32_load(b->data + slots[have]);
  }
  if (rc == TRFS_OK && cur != TRFS_NONE && have == path.levels) {
    // The pointer is cleared only once the free has succeeded, so a failure leaves the slot as it
    // was.
    rc = trfs_map_free(t, cur, TRFS_TAG_DATA);
    if (rc == TRFS_OK)
      pb_be32_store(held[have]->data + slots[have], TRFS_NONE);
  }
  // Pointer blocks whose first slot was just cleared are empty now.
  for (uint32_t d = have; rc == TRFS_OK && d >= 1; d--) {
    // A nonzero offset means lower slots may still hold blocks, so this pointer block and those
    // above it stay. With four entries per block, freeing indexes 3, 2 and 1 stops here, and index
    // 0 frees the block too.
    if (slots[d] != 0)
      break;
    // Let go before the item is freed; the null entry keeps the final loop from releasing it
    // twice.
    trfs_cache_release(t->worker, held[d]);
    held[d] = nullptr;
    rc = trfs_map_free(t, items[d], TRFS_TAG_POINTER + path.levels - d);
    if (rc == TRFS_OK)
      pb_be32_store(held[d - 1]->data + slots[d - 1], TRFS_NONE);
  }
  for (uint32_t d = 1; d <= have; d++)
    if (held[d])
      trfs_cache_release(t->worker, held[d]);
  return rc;
}

// Works on a header already held for writing and leaves its release to the caller. Growth
// allocates the added blocks, shrinking frees from the end, and a size that needs no blocks
// returns to the inline form. On failure part way, the stored size is set to match the blocks
// still there.
int resize(TrfsTransaction* t, TrfsBuffer* hb, uint64_t size) {
  const TrfsParameters& p = params(t);
  uint8_t* h = hb->data;
  uint64_t old = trfs_be64_load(h + TRFS_IH_SIZE);
  if (size > trfs_be64_load(h + TRFS_IH_LIMIT))
    return fail(t, TRFS_ENOSPC);
  uint32_t oldBlocks = blocks_for(t, old);
  uint32_t newBlocks = blocks_for(t, size);
  pb_be32_store(h + TRFS_IH_MTIME, trfs_port_time_seconds());
  // An empty file keeps -1 in its first inline word; growing bytes must read as zeros.
  if (old == 0 && size > 0)
    pb_be32_store(h + TRFS_IH_INLINE, 0);
  if (newBlocks > oldBlocks) {
    for (uint32_t i = oldBlocks; i < newBlocks; i++) {
      uint8_t saved[4096];
      uint32_t inlineBytes = 0;
      // Block 0 is added only when the file was inline until now, so its bytes must move out of
      // the header.
      if (i == 0) {
        if (pb_be32_load(h + TRFS_IH_TRIPLE) != TRFS_NONE ||
            pb_be32_load(h + TRFS_IH_DOUBLE) != TRFS_NONE ||
            pb_be32_load(h + TRFS_IH_SINGLE) != TRFS_NONE)
          return trfs_inconsistent(t, "indirect pointers of an inline file");
        // Saved before the direct pointers are reset, because direct pointer 1 lies at 0x4C + 4 =
        // 0x50, the first inline byte.
        inlineBytes = static_cast<uint32_t>(old);
        memcpy(saved, h + TRFS_IH_INLINE, inlineBytes);
        // The inline bytes share their place with direct pointers 1 and up.
        for (uint32_t k = 0; k < p.direct; k++)
          pb_be32_store(h + TRFS_IH_DIRECT + 4 * k, TRFS_NONE);
      }
      TrfsBuffer* db = block_for_write(t, hb, i);
      if (!db) {
        if (i == 0) {  // back to the inline form the header had
          memset(h + TRFS_IH_DIRECT, 0, p.blockSize - TRFS_IH_DIRECT);
          pb_be32_store(h + TRFS_IH_DIRECT, TRFS_NONE);
          memcpy(h + TRFS_IH_INLINE, saved, inlineBytes);
          if (inlineBytes == 0)
            pb_be32_store(h + TRFS_IH_INLINE, TRFS_NONE);
        } else {
          // Blocks 0 to i - 1 exist, so the file ends at their boundary. If block 3 fails with
          // 1024-byte blocks, the size becomes 3072.
          trfs_be64_store(h + TRFS_IH_SIZE, static_cast<uint64_t>(i) * p.blockSize);
        }
        return t->error;
      }
      if (i == 0)
        memcpy(db->data, saved, inlineBytes);
      trfs_cache_release(t->worker, db);
    }
  } else if (newBlocks < oldBlocks) {
    uint8_t saved[4096];
    bool toInline = newBlocks == 0;
    if (toInline && size > 0) {
      // The bytes that will move inline are copied out of block 0 now, since the loop below frees
      // it.
      uint32_t item = TRFS_NONE;
      int rc = block_item(t, h, 0, &item);
      if (rc)
        return rc;
      // Zeros stand in for the data when block 0 is a hole.
      memset(saved, 0, static_cast<size_t>(size));
      if (item != TRFS_NONE) {
        TrfsBuffer* b = trfs_map_lookup(t, item, TRFS_TAG_DATA, false);
        if (!b)
          return t->error;
        memcpy(saved, b->data, static_cast<size_t>(size));
        trfs_cache_release(t->worker, b);
      }
    }
    // Downward order is what free_block relies on to tell when a pointer block has become empty.
    for (uint32_t i = oldBlocks; i-- > newBlocks;) {
      int rc = free_block(t, hb, i);
      if (rc) {
        // Block i could not be freed, so the size still covers it and a later shrink tries it
        // again.
        trfs_be64_store(h + TRFS_IH_SIZE, static_cast<uint64_t>(i + 1) * p.blockSize);
        return rc;
      }
    }
    if (toInline) {
      // Clears what were direct pointers, which would otherwise show up as inline data.
      memset(h + TRFS_IH_DIRECT, 0, p.blockSize - TRFS_IH_DIRECT);
      pb_be32_store(h + TRFS_IH_DIRECT, TRFS_NONE);
      if (size > 0)
        memcpy(h + TRFS_IH_INLINE, saved, static_cast<size_t>(size));
      else
        pb_be32_store(h + TRFS_IH_INLINE, TRFS_NONE);
    }
  }
  // Bytes past the new end are zero, so a later growth reads zeros there.
  if (size < old) {
    if (newBlocks == 0) {
      // Skipped when a block file shrinks to zero, because the switch to the inline form has
      // already reset the header.
      if (size > 0 || oldBlocks == 0) {
        uint64_t end = old < p.inlineCapacity ? old : p.inlineCapacity;
        if (end > size)
          memset(h + TRFS_IH_INLINE + size, 0, static_cast<size_t>(end - size));
        if (size == 0)
          pb_be32_store(h + TRFS_IH_INLINE, TRFS_NONE);
      }
    } else if (size % p.blockSize) {
      // Growth within the last block allocates nothing and clears nothing, so its tail must be
      // zeroed here. With 1024-byte blocks and size 1500, that is block 1 from byte 476 on.
      TrfsBuffer* db = block_for_write(t, hb, newBlocks - 1);
      if (!db)
        return t->error;
      uint32_t from = static_cast<uint32_t>(size % p.blockSize);
      memset(db->data + from, 0, p.blockSize - from);
      trfs_cache_release(t->worker, db);
    }
  }
  trfs_be64_store(h + TRFS_IH_SIZE, size);
  return TRFS_OK;
}

}  // namespace

// Returns the header buffer, which the caller must release, or null with nothing held. The id must
// match in generation and tag; the free and kept bits are ignored by trfs_id_equal.
TrfsBuffer* trfs_item_get(TrfsTransaction* t, TrfsItemId id, bool forWrite) {
  TrfsBuffer* b = trfs_map_lookup(t, id.item, TRFS_TAG_HEADER, forWrite);
  if (!b)
    return nullptr;
  const uint8_t* h = b->data;
  TrfsItemId own = trfs_id_load(h + TRFS_IH_ID);
  // The header carries its own id, so a map entry that leads to the wrong block is caught before
  // any field is used.
  if (own.item != id.item || trfs_id_tag(own.idWord) != TRFS_TAG_HEADER) {
    trfs_cache_release(t->worker, b);
    trfs_inconsistent(t, "item header of another item");
    return nullptr;
  }
  if (!trfs_id_equal(own, id)) {
    trfs_cache_release(t->worker, b);
    fail(t, TRFS_EINCONSISTENT);  // a stale id: the item number was freed and taken again
    return nullptr;
  }
  uint8_t type = h[TRFS_IH_TYPE];
  if ((type != TRFS_TYPE_FILE && type != TRFS_TYPE_DIRECTORY) ||
      trfs_be64_load(h + TRFS_IH_SIZE) > trfs_be64_load(h + TRFS_IH_LIMIT) ||
      (type == TRFS_TYPE_DIRECTORY && trfs_be64_load(h + TRFS_IH_SIZE) % TRFS_DIR_RECORD)) {
    trfs_cache_release(t->worker, b);
    trfs_inconsistent(t, "bad item header");
    return nullptr;
  }
  return b;
}

// Makes an empty item in the inline form. Without a parent the item becomes its own parent, as a
// root directory is.
int trfs_item_create(TrfsTransaction* t, uint8_t type, const TrfsItemId* parent, TrfsItemId* id) {
  TrfsBuffer* b = trfs_item_allocate(t, TRFS_TAG_HEADER, id);
  if (!b)
    return t->error ? t->error : TRFS_EIO;
  uint8_t* h = b->data;
  h[TRFS_IH_TYPE] = type;
  trfs_id_store(h + TRFS_IH_ID, *id);
  trfs_id_store(h + TRFS_IH_PARENT, parent ? *parent : *id);
  trfs_be64_store(h + TRFS_IH_SIZE, 0);
  trfs_be64_store(h + TRFS_IH_RESERVED64, 0);
  trfs_be64_store(h + TRFS_IH_LIMIT, TRFS_SIZE_LIMIT_DEFAULT);
  uint32_t now = trfs_port_time_seconds();
  pb_be32_store(h + TRFS_IH_CTIME, now);
  pb_be32_store(h + TRFS_IH_MTIME, now);
  // All pointers start as TRFS_NONE; resize reports an inconsistency if an inline file has an
  // indirect pointer set.
  pb_be32_store(h + TRFS_IH_TRIPLE, TRFS_NONE);
  pb_be32_store(h + TRFS_IH_DOUBLE, TRFS_NONE);
  pb_be32_store(h + TRFS_IH_SINGLE, TRFS_NONE);
  pb_be32_store(h + TRFS_IH_DIRECT, TRFS_NONE);
  pb_be32_store(h + TRFS_IH_INLINE, TRFS_NONE);
  trfs_cache_release(t->worker, b);
  return TRFS_OK;
}

// Takes only an item of size 0, else TRFS_EINVAL. At that size resize has already freed the data
// and pointer blocks, so the header is all that remains.
int trfs_item_free(TrfsTransaction* t, TrfsItemId id) {
  TrfsBuffer* b = trfs_item_get(t, id, false);
  if (!b)
    return t->error;
  uint64_t size = trfs_be64_load(b->data + TRFS_IH_SIZE);
  trfs_cache_release(t->worker, b);
  if (size != 0)
    return fail(t, TRFS_EINVAL);
  return trfs_map_free(t, id.item, TRFS_TAG_HEADER);
}

// Each output pointer may be null when the caller does not need that value.
int trfs_item_stat(TrfsTransaction* t, TrfsItemId id, uint8_t* type, uint64_t* size,
                   TrfsItemId* parent) {
  TrfsBuffer* b = trfs_item_get(t, id, false);
  if (!b)
    return t->error;
  if (type)
    *type = b->data[TRFS_IH_TYPE];
  if (size)
    *size = trfs_be64_load(b->data + TRFS_IH_SIZE);
  if (parent)
    *parent = trfs_id_load(b->data + TRFS_IH_PARENT);
  trfs_cache_release(t->worker, b);
  return TRFS_OK;
}

int trfs_item_set_parent(TrfsTransaction* t, TrfsItemId id, TrfsItemId parent) {
  TrfsBuffer* b = trfs_item_get(t, id, true);
  if (!b)
    return t->error;
  trfs_id_store(b->data + TRFS_IH_PARENT, parent);
  trfs_cache_release(t->worker, b);
  return TRFS_OK;
}

// Returns the bytes read, 0 at or past the end, or -1 on failure. A count that runs over the end
// is cut to what is left.
int64_t trfs_file_read(TrfsTransaction* t, TrfsItemId id, uint64_t offset, void* buffer,
                       uint32_t count) {
  const TrfsParameters& p = params(t);
  TrfsBuffer* hb = trfs_item_get(t, id, false);
  if (!hb)
    return -1;
  uint64_t size = trfs_be64_load(hb->data + TRFS_IH_SIZE);
  if (offset >= size) {
    trfs_cache_release(t->worker, hb);
    return 0;
  }
  if (count > size - offset)
    count = static_cast<uint32_t>(size - offset);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (size <= p.inlineCapacity) {
    memcpy(out, hb->data + TRFS_IH_INLINE + offset, count);
    trfs_cache_release(t->worker, hb);
    return count;
  }
  uint32_t done = 0;
  while (done < count) {
    uint64_t at = offset + done;
    // Splits the range at block borders: with 1024-byte blocks, 100 bytes at offset 1000 are read
    // as 24 from block 0 and 76 from block 1.
    uint32_t within = static_cast<uint32_t>(at % p.blockSize);
    uint32_t piece = p.blockSize - within;
    if (piece > count - done)
      piece = count - done;
    uint32_t item = TRFS_NONE;
    if (block_item(t, hb->data, at / p.blockSize, &item)) {
      trfs_cache_release(t->worker, hb);
      return -1;
    }
    if (item == TRFS_NONE) {
      memset(out + done, 0, piece);
    } else {
      TrfsBuffer* db = trfs_map_lookup(t, item, TRFS_TAG_DATA, false);
      if (!db) {
        trfs_cache_release(t->worker, hb);
        return -1;
      }
      memcpy(out + done, db->data + within, piece);
      trfs_cache_release(t->worker, db);
    }
    done += piece;
  }
  trfs_cache_release(t->worker, hb);
  return done;
}

// Grows the file first, so a zero count beyond the end still extends it. A gap between the old end
// and offset reads as zeros.
int64_t trfs_file_write(TrfsTransaction* t, TrfsItemId id, uint64_t offset, const void* buffer,
                        uint32_t count) {
  const TrfsParameters& p = params(t);
  TrfsBuffer* hb = trfs_item_get(t, id, true);
  if (!hb)
    return -1;
  uint8_t* h = hb->data;
  uint64_t size = trfs_be64_load(h + TRFS_IH_SIZE);
  if (offset + count > size) {
    if (resize(t, hb, offset + count)) {
      trfs_cache_release(t->worker, hb);
      return -1;
    }
    // The new size decides below whether the data is inline, since the growth may have moved it
    // into blocks.
    size = offset + count;
  }
  pb_be32_store(h + TRFS_IH_MTIME, trfs_port_time_seconds());
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  if (size <= p.inlineCapacity) {
    memcpy(h + TRFS_IH_INLINE + offset, in, count);
    trfs_cache_release(t->worker, hb);
    return count;
  }
  uint32_t done = 0;
  while (done < count) {
    uint64_t at = offset + done;
    uint32_t within = static_cast<uint32_t>(at % p.blockSize);
    uint32_t piece = p.blockSize - within;
    if (piece > count - done)
      piece = count - done;
    TrfsBuffer* db = block_for_write(t, hb, at / p.blockSize);
    if (!db) {
      trfs_cache_release(t->worker, hb);
      // Once a piece is copied, a failure gives a short count instead of -1, so callers must
      // compare the result with count.
      return done ? static_cast<int64_t>(done) : -1;
    }
    memcpy(db->data + within, in + done, piece);
    trfs_cache_release(t->worker, db);
    done += piece;
  }
  trfs_cache_release(t->worker, hb);
  return done;
}

// Takes the current size as the offset, and so relies on the size not changing between the two
// calls.
int64_t trfs_file_append(TrfsTransaction* t, TrfsItemId id, const void* buffer, uint32_t count) {
  uint64_t size = 0;
  if (trfs_item_stat(t, id, nullptr, &size, nullptr))
    return -1;
  return trfs_file_write(t, id, size, buffer, count);
}

int trfs_file_resize(TrfsTransaction* t, TrfsItemId id, uint64_t size) {
  TrfsBuffer* hb = trfs_item_get(t, id, true);
  if (!hb)
    return t->error;
  int rc = resize(t, hb, size);
  trfs_cache_release(t->worker, hb);
  return rc;
}

// Moves the size towards length, up or down, by at most shrinkStep at a time. With a step of 100,
// going from 250 to 0 passes through 150 and 50.
int trfs_file_truncate(TrfsTransaction* t, TrfsItemId id, uint64_t length) {
  const TrfsParameters& p = params(t);
  for (;;) {
    uint64_t size = 0;
    int rc = trfs_item_stat(t, id, nullptr, &size, nullptr);
    if (rc)
      return rc;
    if (size == length)
      return TRFS_OK;
    // The unsigned difference wraps when shrinking, and the cast turns it into a negative step.
    int64_t step = static_cast<int64_t>(length - size);
    int64_t limit = static_cast<int64_t>(p.shrinkStep);
    if (step > limit)
      step = limit;
    if (step < -limit)
      step = -limit;
    // Each step leaves the file system consistent, so a commit may come between steps.
    TrfsBudget budget = {1, 0, 4 * p.blockSize};
    // No buffer is held across this call: each round looks the item up again by id and reads its
    // size afresh.
    rc = trfs_renew(t, &budget, true);
    if (rc)
      return rc;
    rc = trfs_file_resize(t, id, static_cast<uint64_t>(static_cast<int64_t>(size) + step));
    if (rc)
      return rc;
  }
}
