/*
 * Keeps a binary search tree in which a lookup moves the node it reaches to the root, so a
 * repeated key is found at once. Find, insert, remove and ceiling rest on splay and then read or
 * relink at the root. Nodes belong to the caller, and even a lookup that misses reshapes the tree.
 */
#include "storage/klfs2/klfs_splay.h"

namespace {

void*& L(const SplayDesc* d, void* n) { return *reinterpret_cast<void**>(static_cast<char*>(n) + d->left); }
void*& R(const SplayDesc* d, void* n) { return *reinterpret_cast<void**>(static_cast<char*>(n) + d->right); }

// Sleator's top-down splay: brings the node of the key (or the last node on its path) to the root.
void* splay(const SplayDesc* d, void* t, const void* key) {
  if (!t) return t;
  void* lTree = nullptr;
  void* rTree = nullptr;
  void** lHook = &lTree;  // where the next node joins the left tree (its right link)
  void** rHook = &rTree;
  for (;;) {
    int c = d->compare(key, t);
    if (c < 0) {
      void* l = L(d, t);
      if (!l) break;
      // Two steps the same way rotate first, which shortens the path: with 30 over 20 over 10 and
      // key 10, 20 rises above 30 and joins the right tree, and 10 ends as root over 20 over 30.
      if (d->compare(key, l) < 0) {
        L(d, t) = R(d, l);
        R(d, l) = t;
        t = l;
        if (!L(d, t)) break;
      }
      *rHook = t;
      rHook = &L(d, t);
      t = L(d, t);
    } else if (c > 0) {
      void* r = R(d, t);
      if (!r) break;
      if (d->compare(key, r) > 0) {
        R(d, t) = L(d, r);
        L(d, r) = t;
        t = r;
        if (!R(d, t)) break;
      }
      *lHook = t;
      lHook = &R(d, t);
      t = R(d, t);
    } else {
      break;
    }
  }
  *lHook = L(d, t);
  *rHook = R(d, t);
  L(d, t) = lTree;
  R(d, t) = rTree;
  return t;
}

}  // namespace

void splay_init(SplayTree* tree, const SplayDesc* desc) {
  tree->root = nullptr;
  tree->desc = desc;
}

void* splay_find(SplayTree* tree, const void* key) {
  tree->root = splay(tree->desc, tree->root, key);
  if (tree->root && tree->desc->compare(key, tree->root) == 0) return tree->root;
  return nullptr;
}

int splay_insert(SplayTree* tree, void* node, const void* key) {
  const SplayDesc* d = tree->desc;
  L(d, node) = R(d, node) = nullptr;
  if (!tree->root) {
    tree->root = node;
    return 1;
  }
  void* t = splay(d, tree->root, key);
  int c = d->compare(key, t);
  if (c == 0) {
    tree->root = t;
    return 0;
  }
  // After the splay everything left of t is below the key, so the new node takes that side whole
  // and t with the rest.
  if (c < 0) {
    L(d, node) = L(d, t);
    R(d, node) = t;
    L(d, t) = nullptr;
  } else {
    R(d, node) = R(d, t);
    L(d, node) = t;
    R(d, t) = nullptr;
  }
  tree->root = node;
  return 1;
}

void* splay_remove(SplayTree* tree, const void* key) {
  const SplayDesc* d = tree->desc;
  void* t = splay(d, tree->root, key);
  tree->root = t;
  if (!t || d->compare(key, t) != 0) return nullptr;
  if (!L(d, t)) {
    tree->root = R(d, t);
  } else {
    void* right = R(d, t);
    void* left = splay(d, L(d, t), key);  // key is above every node there: its maximum rises
    // The maximum has no right child, so no subtree is lost here.
    R(d, left) = right;
    tree->root = left;
  }
  L(d, t) = R(d, t) = nullptr;
  return t;
}

void* splay_min(SplayTree* tree) {
  const SplayDesc* d = tree->desc;
  void* n = tree->root;
  while (n && L(d, n)) n = L(d, n);
  return n;
}

void* splay_ceiling(SplayTree* tree, const void* key) {
  const SplayDesc* d = tree->desc;
  tree->root = splay(d, tree->root, key);
  void* t = tree->root;
  if (!t) return nullptr;
  if (d->compare(key, t) <= 0) return t;
  // The root is below the key and its right subtree wholly above, so the leftmost node there is
  // the answer.
  void* n = R(d, t);
  while (n && L(d, n)) n = L(d, n);
  return n;
}
