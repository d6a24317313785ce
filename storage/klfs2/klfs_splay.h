// A generic top-down splay tree over nodes that carry their own links.  The descriptor gives
// the offsets of a node's left and right links and a compare routine of a key against a node
// (-1, 0 or 1).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SplayDesc {
  uint32_t left;
  uint32_t right;
  int (*compare)(const void* key, const void* node);
};

struct SplayTree {
  void* root;
  const SplayDesc* desc;
};

void splay_init(SplayTree* tree, const SplayDesc* desc);
// The node of the key, splayed to the root, or null.
void* splay_find(SplayTree* tree, const void* key);
// Inserts a node under its key; answers 0 (and changes nothing) when the key is present.
int splay_insert(SplayTree* tree, void* node, const void* key);
// Removes the node of the key and answers it, or null.
void* splay_remove(SplayTree* tree, const void* key);
// The node with the smallest key at or above the key, or null.
void* splay_ceiling(SplayTree* tree, const void* key);
void* splay_min(SplayTree* tree);
