/*
 * Keeps complete binary trees of caller-owned nodes in the order given by the descriptor's
 * Compare, relinking nodes instead of moving their contents. Insertion hangs a node at the first
 * free position and lets it climb; removal cuts off the last node, puts it in the vacated place
 * and lets it move either way. The count travels with whichever node becomes root, because swaps
 * and replacements copy the root's parent word like a link. A linked node whose rank changes needs
 * a HeapReposition call before the order can be relied on again.
 */
#include "kernel/scheduling/heap.h"

#include <stdint.h>

namespace {

inline void*& Link(void* node, uint32_t offset) {
  return *reinterpret_cast<void**>(static_cast<char*>(node) + offset);
}
inline void*& Left(const HeapDescriptor* d, void* n) { return Link(n, d->LeftOffset); }
inline void*& Right(const HeapDescriptor* d, void* n) { return Link(n, d->RightOffset); }
inline void*& Parent(const HeapDescriptor* d, void* n) { return Link(n, d->ParentOffset); }

// Meaningful for the root alone: in any other node the same word is a pointer.
inline uint32_t CountOf(const HeapDescriptor* d, void* root_node) {
  return uint32_t(reinterpret_cast<uintptr_t>(Parent(d, root_node)));
}
inline void SetCount(const HeapDescriptor* d, void* root_node, uint32_t count) {
  Parent(d, root_node) = reinterpret_cast<void*>(uintptr_t(count));
}

// The node takes its parent's place; the parent becomes its child on the side the node came
// from, and the two exchange their other children.
void SwapWithParent(const HeapDescriptor* d, void** root, void* node) {
  void* parent = Parent(d, node);
  bool parent_is_root = *root == parent;
  void* grand = Parent(d, parent);  // the count word when the parent is the root
  if (parent_is_root) {
    *root = node;
    Parent(d, node) = grand;
  } else {
    if (Left(d, grand) == parent) Left(d, grand) = node;
    else Right(d, grand) = node;
    Parent(d, node) = grand;
  }
  // Saved before the branches below overwrite them, since the parent inherits these children.
  void* node_left = Left(d, node);
  void* node_right = Right(d, node);
  void* other;
  if (Left(d, parent) == node) {
    other = Right(d, parent);
    Left(d, node) = parent;
    Right(d, node) = other;
  } else {
    other = Left(d, parent);
    Right(d, node) = parent;
    Left(d, node) = other;
  }
  Parent(d, parent) = node;
  Left(d, parent) = node_left;
  Right(d, parent) = node_right;
  if (other) Parent(d, other) = node;
  if (node_left) Parent(d, node_left) = parent;
  if (node_right) Parent(d, node_right) = parent;
}

}  // namespace

uint32_t HeapCount(const HeapDescriptor* d, void* const* root) {
  return *root ? CountOf(d, *root) : 0;
}

// The bits of n below its leading one spell the path from the root, 0 for left and 1 for right: 6
// is binary 110, so the walk goes right, then left. n must not be 0, for which __builtin_clz is
// undefined.
void* HeapFindPosition(const HeapDescriptor* d, void* const* root, uint32_t n, void** parent) {
  void* node = *root;
  void* last_parent = nullptr;
  int bit = 31 - __builtin_clz(n);
  for (bit--; bit >= 0 && node; bit--) {
    last_parent = node;
    node = (n >> bit) & 1 ? Right(d, node) : Left(d, node);
  }
  // A walk cut short by an empty position still answers the parent where it would hang only
  // when the missing node is the last step; callers only ask for positions 1..count+1.
  if (parent) *parent = last_parent;
  return bit < 0 ? node : nullptr;
}

void HeapReposition(const HeapDescriptor* d, void** root, void* node, int direction) {
  bool moved = false;
  if (direction >= 0) {
    // The root test comes first because the root's parent word is a count and must not reach
    // Compare. Equal ranks do not swap.
    while (*root != node && d->Compare(node, Parent(d, node)) > 0) {
      SwapWithParent(d, root, node);
      moved = true;
    }
  }
  // A node that has climbed need not sink: its new children are its old parent, which it outranks,
  // and a node that parent already preceded.
  if (direction < 0 || (direction == 0 && !moved)) {
    for (;;) {
      void* left = Left(d, node);
      void* right = Right(d, node);
      bool take_left = left && d->Compare(left, node) == 1;
      bool take_right = right && d->Compare(right, node) == 1;
      void* child;
      // The higher of the two must rise, or it would end up below a sibling it outranks.
      if (take_left && take_right) child = d->Compare(left, right) > 0 ? left : right;
      else if (take_left) child = left;
      else if (take_right) child = right;
      else break;
      SwapWithParent(d, root, child);
    }
  }
}

void HeapInsert(const HeapDescriptor* d, void** root, void* node) {
  Left(d, node) = nullptr;
  Right(d, node) = nullptr;
  if (!*root) {
    *root = node;
    SetCount(d, node, 1);
    return;
  }
  uint32_t n = CountOf(d, *root) + 1;
  SetCount(d, *root, n);
  void* parent;
  HeapFindPosition(d, root, n, &parent);
  Parent(d, node) = parent;
  // Odd positions are right children: the sixth node goes left under position 3, the seventh
  // right.
  if (n & 1) Right(d, parent) = node;
  else Left(d, parent) = node;
  HeapReposition(d, root, node, +1);
}

void HeapRemove(const HeapDescriptor* d, void** root, void* node) {
  uint32_t n = CountOf(d, *root);
  if (n == 1) {
    *root = nullptr;
    Parent(d, node) = nullptr;
    Left(d, node) = nullptr;
    Right(d, node) = nullptr;
    return;
  }
  // Lowered before the relinking, so that if the root itself is removed its successor inherits the
  // new count.
  SetCount(d, *root, n - 1);
  void* last_parent;
  void* last = HeapFindPosition(d, root, n, &last_parent);
  if (n & 1) Right(d, last_parent) = nullptr;
  else Left(d, last_parent) = nullptr;
  if (last == node) {
    Parent(d, node) = nullptr;
    return;
  }
  // The last node takes exactly the removed node's place (its links are read after the
  // unlink above, so a removed node whose child was the last one no longer names it).
  HeapReplace(d, root, node, last);
  // The moved node may come from another subtree, so it can outrank its new parent as well as rank
  // below its new children.
  HeapReposition(d, root, last, 0);
}

// Copies the links without comparing, so the new node must rank the same or be repositioned
// afterwards. Its own former links are overwritten, so it must already be out of the heap.
void HeapReplace(const HeapDescriptor* d, void** root, void* old_node, void* new_node) {
  void* parent = Parent(d, old_node);
  void* left = Left(d, old_node);
  void* right = Right(d, old_node);
  Parent(d, new_node) = parent;
  Left(d, new_node) = left;
  Right(d, new_node) = right;
  if (*root == old_node) {
    *root = new_node;
  } else if (Left(d, parent) == old_node) {
    Left(d, parent) = new_node;
  } else {
    Right(d, parent) = new_node;
  }
  if (left) Parent(d, left) = new_node;
  if (right) Parent(d, right) = new_node;
  Parent(d, old_node) = nullptr;
  Left(d, old_node) = nullptr;
  Right(d, old_node) = nullptr;
}

int CompareActivityOrder(uint32_t urgency_a, int16_t priority_a, uint16_t stamp_a,
                         uint32_t urgency_b, int16_t priority_b, uint16_t stamp_b,
                         uint32_t counter) {
  if (urgency_a != urgency_b) return urgency_a > urgency_b ? 1 : -1;
  if (priority_a != priority_b) return priority_a > priority_b ? 1 : -1;
  // Truncation to 16 bits handles the wrap: with counter 0x10002, stamps 0xFFFE and 0x0001 give
  // ages 4 and 1, so the first is older.
  uint16_t age_a = uint16_t(counter - stamp_a);
  uint16_t age_b = uint16_t(counter - stamp_b);
  if (age_a != age_b) return age_a > age_b ? 1 : -1;
  return 0;
}
