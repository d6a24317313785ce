// Device failures, failed commits and root writes, damaged blocks, and two upgraders at a fresh
// interval while a reader is inside its device I/O.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tools/trfs/trfs_host_fs.h"

namespace {

constexpr uint32_t kSlotADevice = 8, kSlotBDevice = 9;

TEST(TrfsFault, FailedCommitIsReportedAndARetryCommitsTheSameInterval) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  ASSERT_EQ(fs.write("f", 0, std::string(7000, 'x')), 0);
  TrfsVolume* v = disk.rig.volume();
  uint32_t used = v->sparesUsed;
  TrfsSpare before[TRFS_MAX_SPARES];
  memcpy(before, v->spares, sizeof before);
  // The second block write-back fails: the sync answers the failure, the interval is kept.
  disk.dev.failWriteAt = disk.dev.writes + 5;
  EXPECT_EQ(fs.sync(), TRFS_EIO);
  EXPECT_EQ(v->sparesUsed, used);
  EXPECT_EQ(memcmp(before, v->spares, sizeof before), 0);
  EXPECT_EQ(v->commits, 0u);
  ASSERT_EQ(fs.sync(), 0);
  // Every spare item names a real block again (never -1).
  for (uint32_t i = 0; i < v->spareCapacity; i++)
    ASSERT_NE(v->spares[i].spare, TRFS_NONE);
  ASSERT_EQ(disk.remount(), 0);
  TrfsHostFs again(&disk.rig);
  std::string got;
  ASSERT_EQ(again.read("f", &got), 0);
  EXPECT_EQ(got, std::string(7000, 'x'));
  trfs_client_lock(again.worker);
  EXPECT_EQ(trfs_check(again.worker, disk.rig.disk), 0) << trfs_host_take_log();
  trfs_client_unlock(again.worker);
}

TEST(TrfsFault, FailedRootWriteRetriesTheSameSlot) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("one"), 0);
  ASSERT_EQ(fs.sync(), 0);  // sequence 1, slot B
  ASSERT_EQ(disk.rig.disk->sequence, 1u);
  ASSERT_EQ(fs.create("two"), 0);
  disk.dev.failWriteBlock = kSlotADevice;
  EXPECT_EQ(fs.sync(), TRFS_EIO);
  EXPECT_EQ(disk.rig.disk->sequence, 1u);
  ASSERT_EQ(fs.create("three"), 0);
  ASSERT_EQ(fs.sync(), 0);  // the retry goes to slot A again with sequence 2
  EXPECT_EQ(disk.rig.disk->sequence, 2u);
  ASSERT_EQ(disk.remount(), 0);
  TrfsHostFs again(&disk.rig);
  TrfsTree tree;
  ASSERT_EQ(again.walk(&tree), 0);
  EXPECT_EQ(tree.size(), 3u);
  EXPECT_EQ(disk.rig.disk->sequence, 2u);
}

TEST(TrfsFault, CutAfterAFailedRootWriteMountsThePreviousCommit) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("one"), 0);
  ASSERT_EQ(fs.sync(), 0);
  ASSERT_EQ(fs.create("two"), 0);
  ASSERT_EQ(fs.sync(), 0);  // sequence 2 in slot A
  ASSERT_EQ(fs.create("three"), 0);
  disk.dev.failWriteBlock = kSlotBDevice;
  EXPECT_EQ(fs.sync(), TRFS_EIO);
  ASSERT_EQ(disk.remount(), 0);
  TrfsHostFs again(&disk.rig);
  TrfsTree tree;
  ASSERT_EQ(again.walk(&tree), 0);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(disk.rig.disk->sequence, 2u);
}

TEST(TrfsFault, DeviceReadFailureGivesIoError) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  ASSERT_EQ(fs.write("f", 0, std::string(5000, 'r')), 0);
  ASSERT_EQ(fs.sync(), 0);
  ASSERT_EQ(disk.remount(), 0);
  TrfsHostFs again(&disk.rig);
  disk.dev.failReadAt = disk.dev.reads + 1;
  std::string got;
  EXPECT_EQ(again.read("f", &got), TRFS_EIO);
  EXPECT_FALSE(disk.rig.volume()->readOnly);
  EXPECT_EQ(again.read("f", &got), 0);
}

// Damaged blocks: the request gets 238 (or 5), the volume turns read-only, the check names
// the fault; nothing stops.
TEST(TrfsFault, DamagedBlocksMakeTheVolumeReadOnly) {
  struct Case {
    const char* what;
    int which;  // 0 leaf map block, 1 item header, 2 directory
  } cases[] = {{"map", 0}, {"item", 1}, {"directory", 2}};
  for (const Case& c : cases) {
    TrfsFileDisk disk;
    ASSERT_TRUE(disk.format(4096, 32));
    TrfsHostFs fs(&disk.rig);
    ASSERT_EQ(fs.mkdir("d"), 0);
    ASSERT_EQ(fs.create("d/f"), 0);
    ASSERT_EQ(fs.sync(), 0);
    TrfsVolume* v = disk.rig.volume();
    TrfsItemId id;
    uint8_t type;
    uint64_t size;
    ASSERT_EQ(fs.stat(c.which == 2 ? "d" : "d/f", &id, &type, &size), 0);
    // Find the item's block through the committed map (two levels at most here).
    TrfsTransaction t;
    std::string b;
    ASSERT_EQ(fs.begin(&t, "", false, {}, &b), 0);
    TrfsBuffer* hb = trfs_map_lookup(&t, id.item, TRFS_TAG_HEADER, false);
    ASSERT_NE(hb, nullptr);
    uint32_t block = hb->block;
    trfs_cache_release(fs.worker, hb);
    fs.end(&t);
    uint8_t junk[2048];
    memset(junk, 0xA5, sizeof junk);
    if (c.which == 0) {
      // The top map block (the map has one level here): every entry becomes nonsense.
      block = v->committed.topBlock;
    } else if (c.which == 2) {
      // A directory whose count says more entries than its size holds.
      ASSERT_EQ(pread(disk.dev.fd, junk, 2048, block * 2048ull), 2048);
      pb_be32_store(junk + TRFS_IH_INLINE, 7);
    }
    ASSERT_EQ(pwrite(disk.dev.fd, junk, 2048, block * 2048ull), 2048);
    trfs_host_take_log();
    int mounted = disk.remount();
    if (mounted != 0)
      continue;  // refused at mount: also fine, with a reason
    TrfsHostFs again(&disk.rig);
    int rc = c.which == 1 ? again.write("d/f", 0, "x") : again.create("d/g");
    EXPECT_TRUE(rc == TRFS_EINCONSISTENT || rc == TRFS_EIO) << c.what << " " << rc;
    EXPECT_TRUE(disk.rig.volume()->readOnly) << c.what;
    EXPECT_EQ(again.create("h"), TRFS_EPERM) << c.what;
    disk.rig.volume()->readOnly = false;
    trfs_host_take_log();
    trfs_client_lock(again.worker);
    EXPECT_EQ(trfs_check(again.worker, disk.rig.disk), TRFS_EINCONSISTENT) << c.what;
    trfs_client_unlock(again.worker);
    EXPECT_NE(trfs_host_take_log().find("check of volume sys"), std::string::npos) << c.what;
  }
}

// Two writers begin at a fresh interval while a reader holds the volume inside a device read.
// Upgrading by waiting for the count to drop to one deadlocks them; here both must finish.
struct Gate {
  std::atomic<bool> armed{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> open{false};
};

void hold_reader(void* arg) {
  Gate* g = static_cast<Gate*>(arg);
  if (!g->armed.exchange(false))
    return;
  g->inside = true;
  while (!g->open)
    sched_yield();
}

TEST(TrfsFault, TwoUpgradersAtAFreshIntervalDoNotDeadlock) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32, 64, 3));
  {
    TrfsHostFs fs(&disk.rig);
    ASSERT_EQ(fs.create("r"), 0);
    ASSERT_EQ(fs.write("r", 0, std::string(6000, 'r')), 0);
    ASSERT_EQ(fs.create("w1"), 0);
    ASSERT_EQ(fs.create("w2"), 0);
    ASSERT_EQ(fs.sync(), 0);
  }
  ASSERT_EQ(disk.remount(), 0);  // a cold cache, and a fresh interval
  Gate gate;
  disk.dev.beforeRead = hold_reader;
  disk.dev.hookArg = &gate;
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  gate.armed = true;
  std::thread reader([&] {
    TrfsHostFs fs(&disk.rig, 0);
    std::string got;
    if (fs.read("r", &got) != 0 || got != std::string(6000, 'r'))
      failures++;
    done++;
  });
  while (!gate.inside)
    sched_yield();
  std::thread w1([&] {
    TrfsHostFs fs(&disk.rig, 1);
    if (fs.write("w1", 0, "one") != 0)
      failures++;
    done++;
  });
  std::thread w2([&] {
    TrfsHostFs fs(&disk.rig, 2);
    if (fs.write("w2", 0, "two") != 0)
      failures++;
    done++;
  });
  // Let the reader go once both writers are parked on the volume lock.
  auto parked = [&] {
    trfs_mutex_lock(&disk.rig.client.lock);
    int n = 0;
    for (TrfsWorker* w = disk.rig.client.waiting; w; w = w->nextWaiting)
      n++;
    trfs_mutex_unlock(&disk.rig.client.lock);
    return n;
  };
  while (parked() < 2)
    sched_yield();
  gate.open = true;
  // No-progress watchdog by state: a deadlock is every live worker parked on a condition
  // with nobody left to wake it.
  bool deadlocked = false;
  while (done < 3) {
    trfs_mutex_lock(&disk.rig.client.lock);
    int n = 0;
    for (TrfsWorker* w = disk.rig.client.waiting; w; w = w->nextWaiting)
      n++;
    bool stuck = n > 0 && n == 3 - done && disk.rig.client.holder == nullptr;
    trfs_mutex_unlock(&disk.rig.client.lock);
    if (stuck) {
      // Confirm it stays so across a full pass of every thread.
      int again = 0;
      for (int i = 0; i < 1000; i++)
        sched_yield();
      trfs_mutex_lock(&disk.rig.client.lock);
      for (TrfsWorker* w = disk.rig.client.waiting; w; w = w->nextWaiting)
        again++;
      trfs_mutex_unlock(&disk.rig.client.lock);
      if (again == n && done < 3) {
        deadlocked = true;
        break;
      }
    }
    sched_yield();
  }
  if (deadlocked) {
    ADD_FAILURE() << "workers deadlocked on the volume lock";
    std::abort();
  }
  reader.join();
  w1.join();
  w2.join();
  EXPECT_EQ(failures, 0);
  TrfsHostFs fs(&disk.rig);
  std::string a, b;
  ASSERT_EQ(fs.read("w1", &a), 0);
  ASSERT_EQ(fs.read("w2", &b), 0);
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
}

}  // namespace
