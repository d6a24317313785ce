// Edge cases of the update engine, the translation and the mount scan.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;
constexpr uint64_t kSector = 8192;

struct Store {
  Rig rig;
  Oracle o;
  uint64_t count = 0;
  uint32_t next = 1;
  explicit Store(uint64_t heap = 0) : rig(heap) {
    rig.add(small_sector_part(), Wiring::side_by_side(2, 1, 2), 0x40000000, 0, 149);
  }
  void start(uint64_t spare_clusters = ~uint64_t(0)) {
    ASSERT_EQ(rig.format(~uint64_t(0), spare_clusters), 0) << g_console;
    ASSERT_NE(rig.open(), nullptr) << g_console;
    count = rig.image()->data_lbn_count;
  }
  KlfsImage* im() { return rig.image(); }
  int write(uint64_t lbn, uint32_t v = 0) {
    uint8_t d[KLFS_BLOCK_BYTES];
    if (!v) v = next++;
    block_data(lbn, v, d);
    int r = klfs_write(im(), d, lbn);
    if (r == int(KLFS_BLOCK_BYTES)) o.version[lbn] = v;
    return r;
  }
  int zero(uint64_t lbn) {
    uint8_t d[KLFS_BLOCK_BYTES] = {};
    int r = klfs_write(im(), d, lbn);
    if (r == int(KLFS_BLOCK_BYTES)) o.version.erase(lbn);
    return r;
  }
  uint8_t* flash(uint64_t offset) { return rig.device().image().data() + offset; }
  uint8_t* slot_data(uint64_t cluster, uint32_t slot) {
    SlotPosition pos;
    cluster_slot_position(im()->phys, cluster, slot, &pos);
    return flash(pos.data_sector * kSector + pos.data_offset);
  }
};

TEST(KlfsEdge, TwoOpenLogClustersOpenWithTheNewestAsTheLog) {
  Store s;
  s.start();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(s.write(i), 512);
  uint64_t old = klfs_loc_cluster(s.im()->wpos.packed);
  // A log cluster headed but never added to the lists (a relocation whose map record was lost).
  KlfsLocation loc;
  ASSERT_EQ(klfs_allocate_cluster(s.im(), ClusterTypeData, &loc), 1);
  // The store takes the older one as full and never writes to it again; on flash it stays open.
  s.rig.expect_dump_findings("more than one open log cluster");
  s.rig.close();
  KlfsImage* im = s.rig.open();
  ASSERT_NE(im, nullptr) << "more than one open log cluster " << g_console;
  EXPECT_EQ(klfs_loc_cluster(im->wpos.packed), klfs_loc_cluster(loc.packed));
  EXPECT_EQ(klfs_loc_slot(im->wpos.packed), 0u);
  EXPECT_TRUE(clist_find_value(&im->full0, old, nullptr));
  EXPECT_EQ(clist_count(&im->open0), 1u);
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
  ASSERT_EQ(s.write(3), 512);
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
}

TEST(KlfsEdge, AnEmptyPoolIsRefilledFromClustersWithoutHeaders) {
  Store s;
  s.start();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(s.write(i), 512);
  std::vector<uint64_t> pool;
  uint64_t c, k;
  for (bool more = clist_first(&s.im()->erased, &c, &k); more; more = clist_next(&s.im()->erased, k, &c, &k))
    pool.push_back(phys_cluster_first_sector(s.im()->phys, c) * kSector);
  s.rig.close();
  for (uint64_t off : pool) std::memset(s.flash(off), 0x00, 16);  // headers spoilt
  KlfsImage* im = s.rig.open();
  ASSERT_NE(im, nullptr) << g_console;
  EXPECT_GE(clist_count(&im->erased), pool.size() - 1);
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
}

TEST(KlfsEdge, AnUnreadableNewCopyKeepsTheDirectoryEntry) {
  Store s;
  s.start();
  ASSERT_EQ(s.write(5, 1), 512);
  ASSERT_EQ(klfs_update_directory(s.im()), 1);
  ASSERT_EQ(s.write(5, 2), 512);
  uint64_t c = klfs_loc_cluster(s.im()->wpos.packed);
  uint32_t sl = klfs_loc_slot(s.im()->wpos.packed) - 1;
  for (int i = 0; i < 12; ++i) s.slot_data(c, sl)[i * 9] ^= 0x33;  // beyond repair
  s.o.version[5] = 1;
  s.rig.close();
  ASSERT_NE(s.rig.open(), nullptr);
  ASSERT_EQ(klfs_update_directory(s.im()), 1);
  // The directory still names the first copy; dropping the entry would have deleted the block.
  EXPECT_EQ(s.o.check(s.rig, 10), "");
  ASSERT_NE(s.rig.open(), nullptr);
  EXPECT_EQ(s.o.check(s.rig, 10), "");
}

TEST(KlfsEdge, BadBlockMapAndDeferredUpdateLimits) {
  Store s;
  s.start(4);
  KlfsImage* im = s.im();
  im->map_entries = 64;
  klfs_add_bad_block(im, 77);
  ASSERT_EQ(im->deferred_count, 1u);
  EXPECT_EQ(im->deferred[0].lbn, 1u) << "the 65th record goes to the map's second block";
  EXPECT_EQ(im->deferred[0].entry, 0u);
  EXPECT_EQ(im->deferred[0].value, 77u);
  im->deferred_count = 64;
  g_console.clear();
  EXPECT_EQ(klfs_defer_update(im, LbnSpaceMeta, 0, 1, 5), 0);
  EXPECT_EQ(g_console, "Warning. Dropped deferred update due to limit of 64 updates.\n");
  im->deferred_count = 0;
  im->map_entries = 0;
}

TEST(KlfsEdge, LogClustersDirectoryUpdatesAndCollection) {
  Store s;
  s.start();
  KlfsImage* im = s.im();
  // Fill the log cluster to its last slot: the next write opens a new one from the pool.
  uint64_t first = klfs_loc_cluster(im->wpos.packed);
  uint64_t pool = clist_count(&im->erased);
  int lbn = 0;
  while (klfs_loc_slot(im->wpos.packed) < im->dspc) ASSERT_EQ(s.write(lbn++), 512);
  EXPECT_EQ(klfs_loc_cluster(im->wpos.packed), first);
  ASSERT_EQ(s.write(lbn++), 512);
  EXPECT_NE(klfs_loc_cluster(im->wpos.packed), first);
  EXPECT_EQ(klfs_loc_slot(im->wpos.packed), 1u);
  EXPECT_EQ(clist_count(&im->erased), pool - 1);
  // The write that brings the count of recent writes to the cache's size updates first.
  im->written_since_update = im->cache_entries;
  uint64_t updates = im->directory_updates;
  ASSERT_EQ(s.write(lbn), 512);
  EXPECT_EQ(im->directory_updates, updates + 1);
  EXPECT_EQ(im->written_since_update, 2u) << "the root, then the block";
  // Zeros over data: one slot, then no directory entry and nothing for collection to copy.
  uint64_t programs = im->phys->slot_programs;
  ASSERT_EQ(s.zero(2), 512);
  EXPECT_EQ(im->phys->slot_programs, programs + 1);
  ASSERT_EQ(klfs_update_directory(im), 1);
  uint64_t loc = 0;
  EXPECT_EQ(klfs_directory_lookup(im, 0, 2, &loc), 0);
  EXPECT_EQ(s.rig.read(2), std::vector<uint8_t>(512, 0));
  // The oldest log cluster goes first; its blocks were all rewritten or zeroed except those
  // still live, which are copied.
  uint64_t victim, key;
  ASSERT_TRUE(clist_first(&im->all0, &victim, &key));
  for (int i = 0; i < lbn; ++i) {
    if (i != 2) {
      ASSERT_EQ(s.write(i), 512);
    }
  }
  // Obsolete directory clusters go first.
  while (clist_count(&im->dir_obsolete)) ASSERT_GT(klfs_collect_garbage(im), 0);
  uint64_t before = im->phys->slot_programs;
  int64_t freed = klfs_collect_garbage(im);
  EXPECT_FALSE(clist_find_value(&im->all0, victim, nullptr));
  EXPECT_TRUE(clist_find_value(&im->erased, victim, nullptr));
  EXPECT_EQ(im->phys->slot_programs - before, uint64_t(im->dspc) - uint64_t(freed));
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
  EXPECT_EQ(dump_agrees(s.rig, "collection"), "");
}

TEST(KlfsEdge, AccessSlotsAndTheViewCache) {
  Store s;
  s.start();
  ASSERT_EQ(s.write(1), 512);
  KlfsImage* im = s.im();
  uint8_t* d[33];
  uint32_t a[33];
  for (int i = 0; i < 32; ++i) ASSERT_EQ(klfs_get_block(im, uint64_t(i), 0, &d[i], &a[i]), 512) << i;
  EXPECT_EQ(klfs_get_block(im, 40, 0, &d[32], &a[32]), -1);
  for (int i = 0; i < 32; ++i) klfs_put_block(im, uint64_t(i), 0, d[i], a[i]);
  uint8_t* data;
  PhysicalStorageView* v;
  uint64_t c = klfs_loc_cluster(im->wpos.packed);
  ASSERT_EQ(phys_read_slot_cached(im->phys, c, 0, &data, nullptr, nullptr, &v), 0);
  phys_release_slot(im->phys, c, 0, v, 1);
  uint64_t reads = s.rig.device().counters().read_cycles, hits = im->phys->hits;
  ASSERT_EQ(phys_read_slot_cached(im->phys, c, 0, &data, nullptr, nullptr, &v), 0);
  EXPECT_EQ(s.rig.device().counters().read_cycles, reads);
  EXPECT_EQ(im->phys->hits, hits + 1);
  phys_release_slot(im->phys, c, 0, v, 0);
  EXPECT_EQ(s.rig.read(s.count), std::vector<uint8_t>()) << "LBN = data LBN count fails";
}

TEST(KlfsEdge, ACutSlotIsSkippedByTheNextWrite) {
  Store s;
  s.start();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.write(i), 512);
  uint64_t c = klfs_loc_cluster(s.im()->wpos.packed);
  uint32_t sl = klfs_loc_slot(s.im()->wpos.packed);
  // The data of a write went out, its tail did not.
  SlotPosition pos;
  cluster_slot_position(s.im()->phys, c, sl, &pos);
  uint8_t junk[KLFS_BLOCK_BYTES];
  block_data(9, 9, junk);
  ASSERT_EQ(nor_program(s.rig.storage(), junk, 512, pos.data_sector, pos.data_offset), 0);
  s.rig.close();
  KlfsImage* im = s.rig.open();
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(klfs_loc_slot(im->wpos.packed), sl + 1);
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
}

TEST(KlfsEdge, TooLittleHeapForTheTranslationCache) {
  // The smallest heap that formats and opens, and one chunk less: that one fails with the
  // cache message, since everything else the image needs comes before the cache.
  bool seen = false;
  for (uint32_t chunks = 4; chunks < 40; ++chunks) {
    Store s(uint64_t(chunks) * KLFS_POOL_CHUNK_BYTES);
    if (s.rig.format() != 0) continue;
    g_console.clear();
    if (s.rig.open()) {
      EXPECT_TRUE(seen) << "opened with " << chunks << " chunks before any limit showed the message";
      return;
    }
    if (g_console.find("Insufficent memory available for translation cache\n") != std::string::npos) seen = true;
  }
  ADD_FAILURE() << "no heap limit opened the image";
}

// The flash model counts every byte a program reached the array with, which the write
// amplification benchmark divides by the bytes written: a block write programs at least its
// block, and every byte that left the erased state was counted.
TEST(KlfsEdge, TheFlashModelCountsEveryByteProgrammed) {
  Store s;
  s.start();
  uint64_t before = s.rig.device().counters().bytes_programmed;
  ASSERT_EQ(s.write(3), int(KLFS_BLOCK_BYTES));
  uint64_t one = s.rig.device().counters().bytes_programmed - before;
  EXPECT_GE(one, uint64_t(KLFS_BLOCK_BYTES));
  for (uint64_t l = 0; l < 40; ++l) ASSERT_EQ(s.write(l % 7), int(KLFS_BLOCK_BYTES));
  machine::norflash::NorImage& image = s.rig.device().image();
  uint64_t programmed_bytes = 0;
  for (size_t i = 0; i < image.size(); ++i) programmed_bytes += image.data()[i] != 0xff;
  EXPECT_GE(s.rig.device().counters().bytes_programmed, programmed_bytes);
  EXPECT_GE(s.rig.device().counters().bytes_programmed, before + 41 * uint64_t(KLFS_BLOCK_BYTES));
  s.rig.device().clear_counters();
  EXPECT_EQ(s.rig.device().counters().bytes_programmed, 0u);
}

}  // namespace
}  // namespace klfstest
