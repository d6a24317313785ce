// Intrusive binary heaps.  A heap is one word, the root (0 when empty); each node carries its
// left, right and parent links at offsets a constant descriptor gives, and the root's parent
// link holds the node count instead of a parent.  The heap is always complete, so the last
// position is found from the count alone and nothing is ever allocated.
#pragma once

#include <stdint.h>

struct HeapDescriptor {
  uint32_t LeftOffset;
  uint32_t RightOffset;
  uint32_t ParentOffset;
  // 1 when a must lie nearer the root than b, -1 when b must, 0 when they rank equal.
  int (*Compare)(const void* a, const void* b);
};

void HeapInsert(const HeapDescriptor* d, void** root, void* node);
void HeapRemove(const HeapDescriptor* d, void** root, void* node);
// direction +1 moves the node only toward the root, -1 only away from it, 0 either way.
void HeapReposition(const HeapDescriptor* d, void** root, void* node, int direction);
void HeapReplace(const HeapDescriptor* d, void** root, void* old_node, void* new_node);
// The node at array position n (1 = root; children of n are 2n and 2n+1), 0 when that position
// is empty; *parent receives the last node the walk passed (0 for position 1).
void* HeapFindPosition(const HeapDescriptor* d, void* const* root, uint32_t n, void** parent);
uint32_t HeapCount(const HeapDescriptor* d, void* const* root);

// The order of waiting activities: urgency (unsigned, larger first), then activity priority
// (signed 16 bits, larger first), then age, older first.  Age is (counter - stamp) modulo 2^16,
// so the order survives the wrap of the 16-bit stamps as long as they lie less than 2^16 apart.
int CompareActivityOrder(uint32_t urgency_a, int16_t priority_a, uint16_t stamp_a,
                         uint32_t urgency_b, int16_t priority_b, uint16_t stamp_b,
                         uint32_t counter);
