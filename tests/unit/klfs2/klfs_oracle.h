// The oracle workload at 95 % fill with remounts on one part, wiring and sector range; the
// dump tool's volume agrees with the store at the end.  Shared by the unit run and the soak.
#pragma once

#include <gtest/gtest.h>

#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {

inline void oracle_workload_at_ninety_five(const char* name, const PartProfile& part,
                                           const machine::norflash::Wiring& wiring, uint32_t first,
                                           uint32_t last) {
  Rig rig(48 * KLFS_POOL_CHUNK_BYTES);
  rig.add(part, wiring, 0x40000000, first, last);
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
  EXPECT_EQ(dump_agrees(rig, name), "");
}

}  // namespace klfstest
