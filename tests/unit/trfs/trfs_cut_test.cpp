// Cuts after the N-th device write: after a remount the file system equals exactly one state
// that a commit could have written, at or after the last acknowledged sync, and passes the check.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "storage/trfs/trfs_mkfs.h"
#include "tests/unit/trfs/trfs_model.h"

namespace {

struct StepRecord {
  TrfsTree post;
  std::vector<TrfsTree> mids;  // states a truncate step may commit
  bool sync = false;
};

struct Workload {
  uint32_t seed;
  uint32_t steps;
  uint32_t deviceBlocks;
  uint32_t spares;
};

// Runs the workload without cuts and records what every step leaves.
std::vector<StepRecord> reference(const Workload& w, uint64_t* writes) {
  TrfsFileDisk disk;
  EXPECT_TRUE(disk.format(w.deviceBlocks, w.spares));
  uint64_t w0 = disk.dev.writes;
  ModelRun run(w.seed);
  run.allowBig = false;
  TrfsHostFs fs(&disk.rig);
  std::vector<StepRecord> out;
  for (uint32_t i = 0; i < w.steps; i++) {
    StepRecord r;
    std::string failure;
    std::string what = run.step(&fs, &failure, [&](const TrfsTree& m) { r.mids.push_back(m); });
    EXPECT_EQ(failure, "") << what;
    r.post = run.model;
    r.sync = what == "sync";
    out.push_back(std::move(r));
  }
  *writes = disk.dev.writes - w0;
  return out;
}

// One run cut after `cut` device writes of the workload; returns a fault text or "".
// The independent checker on the image as the cut left it (after the remount's reads only).
std::string fsck(const std::string& image) {
  std::string cmd = std::string(TRFS_PYTHON) + " " + TRFS_FSCK + " --quiet " + image + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p)
    return "cannot run fsck";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  int rc = pclose(p);
  return rc == 0 ? "" : "fsck: " + out;
}

std::string cut_run(const Workload& w, const std::vector<StepRecord>& ref, uint64_t cut,
                    bool withFsck = false) {
  TrfsFileDisk disk;
  if (!disk.format(w.deviceBlocks, w.spares))
    return "format failed";
  disk.dev.cutAfter = disk.dev.writes + cut;
  ModelRun run(w.seed);
  run.allowBig = false;
  TrfsHostFs fs(&disk.rig);
  size_t ack = SIZE_MAX;  // the last acknowledged sync step (SIZE_MAX: the formatted disk)
  size_t k = 0;
  for (; k < w.steps; k++) {
    std::string failure;
    std::string what = run.step(&fs, &failure);
    if (!failure.empty())
      break;
    if (ref[k].sync)
      ack = k;
  }
  trfs_host_take_log();
  if (disk.remount() != 0)
    return "remount failed: " + trfs_host_take_log();
  TrfsHostFs after(&disk.rig);
  TrfsTree tree;
  if (after.walk(&tree) != 0)
    return "walk failed";
  trfs_client_lock(after.worker);
  int check = trfs_check(after.worker, disk.rig.disk);
  trfs_client_unlock(after.worker);
  if (check != 0)
    return "check failed: " + trfs_host_take_log();
  if (withFsck) {
    std::string f = fsck(disk.path);
    if (!f.empty())
      return f;
  }
  size_t from = ack == SIZE_MAX ? 0 : ack;
  if (ack == SIZE_MAX && tree.empty())
    return "";  // before the first sync the formatted (empty) disk also counts
  size_t last = k < w.steps ? k : w.steps - 1;
  for (size_t j = from; j <= last; j++) {
    if (tree == ref[j].post)
      return "";
    for (auto& m : ref[j].mids)
      if (tree == m && (j > from || ack == SIZE_MAX))
        return "";
  }
  return "state after the cut matches no committed state (cut " + std::to_string(cut) +
         ", failed at step " + std::to_string(k) + ", acknowledged " +
         (ack == SIZE_MAX ? std::string("none") : std::to_string(ack)) + ")";
}

TEST(TrfsCut, EveryWriteOfAShortWorkload) {
  Workload w = {11, 120, 2048, 24};
  uint64_t total = 0;
  auto ref = reference(w, &total);
  ASSERT_GT(total, 50u);
  std::cerr << "short workload: " << total << " device writes\n";
  for (uint64_t n = 1; n <= total + 1; n++) {
    std::string fault = cut_run(w, ref, n, n % 8 == 0);
    ASSERT_EQ(fault, "") << "cut after write " << n << " of " << total;
  }
}

TEST(TrfsCut, RandomCutsOfALongWorkload) {
  Workload w = {23, 400, 4096, 32};
  uint64_t total = 0;
  auto ref = reference(w, &total);
  std::mt19937 rng(5);
  for (int i = 0; i < 40; i++) {
    uint64_t n = 1 + rng() % total;
    std::string fault = cut_run(w, ref, n, i % 4 == 0);
    ASSERT_EQ(fault, "") << "cut after write " << n << " of " << total;
  }
}

// A rename onto an existing file while the spares are nearly used: the replaced target is
// emptied in steps that may commit, but only after the names switched.
TEST(TrfsCut, RenameWithSparesNearlyUsedKeepsOldOrNewNames) {
  const std::string a(3000, 'A'), b(30000, 'B');
  uint64_t total = 0;
  for (uint64_t n = 1;; n++) {
    TrfsFileDisk disk;
    ASSERT_TRUE(disk.format(2048, 24));
    TrfsHostFs fs(&disk.rig);
    ASSERT_EQ(fs.create("old"), 0);
    ASSERT_EQ(fs.write("old", 0, a), 0);
    ASSERT_EQ(fs.create("new"), 0);
    ASSERT_EQ(fs.write("new", 0, b), 0);
    ASSERT_EQ(fs.sync(), 0);
    // Use spares until few are left.
    ASSERT_EQ(fs.create("filler"), 0);
    for (uint64_t at = 0; disk.rig.volume()->sparesAvailable > 12; at += 2048)
      ASSERT_EQ(fs.write("filler", at, std::string(2048, 'f')), 0);
    uint64_t before = disk.dev.writes;
    if (n == 1) {
      ASSERT_EQ(fs.rename("old", "new"), 0);
      ASSERT_EQ(fs.sync(), 0);
      total = disk.dev.writes - before;
      ASSERT_GT(disk.rig.volume()->commits, 1u);
      std::cerr << "rename: " << total << " device writes, " << disk.rig.volume()->commits << " commits\n";
      continue;
    }
    if (n > total + 1)
      break;
    disk.dev.cutAfter = before + (n - 1);
    fs.rename("old", "new");
    fs.sync();
    ASSERT_EQ(disk.remount(), 0);
    TrfsHostFs after(&disk.rig);
    std::string oldData, newData;
    int ro = after.read("old", &oldData), rn = after.read("new", &newData);
    bool oldNames = ro == 0 && oldData == a && rn == 0 && newData == b;
    bool newNames = ro == TRFS_ENOENT && rn == 0 && newData == a;
    ASSERT_TRUE(oldNames || newNames) << "cut after " << (n - 1) << " writes: old " << ro << " new "
                                      << rn << " size " << newData.size();
    trfs_client_lock(after.worker);
    ASSERT_EQ(trfs_check(after.worker, disk.rig.disk), 0) << trfs_host_take_log();
    trfs_client_unlock(after.worker);
  }
}

// The file device overwrites what it is told to discard: a block discarded while a root still
// named it would read as that pattern.  Freeing blocks (an unlink, a truncate, a rewrite) and
// then a cut at every write up to and through the commit: the old or the new state, each whole,
// and after the commit the device has been told of the dead blocks.
TEST(TrfsCut, BlocksFreedAndCutBeforeTheirCommitAreNotDiscarded) {
  const std::string a(30000, 'A'), b(9000, 'B'), c(12000, 'C');
  enum Change { Unlink, Truncate, Rewrite };
  for (Change change : {Unlink, Truncate, Rewrite}) {
    uint64_t total = 0;
    for (uint64_t n = 1;; n++) {
      TrfsFileDisk disk;
      ASSERT_TRUE(disk.format(2048, 24));
      TrfsHostFs fs(&disk.rig);
      ASSERT_EQ(fs.create("a"), 0);
      ASSERT_EQ(fs.write("a", 0, a), 0);
      ASSERT_EQ(fs.create("b"), 0);
      ASSERT_EQ(fs.write("b", 0, b), 0);
      ASSERT_EQ(fs.sync(), 0);
      uint64_t before = disk.dev.writes, discards = disk.dev.discards;
      auto run = [&] {
        int rc = change == Unlink     ? fs.unlink("a")
                 : change == Truncate ? fs.truncate("a", 100)
                                      : fs.write("a", 0, c);
        return rc ? rc : fs.sync();
      };
      if (n == 1) {
        ASSERT_EQ(run(), 0);
        total = disk.dev.writes - before;
        // At least the blocks of the data given up, four device blocks each (a rewrite gives
        // up none: its old blocks are the next spares).
        EXPECT_GE(disk.dev.discards - discards, change == Rewrite ? 0u : 4u * 14) << change;
        continue;
      }
      if (n > total + 1)
        break;
      disk.dev.cutAfter = before + (n - 1);
      run();
      ASSERT_EQ(disk.remount(), 0);
      TrfsHostFs after(&disk.rig);
      std::string gotA, gotB;
      int ra = after.read("a", &gotA);
      ASSERT_EQ(after.read("b", &gotB), 0);
      EXPECT_EQ(gotB, b) << "cut after " << (n - 1) << " writes, change " << change;
      std::string changed = change == Unlink     ? std::string()
                            : change == Truncate ? a.substr(0, 100)
                                                 : c + a.substr(c.size());
      bool old = ra == 0 && gotA == a;
      bool now = change == Unlink ? ra == TRFS_ENOENT : ra == 0 && gotA == changed;
      ASSERT_TRUE(old || now) << "cut after " << (n - 1) << " writes, change " << change
                              << ": read " << ra << ", " << gotA.size() << " bytes";
      trfs_client_lock(after.worker);
      ASSERT_EQ(trfs_check(after.worker, disk.rig.disk), 0) << trfs_host_take_log();
      trfs_client_unlock(after.worker);
    }
  }
}

}  // namespace

namespace {

// The formatter writes the header last: a format cut at any write leaves a disk that is either
// refused or mounts as the fresh, empty disk.
TEST(TrfsCut, FormatCutShortNeverMountsAHalfDisk) {
  for (uint64_t n = 1;; n++) {
    std::string path = trfs_temp_path("fmtcut");
    TrfsFileDevice dev;
    ASSERT_TRUE(trfs_file_device_open(&dev, path.c_str(), 2048));
    dev.cutAfter = n;
    TrfsDevice d = {};
    d.ops = *trfs_file_device_ops(&dev);
    d.handle = &dev;
    d.ops.open(&d);
    TrfsMkfsConfig c = {};
    c.blockSize = 2048;
    c.volumeCount = 1;
    c.volumes[0] = {"sys", 0, 16};
    std::vector<uint8_t> scratch(2048);
    bool complete = trfs_mkfs(&d, &c, scratch.data()) == 0;
    trfs_file_device_close(&dev);
    TrfsFileDisk disk;
    int rc = disk.open(path.c_str());
    disk.temporary = true;
    if (rc == 0) {
      TrfsHostFs fs(&disk.rig);
      TrfsTree tree;
      ASSERT_EQ(fs.walk(&tree), 0) << n;
      EXPECT_TRUE(tree.empty());
      trfs_client_lock(fs.worker);
      EXPECT_EQ(trfs_check(fs.worker, disk.rig.disk), 0) << n;
      trfs_client_unlock(fs.worker);
    } else {
      EXPECT_FALSE(complete) << n;
    }
    if (complete)
      break;
  }
}

}  // namespace
