// Random operations against a model file system, compared on the way and after remounts.
#include <gtest/gtest.h>

#include "tests/unit/trfs/trfs_model.h"

namespace {

void run_model(uint32_t seed, uint32_t steps, bool withFlush, uint32_t cacheBuffers = 64,
               uint32_t expectBuffers = 0, bool withDiscard = true) {
  TrfsFileDisk disk;
  disk.dev.withFlush = withFlush;
  disk.dev.withDiscard = withDiscard;
  ASSERT_TRUE(disk.format(16384, 64, cacheBuffers));
  if (expectBuffers) {
    ASSERT_EQ(disk.rig.client.cache.count, expectBuffers);
  }
  run_model_rounds(disk, seed, steps, cacheBuffers);
}

TEST(TrfsModel, RandomOperationsMatchTheModelAcrossRemounts) {
  for (uint32_t seed : {1u, 2u, 3u})
    run_model(seed, 1200, true);
}

TEST(TrfsModel, DeviceWithoutFlush) { run_model(7, 300, false); }

TEST(TrfsModel, DeviceWithoutDiscard) { run_model(8, 300, true, 64, 0, false); }

// The fewest buffers the sizing rule allows one worker (4 x 1 + 1): every request evicts, and
// dirty blocks are written back long before their commit.
TEST(TrfsModel, SmallestCacheTheSizingRuleAllows) { run_model(5, 600, true, 4, 5); }

}  // namespace
