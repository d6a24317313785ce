// The intrusive lists and heaps: the cases whose link words are easy to get wrong.
#include <gtest/gtest.h>

#include <stddef.h>

#include <vector>

#include "kernel/scheduling/heap.h"
#include "kernel/scheduling/list.h"

namespace {

// Only the heap links are free to move: kHeap takes their offsets from this struct, while
// ObjectListDescriptor comes from the kernel and must find next and prev where it expects them.
struct Node {
  Node* next;
  Node* prev;
  Node* left;
  Node* right;
  // Untyped because it has two uses: below the root it holds the parent's address, in the root it
  // holds the number of nodes in the heap as an integer.
  void* parent;
  int key;
};

// A positive answer puts a nearer the root, so the largest key is on top: keys 9 and 5 give 1.
// Comparing instead of subtracting keeps extreme keys from overflowing.
int CompareKeys(const void* a, const void* b) {
  int x = static_cast<const Node*>(a)->key, y = static_cast<const Node*>(b)->key;
  return x > y ? 1 : x < y ? -1 : 0;
}

const HeapDescriptor kHeap = {offsetof(Node, left), offsetof(Node, right), offsetof(Node, parent),
                              CompareKeys};

// Follows the ring from head until it is back at the first node, checking each back link on the
// way; a null head gives an empty vector. The limit of 100 nodes ends the walk when a broken ring
// never returns to its start.
std::vector<Node*> Walk(void* head) {
  std::vector<Node*> out;
  Node* first = static_cast<Node*>(head);
  if (!first) return out;
  Node* n = first;
  do {
    out.push_back(n);
    EXPECT_EQ(n->next->prev, n);
    n = n->next;
  } while (n != first && out.size() < 100);
  return out;
}

// Checks the heap shape (complete, parent links right, order kept) and answers the count.
uint32_t CheckHeap(void* root) {
  if (!root) return 0;
  uint32_t count = HeapCount(&kHeap, &root);
  // Positions count from 1, level by level from left to right, so finding a node at every position
  // up to the count shows that the tree has no gaps.
  for (uint32_t n = 1; n <= count; n++) {
    void* parent;
    Node* node = static_cast<Node*>(HeapFindPosition(&kHeap, &root, n, &parent));
    EXPECT_NE(node, nullptr) << "position " << n;
    if (!node) return count;
    // The root is left out because its parent word is the count, not an address.
    if (n > 1) {
      EXPECT_EQ(node->parent, parent);
      EXPECT_GE(static_cast<Node*>(parent)->key, node->key);
    }
  }
  void* parent;
  // The first position past the end must be empty, or the stored count is too small.
  EXPECT_EQ(HeapFindPosition(&kHeap, &root, count + 1, &parent), nullptr);
  return count;
}

TEST(KernelList, RemoveOnlyNodeEmptiesAndFirstMovesHead) {
  Node a{}, b{}, c{};
  void* head = nullptr;
  ListInsertTail(&ObjectListDescriptor, &head, &a);
  ListRemove(&ObjectListDescriptor, &head, &a);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(a.prev, nullptr);
  for (Node* n : {&a, &b, &c}) ListInsertTail(&ObjectListDescriptor, &head, n);
  // With other nodes left, removing the first must move head on to b and close the ring around b
  // and c.
  ListRemove(&ObjectListDescriptor, &head, &a);
  EXPECT_EQ(head, &b);
  EXPECT_EQ(Walk(head), (std::vector<Node*>{&b, &c}));
}

TEST(KernelList, InsertTailOnOneKeepsOldFirst) {
  Node a{}, b{};
  void* head = nullptr;
  ListInsertTail(&ObjectListDescriptor, &head, &a);
  ListInsertTail(&ObjectListDescriptor, &head, &b);
  EXPECT_EQ(head, &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.next, &a);
  // In a ring of two, each node is both the next and the previous of the other.
  EXPECT_EQ(a.prev, &b);
  Node c{};
  ListInsertHead(&ObjectListDescriptor, &head, &c);
  EXPECT_EQ(Walk(head), (std::vector<Node*>{&c, &a, &b}));
}

TEST(KernelList, ReplaceAppendMoveAndEither) {
  Node a{}, b{}, c{}, d{}, e{};
  void* one = nullptr;
  void* two = nullptr;
  ListInsertTail(&ObjectListDescriptor, &one, &a);
  // The only node links to itself, so the replacement must end up linked to itself too, not to a.
  ListReplace(&ObjectListDescriptor, &one, &a, &b);
  EXPECT_EQ(Walk(one), (std::vector<Node*>{&b}));
  EXPECT_EQ(a.next, nullptr);
  ListInsertTail(&ObjectListDescriptor, &one, &c);
  ListInsertTail(&ObjectListDescriptor, &two, &d);
  ListInsertTail(&ObjectListDescriptor, &two, &e);
  EXPECT_EQ(ListHasSeveral(&ObjectListDescriptor, &one), 1);
  // The second list goes behind the first in its own order, and its head is cleared so that no
  // node is reachable from both.
  ListMoveAll(&ObjectListDescriptor, &one, &two);
  EXPECT_EQ(two, nullptr);
  EXPECT_EQ(Walk(one), (std::vector<Node*>{&b, &c, &d, &e}));
  // A node in the middle of the first list, removed "from either", leaves the right list.
  ListRemoveFromEither(&ObjectListDescriptor, &two, &one, &d);
  EXPECT_EQ(Walk(one), (std::vector<Node*>{&b, &c, &e}));
  void* empty = nullptr;
  // With an empty destination there is no tail to join to; the ring must arrive whole and in the
  // same order.
  ListMoveAll(&ObjectListDescriptor, &empty, &one);
  EXPECT_EQ(Walk(empty), (std::vector<Node*>{&b, &c, &e}));
  EXPECT_EQ(ListPopHead(&ObjectListDescriptor, &empty), &b);
}

TEST(KernelHeap, SingleNodeInsertAndRemove) {
  Node a{};
  a.key = 5;
  void* root = nullptr;
  HeapInsert(&kHeap, &root, &a);
  EXPECT_EQ(root, &a);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.parent), 1u);
  HeapRemove(&kHeap, &root, &a);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(a.parent, nullptr);
}

TEST(KernelHeap, PositionWalks) {
  Node n[7]{};
  void* root = nullptr;
  for (int i = 0; i < 7; i++) {
    // Falling keys mean that no insertion has to move a node up.
    n[i].key = 100 - i;  // inserted in order, so position i+1 holds n[i]
    HeapInsert(&kHeap, &root, &n[i]);
  }
  void* parent;
  // 6 = binary 110: right, then left; 5 = 101: left, then right.
  EXPECT_EQ(HeapFindPosition(&kHeap, &root, 6, &parent), n[0].right->left);
  EXPECT_EQ(HeapFindPosition(&kHeap, &root, 6, &parent), &n[5]);
  EXPECT_EQ(HeapFindPosition(&kHeap, &root, 5, &parent), n[0].left->right);
  // The parent of position 5 is position 5 / 2 = 2, which holds n[1].
  EXPECT_EQ(parent, &n[1]);
}

TEST(KernelHeap, RemoveLastTakesShortPathAndRootMovesLast) {
  Node n[6]{};
  void* root = nullptr;
  for (int i = 0; i < 6; i++) {
    n[i].key = 60 - i;
    HeapInsert(&kHeap, &root, &n[i]);
  }
  HeapRemove(&kHeap, &root, &n[5]);
  // n[5] was at position 6, the left child of position 3, which holds n[2].
  EXPECT_EQ(n[2].left, nullptr);
  EXPECT_EQ(n[5].parent, nullptr);
  EXPECT_EQ(CheckHeap(root), 5u);
  // Removing the root moves node 5 (the last) there, then down; the count moves with it.
  HeapRemove(&kHeap, &root, &n[0]);
  EXPECT_EQ(CheckHeap(root), 4u);
  // The keys left are 59, 58, 57 and 56. n[4], with 56, fills the root and then sinks below n[1],
  // with 59.
  EXPECT_EQ(root, &n[1]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<Node*>(root)->parent), 4u);
}

TEST(KernelHeap, RandomOperationsKeepTheOrder) {
  constexpr int kCount = 64;
  Node n[kCount]{};
  void* root = nullptr;
  // The fixed seed makes every run do the same operations, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  bool in[kCount] = {};
  for (int round = 0; round < 2000; round++) {
    int i = int(next() % kCount);
    if (in[i]) {
      HeapRemove(&kHeap, &root, &n[i]);
      in[i] = false;
    } else if (next() % 3 == 0 && root) {
      // A key change of a node in place, then its reposition.
      int j = int(next() % kCount);
      // A node outside the heap has no place to be moved from; the heap is unchanged, so the check
      // is skipped as well.
      if (!in[j]) continue;
      n[j].key = int(next() % 50);
      HeapReposition(&kHeap, &root, &n[j], 0);
    } else {
      // 50 possible keys for up to 64 nodes make equal keys common.
      n[i].key = int(next() % 50);
      HeapInsert(&kHeap, &root, &n[i]);
      in[i] = true;
    }
    // Counted from the test's own flags, independently of the count kept in the root.
    uint32_t expected = 0;
    for (bool b : in) expected += b;
    ASSERT_EQ(CheckHeap(root), expected) << "round " << round;
  }
}

TEST(KernelHeap, ReplaceTakesThePlace) {
  Node a{}, b{}, c{}, x{};
  // The heap becomes a at the root with b on its left and c on its right. x has the key of b, so
  // it can take that place without breaking the order.
  a.key = 9, b.key = 5, c.key = 3, x.key = 5;
  void* root = nullptr;
  for (Node* p : {&a, &b, &c}) HeapInsert(&kHeap, &root, p);
  HeapReplace(&kHeap, &root, &b, &x);
  EXPECT_EQ(a.left, &x);
  EXPECT_EQ(x.parent, &a);
  EXPECT_EQ(b.parent, nullptr);
  // Key 5 at the root still fits above x with 5 and c with 3. The count of 3 must move to the new
  // root, and the children must point to it.
  HeapReplace(&kHeap, &root, &a, &b);
  EXPECT_EQ(root, &b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.parent), 3u);
  EXPECT_EQ(x.parent, &b);
}

TEST(KernelHeap, ActivityOrderSurvivesStampWrap) {
  // Equal urgency and priority: the older stamp first, also across the 16-bit wrap.
  uint32_t counter = 0x10005;
  // The low half of the counter is 5, so stamp 0xfff0 is 0x15 = 21 steps old and 0x0002 only 3. A
  // plain comparison of the stamps would take 0x0002 for the older.
  EXPECT_EQ(CompareActivityOrder(10, 0, 0xfff0, 10, 0, 0x0002, counter), 1);
  EXPECT_EQ(CompareActivityOrder(10, 0, 0x0002, 10, 0, 0xfff0, counter), -1);
  // Higher urgency wins although both the priority and the stamp speak for the other side.
  EXPECT_EQ(CompareActivityOrder(11, -5, 0x0002, 10, 7, 0xfff0, counter), 1);
  // At equal urgency the priority decides before the stamp: -5 loses to 7 despite being older.
  EXPECT_EQ(CompareActivityOrder(10, -5, 0xfff0, 10, 7, 0x0002, counter), -1);
  EXPECT_EQ(CompareActivityOrder(10, 3, 7, 10, 3, 7, counter), 0);
}

}  // namespace
