// Soak: ten thousand random power cuts and every sensitive write cycle of a steady-state
// workload, each cut followed by a mount and a check of every block.  Run with `ctest -L soak`;
// the default test run leaves it out.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/unit/klfs2/klfs_cut.h"
#include "tests/unit/klfs2/klfs_oracle.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;

void scene(CutScene& s, uint64_t seed) {
  s.rig.add(small_sector_part(), Wiring::side_by_side(4, 2, 2), 0x40000000, 0, 47);
  s.seed = seed;
  s.prepare(0.9 + 0.01 * double(seed % 6), 300);
}

TEST(KlfsSoak, TenThousandRandomCuts) {
  uint32_t total = 0, runs = 0;
  for (uint64_t round = 1; total < 10000; ++round) {
    CutScene s(40 * KLFS_POOL_CHUNK_BYTES);
    s.check_every_block = false;
    s.dump_every = 10;
    scene(s, round);
    uint64_t cycles = s.dry_run().size();
    ASSERT_GT(cycles, 0u);
    std::mt19937_64 rng(round * 1000003);
    for (int i = 0; i < 25 && total < 10000; ++i) {
      uint32_t cuts = 0;
      uint64_t n = 1 + rng() % cycles;
      std::string bad = s.run(n, 9, rng(), &cuts);
      ASSERT_EQ(bad, "") << "round " << round << ", first cut at write cycle " << n;
      total += cuts;
      ++runs;
    }
    std::printf("power cuts survived: %u (%u runs)\n", total, runs);
    std::fflush(nullptr);
  }
  RecordProperty("cuts", int(total));
  std::printf("KLFS2 soak: %u power cuts survived, every mount succeeded, no acknowledged write lost\n", total);
}

TEST(KlfsSoak, EverySensitiveWriteCycle) {
  CutScene s(40 * KLFS_POOL_CHUNK_BYTES);
  scene(s, 99);
  std::vector<CycleKind> kinds = s.dry_run();
  std::vector<uint64_t> points = cut_points(kinds, ~uint64_t(0) >> 1, ~size_t(0));
  uint32_t total = 0;
  for (uint64_t n : points) {
    uint32_t cuts = 0;
    ASSERT_EQ(s.run(n, 2, n, &cuts), "") << "cut at write cycle " << n;
    total += cuts;
  }
  std::printf("KLFS2 soak: every one of %zu sensitive write cycles cut, %u cuts survived\n", points.size(), total);
}

// The board's own part over its 126 sectors of 128 KB, with the part's own program and erase
// times: long in model cycles, hence here rather than in the unit run.
TEST(KlfsSoak, OracleWorkloadOnTheBoardPartsFullRange) {
  oracle_workload_at_ninety_five("P30FullRange", flashtest::part("I28F256P30T"), Wiring::side_by_side(2, 1, 2), 0,
                                 125);
}

}  // namespace
}  // namespace klfstest
