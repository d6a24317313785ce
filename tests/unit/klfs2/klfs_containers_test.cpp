// Pools, extent lists and block sets.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "storage/klfs2/klfs_blockset.h"
#include "storage/klfs2/klfs_clist.h"
#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

TEST(KlfsContainers, ExtentListRuns) {
  Rig rig;
  CList l{};
  // The value comes before the key. Keys 5, 6, 7 with values 10, 11, 12 rise in step, so the three
  // pairs share one run.
  ASSERT_EQ(clist_insert(&l, 10, 5), 1);
  ASSERT_EQ(clist_insert(&l, 11, 6), 1);
  ASSERT_EQ(clist_insert(&l, 12, 7), 1);
  EXPECT_EQ(l.runs, 1u);
  uint64_t v = 0, k = 0;
  ASSERT_EQ(clist_last(&l, &v, &k), 1);
  EXPECT_EQ(k, 7u);
  EXPECT_EQ(v, 12u);
  // Taking out the middle pair splits the run into key 5 and key 7, and stepping from either one
  // skips the missing key 6.
  ASSERT_EQ(clist_remove(&l, 11, 6), 1);
  EXPECT_EQ(l.runs, 2u);
  EXPECT_EQ(clist_count(&l), 2u);
  EXPECT_EQ(clist_find(&l, 6, &v), 0);
  ASSERT_EQ(clist_next(&l, 5, &v, &k), 1);
  EXPECT_EQ(k, 7u);
  ASSERT_EQ(clist_prev(&l, 7, &v, &k), 1);
  EXPECT_EQ(k, 5u);
  EXPECT_EQ(v, 10u);
  // A pair one before a run extends it at the front; runs that come to touch join.
  ASSERT_EQ(clist_insert(&l, 11, 6), 1);
  EXPECT_EQ(l.runs, 1u);
  ASSERT_EQ(clist_insert(&l, 9, 4), 1);
  EXPECT_EQ(l.runs, 1u);
  EXPECT_EQ(clist_count(&l), 4u);
  clist_clear(&l);
}

TEST(KlfsContainers, ExtentListAgainstASet) {
  Rig rig;
  CList l{};
  std::set<uint64_t> ref;
  std::mt19937_64 rng(4);
  for (int i = 0; i < 4000; ++i) {
    uint64_t key = rng() % 900;
    if (rng() % 3) {
      // The value depends on the key alone, so inserting a key again changes nothing and the
      // reference set needs to hold only keys.
      ASSERT_EQ(clist_insert(&l, key * 2 % 1000, key), 1);  // values not in step: runs of one
      ref.insert(key);
    } else if (ref.count(key)) {
      // Value 0 is seldom the stored one, so the pair has to be found by its key.
      ASSERT_EQ(clist_remove(&l, 0, key), 1);
      ref.erase(key);
    }
  }
  ASSERT_EQ(clist_count(&l), ref.size());
  uint64_t v, k;
  auto it = ref.begin();
  // Each step continues from the key just returned, so the list must give its keys in ascending
  // order, as the set does.
  for (bool more = clist_first(&l, &v, &k); more; more = clist_next(&l, k, &v, &k), ++it) {
    ASSERT_NE(it, ref.end());
    EXPECT_EQ(k, *it);
    EXPECT_EQ(v, *it * 2 % 1000);
  }
  EXPECT_EQ(it, ref.end());
  clist_clear(&l);
}

TEST(KlfsContainers, BlockSets) {
  Rig rig;
  // The bound is 99, so 100 is refused on insert and answered on lookup without touching a node.
  BlockSet* s = blockset_create(0, 1, 99);
  ASSERT_NE(s, nullptr);
  uint64_t lookups = s->lookups;
  EXPECT_EQ(blockset_contains(s, 100), 0);
  EXPECT_EQ(s->lookups, lookups) << "no node lookup above the bound";
  EXPECT_EQ(blockset_insert(s, 100), 0);
  blockset_destroy(s);
  s = blockset_create(0, 0, 0);
  ObjectPool& nodes = KlfsBlockSetNodePool;
  // Elements in use are the total less the free ones. The count beforehand is subtracted so that
  // only this set's nodes are measured.
  uint32_t before = nodes.total_count - nodes.free_count;
  blockset_insert(s, 0);
  blockset_insert(s, 2047);
  // One node covers 2048 numbers: 0 and 2047 share the first, and 2048 needs a second.
  EXPECT_EQ(nodes.total_count - nodes.free_count - before, 1u);
  blockset_insert(s, 2048);
  EXPECT_EQ(nodes.total_count - nodes.free_count - before, 2u);
  blockset_insert(s, 2047);
  EXPECT_EQ(blockset_count(s), 3u);
  std::vector<uint64_t> seen;
  // blockset_next moves c to the first member at or after it, so c must be stepped past each hit
  // or the loop would find it forever.
  for (uint64_t c = 0; blockset_next(s, &c); ++c) seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 2047, 2048}));
  blockset_destroy(s);
}

TEST(KlfsContainers, Pools) {
  Rig rig;
  ObjectPool views;
  ASSERT_EQ(pool_create(&views, "PhysicalStorageViews", 600, 8, 32, 0, 0), 1);
  std::vector<void*> got;
  for (int i = 0; i < 32; ++i) {
    void* e = pool_alloc(&views);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % 8, 0u);
    // Filling the whole element makes the later check for a cleared start meaningful, since the
    // reused memory was not zero before.
    std::memset(e, 0xAB, 600);
    got.push_back(e);
  }
  EXPECT_EQ(pool_alloc(&views), nullptr) << "the 33rd view of a fixed pool";
  pool_free(&views, got[7]);
  void* again = pool_alloc(&views);
  EXPECT_EQ(again, got[7]);
  EXPECT_EQ(*static_cast<uint32_t*>(again), 0u) << "a new element starts cleared";
  pool_destroy(&views);
  // Destroyed pools' chunks are used again before the heap.
  uint64_t heap = pool_heap_bytes();
  ObjectPool again2;
  // 32 elements of 512 bytes need less than the 32 of 600 just given back, so the heap total must
  // not move.
  ASSERT_EQ(pool_create(&again2, "KlfsImageViews", 512, 1, 32, 0, 0), 1);
  EXPECT_EQ(pool_heap_bytes(), heap);
  pool_destroy(&again2);
  // A heap limit refuses a pool that would pass it, and gives its chunks back.
  pool_set_limit(1, pool_heap_bytes());
  ObjectPool big;
  EXPECT_EQ(pool_create(&big, "TranslationCache", 64, 8, 5000, 0, 0), 0);
  // The limit belongs to no single pool, so it is lifted here for whatever runs next.
  pool_set_limit(0, 0);
}

}  // namespace
}  // namespace klfstest
