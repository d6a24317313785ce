// The image's heap over an arena of its own: a freed block merges with a free block just before
// it, just after it, or both, so that the range comes back whole once everything is freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// The heap's header, with the names the heap under test is built with.
#include "tests/unit/oslib_memory/heap_names.h"
#include "oslib/memory/heap.h"
#undef malloc
#undef calloc
#undef realloc
#undef free

int c_library_lock_depth;
void LockCLibrary() { c_library_lock_depth++; }
void UnlockCLibrary() { c_library_lock_depth--; }

namespace {

constexpr size_t kArena = 4096;
alignas(16) uint8_t arena[kArena];
// A block of 56 bytes takes 64 with its header; n such neighbours merged give 64n - 8.
constexpr size_t kBlock = 56, kStep = 64;

void UseArena() {
  static bool done = false;
  if (!done) SetHeapRange(uintptr_t(arena), uintptr_t(arena) + kArena);
  done = true;
}

TEST(Heap, AFreedBlockMergesWithFreeNeighbours) {
  UseArena();
  // Blocks a, b, c, d side by side (d keeps c away from the free rest of the arena); some are
  // freed first, then b; an allocation of the merged size must land where the merged block
  // starts.  Names index the four blocks: 0 a, 1 b, 2 c.
  struct Case {
    const char* what;
    std::vector<int> freed_first;
    int blocks_merged;
    int lands_at;  // -1: not on a, b or c (no merge: the allocation goes past d)
  } cases[] = {
      {"the preceding block is free", {0}, 2, 0},
      {"the following block is free", {2}, 2, 1},
      {"both neighbours are free", {0, 2}, 3, 0},
      {"both neighbours, freed the other way round", {2, 0}, 3, 0},
      {"neither neighbour is free", {}, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* block[4];
    for (uint8_t*& p : block) p = static_cast<uint8_t*>(HeapUnderTestMalloc(kBlock));
    for (int i = 1; i < 4; i++) ASSERT_EQ(block[i], block[0] + i * kStep) << "side by side";
    bool freed[4] = {};
    for (int i : c.freed_first) {
      HeapUnderTestFree(block[i]);
      freed[i] = true;
    }
    HeapUnderTestFree(block[1]);
    freed[1] = true;
    auto* merged = static_cast<uint8_t*>(HeapUnderTestMalloc(c.blocks_merged * kStep - 8));
    ASSERT_NE(merged, nullptr);
    if (c.lands_at >= 0) {
      EXPECT_EQ(merged, block[c.lands_at]);
    } else {
      EXPECT_GT(merged, block[3]);
    }
    HeapUnderTestFree(merged);
    for (int i = 0; i < 4; i++)
      if (!freed[i]) HeapUnderTestFree(block[i]);
    // Everything is free again: the arena is one block.
    void* whole = HeapUnderTestMalloc(kArena - 8);
    EXPECT_EQ(whole, static_cast<void*>(arena + 8));
    HeapUnderTestFree(whole);
    EXPECT_EQ(c_library_lock_depth, 0);
  }
}

}  // namespace
