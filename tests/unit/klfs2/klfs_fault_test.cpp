// Faults of the flash and of the stored image: failed programs and erases, glitches, damaged
// records, interrupted operations and impossible requests.  Each keeps every acknowledged block.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/klfs2/klfs_check.h"
#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;
constexpr uint32_t kBase = 0x40000000;
constexpr uint64_t kSector = 8192;

struct Store {
  Rig rig;
  Oracle o;
  uint64_t count = 0;
  uint32_t next = 1;
  explicit Store(uint32_t sectors = 150, uint64_t heap = 0) : rig(heap) {
    rig.add(small_sector_part(), Wiring::side_by_side(2, 1, 2), kBase, 0, sectors - 1);
  }
  void start(uint64_t spare_clusters = ~uint64_t(0)) {
    ASSERT_EQ(rig.format(~uint64_t(0), spare_clusters), 0) << g_console;
    ASSERT_NE(rig.open(), nullptr) << g_console;
    count = rig.image()->data_lbn_count;
  }
  int write(uint64_t lbn) {
    uint8_t d[KLFS_BLOCK_BYTES];
    uint32_t v = next++;
    block_data(lbn, v, d);
    int r = klfs_write(rig.image(), d, lbn);
    if (r == int(KLFS_BLOCK_BYTES)) o.version[lbn] = v;
    return r;
  }
  void fill(uint64_t n) {
    for (uint64_t l = 0; l < n; ++l) ASSERT_EQ(write(l % count), int(KLFS_BLOCK_BYTES)) << l;
  }
  uint64_t cluster_offset(uint64_t cluster) { return phys_cluster_first_sector(rig.image()->phys, cluster) * kSector; }
  uint8_t* flash(uint64_t offset) { return rig.device().image().data() + offset; }
};

bool inAnyList(KlfsImage* im, uint64_t cluster) {
  CList* lists[] = {&im->all0, &im->open0, &im->full0, &im->all1, &im->dir_in_use, &im->dir_obsolete, &im->erased, &im->recent};
  for (CList* l : lists)
    if (clist_find_value(l, cluster, nullptr)) return true;
  return false;
}

TEST(KlfsFault, FailedProgramsRelocateAndEnterTheBadBlockMap) {
  struct Row {
    const char* what;
    int kind;  // 0 failed program, 1 glitched data cycle, 2 bits stuck at 0
  } rows[] = {{"the part reports a program failure", 0},
              {"a data cycle reaches the part with flipped bits", 1},
              {"bits of the next slot are stuck at 0", 2}};
  for (const Row& r : rows) {
    Store s;
    s.start(4);
    s.fill(100);
    uint64_t wc = klfs_loc_cluster(s.rig.image()->wpos.packed);
    if (r.kind == 0) {
      s.rig.device().fail_program(5);
    } else if (r.kind == 1) {
      s.rig.device().corrupt_write(9, 0x0101);
    } else {
      SlotPosition pos;
      cluster_slot_position(s.rig.image()->phys, wc, klfs_loc_slot(s.rig.image()->wpos.packed), &pos);
      s.flash(pos.data_sector * kSector + pos.data_offset)[100] = 0x00;
    }
    ASSERT_EQ(s.write(200), int(KLFS_BLOCK_BYTES)) << r.what;
    KlfsImage* im = s.rig.image();
    EXPECT_EQ(blockset_count(im->bad_clusters), 1u) << r.what;
    EXPECT_TRUE(blockset_contains(im->bad_clusters, wc)) << r.what;
    EXPECT_FALSE(inAnyList(im, wc)) << r.what;
    EXPECT_EQ(s.o.check(s.rig, s.count), "") << r.what;
    // The failed cluster is still an open log cluster on flash; the map keeps it out.
    ASSERT_NE(s.rig.open(), nullptr) << r.what << g_console;
    im = s.rig.image();
    EXPECT_TRUE(blockset_contains(im->bad_clusters, wc)) << r.what;
    EXPECT_FALSE(inAnyList(im, wc)) << r.what;
    EXPECT_EQ(im->map_entries, 1u) << r.what;
    EXPECT_EQ(s.o.check(s.rig, s.count), "") << r.what;
    EXPECT_EQ(dump_agrees(s.rig, "relocated" + std::to_string(r.kind)), "") << r.what;
    if (r.kind == 2) {
      // The stuck bits stay on flash; the map keeps their cluster out after every mount.
      ASSERT_NE(s.rig.open(), nullptr) << r.what;
      EXPECT_TRUE(blockset_contains(s.rig.image()->bad_clusters, wc)) << r.what;
    }
  }
}

TEST(KlfsFault, FailedErasesAndTheEndOfTheReserve) {
  Store s;
  s.start(2);
  s.fill(300);
  // Every erase fails from now on: collection cannot free a cluster, the reserve runs out and
  // writes are refused instead of spinning; nothing acknowledged is lost.
  s.rig.harness().set_budget(400000000);
  int failed = 0;
  for (int i = 0; i < 3000 && !failed; ++i) {
    s.rig.device().fail_erase(1);
    if (s.write(i % 500) != int(KLFS_BLOCK_BYTES)) ++failed;
  }
  ASSERT_EQ(failed, 1);
  EXPECT_TRUE(s.rig.image()->flags & KLFS_FLAG_OUT_OF_SPACE);
  EXPECT_EQ(s.write(1), -1);
  s.rig.harness().set_budget(0);
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
  ASSERT_NE(s.rig.open(), nullptr) << g_console;
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
}

TEST(KlfsFault, ACutRestampIsReheaded) {
  Store s;
  s.start();
  KlfsImage* im = s.rig.image();
  uint64_t c, k;
  ASSERT_TRUE(clist_first(&im->erased, &c, &k));
  uint64_t off = s.cluster_offset(c);
  s.rig.close();
  // Half of an update record: some bits cleared, the check fails, the header still says erased.
  uint8_t rec[KLFS_UPDATE_BYTES];
  cluster_build_update(rec, 99, ClusterTypeData);
  for (uint32_t i = 0; i < 10; ++i) s.flash(off + KLFS_UPDATE_OFFSET)[i] = rec[i];
  ASSERT_NE(s.rig.open(), nullptr);
  im = s.rig.image();
  ASSERT_TRUE(clist_find_value(&im->erased, c, nullptr)) << "a cut restamp leaves the cluster erased";
  // Put it first in line and take it: it must be erased and headed, not restamped again.
  KlfsLocation loc;
  while (clist_first(&im->erased, &c, &k) && c != klfs_loc_cluster(0)) {
    if (c == klfs_loc_cluster(off / kSector) || s.cluster_offset(c) == off) break;
    clist_remove(&im->erased, c, k);
  }
  ASSERT_EQ(s.cluster_offset(c), off);
  // Taken outside the write path, the cluster is a second open log cluster on flash.
  s.rig.expect_dump_findings("more than one open log cluster");
  ASSERT_EQ(klfs_allocate_cluster(im, ClusterTypeData, &loc), 1);
  ASSERT_EQ(klfs_loc_cluster(loc.packed), c);
  uint32_t type = 9;
  EXPECT_EQ(cluster_read_header(im->phys, c, nullptr, nullptr, nullptr, nullptr, &type, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(type, uint32_t(ClusterTypeData));
  for (uint32_t i = 0; i < KLFS_UPDATE_BYTES; ++i) EXPECT_EQ(s.flash(off + KLFS_UPDATE_OFFSET)[i], 0xFF) << i;
}

TEST(KlfsFault, UnreadableDirectoryNodesFailReads) {
  Store s(150, 40 * KLFS_POOL_CHUNK_BYTES);
  s.start();
  s.fill(s.count * 9 / 10);
  KlfsImage* im = s.rig.image();
  ASSERT_GT(im->directory_updates, 0u);
  // Damage node 0 of the data top beyond repair.
  uint64_t top = klfs_loc_cluster(im->data_top.packed);
  SlotPosition pos;
  cluster_slot_position(im->phys, top, 0, &pos);
  s.rig.close();
  uint8_t* d = s.flash(pos.data_sector * kSector + pos.data_offset);
  for (int i = 0; i < 8; ++i) d[i * 7] ^= 0x5A;
  s.rig.expect_dump_findings("unreadable directory node in cluster " + std::to_string(top));
  ASSERT_NE(s.rig.open(), nullptr);
  im = s.rig.image();
  // LBN 1 lies under node 0 and was written before the last update, so only the directory has it.
  uint8_t buf[KLFS_BLOCK_BYTES];
  ASSERT_FALSE(blockset_contains(im->dirty_data, 1));
  EXPECT_EQ(klfs_read(im, buf, 1), -1) << "an I/O error is not a never-written block";
  EXPECT_TRUE(im->flags & KLFS_FLAG_DEGRADED);
  EXPECT_EQ(klfs_read(im, buf, 1), -1) << "and it is not cached as unmapped";
  // A directory update cannot take node 0's entries from anywhere: it fails, the old tree stays.
  KlfsLocation before = im->data_top;
  EXPECT_EQ(klfs_update_directory(im), 0);
  EXPECT_EQ(im->data_top.packed, before.packed);
  // Blocks under other nodes still read.
  uint64_t far = 64 * 3 + 1;
  std::vector<uint8_t> got = s.rig.read(far);
  uint8_t want[KLFS_BLOCK_BYTES];
  block_data(far, s.o.version[far], want);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::memcmp(got.data(), want, sizeof want), 0);
}

TEST(KlfsFault, NoCollectionWhileTheDirectoryIsRewritten) {
  Store s;
  s.start();
  s.fill(600);
  KlfsImage* im = s.rig.image();
  uint64_t victims = clist_count(&im->all0), erased = clist_count(&im->erased), runs = im->gc_runs;
  im->flags |= KLFS_FLAG_UPDATING;
  EXPECT_EQ(klfs_collect_garbage(im), 0);
  EXPECT_EQ(clist_count(&im->all0), victims);
  EXPECT_EQ(clist_count(&im->erased), erased);
  EXPECT_EQ(im->gc_runs, runs);
  im->flags &= ~KLFS_FLAG_UPDATING;
}

// The root slot a directory update writes is programmed and verified, then fails to read back
// (cells that held their charge only long enough for the program's own check).
struct RootThatDoesNotHold {
  static inline int (*program)(PhysicalStorage*, uint64_t, uint32_t, const uint8_t*, uint64_t, uint32_t);
  static inline bool armed = false;
  static inline uint64_t damaged_cluster = ~uint64_t(0);
  static inline Store* store = nullptr;
  static int write_slot(PhysicalStorage* p, uint64_t cluster, uint32_t slot, const uint8_t* data, uint64_t lbn,
                        uint32_t space) {
    int ok = program(p, cluster, slot, data, lbn, space);
    if (ok && armed && space == LbnSpaceRoot) {
      armed = false;
      damaged_cluster = cluster;
      SlotPosition pos;
      cluster_slot_position(p, cluster, slot, &pos);
      uint8_t* d = store->flash(pos.data_sector * kSector + pos.data_offset);
      for (int i = 0; i < 8; ++i) d[i * 61] ^= 0x24;  // far beyond what the check code repairs
      phys_drop_cluster_views(p, cluster);
    }
    return ok;
  }
};

std::vector<uint64_t> members(CList* list) {
  std::vector<uint64_t> out;
  uint64_t value, key;
  for (int more = clist_first(list, &value, &key); more; more = clist_next(list, key, &value, &key))
    out.push_back(value);
  return out;
}

TEST(KlfsFault, AnUnreadableNewRootLeavesTheOldDirectoryInForce) {
  Store s;
  s.start();
  s.fill(s.count * 9 / 10);
  KlfsImage* im = s.rig.image();
  ASSERT_GT(im->directory_updates, 0u);
  ASSERT_GT(im->data_depth, 0u) << "the volume needs a tree of directory clusters";
  // Blocks the update has to enter, some of them over blocks only the old tree holds.
  for (uint64_t lbn = 0; lbn < 40; ++lbn) ASSERT_EQ(s.write(lbn * 37 % s.count), int(KLFS_BLOCK_BYTES));
  KlfsLocation before = im->data_top;
  std::vector<uint64_t> old_tree = members(&im->dir_in_use);
  ASSERT_FALSE(old_tree.empty());

  RootThatDoesNotHold::program = im->phys->ops.write_slot;
  RootThatDoesNotHold::store = &s;
  RootThatDoesNotHold::armed = true;
  im->phys->ops.write_slot = RootThatDoesNotHold::write_slot;
  EXPECT_EQ(klfs_update_directory(im), 0) << "an update whose root does not read back has failed";
  im->phys->ops.write_slot = RootThatDoesNotHold::program;
  ASSERT_FALSE(RootThatDoesNotHold::armed) << "the update wrote no root";
  EXPECT_EQ(im->data_top.packed, before.packed);
  EXPECT_FALSE(im->flags & KLFS_FLAG_UPDATING);
  for (uint64_t c : old_tree) {
    EXPECT_TRUE(clist_find_value(&im->dir_in_use, c, nullptr)) << "cluster " << c;
    EXPECT_FALSE(clist_find_value(&im->dir_obsolete, c, nullptr)) << "cluster " << c;
  }
  EXPECT_EQ(s.o.check(s.rig, s.count), "");

  // What collection takes now never includes the old tree; after it the store is dropped as at
  // a power cut, and the mount finds the last root that reads, over the intact old tree.
  while (clist_count(&im->dir_obsolete)) ASSERT_GT(klfs_collect_garbage(im), 0);
  for (uint64_t c : old_tree) EXPECT_TRUE(clist_find_value(&im->dir_in_use, c, nullptr)) << "cluster " << c;
  s.rig.close();
  s.rig.drop_storage();
  ASSERT_NE(s.rig.open(), nullptr) << g_console;
  im = s.rig.image();
  EXPECT_EQ(im->data_top.packed, before.packed);
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
  // The next update, with a root that holds, takes over.
  for (uint64_t lbn = 0; lbn < 10; ++lbn) ASSERT_EQ(s.write(lbn), int(KLFS_BLOCK_BYTES));
  EXPECT_EQ(klfs_update_directory(im), 1);
  EXPECT_NE(im->data_top.packed, before.packed);
  ASSERT_NE(s.rig.open(), nullptr) << g_console;
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
  EXPECT_EQ(dump_agrees(s.rig, "unreadable-root"), "");
}

TEST(KlfsFault, ImpossibleFormatsAreRefusedBeforeErasing) {
  Store s;
  s.start();
  s.fill(50);
  s.rig.close();
  struct Row {
    const char* what;
    uint64_t spare_slots, spare_clusters;
    const char* message;
  } rows[] = {
      {"more spare slots than data slots", 1000000, 0, "Error: Too many bad blocks for the requested spare slot count.\n"},
      {"spare clusters taking every slot", 0, 60, "Error: Too many bad blocks for the requested spare slot count.\n"},
  };
  for (const Row& r : rows) {
    g_console.clear();
    uint64_t erases = s.rig.device().counters().erases_started;
    EXPECT_EQ(klfs_format(s.rig.storage(), r.spare_slots, r.spare_clusters, nullptr), -1) << r.what;
    EXPECT_EQ(s.rig.device().counters().erases_started, erases) << r.what;
    EXPECT_NE(g_console.find(r.message), std::string::npos) << r.what << g_console;
    ASSERT_NE(s.rig.open(), nullptr) << r.what;
    EXPECT_EQ(s.o.check(s.rig, s.count), "") << r.what;
    s.rig.close();
  }
  // Known bad sectors beyond the spare clusters asked for.
  BlockSet* bad = blockset_create(0, 0, 0);
  for (uint64_t sector : {3, 30, 60}) blockset_insert(bad, sector);
  g_console.clear();
  EXPECT_EQ(klfs_format(s.rig.storage(), ~uint64_t(0), 2, bad), -1);
  EXPECT_NE(g_console.find("Error: Too many bad blocks for the requested spare block count.\n"), std::string::npos);
  // With the default spare clusters (twice the bad sectors) they survive into the new map.
  ASSERT_EQ(klfs_format(s.rig.storage(), ~uint64_t(0), ~uint64_t(0), bad), 0);
  blockset_destroy(bad);
  ASSERT_NE(s.rig.open(), nullptr) << g_console;
  EXPECT_EQ(s.rig.image()->spare_clusters, 6u);
  EXPECT_EQ(s.rig.image()->map_entries, 3u);
  EXPECT_TRUE(blockset_contains(s.rig.image()->bad_sectors, 30));
  // And a later format without a list keeps them.
  ASSERT_EQ(s.rig.format(), 0);
  ASSERT_NE(s.rig.open(), nullptr);
  EXPECT_EQ(s.rig.image()->map_entries, 3u);
}

TEST(KlfsFault, ImagesThatDoNotOpen) {
  struct Row {
    const char* what;
    int damage;
    const char* message;  // null: fails without a printed message
    const char* finding;  // what the dump tool reports about the image left
  } rows[] = {
      {"spare_slots differ between headers", 0, "klfs_open: Image inconsistent. Claims spare_slots of both",
       "headers disagree on spare_slots"},
      {"a header of another geometry", 1, nullptr, "cluster 5: header of another geometry"},
  };
  for (const Row& r : rows) {
    Store s;
    s.rig.expect_dump_findings(r.finding);
    s.start();
    s.fill(20);
    PhysicalStorage* p = s.rig.image()->phys;
    uint64_t total = p->total_clusters, sectors = p->storage->total_sectors;
    uint16_t spc = p->slots_per_cluster;
    uint64_t c5 = 5, off = s.cluster_offset(c5);
    s.rig.close();
    uint8_t h[KLFS_HEADER_BYTES];
    if (r.damage == 0) {
      std::memcpy(h, s.flash(off), sizeof h);
      klfs_put_be(h + HDR_SPARE_SLOTS, 8, klfs_get_be(h + HDR_SPARE_SLOTS, 8) + 1);
      klfs_put_be(h + HDR_CRC, 2, klfs_crc16(h, HDR_CRC));
      klfs_put_be(h + HDR_CODE, 8, klfs_check_code(h, HDR_CODE));
      std::memcpy(s.flash(off), h, sizeof h);
    } else if (r.damage == 1) {
      cluster_build_header(h, 1, 1, 512, 2, 0, 0, 0, off / kSector, sectors + 1, c5, total, spc);
      std::memcpy(s.flash(off), h, sizeof h);
    }
    g_console.clear();
    EXPECT_EQ(s.rig.open(), nullptr) << r.what;
    if (r.message) {
      EXPECT_NE(g_console.find(r.message), std::string::npos) << r.what << ": " << g_console;
    }
  }
}

// A format cut short: the newer generation counts; without its root the mount fails with the
// root message, and a new format brings the store back.
TEST(KlfsFault, ACutFormat) {
  Store s;
  s.start();
  s.fill(20);
  s.rig.close();
  uint64_t before = s.rig.device().counters().write_cycles;
  ASSERT_EQ(klfs_format(s.rig.storage(), ~uint64_t(0), ~uint64_t(0), nullptr), 0);
  uint64_t cycles = s.rig.device().counters().write_cycles - before;
  struct Row {
    std::string what;
    uint64_t at;  // write cycle of the format
  };
  std::vector<Row> rows = {
      {"while the log clusters are headed", cycles / 3},
      {"while the directories are written", cycles * 4 / 5},
      {"in the root's tail", cycles - 3},
  };
  for (uint64_t k = 1; k < 8; ++k) rows.push_back({"at write cycle " + std::to_string(k * cycles / 8), k * cycles / 8});
  for (const Row& r : rows) {
    s.rig.device().cut_power_at_write(r.at);
    klfs_format(s.rig.storage(), ~uint64_t(0), ~uint64_t(0), nullptr);
    ASSERT_FALSE(s.rig.device().powered()) << r.what;
    s.rig.device().power_on();
    g_console.clear();
    KlfsImage* im = s.rig.open();
    if (im) {
      ADD_FAILURE() << r.what << ": an unfinished format opened";
    } else if (r.at > cycles / 2) {
      EXPECT_NE(g_console.find("klfs_open: Unable to locate mapping directory root.\n"), std::string::npos)
          << r.what << ": " << g_console;
    }
    ASSERT_EQ(s.rig.format(), 0) << r.what;
    ASSERT_NE(s.rig.open(), nullptr) << r.what;
    s.rig.close();
  }
}

TEST(KlfsFault, MixedGenerationsAndRejectedHeaders) {
  Store s;
  s.start();
  s.fill(40);
  PhysicalStorage* p = s.rig.image()->phys;
  uint64_t total = p->total_clusters, sectors = p->storage->total_sectors;
  uint16_t spc = p->slots_per_cluster;
  uint64_t erased, k;
  ASSERT_TRUE(clist_last(&s.rig.image()->erased, &erased, &k));
  uint64_t off = s.cluster_offset(erased), old = s.cluster_offset(erased - 1);
  s.rig.close();
  // An older generation's cluster and a header of type 3: neither is used as it stands; the
  // type-3 one is erased and headed again.
  uint8_t h[KLFS_HEADER_BYTES];
  cluster_build_header(h, 1, 1, 512, 3, 0, 0, 0, off / kSector, sectors, erased, total, spc);
  std::memset(s.flash(off), 0xFF, kSector * 3);
  std::memcpy(s.flash(off), h, sizeof h);
  ASSERT_NE(s.rig.open(), nullptr) << g_console;
  EXPECT_TRUE(clist_find_value(&s.rig.image()->erased, erased, nullptr));
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
  s.rig.close();
  ASSERT_EQ(s.rig.format(), 0);
  ASSERT_NE(s.rig.open(), nullptr);
  uint64_t gen = s.rig.image()->generation;
  s.o.version.clear();
  s.fill(30);
  s.rig.close();
  cluster_build_header(h, 1, 1, 512, 2, 0, gen - 1, 0, old / kSector, sectors, erased - 1, total, spc);
  std::memset(s.flash(old), 0xFF, kSector * 3);
  std::memcpy(s.flash(old), h, sizeof h);
  ASSERT_NE(s.rig.open(), nullptr) << g_console;
  EXPECT_EQ(s.rig.image()->generation, gen);
  EXPECT_FALSE(inAnyList(s.rig.image(), erased - 1));
  EXPECT_EQ(s.o.check(s.rig, s.count), "");
  EXPECT_EQ(dump_agrees(s.rig, "generations"), "");
}

TEST(KlfsFault, TheDumpToolRepairsWhatTheStoreRepairs) {
  // A data slot of the replay window, damaged after it was written by three or four flipped
  // bits: the store repairs it on reading, and so must the tool, which would otherwise give
  // the block from an older place or as zeros.
  const uint32_t places[4][2] = {{10, 0}, {100, 3}, {300, 5}, {511, 7}};
  for (uint32_t flips : {3u, 4u}) {
    Store s;
    s.start();
    s.fill(5);
    uint64_t cluster = 0, sequence = 0;
    uint32_t slot = 0;
    int all_zero = 0;
    ASSERT_EQ(klfs_translate(s.rig.image(), 2, LbnSpaceData, &cluster, &slot, &sequence, 0, &all_zero), 1);
    SlotPosition pos;
    cluster_slot_position(s.rig.image()->phys, cluster, slot, &pos);
    s.rig.close();
    uint8_t* d = s.flash(pos.data_sector * kSector + pos.data_offset);
    for (uint32_t i = 0; i < flips; ++i) d[places[i][0]] ^= uint8_t(1u << places[i][1]);
    EXPECT_EQ(dump_agrees(s.rig, "repaired-" + std::to_string(flips)), "") << flips << " flips";
    EXPECT_EQ(s.o.check(s.rig, s.count), "") << flips << " flips";
  }
}

}  // namespace
}  // namespace klfstest
