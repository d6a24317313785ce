#pragma once
// A random workload run against the file system and a model of it side by side.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/trfs/trfs_host_fs.h"

struct ModelRun {
  TrfsTree model;
  std::mt19937 rng;
  bool allowBig = true;
  explicit ModelRun(uint32_t seed) : rng(seed) {}

  std::vector<std::string> dirs() const;
  std::vector<std::string> files() const;
  std::string pick(const std::vector<std::string>& v) { return v[rng() % v.size()]; }
  std::string bytes(size_t n);

  // One random operation; returns a description.  The core's answer must match the model's
  // (both succeed, or both fail); a mismatch is reported through *failure.  `step` receives
  // the model before every change the operation may make durable on its own (truncate steps).
  std::string step(TrfsHostFs* fs, std::string* failure,
                   const std::function<void(const TrfsTree&)>& beforeChange = nullptr);
};

// Runs `steps` random operations on a mounted disk (a TrfsFileDisk or a TrfsFlashDisk: a rig and
// remount()), comparing the tree with the model every 25 steps and, every 100 steps, after a
// sync, a remount of every layer and the core's check; at the end once more after a remount.
template <typename Disk>
void run_model_rounds(Disk& disk, uint32_t seed, uint32_t steps, uint32_t cacheBuffers,
                      bool allowBig = true) {
  ModelRun run(seed);
  run.allowBig = allowBig;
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
