// The oracle workload at 95 % fill with remounts on the parts and wirings the store meets:
// large and small sectors, two runs of sector sizes, 8-, 16- and 32-bit buses, a buffering
// part.  The dump tool's volume agrees with the store at the end.
#include <gtest/gtest.h>

#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;

struct Geometry {
  const char* name;
  PartProfile (*part)();
  Wiring wiring;
  uint32_t first, last;
};

PartProfile p30() { return flashtest::part("I28F256P30T"); }
PartProfile b3() { return flashtest::part("I28F800B3B"); }
PartProfile sst() { return flashtest::part("SST39VF160"); }
PartProfile mx() { return flashtest::part("MX29L3211"); }
PartProfile am8() { return flashtest::part("Am29F040B"); }
PartProfile small() { return small_sector_part(); }

const Geometry kGeometries[] = {
    {"P30TopBlocksTwoRuns", p30, Wiring::side_by_side(2, 1, 2), 245, 258},
    {"B3BottomBoot", b3, Wiring::side_by_side(2, 1, 2), 0, 22},
    {"EightKilobyteSectors", small, Wiring::side_by_side(2, 1, 2), 0, 149},
    {"EightKilobyteSectors32BitBus", small, Wiring::side_by_side(4, 2, 2), 0, 63},
    {"Sst4KilobyteSectors", sst, Wiring::side_by_side(2, 1, 2), 0, 219},
    {"MacronixBufferedPages", mx, Wiring::side_by_side(2, 1, 2), 16, 31},
    {"Am29F040EightBitBus", am8, Wiring::side_by_side(1, 1, 1), 0, 7},
};

class KlfsGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(KlfsGeometry, OracleWorkloadAtNinetyFivePercent) {
  const Geometry& g = GetParam();
  Rig rig(48 * KLFS_POOL_CHUNK_BYTES);
  rig.add(g.part(), g.wiring, 0x40000000, g.first, g.last);
  rig.device().set_strict(true);
  ASSERT_EQ(rig.format(), 0) << g_console;
  ASSERT_NE(rig.open(), nullptr) << g_console;
  uint64_t count = rig.image()->data_lbn_count;
  uint64_t used = count * 95 / 100;
  Oracle o;
  Workload w(17, used);
  uint8_t d[KLFS_BLOCK_BYTES];
  for (uint64_t l = 0; l < used; ++l) {
    block_data(l, 1, d);
    ASSERT_EQ(klfs_write(rig.image(), d, l), int(KLFS_BLOCK_BYTES)) << l;
    o.version[l] = 1;
  }
  w.next_version = 2;
  uint64_t churn = used / 2 + 200;
  for (uint64_t i = 0; i < churn; ++i) {
    uint64_t l;
    uint32_t v;
    w.next(o, &l, &v);
    block_data(l, v, d);
    ASSERT_EQ(klfs_write(rig.image(), d, l), int(KLFS_BLOCK_BYTES)) << "write " << i;
    if (v) o.version[l] = v; else o.version.erase(l);
    if (w.rng() % 400 == 0) {
      ASSERT_NE(rig.open(), nullptr) << "remount at " << i << g_console;
    }
  }
  EXPECT_GT(rig.image()->gc_runs + rig.image()->directory_updates, 0u);
  ASSERT_NE(rig.open(), nullptr);
  EXPECT_EQ(o.check(rig, count), "");
  EXPECT_EQ(rig.device().zero_to_one_programs(), 0u);
  EXPECT_EQ(dump_agrees(rig, g.name), "");
}

INSTANTIATE_TEST_SUITE_P(Parts, KlfsGeometry, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace klfstest
