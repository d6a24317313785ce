// A set of u64 numbers kept as 2048-bit bitmaps in a splay tree ("BlockSet").
#pragma once

#include <stdint.h>

#include "storage/klfs2/klfs_splay.h"

struct BlockSet {
  uint32_t count;
  SplayTree tree;
  uint32_t bounded;
  uint64_t bound;  // largest member allowed when bounded
  uint64_t lookups;
  uint64_t inserts;
};

enum : uint32_t { KLFS_BLOCKSET_NODE_BITS = 2048 };

BlockSet* blockset_create(uint64_t low, uint32_t bounded, uint64_t bound);
void blockset_set_bound(BlockSet* set, uint64_t bound);
// 1 when inserted or present, 0 when out of bound or out of memory.
int blockset_insert(BlockSet* set, uint64_t n);
int blockset_remove(BlockSet* set, uint64_t n);
int blockset_contains(BlockSet* set, uint64_t n);
// The smallest member at or above *cursor into *cursor: 1, or 0 when none is left.
int blockset_next(BlockSet* set, uint64_t* cursor);
uint32_t blockset_count(const BlockSet* set);
void blockset_clear(BlockSet* set);
void blockset_destroy(BlockSet* set);
