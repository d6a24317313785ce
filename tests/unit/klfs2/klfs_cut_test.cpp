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

// Headers, restamps, tails and erase commands of a workload that collects.  Its 40 writes hold
// no directory update: SweepDirectoryUpdates cuts inside those.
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

// Cuts inside directory updates, from their first write cycle to their last: until the new root
// is written the old tree must stay whole, so a cut anywhere in between mounts the old tree and
// replays the log over it.  The workload runs until its first updates are over and no longer.
TEST(KlfsCut, SweepDirectoryUpdates) {
  CutScene s(40 * KLFS_POOL_CHUNK_BYTES);
  scene(s, 48);
  s.prepare(0.9, 300);
  s.writes = 600;
  std::vector<CycleKind> kinds = s.dry_run();
  ASSERT_EQ(s.updating.size(), kinds.size());
  // The update windows: runs of cycles written while an update ran (1-based cycles).
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  for (size_t i = 0; i < s.updating.size(); ++i) {
    if (!s.updating[i]) continue;
    if (windows.empty() || windows.back().second != i) windows.push_back({i + 1, i + 1});
    else windows.back().second = i + 1;
  }
  ASSERT_FALSE(windows.empty()) << "no directory update in " << s.writes << " writes";
  if (windows.size() > 2) windows.resize(2);
  std::vector<uint64_t> points;
  for (const auto& w : windows) {
    uint64_t length = w.second - w.first + 1;
    for (uint64_t k = 0; k < 6; ++k) points.push_back(w.first + k * (length - 1) / 5);
  }
  // The writes after the last window cut only replay what the sweeps above already cut.
  s.writes = s.write_of[windows.back().second - 1] + 2;
  RecordProperty("cuts", int(sweep(s, points, kinds.size())));
  RecordProperty("windows", int(windows.size()));
  EXPECT_EQ(dump_agrees(s.rig, ::testing::UnitTest::GetInstance()->current_test_info()->name()), "");
}

// Discards among the writes: until a directory update records one, the old copy is what the
// directory on flash names, so collection must keep it.  Cuts at the sensitive cycles and inside
// the updates; a discarded block reads its last version or zeros, every other block as acknowledged.
TEST(KlfsCut, SweepWithDiscards) {
  CutScene s(40 * KLFS_POOL_CHUNK_BYTES);
  scene(s, 48);
  s.seed = 5;
  s.discard_percent = 30;
  s.prepare(0.9, 300);
  s.writes = 400;
  std::vector<CycleKind> kinds = s.dry_run();
  ASSERT_EQ(s.updating.size(), kinds.size());
  std::vector<uint64_t> points = only(kinds, true, 1, 12);
  size_t windows = 0;
  for (size_t i = 0; i < s.updating.size() && windows < 2; ++i)
    if (s.updating[i] && (i == 0 || !s.updating[i - 1])) {
      ++windows;
      size_t end = i;
      while (end < s.updating.size() && s.updating[end]) ++end;
      for (size_t k = 0; k < 5; ++k) points.push_back(i + 1 + k * (end - 1 - i) / 4);
    }
  ASSERT_GT(windows, 0u) << "no directory update in " << s.writes << " steps";
  RecordProperty("cuts", int(sweep(s, points, kinds.size())));
  EXPECT_EQ(dump_agrees(s.rig, ::testing::UnitTest::GetInstance()->current_test_info()->name()), "");
}

}  // namespace
}  // namespace klfstest
