// A red-black tree over a static node array; the nil node (index 512) is a black sentinel
// whose parent the deletion fix-up may set, as in the textbook form.
#include "bsp/interrupts/level_tree.h"

namespace level_tree {

namespace {

// Keeps a counted set of interrupt levels as a red-black tree whose nodes sit in a fixed array
// indexed by level, so a link is simply a level number and nothing is allocated. Add and Remove
// adjust a level's count and reshape the tree when a level comes into use or goes out of it; Floor
// searches down from the root. The root, the cached smallest level and the nil node are shared
// state without a lock here, so callers must serialise changes. The nil node must stay black,
// because the fix-up loops read its colour.
struct Node {
  uint16_t Left, Right, Parent;
  uint8_t Red;
  uint8_t Used;
  uint32_t Count;
};

Node nodes[kNil + 1];
uint32_t root = kNil;
uint32_t smallest = kNil;

inline Node& N(uint32_t i) { return nodes[i]; }

// Lifts the right child y over x without changing the ascending order; y must be a real node. The
// subtree between the two passes from y to x.
void RotateLeft(uint32_t x) {
  uint32_t y = N(x).Right;
  N(x).Right = N(y).Left;
  if (N(y).Left != kNil) N(N(y).Left).Parent = uint16_t(x);
  N(y).Parent = N(x).Parent;
  if (N(x).Parent == kNil) root = y;
  else if (x == N(N(x).Parent).Left) N(N(x).Parent).Left = uint16_t(y);
  else N(N(x).Parent).Right = uint16_t(y);
  N(y).Left = uint16_t(x);
  N(x).Parent = uint16_t(y);
}

void RotateRight(uint32_t x) {
  uint32_t y = N(x).Left;
  N(x).Left = N(y).Right;
  if (N(y).Right != kNil) N(N(y).Right).Parent = uint16_t(x);
  N(y).Parent = N(x).Parent;
  if (N(x).Parent == kNil) root = y;
  else if (x == N(N(x).Parent).Right) N(N(x).Parent).Right = uint16_t(y);
  else N(N(x).Parent).Left = uint16_t(y);
  N(y).Right = uint16_t(x);
  N(x).Parent = uint16_t(y);
}

// Repairs a red node under a red parent. A red uncle lets recolouring move the conflict up to the
// grandparent; otherwise one or two rotations end it. Adding 10, 20 and 30 gives 20 black and 10
// red, then rotates left, leaving 20 as root over 10 and 30.
void InsertFixup(uint32_t z) {
  while (N(N(z).Parent).Red) {
    uint32_t p = N(z).Parent, g = N(p).Parent;
    if (p == N(g).Left) {
      uint32_t u = N(g).Right;
      if (N(u).Red) {
        N(p).Red = 0; N(u).Red = 0; N(g).Red = 1; z = g;
      } else {
        // An inner grandchild is first turned into an outer one; the rotation changes z's parent,
        // so p and g are read again.
        if (z == N(p).Right) { z = p; RotateLeft(z); p = N(z).Parent; g = N(p).Parent; }
        N(p).Red = 0; N(g).Red = 1; RotateRight(g);
      }
    } else {
      uint32_t u = N(g).Left;
      if (N(u).Red) {
        N(p).Red = 0; N(u).Red = 0; N(g).Red = 1; z = g;
      } else {
        if (z == N(p).Left) { z = p; RotateRight(z); p = N(z).Parent; g = N(p).Parent; }
        N(p).Red = 0; N(g).Red = 1; RotateLeft(g);
      }
    }
  }
  // Recolouring can reach the root and leave it red.
  N(root).Red = 0;
}

void Transplant(uint32_t u, uint32_t v) {
  if (N(u).Parent == kNil) root = v;
  else if (u == N(N(u).Parent).Left) N(N(u).Parent).Left = uint16_t(v);
  else N(N(u).Parent).Right = uint16_t(v);
  // Set even when v is nil: DeleteFixup finds its way up from x through this link.
  N(v).Parent = N(u).Parent;
}

uint32_t Minimum(uint32_t x) {
  if (x == kNil) return kNil;
  while (N(x).Left != kNil) x = N(x).Left;
  return x;
}

// Paths through x are one black node short. The sibling w is therefore a real node, and comparing
// x with the left child picks the right side even when x is nil.
void DeleteFixup(uint32_t x) {
  while (x != root && !N(x).Red) {
    uint32_t p = N(x).Parent;
    if (x == N(p).Left) {
      uint32_t w = N(p).Right;
      if (N(w).Red) { N(w).Red = 0; N(p).Red = 1; RotateLeft(p); w = N(p).Right; }
      if (!N(N(w).Left).Red && !N(N(w).Right).Red) {
        N(w).Red = 1; x = p;
      } else {
        if (!N(N(w).Right).Red) { N(N(w).Left).Red = 0; N(w).Red = 1; RotateRight(w); w = N(p).Right; }
        N(w).Red = N(p).Red; N(p).Red = 0; N(N(w).Right).Red = 0; RotateLeft(p); x = root;
      }
    } else {
      uint32_t w = N(p).Left;
      if (N(w).Red) { N(w).Red = 0; N(p).Red = 1; RotateRight(p); w = N(p).Left; }
      if (!N(N(w).Right).Red && !N(N(w).Left).Red) {
        N(w).Red = 1; x = p;
      } else {
        if (!N(N(w).Left).Red) { N(N(w).Right).Red = 0; N(w).Red = 1; RotateLeft(w); w = N(p).Left; }
        N(w).Red = N(p).Red; N(p).Red = 0; N(N(w).Left).Red = 0; RotateRight(p); x = root;
      }
    }
  }
  N(x).Red = 0;
}

void Delete(uint32_t z) {
  uint32_t y = z, x;
  uint8_t y_red = N(y).Red;
  if (N(z).Left == kNil) {
    x = N(z).Right; Transplant(z, x);
  } else if (N(z).Right == kNil) {
    x = N(z).Left; Transplant(z, x);
  } else {
    // With two children, the successor takes z's place by relinking, not by copying, since a
    // node's index is its level.
    y = Minimum(N(z).Right);
    y_red = N(y).Red;
    x = N(y).Right;
    if (N(y).Parent == z) {
      // Transplant is not called for x on this path, so a nil x needs its parent set here.
      N(x).Parent = uint16_t(y);
    } else {
      Transplant(y, x);
      N(y).Right = N(z).Right;
      N(N(y).Right).Parent = uint16_t(y);
    }
    Transplant(z, y);
    N(y).Left = N(z).Left;
    N(N(y).Left).Parent = uint16_t(y);
    // Taking z's colour confines any loss of a black node to y's old place, which is why y_red was
    // saved earlier.
    N(y).Red = N(z).Red;
  }
  if (!y_red) DeleteFixup(x);
  // Undoes the parent that Transplant or the line above may have left in the sentinel.
  N(kNil).Parent = kNil;
  N(kNil).Red = 0;
  N(z) = {uint16_t(kNil), uint16_t(kNil), uint16_t(kNil), 0, 0, 0};
}

// Black height of the subtree at x, or -1 when a rule is broken below it.
int Check(uint32_t x, uint32_t low, uint32_t high) {
  if (x == kNil) return 1;
  if (x < low || x > high || !N(x).Used || N(x).Count == 0) return -1;
  if (N(x).Red && (N(N(x).Left).Red || N(N(x).Right).Red)) return -1;
  if (N(x).Left != kNil && N(N(x).Left).Parent != x) return -1;
  if (N(x).Right != kNil && N(N(x).Right).Parent != x) return -1;
  // Level 0 is special-cased because x - 1 would wrap to the largest unsigned value and lift the
  // upper bound.
  int l = Check(N(x).Left, low, x == 0 ? 0 : x - 1);
  int r = Check(N(x).Right, x + 1, high);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (N(x).Red ? 0 : 1);
}

}  // namespace

void Clear() {
  for (uint32_t i = 0; i <= kNil; i++)
    nodes[i] = {uint16_t(kNil), uint16_t(kNil), uint16_t(kNil), 0, 0, 0};
  root = smallest = kNil;
}

void Add(uint32_t level) {
  // Also keeps kNoLevel out and protects the nil node at index 512.
  if (level >= kNil) return;
  if (N(level).Used) {
    N(level).Count++;
    return;
  }
  uint32_t parent = kNil, x = root;
  while (x != kNil) {
    parent = x;
    x = level < x ? N(x).Left : N(x).Right;
  }
  // A new node starts red, which leaves every black height unchanged.
  N(level) = {uint16_t(kNil), uint16_t(kNil), uint16_t(parent), 1, 1, 1};
  if (parent == kNil) root = level;
  else if (level < parent) N(parent).Left = uint16_t(level);
  else N(parent).Right = uint16_t(level);
  InsertFixup(level);
  if (smallest == kNil || level < smallest) smallest = level;
}

void Remove(uint32_t level) {
  // Ignoring an unused level keeps its count from wrapping below zero.
  if (level >= kNil || !N(level).Used) return;
  if (--N(level).Count != 0) return;
  Delete(level);
  if (level == smallest) smallest = Minimum(root);
}

uint32_t Floor(uint32_t level) {
  // With 256 and 511 in use, 300 gives 256 and 255 gives 0.
  uint32_t best = 0, x = root;
  while (x != kNil) {
    if (x == level) return x;
    if (x < level) {
      best = x;
      x = N(x).Right;
    } else {
      x = N(x).Left;
    }
  }
  return best;
}

uint32_t Smallest() { return smallest; }
uint32_t Count(uint32_t level) { return level < kNil && N(level).Used ? N(level).Count : 0; }

bool Valid() {
  if (root != kNil && (N(root).Red || N(root).Parent != kNil)) return false;
  if (N(kNil).Red) return false;
  if (smallest != Minimum(root)) return false;
  return Check(root, 0, kNil - 1) > 0;
}

}  // namespace level_tree
