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

// Makes the file system core meet device faults and checks what the caller is told, what stays in
// memory and what a remount finds. The commit tests format a file-backed disk, change it through
// the host wrapper, arm a fault, sync, then remount and read back. The threaded tests stop one
// worker inside a device read with a gate and watch the client's waiting list before letting it
// go. The later tables cover device open, access rights, derived parameters and worker counts. The
// slot numbers here count 512-byte device blocks, so both root slots share one 2048-byte block.
constexpr uint32_t kSlotADevice = 8, kSlotBDevice = 9;

TEST(TrfsFault, FailedCommitIsReportedAndARetryCommitsTheSameInterval) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  // 7000 bytes exceed the inline capacity of a 2048-byte block, so the commit has data blocks to
  // write besides the metadata.
  ASSERT_EQ(fs.write("f", 0, std::string(7000, 'x')), 0);
  TrfsVolume* v = disk.rig.volume();
  uint32_t used = v->sparesUsed;
  TrfsSpare before[TRFS_MAX_SPARES];
  // The whole spare table is copied, not just the used count, because a failed commit must put
  // back every entry it touched while writing.
  memcpy(before, v->spares, sizeof before);
  // The second block write-back fails: the sync answers the failure, the interval is kept.
  disk.dev.failWriteAt = disk.dev.writes + 5;
  EXPECT_EQ(fs.sync(), TRFS_EIO);
  EXPECT_EQ(v->sparesUsed, used);
  EXPECT_EQ(memcmp(before, v->spares, sizeof before), 0);
  EXPECT_EQ(v->commits, 0u);
  // The fault fires once, so this second sync runs the same interval again with nothing re-armed
  // and no data written anew.
  ASSERT_EQ(fs.sync(), 0);
  // Every spare item names a real block again (never -1).
  for (uint32_t i = 0; i < v->spareCapacity; i++)
    ASSERT_NE(v->spares[i].spare, TRFS_NONE);
  ASSERT_EQ(disk.remount(), 0);
  TrfsHostFs again(&disk.rig);
  std::string got;
  ASSERT_EQ(again.read("f", &got), 0);
  EXPECT_EQ(got, std::string(7000, 'x'));
  // TrfsHostFs calls are made without the client lock, but trfs_check is called directly on the
  // worker and is bracketed by lock and unlock.
  trfs_client_lock(again.worker);
  EXPECT_EQ(trfs_check(again.worker, disk.rig.disk), 0) << trfs_host_take_log();
  trfs_client_unlock(again.worker);
}

// Commits alternate between the two root slots. A failed root write must leave the sequence alone,
// because moving on to the next slot would overwrite the only good root, here sequence 1 in slot
// B.
TEST(TrfsFault, FailedRootWriteRetriesTheSameSlot) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("one"), 0);
  ASSERT_EQ(fs.sync(), 0);  // sequence 1, slot B
  ASSERT_EQ(disk.rig.disk->sequence, 1u);
  ASSERT_EQ(fs.create("two"), 0);
  // This fault is picked by device block, not by write count, so the data and map writes before
  // the root go through.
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
  // "two" was created before the failed sync and "three" after it; one retry commits both.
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
  // Sequence 3 would go to slot B. Its loss leaves slot A with sequence 2, so the mount finds
  // "one" and "two" but not "three".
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
  // The counter is read after the remount, so the very next device block read fails, and it
  // belongs to the request below rather than to the mount.
  disk.dev.failReadAt = disk.dev.reads + 1;
  std::string got;
  EXPECT_EQ(again.read("f", &got), TRFS_EIO);
  // A read error is not treated as damage: the volume stays writable, and the failed block is not
  // kept as a bad cache entry, so the same read then succeeds.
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
    // The directory case damages the block of "d" itself; the other two start from the file inside
    // it.
    ASSERT_EQ(fs.stat(c.which == 2 ? "d" : "d/f", &id, &type, &size), 0);
    // Find the item's block through the committed map (two levels at most here).
    TrfsTransaction t;
    std::string b;
    ASSERT_EQ(fs.begin(&t, "", false, {}, &b), 0);
    TrfsBuffer* hb = trfs_map_lookup(&t, id.item, TRFS_TAG_HEADER, false);
    ASSERT_NE(hb, nullptr);
    // The block number is saved while the buffer is still held; after the release the cache may
    // give that buffer to another block.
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
    // This write goes to the file descriptor behind the cache's back, so the remount below is
    // needed for the core to see it.
    ASSERT_EQ(pwrite(disk.dev.fd, junk, 2048, block * 2048ull), 2048);
    trfs_host_take_log();
    int mounted = disk.remount();
    if (mounted != 0)
      continue;  // refused at mount: also fine, with a reason
    TrfsHostFs again(&disk.rig);
    // The request must touch the damaged block: a write to the file reads its header, and a create
    // in "d" reads the directory through the map.
    int rc = c.which == 1 ? again.write("d/f", 0, "x") : again.create("d/g");
    EXPECT_TRUE(rc == TRFS_EINCONSISTENT || rc == TRFS_EIO) << c.what << " " << rc;
    EXPECT_TRUE(disk.rig.volume()->readOnly) << c.what;
    // The target is now the root directory, which shows that the refusal covers the volume and not
    // just the damaged item.
    EXPECT_EQ(again.create("h"), TRFS_EPERM) << c.what;
    // The flag is cleared by hand so that the check begins on a writable volume and the last
    // create cannot simply repeat the EPERM seen above.
    disk.rig.volume()->readOnly = false;
    // Messages from the failed requests are dropped, so the strings searched for below come from
    // the check.
    trfs_host_take_log();
    trfs_client_lock(again.worker);
    EXPECT_EQ(trfs_check(again.worker, disk.rig.disk), TRFS_EINCONSISTENT) << c.what;
    trfs_client_unlock(again.worker);
    std::string log = trfs_host_take_log();
    EXPECT_NE(log.find("check of volume sys"), std::string::npos) << c.what;
    EXPECT_NE(log.find("TRFS: failed to check disk: f.\n"), std::string::npos) << c.what;
    EXPECT_EQ(again.create("k"), TRFS_ENODEV) << c.what;  // the check refused the disk
  }
}

// Two writers begin at a fresh interval while a reader holds the volume inside a device read.
// Upgrading by waiting for the count to drop to one deadlocks them; here both must finish.
struct Gate {
  std::atomic<bool> armed{false};
  // Set by the hook and polled by the test, which starts the other threads only once the first one
  // is inside its read.
  std::atomic<bool> inside{false};
  std::atomic<bool> open{false};
};

// Runs before a device read. The exchange lets exactly one read take the armed gate, so reads by
// other workers pass while the first one spins. The client's mutex must be free meanwhile, since
// the test takes it to inspect the waiting list.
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
  // The last argument gives the rig three workers, one for each thread below, which pick them by
  // index.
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
  // Armed only after the remount, otherwise a read made by the mount would be held with nobody to
  // open the gate.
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
    // Stuck means every unfinished worker is waiting and none holds the client. With the reader
    // done and both writers parked, n is 2 and 3 - done is 2. A worker that is running or in
    // device I/O is not on the list, so the counts differ.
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
      // One sample could catch workers that were just about to wake, so the same count must be
      // seen again after the yields.
      if (again == n && done < 3) {
        deadlocked = true;
        break;
      }
    }
    sched_yield();
  }
  if (deadlocked) {
    ADD_FAILURE() << "workers deadlocked on the volume lock";
    // The joins below would never return for parked threads, so the process is ended here.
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

namespace {

TEST(TrfsFault, VictimWhoseWriteBackFailsStaysDirtyAndAnotherIsTaken) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32, 8));
  TrfsWorker* w = disk.rig.worker();
  // Cache entries are found by this key and a block number; the disk's address serves as the key.
  uintptr_t key = reinterpret_cast<uintptr_t>(disk.rig.disk);
  TrfsBlockCache& cache = disk.rig.client.cache;
  trfs_client_lock(w);
  // Fill the cache: the oldest buffer (least recently filed) is the dirty block 100.
  TrfsBuffer* dirty = trfs_cache_new(w, key, 100, nullptr);
  memset(dirty->data, 0x77, 2048);
  trfs_cache_release(w, dirty);
  // Starts at 1 because block 100 already occupies a buffer. With 8 buffers this reads blocks 201
  // to 207 and leaves none unused.
  for (uint32_t i = 1; i < cache.count; i++) {
    TrfsBuffer* b = trfs_cache_read(w, key, 200 + i, nullptr);
    ASSERT_NE(b, nullptr);
    trfs_cache_release(w, b);
  }
  // Four device blocks make one cache block, so cache block 100 begins at device block 400.
  disk.dev.failWriteBlock = 100 * 4;
  int err = 0;
  // Needs a victim. The oldest is block 100, whose write-back fails, so the cache must go on to a
  // clean buffer and not pass the error to this reader.
  TrfsBuffer* b = trfs_cache_read(w, key, 300, &err);
  ASSERT_NE(b, nullptr) << err;
  EXPECT_NE(b, dirty);
  trfs_cache_release(w, b);
  EXPECT_EQ(dirty->state, TRFS_BUF_DIRTY);
  EXPECT_EQ(dirty->block, 100u);
  // Its bytes reach the device with the next flush.
  EXPECT_EQ(trfs_cache_flush(w, key, 0, 4096, false), 0);
  trfs_client_unlock(w);
  uint8_t back[512];
  // Read through the descriptor at byte 204800, so the bytes come from the device file and not
  // from the cache.
  ASSERT_EQ(pread(disk.dev.fd, back, 512, 100 * 2048), 512);
  EXPECT_EQ(back[0], 0x77);
}

TEST(TrfsFault, TwoWorkersReadingOneMissingBlockShareOneDeviceRead) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32, 64, 2));
  uintptr_t key = reinterpret_cast<uintptr_t>(disk.rig.disk);
  Gate gate;
  disk.dev.beforeRead = hold_reader;
  disk.dev.hookArg = &gate;
  gate.armed = true;
  // Taken before the first thread starts, so the difference at the end covers both workers.
  uint64_t reads = disk.dev.reads;
  uint8_t first = 0, second = 0;
  std::thread a([&] {
    TrfsWorker* w = disk.rig.worker(0);
    trfs_client_lock(w);
    TrfsBuffer* b = trfs_cache_read(w, key, 0, nullptr);  // the disk header block
    first = b ? b->data[0] : 0;
    if (b)
      trfs_cache_release(w, b);
    trfs_client_unlock(w);
  });
  while (!gate.inside)
    sched_yield();
  std::thread b2([&] {
    TrfsWorker* w = disk.rig.worker(1);
    trfs_client_lock(w);
    TrfsBuffer* b = trfs_cache_read(w, key, 0, nullptr);
    second = b ? b->data[0] : 0;
    if (b)
      trfs_cache_release(w, b);
    trfs_client_unlock(w);
  });
  for (;;) {
    trfs_mutex_lock(&disk.rig.client.lock);
    // The first worker spins in the hook and is not on the list, so a waiter here can only be the
    // second. Opening the gate earlier could let it find the block already cached, and the test
    // would prove nothing.
    bool parked = disk.rig.client.waiting != nullptr;
    trfs_mutex_unlock(&disk.rig.client.lock);
    if (parked)
      break;
    sched_yield();
  }
  gate.open = true;
  a.join();
  b2.join();
  EXPECT_EQ(first, 't');
  EXPECT_EQ(second, 't');
  // A second device read of the block would make this reads + 8.
  EXPECT_EQ(disk.dev.reads, reads + 4);  // one block of four device blocks, read once
}

struct FakeDevice {
  int openResult;
  uint32_t blockSize;
  uint64_t size;
  uint32_t maxTransfer;
};

// Reports the row's values unchanged, even when the open fails. The block count is guarded because
// a row could give block size zero.
int fake_open(TrfsDevice* d) {
  auto* f = static_cast<FakeDevice*>(d->handle);
  d->blockSize = f->blockSize;
  d->size = f->size;
  d->blockCount = f->blockSize ? static_cast<uint32_t>(f->size / f->blockSize) : 0;
  d->maxTransfer = f->maxTransfer;
  return f->openResult;
}
// Transfers fail too, so no row can get as far as a successful mount.
int fake_io(TrfsDevice*, uint32_t, void*, uint32_t) { return TRFS_EIO; }
int fake_write(TrfsDevice*, uint32_t, const void*, uint32_t) { return TRFS_EIO; }

TEST(TrfsDevice, OpenChecksAnswerErrnoSixWithTheirMessage) {
  // Each row breaks one rule. 4096 exceeds the 2048-byte file system block. (1 << 20) + 512 is a
  // multiple of 512 but not of 2048. 768 * 8 is 6144, a multiple of 2048, so there the block size
  // itself is at fault.
  struct { FakeDevice dev; const char* message; } cases[] = {
      {{TRFS_EIO, 512, 1 << 20, 8192}, "TRFS: failed to mount dev: f.\n"},
      {{0, 4096, 1 << 20, 8192}, "TRFS: blockSize too large for dev: f.\n"},
      {{0, 512, 0, 8192}, "TRFS: bad cfg for dev: f.\n"},
      {{0, 512, (1 << 20) + 512, 8192}, "TRFS: bad cfg for dev: f.\n"},
      {{0, 768, 768 * 8, 8192}, "TRFS: bad cfg for dev: f.\n"},
      {{0, 512, 1 << 20, 0}, "TRFS: bad cfg for dev: f.\n"},
  };
  for (auto& c : cases) {
    TrfsDeviceOps ops = {fake_open, fake_io, fake_write, nullptr, nullptr};
    TrfsRig rig;
    ASSERT_TRUE(rig.init("f", "FlashDisk1", &ops, &c.dev));
    trfs_host_take_log();
    EXPECT_EQ(rig.mount(), TRFS_ENXIO) << c.message;
    EXPECT_EQ(trfs_host_take_log(), c.message);
  }
}

TEST(TrfsAccess, WriterReadersAndMaintenance) {
  TrfsServer s = {};
  trfs_parameters_init(&s.params, 2048, 2);
  s.diskCount = 1;
  s.writerClient = 0;
  // Client 0 is the writer and others read. Volume 2 and disk 1 give no access, the read-only flag
  // lowers the writer to reading, and maintenance grants client 3 writing even on volume 2.
  struct { uint32_t client, disk, volume, flags; bool maintenance; int right; } cases[] = {
      {0, 0, 0, 0, false, TRFS_ACCESS_WRITE}, {0, 0, 1, 0, false, TRFS_ACCESS_WRITE},
      {1, 0, 0, 0, false, TRFS_ACCESS_READ},  {0, 0, 2, 0, false, TRFS_ACCESS_NONE},
      {0, 1, 0, 0, false, TRFS_ACCESS_NONE},  {0, 0, 0, TRFS_FLAG_READ_ONLY_SERVER, false, TRFS_ACCESS_READ},
      {3, 0, 2, 0, true, TRFS_ACCESS_WRITE},
  };
  for (auto& c : cases) {
    s.flags = c.flags;
    s.disks[0].maintenance = c.maintenance;
    EXPECT_EQ(trfs_access(&s, c.client, c.disk, c.volume), c.right)
        << c.client << "/" << c.disk << "/" << c.volume;
  }
}

// With 2048-byte blocks, map entries take 8 bytes (2048 / 8 = 256) and block pointers 4 (2048 / 4
// = 512). The double and triple counts are 512 squared and 512 cubed.
TEST(TrfsParameters, DerivedFromTheBlockSize) {
  TrfsParameters p;
  ASSERT_EQ(trfs_parameters_init(&p, 2048, 2), 0);
  EXPECT_EQ(p.pathSyntax, 1u);
  EXPECT_EQ(p.blockShift, 11u);
  EXPECT_EQ(p.mapEntries, 256u);
  EXPECT_EQ(p.mapShift, 8u);
  EXPECT_EQ(p.direct, 493u);
  EXPECT_EQ(p.perIndirect, 512u);
  EXPECT_EQ(p.doubleCount, 262144u);
  EXPECT_EQ(p.tripleCount, 134217728u);
  EXPECT_EQ(p.inlineCapacity, 1968u);
  EXPECT_EQ(p.shrinkStep, 8192u);
  EXPECT_EQ(p.cacheAlign, 2048u);
  // 0x80 is a power of two but too small; 3000 is large enough but not a power of two.
  for (uint32_t bad : {0u, 0x80u, 3000u})
    EXPECT_EQ(trfs_parameters_init(&p, bad, 0), TRFS_EINVAL) << bad;
  // The triple-indirect count is capped so that all four stay within 0x7FFFFFFF.
  ASSERT_EQ(trfs_parameters_init(&p, 65536, 0), 0);
  // Widening the first term makes the whole sum 64-bit, so a total that wrapped in 32 bits could
  // not pass. Uncapped, 16384 pointers per block cubed would be 2 to the 42nd.
  EXPECT_LE(uint64_t(p.direct) + p.perIndirect + p.doubleCount + p.tripleCount, 0x7FFFFFFFull);
}

}  // namespace

namespace {

TEST(TrfsClient, WorkerCountIsClampedToOneAndSixteen) {
  TrfsServer s = {};
  trfs_parameters_init(&s.params, 2048, 2);
  struct { uint32_t asked, got; } cases[] = {{0, 1}, {1, 1}, {4, 4}, {16, 16}, {20, 16}};
  for (auto& c : cases) {
    // Declared before the client, whose list points into it, and sized for the largest request,
    // 20.
    std::vector<TrfsWorker> workers(20);
    TrfsClient client;
    trfs_client_init(&client, &s, 0, workers.data(), c.asked);
    EXPECT_EQ(client.workerCount, c.got) << c.asked;
    uint32_t linked = 0;
    // The list is counted as well as the field: asking for 20 must leave the last four workers
    // unlinked.
    for (TrfsWorker* w = client.workers; w; w = w->next)
      linked++;
    EXPECT_EQ(linked, c.got);
  }
}

}  // namespace
