// Random operations against a model file system, compared on the way and after remounts.
#include <gtest/gtest.h>

#include "tests/unit/trfs/trfs_model.h"

namespace {

void run_model(uint32_t seed, uint32_t steps, bool withFlush) {
  TrfsFileDisk disk;
  disk.dev.withFlush = withFlush;
  ASSERT_TRUE(disk.format(16384, 64));
  ModelRun run(seed);
  TrfsHostFs fs(&disk.rig);
  for (uint32_t i = 0; i < steps; i++) {
    std::string failure;
    std::string what = run.step(&fs, &failure);
    ASSERT_EQ(failure, "") << "seed " << seed << " step " << i << ": " << what;
    if (i % 25 == 24) {
      TrfsTree tree;
      ASSERT_EQ(fs.walk(&tree), 0);
      ASSERT_EQ(tree, run.model) << "seed " << seed << " step " << i;
    }
    if (i % 100 == 99) {
      ASSERT_EQ(fs.sync(), 0);
      ASSERT_EQ(disk.remount(), 0);
      fs = TrfsHostFs(&disk.rig);
      TrfsTree tree;
      ASSERT_EQ(fs.walk(&tree), 0);
      ASSERT_EQ(tree, run.model) << "after remount, seed " << seed << " step " << i;
      trfs_client_lock(fs.worker);
      EXPECT_EQ(trfs_check(fs.worker, disk.rig.disk), 0) << trfs_host_take_log();
      trfs_client_unlock(fs.worker);
    }
  }
  ASSERT_EQ(fs.sync(), 0);
  ASSERT_EQ(disk.remount(), 0);
  fs = TrfsHostFs(&disk.rig);
  TrfsTree tree;
  ASSERT_EQ(fs.walk(&tree), 0);
  EXPECT_EQ(tree, run.model);
}

TEST(TrfsModel, RandomOperationsMatchTheModelAcrossRemounts) {
  for (uint32_t seed : {1u, 2u, 3u})
    run_model(seed, 1200, true);
}

TEST(TrfsModel, DeviceWithoutFlush) { run_model(7, 300, false); }

}  // namespace
