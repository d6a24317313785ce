// The mount frees the items a cut left unlisted: a name taken away and committed while the
// item itself was still being emptied (an unlink, a remove, a replacing rename).
#include <gtest/gtest.h>

#include "tools/trfs/trfs_host_fs.h"

namespace {

// Takes the entry of path away and commits, leaving its item: what a cut between the steps of
// an unlink leaves once the steps before it have committed.
void unlist(TrfsHostFs& fs, const std::string& path, uint64_t keepBytes) {
  TrfsTransaction t;
  std::string buffer;
  ASSERT_EQ(fs.begin(&t, path, true, {2, 1, 0}, &buffer), 0);
  TrfsResolution r;
  ASSERT_EQ(trfs_resolve(&t, t.rest, TRFS_WANT_ANY, TRFS_MUST_EXIST, &r), 0);
  ASSERT_EQ(trfs_dir_remove(&t, r.parent, r.target), 0);
  if (r.targetType == TRFS_TYPE_FILE) ASSERT_EQ(trfs_file_truncate(&t, r.target, keepBytes), 0);
  fs.end(&t);
  ASSERT_EQ(fs.sync(), 0);
}

struct Case {
  const char* what;
  const char* path;
  bool directory;
  uint64_t bytes;      // written into the file
  uint64_t keepBytes;  // left in it when the cut came
};

TEST(TrfsReclaim, MountFreesEveryItemNoDirectoryLists) {
  const Case cases[] = {
      {"an inline file", "a", false, 100, 100},
      {"a file of many blocks", "a", false, 40000, 40000},
      {"a file cut halfway through its emptying", "a", false, 40000, 16384},
      {"an empty directory", "a", true, 0, 0},
      {"a file in a directory", "d/a", false, 5000, 5000},
  };
  for (const Case& c : cases) {
    TrfsFileDisk disk;
    ASSERT_TRUE(disk.format(4096, 64));
    TrfsHostFs fs(&disk.rig);
    ASSERT_EQ(fs.mkdir("d"), 0);
    ASSERT_EQ(fs.create("keep"), 0);
    ASSERT_EQ(fs.write("keep", 0, std::string(9000, 'k')), 0);
    ASSERT_EQ(fs.sync(), 0);
    uint32_t freeBefore = disk.rig.volume()->committed.freeItems;
    TrfsTree before;
    ASSERT_EQ(fs.walk(&before), 0);
    if (c.directory) {
      ASSERT_EQ(fs.mkdir(c.path), 0);
    } else {
      ASSERT_EQ(fs.create(c.path), 0);
      ASSERT_EQ(fs.write(c.path, 0, std::string(c.bytes, 'x')), 0);
    }
    ASSERT_EQ(fs.sync(), 0);
    unlist(fs, c.path, c.keepBytes);
    ASSERT_LT(disk.rig.volume()->committed.freeItems, freeBefore) << c.what;

    trfs_host_take_log();
    ASSERT_EQ(disk.remount(), 0) << c.what;
    EXPECT_EQ(trfs_host_take_log(), "TRFS: volume sys of disk f: freed 1 unlisted items.\n")
        << c.what;
    TrfsHostFs again(&disk.rig);
    EXPECT_EQ(disk.rig.volume()->committed.freeItems, freeBefore) << c.what;
    TrfsTree after;
    ASSERT_EQ(again.walk(&after), 0);
    EXPECT_EQ(after, before) << c.what;
    trfs_client_lock(disk.rig.worker());
    EXPECT_EQ(trfs_check(disk.rig.worker(), disk.rig.disk), 0) << c.what;
    trfs_client_unlock(disk.rig.worker());
    // The reclaim was committed: a further mount finds nothing left.
    ASSERT_EQ(disk.remount(), 0);
    EXPECT_EQ(trfs_host_take_log(), "") << c.what;
  }
}

// Every listed item stays, whatever the tree holds.
TEST(TrfsReclaim, ListedItemsAreLeftAlone) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 64));
  TrfsHostFs fs(&disk.rig);
  for (const char* d : {"a", "a/b", "a/b/c", "e"}) ASSERT_EQ(fs.mkdir(d), 0);
  for (const char* f : {"f", "a/g", "a/b/c/h", "e/i"}) {
    ASSERT_EQ(fs.create(f), 0);
    ASSERT_EQ(fs.write(f, 0, std::string(3000, f[0])), 0);
  }
  ASSERT_EQ(fs.rename("e/i", "a/b/moved"), 0);
  ASSERT_EQ(fs.sync(), 0);
  uint32_t freeItems = disk.rig.volume()->committed.freeItems;
  TrfsTree before;
  ASSERT_EQ(fs.walk(&before), 0);
  trfs_host_take_log();
  ASSERT_EQ(disk.remount(), 0);
  EXPECT_EQ(trfs_host_take_log(), "");
  EXPECT_EQ(disk.rig.volume()->committed.freeItems, freeItems);
  TrfsHostFs again(&disk.rig);
  TrfsTree after;
  ASSERT_EQ(again.walk(&after), 0);
  EXPECT_EQ(after, before);
}

}  // namespace
