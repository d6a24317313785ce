// The NOR back-end and the physical storage over the models: geometries, range checks, merged
// programs at unaligned addresses, and configuration errors.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;
constexpr uint32_t kBase = 0x40000000;

// Keeps the named part's other properties but gives it one uniform region. The block size times
// the count has to equal 2 to the power log2: 128 blocks of 8192 bytes are 1,048,576 bytes, so
// log2 is 20.
PartProfile only(const char* base, uint32_t block, uint32_t count, unsigned log2) {
  PartProfile p = flashtest::part(base);
  p.regions = {{block, count}};
  p.log2_size = log2;
  return p;
}

TEST(KlfsBackend, Geometries) {
  struct Row {
    const char* what;
    PartProfile part;
    uint32_t first, last;
    // A run is a stretch of equal sectors, so a range that crosses a change of block size has two.
    uint32_t runs;
    // Clusters are built of whole sectors: 24576 is three 8 KB sectors and 20480 is five 4 KB
    // ones, while a 128 KB sector makes a cluster by itself.
    uint64_t cluster_bytes;
    uint32_t slots;
  } rows[] = {
      {"126 x 128 KB", flashtest::part("I28F256P30T"), 0, 125, 1, 131072, 248},
      {"I28F256P30T with its 32 KB top blocks", flashtest::part("I28F256P30T"), 250, 258, 2, 131072, 248},
      {"I28F800B3B bottom boot", flashtest::part("I28F800B3B"), 0, 22, 2, 65536, 124},
      {"8 KB only", only("I28F800B3B", 8192, 128, 20), 0, 127, 1, 24576, 45},
      {"SST39VF160 4 KB", flashtest::part("SST39VF160"), 0, 99, 1, 20480, 35},
  };
  for (Row& r : rows) {
    Rig rig;
    rig.add(r.part, Wiring::side_by_side(2, 1, 2), kBase, r.first, r.last);
    KlfsStorage* s = rig.storage();
    // The console text goes into the failure message because that is where a refused configuration
    // is explained.
    ASSERT_NE(s, nullptr) << r.what << g_console;
    BlockSet* a = blockset_create(0, 0, 0);
    BlockSet* b = blockset_create(0, 0, 0);
    PhysicalStorage* p = phys_create(s, 31, a, b);
    ASSERT_NE(p, nullptr) << r.what << g_console;
    EXPECT_EQ(p->run_count, r.runs) << r.what;
    EXPECT_EQ(p->cluster_bytes, r.cluster_bytes) << r.what;
    EXPECT_EQ(p->slots_per_cluster, r.slots) << r.what;
    // The physical storage was created over the two sets, so it is taken down before them.
    phys_destroy(p);
    blockset_destroy(a);
    blockset_destroy(b);
  }
}

// Eight 8 KB sectors add up to 64 KB and form cluster 0. From there each 64 KB sector is a cluster
// of its own, so a sector s above 7 lies in cluster s - 7: sector 8 in cluster 1, sector 22 in
// cluster 15.
TEST(KlfsBackend, BottomBootClustersOfSmallAndLargeSectors) {
  Rig rig;
  rig.add(flashtest::part("I28F800B3B"), Wiring::side_by_side(2, 1, 2), kBase, 0, 22);
  BlockSet* a = blockset_create(0, 0, 0);
  BlockSet* b = blockset_create(0, 0, 0);
  PhysicalStorage* p = phys_create(rig.storage(), 31, a, b);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->total_clusters, 16u);  // eight 8 KB sectors, then fifteen 64 KB sectors
  EXPECT_EQ(phys_cluster_sector_count(p, 0), 8u);
  EXPECT_EQ(phys_cluster_first_sector(p, 1), 8u);
  EXPECT_EQ(phys_cluster_sector_count(p, 1), 1u);
  uint64_t c = 0;
  EXPECT_EQ(phys_cluster_of_sector(p, 7, &c), 1);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(phys_cluster_of_sector(p, 22, &c), 1);
  EXPECT_EQ(c, 15u);
  phys_destroy(p);
  blockset_destroy(a);
  blockset_destroy(b);
}

// Errors surface at two stages. A bad sector range already stops the storage, while sectors that
// are too small let the storage be created and stop the physical storage built on it.
TEST(KlfsBackend, ConfigurationErrors) {
  struct Row {
    const char* what;
    const char* part;
    // Both ends are inclusive and count from 0. The part has 23 sectors, so 22 is the highest
    // valid value. With 24 and 10 the order is wrong as well, and the message expected is the one
    // about FirstSector.
    uint32_t first, last;
    const char* message;
    bool storage;  // the storage is created (the error comes from the physical storage)
  } rows[] = {
      {"LastSector = count", "I28F800B3B", 0, 23, "KLFS2: Error: Flash range 0 has illegal LastSector value\n", false},
      {"FirstSector beyond", "I28F800B3B", 24, 10, "KLFS2: Error: Flash range 0 has illegal FirstSector value\n", false},
      {"Last below First", "I28F800B3B", 5, 4,
       "KLFS2: Error: In flash range 0, the LastSector value is smaller than the\n              FirstSector value\n", false},
      {"256-byte sectors", "AT29LV1024", 0, 511, "KLFS2: Error: Flash sectors of 256 bytes are too small", true},
  };
  for (const Row& r : rows) {
    Rig rig;
    rig.add(flashtest::part(r.part), Wiring::side_by_side(2, 1, 2), kBase, r.first, r.last);
    KlfsStorage* s = rig.storage();
    if (!r.storage) {
      EXPECT_EQ(s, nullptr) << r.what;
    } else {
      ASSERT_NE(s, nullptr) << r.what;
      BlockSet* a = blockset_create(0, 0, 0);
      BlockSet* b = blockset_create(0, 0, 0);
      EXPECT_EQ(phys_create(s, 31, a, b), nullptr) << r.what;
      blockset_destroy(a);
      blockset_destroy(b);
    }
    // The message is searched for, not compared with the whole console, so other output may stand
    // around it.
    EXPECT_NE(g_console.find(r.message), std::string::npos) << r.what << ": " << g_console;
  }
  // One-sector range.
  Rig one;
  one.add(flashtest::part("I28F800B3B"), Wiring::side_by_side(2, 1, 2), kBase, 9, 9);
  ASSERT_NE(one.storage(), nullptr);
  EXPECT_EQ(one.storage()->total_sectors, 1u);
}

TEST(KlfsBackend, SharedPartsAndTheSeventeenthBase) {
  Rig rig;
  PartProfile p = only("I28F800B3B", 8192, 128, 20);
  for (uint32_t i = 0; i < 17; ++i) {
    flashtest::Harness& h = rig.harness();
    // Bases 2 MB apart keep these 1 MB parts from overlapping.
    h.add(p, Wiring::side_by_side(2, 1, 2), kBase + i * 0x200000);
  }
  // Two ranges on one base share a part.
  g_ranges = {{kBase, 0, 9, 2, 0, 0}, {kBase, 20, 29, 2, 0, 0}};
  KlfsStorage* s = klfs_storage_create(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(klfs_nor_part_count(), 1u);
  // Each range adds its own 10 sectors; the gap from 10 to 19 is not counted.
  EXPECT_EQ(s->total_sectors, 20u);
  klfs_storage_destroy(s);
  g_ranges.clear();
  // Every range has its own base here, which makes 17 bases for instance 1, one over the limit.
  for (uint32_t i = 0; i < 17; ++i) g_ranges.push_back({kBase + i * 0x200000, 0, 3, 2, 1, 0});
  EXPECT_EQ(klfs_storage_create(1), nullptr);
  EXPECT_NE(g_console.find("KLFS2: Error: Configuration uses more than KLFS2_MAX_NOR_PARTS (16)\n       NOR flash base "
                           "addresses. Please redefine KLFS2_MAX_NOR_PARTS.\n"),
            std::string::npos);
  EXPECT_EQ(klfs_instance_count(2), 2u);
  // Instance 1 is present although its creation has just failed, because the ranges name it. No
  // range names instance 3.
  EXPECT_EQ(klfs_instance_present(1), 1);
  EXPECT_EQ(klfs_instance_present(3), 0);
  // Mixed memory kinds.
  g_ranges = {{kBase, 0, 3, 2, 4, 0}, {kBase, 4, 7, 2, 4, 1}};
  EXPECT_EQ(klfs_storage_create(4), nullptr);
  EXPECT_NE(g_console.find("KLFS2: Error: Flash ranges for instance 4 are not all the same type\n"), std::string::npos);
}

// Programs 3 bytes at an offset and answers the program commands' data cycles.
std::vector<flashtest::Cycle> programThree(Rig& rig, uint32_t offset, size_t* units) {
  // Neither these bytes nor their mixtures with 0xFF padding form a word equal to the setup
  // command, so the count below cannot take data for a command.
  const uint8_t bytes[3] = {0x11, 0x22, 0x33};
  rig.harness().start_trace();
  EXPECT_EQ(nor_program(rig.storage(), bytes, 3, 1, offset), 0);
  std::vector<flashtest::Cycle> t = rig.harness().stop_trace();
  std::vector<flashtest::Cycle> w = rig.harness().writes_of(t);
  *units = 0;
  // Stops one short of the end because a setup cycle counts only with a data cycle after it. The
  // wider value is the same command given to both 16-bit halves of a 32-bit bus.
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i].value == 0x40 || w[i].value == 0x00400040) ++*units;  // word-program setup, then the unit
  return w;
}

TEST(KlfsBackend, UnalignedProgramsMergeUnits) {
  struct Row {
    const char* what;
    Wiring wiring;
    uint32_t offset;
    // Counts bus-wide units touched, not bytes. From offset 1, the three bytes fit with byte 0
    // into one 4-byte unit, but on a 16-bit bus they touch the units of bytes 0-1 and 2-3.
    size_t units;
  } rows[] = {
      {"32-bit bus, address mod 4 = 1", Wiring::side_by_side(4, 2, 2), 1, 1},
      {"16-bit bus, odd address", Wiring::side_by_side(2, 1, 2), 1, 2},
      {"16-bit bus, even address", Wiring::side_by_side(2, 1, 2), 2, 3},
  };
  for (const Row& r : rows) {
    Rig rig;
    NorFlashDevice& d = rig.add(only("I28F800B3B", 8192, 128, 20), r.wiring, kBase, 0, 20);
    ASSERT_NE(rig.storage(), nullptr);
    size_t units = 0;
    programThree(rig, r.offset, &units);
    EXPECT_EQ(units, r.units) << r.what;
    // All sectors of this part have one size, so the size of sector 1 is also the offset at which
    // it starts.
    uint64_t sectorBytes = nor_sector_size(rig.storage(), 1);
    const uint8_t* img = d.image().data() + sectorBytes + r.offset;
    EXPECT_EQ(img[0], 0x11) << r.what;
    EXPECT_EQ(img[1], 0x22) << r.what;
    EXPECT_EQ(img[2], 0x33) << r.what;
    // The neighbours must still read erased: a byte that shares a unit with the data has to be
    // padded with 0xFF, which programs no bits in NOR flash.
    EXPECT_EQ(img[-1], 0xFF) << r.what;
    EXPECT_EQ(img[3], 0xFF) << r.what;
    uint8_t back[5];
    // Reading from one byte earlier puts the data at back[1] to back[3] and makes the read itself
    // unaligned.
    ASSERT_EQ(nor_read(rig.storage(), back, 5, 1, r.offset - 1), 0);
    EXPECT_EQ(back[1], 0x11) << r.what;
    EXPECT_EQ(back[3], 0x33) << r.what;
  }
}

TEST(KlfsBackend, BufferingPartKeepsNothingAfterAProgram) {
  // The part holds its last page in RAM until flushed; every program of the store ends with a
  // flush, so a cut right after it loses nothing.
  Rig rig;
  NorFlashDevice& d = rig.add(flashtest::part("MX29L3211"), Wiring::side_by_side(2, 1, 2), kBase, 0, 31);
  ASSERT_NE(rig.storage(), nullptr) << g_console;
  uint8_t data[64];
  for (int i = 0; i < 64; ++i) data[i] = uint8_t(i * 3);
  ASSERT_EQ(nor_program(rig.storage(), data, 64, 31, 4096), 0);
  // Nothing may be called between the program and the cut, or a later call could do the flush this
  // test is about.
  d.cut_power_now();
  d.power_on();
  uint64_t off = uint64_t(31) * nor_sector_size(rig.storage(), 0) + 4096;
  EXPECT_EQ(std::memcmp(d.image().data() + off, data, 64), 0);
}

TEST(KlfsBackend, FailedProgramsAndErasesAreReported) {
  Rig rig;
  NorFlashDevice& d = rig.add(only("I28F800B3B", 8192, 128, 20), Wiring::side_by_side(2, 1, 2), kBase, 0, 20);
  ASSERT_NE(rig.storage(), nullptr);
  uint8_t data[16] = {1, 2, 3, 4};
  d.fail_program(1);
  EXPECT_EQ(nor_program(rig.storage(), data, 16, 2, 0), -1);
  // Each injected failure is used up by one operation, so the second erase succeeds. That erase is
  // also needed before sector 2 is programmed again after the failed attempt.
  d.fail_erase(1);
  EXPECT_NE(nor_erase(rig.storage(), 2), 0);
  EXPECT_EQ(nor_erase(rig.storage(), 2), 0);
  EXPECT_EQ(nor_program(rig.storage(), data, 16, 2, 0), 0);
  // A glitch on a data cycle: the read back differs and the write is refused by the cluster
  // store (tested with the store); the back-end itself sees a part that took other data.
}

}  // namespace
}  // namespace klfstest
