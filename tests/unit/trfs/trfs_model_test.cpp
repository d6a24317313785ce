// Random operations against a model file system, compared on the way and after remounts.
#include <gtest/gtest.h>

#include "tests/unit/trfs/trfs_model.h"

namespace {

void run_model(uint32_t seed, uint32_t steps, bool withFlush, uint32_t cacheBuffers = 64,
               uint32_t expectBuffers = 0) {
  TrfsFileDisk disk;
  disk.dev.withFlush = withFlush;
  ASSERT_TRUE(disk.format(16384, 64, cacheBuffers));
  if (expectBuffers) {
    ASSERT_EQ(disk.rig.client.cache.count, expectBuffers);
  }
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
      ASSERT_EQ(disk.remount(cacheBuffers), 0);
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
  ASSERT_EQ(disk.remount(cacheBuffers), 0);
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

// The fewest buffers the sizing rule allows one worker (4 x 1 + 1): every request evicts, and
// dirty blocks are written back long before their commit.
TEST(TrfsModel, SmallestCacheTheSizingRuleAllows) { run_model(5, 600, true, 4, 5); }

}  // namespace
