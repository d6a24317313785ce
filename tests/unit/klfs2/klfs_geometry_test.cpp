// The oracle workload at 95 % fill with remounts on the parts and wirings the store meets:
// large and small sectors, two runs of sector sizes, 8-, 16- and 32-bit buses, a buffering
// part.  The dump tool's volume agrees with the store at the end.
#include <gtest/gtest.h>

#include "tests/unit/klfs2/klfs_oracle.h"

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
// The board's part with short modelled program and erase times: the full range of 126 large
// sectors without waiting out the part's own times in model cycles (the soak runs those).
PartProfile p30QuickErase() {
  PartProfile p = p30();
  p.timing.block_erase_ns = 100000;
  p.timing.program_ns = 1000;
  p.timing.buffer_base_ns = 1000;
  p.timing.buffer_unit_ns = 100;
  return p;
}

const Geometry kGeometries[] = {
    {"P30FullRangeQuickErase", p30QuickErase, Wiring::side_by_side(2, 1, 2), 0, 125},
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
  oracle_workload_at_ninety_five(g.name, g.part(), g.wiring, g.first, g.last);
}

INSTANTIATE_TEST_SUITE_P(Parts, KlfsGeometry, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace klfstest
