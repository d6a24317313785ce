// Discarded blocks: they read as before until a directory update records them, as zeros after;
// a write takes a discard back; a remount before the update keeps the old contents; on a full
// store collection stops copying what was discarded, and leaves clusters nobody rewrites alone.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;

void addSmall(Rig& rig) {
  rig.add(small_sector_part(), Wiring::side_by_side(2, 1, 2), 0x40000000, 0, 149);
}

std::vector<uint8_t> version(uint64_t lbn, uint32_t v) {
  std::vector<uint8_t> d(KLFS_BLOCK_BYTES);
  block_data(lbn, v, d.data());
  return d;
}

// What a block written with version 1 and then discarded reads after each of these, before and
// after a remount.
TEST(KlfsDiscard, ReadsBeforeAndAfterTheUpdateThatRecordsIt) {
  enum Then { Nothing, Update, WriteSame, WriteOther, WriteZeros };
  struct Row {
    const char* what;
    Then then;
    uint32_t reads, afterRemount;  // versions (0: zeros)
  } rows[] = {
      {"no update yet: the old contents, also after a remount", Nothing, 1, 1},
      {"after the update: zeros, also after a remount", Update, 0, 0},
      {"written again with the same contents", WriteSame, 1, 1},
      {"written again with other contents", WriteOther, 2, 2},
      {"written again with zeros", WriteZeros, 0, 0},
  };
  for (const Row& r : rows) {
    Rig rig;
    addSmall(rig);
    ASSERT_EQ(rig.format(), 0);
    KlfsImage* im = rig.open();
    ASSERT_NE(im, nullptr) << g_console;
    const uint64_t lbn = 7;
    for (uint64_t l = 0; l < 10; ++l) ASSERT_TRUE(apply_step(im, l, 1));
    ASSERT_EQ(klfs_update_directory(im), 1);
    ASSERT_EQ(klfs_discard(im, lbn), 0);
    EXPECT_EQ(rig.read(lbn), version(lbn, 1)) << r.what;
    switch (r.then) {
      case Nothing: break;
      case Update: break;
      case WriteSame: ASSERT_TRUE(apply_step(im, lbn, 1)); break;
      case WriteOther: ASSERT_TRUE(apply_step(im, lbn, 2)); break;
      case WriteZeros: ASSERT_TRUE(apply_step(im, lbn, 0)); break;
    }
    if (r.then != Nothing) {
      ASSERT_EQ(klfs_update_directory(im), 1);
    }
    EXPECT_EQ(rig.read(lbn), version(lbn, r.reads)) << r.what;
    EXPECT_EQ(rig.read(lbn - 1), version(lbn - 1, 1)) << r.what;
    ASSERT_NE(rig.open(), nullptr) << g_console;
    EXPECT_EQ(rig.read(lbn), version(lbn, r.afterRemount)) << r.what;
    EXPECT_EQ(rig.read(lbn + 1), version(lbn + 1, 1)) << r.what;
  }
}

TEST(KlfsDiscard, BadRequests) {
  Rig rig;
  addSmall(rig);
  ASSERT_EQ(rig.format(), 0);
  KlfsImage* im = rig.open();
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(klfs_discard(im, im->data_lbn_count), -1);
  // Never written: nothing to give up, and nothing to record.
  EXPECT_EQ(klfs_discard(im, 3), 0);
  EXPECT_EQ(im->discards, 0u);
  EXPECT_EQ(blockset_count(im->dirty_data), 0u);
}

// A store filled to 95 %, then rewritten in place: without discards collection copies the
// cold blocks forward again and again; with every second block discarded, collection finds
// them dead once the directory says so, and the flash programs per rewritten block fall.
uint64_t programsPerThousandRewrites(bool discard) {
  Rig rig(48 * KLFS_POOL_CHUNK_BYTES);
  addSmall(rig);
  EXPECT_EQ(rig.format(), 0);
  KlfsImage* im = rig.open();
  if (!im) return 0;
  uint64_t used = im->data_lbn_count * 95 / 100;
  for (uint64_t l = 0; l < used; ++l) EXPECT_TRUE(apply_step(im, l, 1));
  Oracle o;
  for (uint64_t l = 0; l < used; ++l) o.acknowledge(l, 1);
  if (discard)
    for (uint64_t l = 1; l < used; l += 2) {
      EXPECT_EQ(klfs_discard(im, l), 0);
      o.acknowledge(l, kDiscard);
    }
  uint64_t before = im->phys->slot_programs;
  uint64_t rewrites = 0;
  for (uint32_t pass = 0; pass < 3; ++pass)
    for (uint64_t l = 0; l < used; l += 2) {  // the blocks kept
      EXPECT_TRUE(apply_step(im, l, 2 + pass)) << l;
      o.acknowledge(l, 2 + pass);
      ++rewrites;
    }
  uint64_t programs = im->phys->slot_programs - before;
  EXPECT_EQ(o.check(rig, im->data_lbn_count), "");
  EXPECT_NE(rig.open(), nullptr);
  EXPECT_EQ(o.check(rig, rig.image()->data_lbn_count), "");
  if (discard) {
    // The discards are recorded on flash: the blocks read as zeros after the remount.
    std::vector<uint8_t> zeros(KLFS_BLOCK_BYTES, 0);
    EXPECT_EQ(rig.read(1), zeros);
  }
  EXPECT_EQ(dump_agrees(rig, discard ? "discarded" : "kept"), "");
  return programs * 1000 / rewrites;
}

TEST(KlfsDiscard, CollectionStopsCopyingDiscardedBlocks) {
  uint64_t kept = programsPerThousandRewrites(false);
  uint64_t discarded = programsPerThousandRewrites(true);
  RecordProperty("programs_per_1000_kept", int(kept));
  RecordProperty("programs_per_1000_discarded", int(discarded));
  // A rewrite costs one program and its share of the copies (and directory updates): with half
  // the store dead, the copies shrink to a small part of those of the full store.
  ASSERT_GT(kept, 1000u);
  EXPECT_LT(discarded - 1000, (kept - 1000) / 3) << "kept " << kept << " discarded " << discarded;
}

// Blocks nobody rewrites are not copied forward on every turn of the log: collection takes the
// clusters whose slots were written again, and the cold ones only now and then.  A store
// filled to 90 % with cold blocks, and a hot tenth rewritten over and over.
TEST(KlfsDiscard, CollectionLeavesColdClustersAlone) {
  Rig rig(48 * KLFS_POOL_CHUNK_BYTES);
  addSmall(rig);
  ASSERT_EQ(rig.format(), 0);
  KlfsImage* im = rig.open();
  ASSERT_NE(im, nullptr);
  const uint64_t used = im->data_lbn_count * 90 / 100, hot = used / 10;
  Oracle o;
  for (uint64_t l = 0; l < used; ++l) {
    ASSERT_TRUE(apply_step(im, l, 1));
    o.acknowledge(l, 1);
  }
  uint64_t before = im->phys->slot_programs, gc = im->gc_runs, rewrites = 0;
  for (uint32_t pass = 0; pass < 12; ++pass)
    for (uint64_t l = 0; l < hot; ++l) {
      ASSERT_TRUE(apply_step(im, l, 2 + pass)) << l;
      o.acknowledge(l, 2 + pass);
      ++rewrites;
    }
  uint64_t per1000 = (im->phys->slot_programs - before) * 1000 / rewrites;
  RecordProperty("programs_per_1000", int(per1000));
  EXPECT_GT(im->gc_runs - gc, 20u);
  // Oldest first copies the cold nine tenths on every turn: several programs a rewrite.
  EXPECT_LT(per1000, 1500u);
  ASSERT_NE(rig.open(), nullptr);
  EXPECT_EQ(o.check(rig, rig.image()->data_lbn_count), "");
  EXPECT_EQ(dump_agrees(rig, "cold"), "");
}

}  // namespace
}  // namespace klfstest
