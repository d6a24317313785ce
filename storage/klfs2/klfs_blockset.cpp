/*
 * Stores numbers as bits in nodes of 2048, so that dense ranges cost little memory. Insert, remove
 * and lookup split a number into a node key and a bit index, find the node through the splay tree,
 * then work on one 32-bit word. Inserting makes nodes on demand; removing leaves an emptied node
 * in the tree until the set is cleared. count follows real bit changes, so a duplicate leaves it
 * alone.
 */
#include "storage/klfs2/klfs_blockset.h"

#include <stddef.h>
#include <string.h>

#include "storage/klfs2/klfs_pool.h"

namespace {

struct SetNode {
  SetNode* left;
  SetNode* right;
  uint64_t key;  // number div 2048
  uint32_t bits[KLFS_BLOCKSET_NODE_BITS / 32];
};

// Compares instead of subtracting, since a 64-bit difference does not fit the int result.
int compareNode(const void* key, const void* node) {
  uint64_t k = *static_cast<const uint64_t*>(key);
  uint64_t n = static_cast<const SetNode*>(node)->key;
  return k < n ? -1 : k > n ? 1 : 0;
}

const SplayDesc kDesc = {offsetof(SetNode, left), offsetof(SetNode, right), compareNode};

}  // namespace

uint32_t klfs_blockset_size(void) { return sizeof(BlockSet); }
uint32_t klfs_blockset_node_size(void) { return sizeof(SetNode); }

BlockSet* blockset_create(uint64_t low, uint32_t bounded, uint64_t bound) {
  (void)low;
  BlockSet* s = static_cast<BlockSet*>(pool_alloc(&KlfsBlockSetPool));
  if (!s) return nullptr;
  splay_init(&s->tree, &kDesc);
  s->bounded = bounded;
  s->bound = bound;
  return s;
}

// Members already above the new bound stay stored and counted, though blockset_contains no longer
// reports them.
void blockset_set_bound(BlockSet* set, uint64_t bound) {
  set->bounded = 1;
  set->bound = bound;
}

int blockset_insert(BlockSet* set, uint64_t n) {
  if (set->bounded && n > set->bound) return 0;
  ++set->inserts;
  uint64_t key = n / KLFS_BLOCKSET_NODE_BITS;
  SetNode* node = static_cast<SetNode*>(splay_find(&set->tree, &key));
  if (!node) {
    node = static_cast<SetNode*>(pool_alloc(&KlfsBlockSetNodePool));
    if (!node) return 0;
    node->key = key;
    memset(node->bits, 0, sizeof node->bits);
    splay_insert(&set->tree, node, &key);
  }
  // For n = 5000 the key is 2 and the bit 904, which is bit 8 of word 28.
  uint32_t bit = uint32_t(n % KLFS_BLOCKSET_NODE_BITS);
  uint32_t mask = 1u << (bit % 32);
  if (!(node->bits[bit / 32] & mask)) {
    node->bits[bit / 32] |= mask;
    ++set->count;
  }
  return 1;
}

int blockset_remove(BlockSet* set, uint64_t n) {
  uint64_t key = n / KLFS_BLOCKSET_NODE_BITS;
  SetNode* node = static_cast<SetNode*>(splay_find(&set->tree, &key));
  if (!node) return 0;
  uint32_t bit = uint32_t(n % KLFS_BLOCKSET_NODE_BITS);
  uint32_t mask = 1u << (bit % 32);
  if (!(node->bits[bit / 32] & mask)) return 0;
  node->bits[bit / 32] &= ~mask;
  --set->count;
  return 1;
}

int blockset_contains(BlockSet* set, uint64_t n) {
  if (set->bounded && n > set->bound) return 0;
  ++set->lookups;
  uint64_t key = n / KLFS_BLOCKSET_NODE_BITS;
  SetNode* node = static_cast<SetNode*>(splay_find(&set->tree, &key));
  if (!node) return 0;
  uint32_t bit = uint32_t(n % KLFS_BLOCKSET_NODE_BITS);
  return (node->bits[bit / 32] >> (bit % 32)) & 1;
}

// To walk the set, add one to the cursor after each hit, as a member equal to the cursor is
// returned again. With members 3 and 5000 and a cursor of 4, node 0 has nothing left, so n becomes
// 2048, the ceiling search lands on node 2 and bit 904 gives 5000.
int blockset_next(BlockSet* set, uint64_t* cursor) {
  uint64_t n = *cursor;
  for (;;) {
    uint64_t key = n / KLFS_BLOCKSET_NODE_BITS;
    SetNode* node = static_cast<SetNode*>(splay_ceiling(&set->tree, &key));
    if (!node) return 0;
    uint32_t from = node->key == key ? uint32_t(n % KLFS_BLOCKSET_NODE_BITS) : 0;
    for (uint32_t b = from; b < KLFS_BLOCKSET_NODE_BITS; ++b) {
      // At a word boundary an empty word is skipped whole: 31 here and one more from the loop.
      if (!(b % 32) && !node->bits[b / 32]) {
        b += 31;
        continue;
      }
      if ((node->bits[b / 32] >> (b % 32)) & 1) {
        *cursor = node->key * KLFS_BLOCKSET_NODE_BITS + b;
        return 1;
      }
    }
    n = (node->key + 1) * KLFS_BLOCKSET_NODE_BITS;
  }
}

uint32_t blockset_count(const BlockSet* set) { return set ? set->count : 0; }

void blockset_clear(BlockSet* set) {
  while (set->tree.root) {
    SetNode* n = static_cast<SetNode*>(set->tree.root);
    uint64_t key = n->key;
    splay_remove(&set->tree, &key);
    pool_free(&KlfsBlockSetNodePool, n);
  }
  set->count = 0;
}

void blockset_destroy(BlockSet* set) {
  if (!set) return;
  blockset_clear(set);
  pool_free(&KlfsBlockSetPool, set);
}
