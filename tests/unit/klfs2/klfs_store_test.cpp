// The store end to end on simulated NOR flash: an oracle workload with remounts, the edge cases
// of writing and reading, and bad input.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;

constexpr uint32_t kBase = 0x40000000;

// The small rig: 150 sectors of 8 KB, 50 clusters of 44 data slots.
void addSmall(Rig& rig, uint32_t sectors = 150) {
  rig.add(small_sector_part(), Wiring::side_by_side(2, 1, 2), kBase, 0, sectors - 1);
}

uint64_t runWorkload(Rig& rig, Oracle& o, uint64_t seed, uint64_t writes, double fill, uint32_t remount_every) {
  KlfsImage* im = rig.image();
  uint64_t used = uint64_t(double(im->data_lbn_count) * fill);
  Workload w(seed, used);
  uint8_t data[KLFS_BLOCK_BYTES];
  for (uint64_t i = 0; i < writes; ++i) {
    uint64_t lbn;
    uint32_t v;
    w.next(o, &lbn, &v);
    block_data(lbn, v, data);
    EXPECT_EQ(klfs_write(rig.image(), data, lbn), int(KLFS_BLOCK_BYTES)) << "write " << i << " LBN " << lbn;
    if (v) o.version[lbn] = v; else o.version.erase(lbn);
    if (remount_every && w.rng() % remount_every == 0) {
      EXPECT_NE(rig.open(), nullptr) << "remount after write " << i;
      if (!rig.image()) return i;
    }
  }
  return writes;
}

TEST(KlfsStore, FreshFormatOpensEmpty) {
  Rig rig;
  addSmall(rig);
  ASSERT_EQ(rig.format(), 0);
  KlfsImage* im = rig.open();
  ASSERT_NE(im, nullptr) << g_console;
  EXPECT_EQ(im->dspc, 44u);
  EXPECT_EQ(im->total_slots, 50u * 44u);
  EXPECT_EQ(im->spare_slots, 50u * 44u / 16u);
  EXPECT_EQ(im->generation, 0u);
  EXPECT_GT(im->data_lbn_count, 1000u);
  std::vector<uint8_t> zeros(KLFS_BLOCK_BYTES, 0);
  EXPECT_EQ(rig.read(0), zeros);
  EXPECT_EQ(rig.read(im->data_lbn_count - 1), zeros);
  EXPECT_TRUE(rig.read(im->data_lbn_count).empty());
  // Formatting again raises the generation.
  ASSERT_EQ(rig.format(), 0);
  ASSERT_NE(rig.open(), nullptr);
  EXPECT_EQ(rig.image()->generation, 1u);
}

TEST(KlfsStore, WritesCostOneSlotAndSameDataNone) {
  Rig rig;
  addSmall(rig);
  ASSERT_EQ(rig.format(), 0);
  KlfsImage* im = rig.open();
  ASSERT_NE(im, nullptr);
  uint8_t a[KLFS_BLOCK_BYTES], zero[KLFS_BLOCK_BYTES] = {};
  block_data(5, 1, a);
  struct Row {
    const char* what;
    const uint8_t* data;
    uint64_t lbn;
    uint64_t programs;
  } rows[] = {
      {"zeros over a never-written block", zero, 9, 0},
      {"new data", a, 5, 1},
      {"the same data again", a, 5, 0},
      {"zeros over data", zero, 5, 1},
  };
  for (const Row& r : rows) {
    uint64_t before = im->phys->slot_programs;
    EXPECT_EQ(klfs_write(im, r.data, r.lbn), int(KLFS_BLOCK_BYTES)) << r.what;
    EXPECT_EQ(im->phys->slot_programs - before, r.programs) << r.what;
    EXPECT_EQ(rig.read(r.lbn), std::vector<uint8_t>(r.data, r.data + KLFS_BLOCK_BYTES)) << r.what;
  }
}

TEST(KlfsStore, OracleWorkloadWithRemounts) {
  Rig rig;
  addSmall(rig);
  rig.device().set_strict(true);
  ASSERT_EQ(rig.format(), 0);
  ASSERT_NE(rig.open(), nullptr);
  Oracle o;
  uint64_t count = rig.image()->data_lbn_count;
  uint64_t done = runWorkload(rig, o, 7, 6000, 0.95, 700);
  ASSERT_EQ(done, 6000u);
  EXPECT_EQ(o.check(rig, count), "");
  EXPECT_GT(rig.image()->gc_runs + 0, 0u);
  ASSERT_NE(rig.open(), nullptr);
  EXPECT_EQ(o.check(rig, count), "");
  EXPECT_EQ(rig.device().zero_to_one_programs(), 0u);
  EXPECT_EQ(dump_agrees(rig, "oracle"), "");
}

TEST(KlfsStore, AbortedCopyWritesNothing) {
  Rig rig;
  addSmall(rig);
  ASSERT_EQ(rig.format(), 0);
  KlfsImage* im = rig.open();
  ASSERT_NE(im, nullptr);
  static KlfsImage* s_im;
  s_im = im;
  klfs_set_callbacks(im, [](uint32_t) { klfs_abort_copy(s_im); return 0; }, nullptr);
  uint8_t a[KLFS_BLOCK_BYTES];
  block_data(3, 1, a);
  uint64_t before = im->phys->slot_programs;
  EXPECT_EQ(klfs_write(im, a, 3), -1);
  EXPECT_EQ(klfs_read(im, a, 3), -1);
  EXPECT_EQ(im->phys->slot_programs, before);
  klfs_set_callbacks(im, nullptr, nullptr);
  EXPECT_EQ(rig.read(3), std::vector<uint8_t>(KLFS_BLOCK_BYTES, 0));
}

// Collection copies do not start directory updates, so the dirty sets can outgrow the
// translation cache.  The update then describes only as many blocks as the cache holds, oldest
// first; the replay start moves to the first block left out, and those after it stay dirty and
// are found in the log, before and after a remount.
TEST(KlfsStore, DirectoryUpdateOfMoreDirtyBlocksThanTheCacheHolds) {
  Rig rig;
  addSmall(rig);
  ASSERT_EQ(rig.format(), 0);
  KlfsImage* im = rig.open();
  ASSERT_NE(im, nullptr) << g_console;
  // The window may already hold blocks (the bad-block map after a format): they count first.
  ASSERT_EQ(blockset_count(im->dirty_data), 0u);
  const uint64_t before = blockset_count(im->dirty_meta);
  const uint64_t n = im->cache_entries - before, extra = 60, m = n + extra;
  ASSERT_LT(m, im->data_lbn_count);
  std::vector<uint64_t> where(m);
  uint8_t d[KLFS_BLOCK_BYTES];
  Oracle o;
  for (uint64_t l = 0; l < m; ++l) {
    block_data(l, 1, d);
    uint64_t c;
    uint32_t s;
    ASSERT_EQ(klfs_write_block(im, &c, &s, d, LbnSpaceData, l, 1), 1) << l << g_console;
    where[l] = klfs_pack(c, s);
    o.version[l] = 1;
  }
  ASSERT_EQ(blockset_count(im->dirty_data), m);
  ASSERT_EQ(klfs_update_directory(im), 1) << g_console;
  EXPECT_EQ(im->replay.packed, where[n]);
  EXPECT_EQ(im->replay_slot, klfs_loc_slot(where[n]));
  EXPECT_EQ(blockset_count(im->dirty_data), extra);
  for (uint64_t l = 0; l < m; ++l) {
    uint64_t loc = 0;
    int found = klfs_directory_lookup(im, LbnSpaceData, l, &loc);
    if (l < n) {
      ASSERT_EQ(found, 1) << l;
      EXPECT_EQ(loc, where[l]) << l;
    } else {
      EXPECT_EQ(found, 0) << l;
      EXPECT_TRUE(blockset_contains(im->dirty_data, l)) << l;
    }
  }
  EXPECT_EQ(o.check(rig, im->data_lbn_count), "");
  ASSERT_NE(rig.open(), nullptr) << g_console;
  EXPECT_EQ(o.check(rig, rig.image()->data_lbn_count), "");
  // Further writes and updates from the moved replay start keep every block.
  EXPECT_EQ(runWorkload(rig, o, 5, 2 * n, 0.9, 300), 2 * n);
  ASSERT_NE(rig.open(), nullptr) << g_console;
  EXPECT_EQ(o.check(rig, rig.image()->data_lbn_count), "");
  EXPECT_EQ(dump_agrees(rig, "dirty-beyond-cache"), "");
}

}  // namespace
}  // namespace klfstest
