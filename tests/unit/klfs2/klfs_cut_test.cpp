// Power cuts swept over the write cycles of short workloads from a steady state: every mount
// succeeds and no acknowledged write is lost.
#include <gtest/gtest.h>

#include "tests/unit/klfs2/klfs_cut.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;

// Small enough that collection and directory updates come within a few writes of each other.
void scene(CutScene& s, uint32_t sectors) {
  s.rig.add(small_sector_part(), Wiring::side_by_side(4, 2, 2), 0x40000000, 0, sectors - 1);
}

// Runs the cuts at the given points; the number of cuts survived.
uint32_t sweep(CutScene& s, const std::vector<uint64_t>& points, size_t of) {
  uint32_t total = 0;
  for (uint64_t n : points) {
    uint32_t cuts = 0;
    std::string bad = s.run(n, 2, n * 31 + 1, &cuts);
    EXPECT_EQ(bad, "") << "cut at write cycle " << n << " of " << of;
    if (!bad.empty()) break;
    EXPECT_GE(cuts, 3u) << "cut at write cycle " << n;
    total += cuts;
  }
  return total;
}

std::vector<uint64_t> only(const std::vector<CycleKind>& kinds, bool sensitive, uint64_t stride, size_t limit) {
  std::vector<CycleKind> k = kinds;
  for (CycleKind& c : k)
    if ((c != CycleKind::Data) != sensitive) c = CycleKind::Data;
  std::vector<uint64_t> p = cut_points(k, sensitive ? ~uint64_t(0) : stride, limit);
  return p;
}

// Headers, restamps, tails and erase commands of a workload that collects and rewrites the
// directories.
TEST(KlfsCut, SweepSensitiveCycles) {
  CutScene s(40 * KLFS_POOL_CHUNK_BYTES);
  scene(s, 48);
  s.prepare(0.9, 300);
  std::vector<CycleKind> kinds = s.dry_run();
  ASSERT_FALSE(kinds.empty());
  std::vector<uint64_t> points = only(kinds, true, 1, 30);
  ASSERT_FALSE(points.empty());
  RecordProperty("cuts", int(sweep(s, points, kinds.size())));
  EXPECT_EQ(dump_agrees(s.rig, ::testing::UnitTest::GetInstance()->current_test_info()->name()), "");
}

// Data cycles at a stride, and random cycles.
TEST(KlfsCut, SweepDataCycles) {
  CutScene s(40 * KLFS_POOL_CHUNK_BYTES);
  scene(s, 48);
  s.seed = 3;
  s.prepare(0.93, 250);
  std::vector<CycleKind> kinds = s.dry_run();
  ASSERT_FALSE(kinds.empty());
  std::vector<uint64_t> points = only(kinds, false, 211, 20);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 8; ++i) points.push_back(1 + rng() % kinds.size());
  RecordProperty("cuts", int(sweep(s, points, kinds.size())));
  EXPECT_EQ(dump_agrees(s.rig, ::testing::UnitTest::GetInstance()->current_test_info()->name()), "");
}

}  // namespace
}  // namespace klfstest
