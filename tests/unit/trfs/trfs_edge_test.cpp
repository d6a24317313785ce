// Mount checks, the inline/pointer boundary, cache, transaction, directory and path cases.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "storage/trfs/trfs_mkfs.h"
#include "tools/trfs/trfs_host_fs.h"

namespace {

// Writes straight to the backing file, past the device layer and the block cache, so callers
// remount before they expect the change to count. A failed ASSERT leaves only this helper, not the
// test that called it.
void patch(TrfsFileDisk& d, uint64_t at, const void* bytes, size_t n) {
  ASSERT_EQ(pwrite(d.dev.fd, bytes, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
}
// Numbers on the disk are big-endian, so the value is converted here whatever the host's byte
// order.
void patch32(TrfsFileDisk& d, uint64_t at, uint32_t v) {
  uint8_t b[4];
  pb_be32_store(b, v);
  patch(d, at, b, 4);
}
// Device blocks of the layout written by the formatter.
constexpr uint64_t kSlotA = 8 * 512, kSlotB = 9 * 512;

// One header field to overwrite. The bytes carry an explicit length where they contain NULs,
// because a plain literal would end at the first one.
struct HeaderCase {
  uint32_t offset;
  std::string bytes;
  const char* reason;  // null: refused without a message
};

// Each case formats a fresh disk and damages one place only, so the reason reported belongs to
// that field. The match covers the whole log text, which also proves that nothing else was
// printed; a null reason demands an empty log.
TEST(TrfsMount, EveryWrongHeaderFieldHasItsReason) {
  const HeaderCase cases[] = {
      {0x00, std::string("trfs_v1_le\0", 11), "bad endian"},
      {0x00, std::string("trfs_v2_be\0", 11), nullptr},
      {0x28, std::string("\0\0\x10\0", 4), "bad blockSize"},
      {0x20, std::string("\0\0\0\2", 4), "bad fsVersion"},
      {0x11, "\4", "bad sizeof(diskSize)"},
      {0x12, "\4", "bad sizeof(fileSize)"},
      {0x13, "\x08", "bad sizeof(time)"},
      {0x14, "\x20", "bad sizeof(dirHeader)"},
      {0x15, "\x20", "bad szeof(dirEnt)"},
      {0x16, "\x20", "bad sizeof(itemHeader)"},
      {0x30, std::string("\0\0\0\4", 4), "too many volumes"},
      {0x10, "\2", "bad header"},
      {0x2C, std::string("\0\0\0\x09", 4), "bad geometry"},
  };
  for (const HeaderCase& c : cases) {
    TrfsFileDisk disk;
    ASSERT_TRUE(disk.format(2048, 16));
    patch(disk, c.offset, c.bytes.data(), c.bytes.size());
    // Empties the log first, since the comparison below is exact and earlier messages would spoil
    // it.
    trfs_host_take_log();
    EXPECT_NE(disk.remount(), 0) << c.offset;
    EXPECT_FALSE(disk.rig.disk->mounted);
    std::string want = c.reason ? std::string("TRFS: can't mount \"f\", ") + c.reason + ".\n" : "";
    EXPECT_EQ(trfs_host_take_log(), want) << "field at " << c.offset;
  }
}

// Sequence numbers are compared by wrapped distance, not by size. In the last case 0 - 0xFFFFFFFF
// is 1 modulo 2^32, so slot A with 0 is the newer one; a plain greater-than would mount the older
// root.
TEST(TrfsMount, NewerRootSlotWinsBySerialOrder) {
  struct { uint32_t a, b, used; } cases[] = {{4, 5, 5}, {6, 5, 6}, {4, 3, 4}, {0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0xFFFFFFFF, 0}};
  for (auto c : cases) {
    TrfsFileDisk disk;
    ASSERT_TRUE(disk.format(2048, 16));
    patch32(disk, kSlotA + 12, c.a);
    patch32(disk, kSlotB + 12, c.b);
    ASSERT_EQ(disk.remount(), 0) << c.a << "/" << c.b;
    EXPECT_EQ(disk.rig.disk->sequence, c.used) << c.a << "/" << c.b;
  }
}

// Only one slot is damaged per round, so this also shows that an intact second slot does not
// rescue the mount.
TEST(TrfsMount, RootSlotWithWrongEntrySizeFails) {
  for (uint64_t slot : {kSlotA, kSlotB}) {
    TrfsFileDisk disk;
    ASSERT_TRUE(disk.format(2048, 16));
    patch32(disk, slot + 8, 0x20);
    trfs_host_take_log();
    EXPECT_NE(disk.remount(), 0);
    EXPECT_NE(trfs_host_take_log().find("bad root slot"), std::string::npos);
  }
}

// Reads the header of a file for inspection.
std::vector<uint8_t> header_of(TrfsHostFs& fs, const std::string& path) {
  TrfsItemId id;
  uint8_t type;
  uint64_t size;
  EXPECT_EQ(fs.stat(path, &id, &type, &size), 0);
  TrfsTransaction t;
  std::string b;
  EXPECT_EQ(fs.begin(&t, path, false, {}, &b), 0);
  // The buffer belongs to the cache and may be reused once released, so the block is copied out
  // before the release, and the release comes before the transaction ends.
  TrfsBuffer* hb = trfs_item_get(&t, id, false);
  std::vector<uint8_t> out(hb->data, hb->data + 2048);
  trfs_cache_release(fs.worker, hb);
  fs.end(&t);
  return out;
}

// The inline bytes start at 0x50, so a 2048-byte block holds 1968 of them (not 1998: that many
// would run 30 bytes past the block).
TEST(TrfsFile, InlineBoundaryMovesBytesIntoTheFirstBlock) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  // The pattern steps by 7, so neighbouring bytes differ and content shifted by a byte would not
  // compare equal.
  std::string bytes(1968, 0);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<char>(i * 7 + 1);
  ASSERT_EQ(fs.write("f", 0, bytes), 0);
  auto h = header_of(fs, "f");
  EXPECT_EQ(pb_be32_load(h.data() + TRFS_IH_DIRECT), TRFS_NONE);
  EXPECT_EQ(memcmp(h.data() + TRFS_IH_INLINE, bytes.data(), 1968), 0);
  // Byte 1969 no longer fits beside the header fields, so all the content moves to a data block
  // and the header keeps pointers instead.
  ASSERT_EQ(fs.write("f", 1968, "z"), 0);
  h = header_of(fs, "f");
  EXPECT_NE(pb_be32_load(h.data() + TRFS_IH_DIRECT), TRFS_NONE);
  // Pointers and inline bytes share the same part of the header. A one-block file needs pointer 0
  // alone, so the other 492 must have been reset; a leftover inline byte there would pass for a
  // block number.
  for (uint32_t i = 1; i < 493; i++)
    ASSERT_EQ(pb_be32_load(h.data() + TRFS_IH_DIRECT + 4 * i), TRFS_NONE) << i;
  std::string got;
  ASSERT_EQ(fs.read("f", &got), 0);
  EXPECT_EQ(got, bytes + "z");
  // And back: a shrink into the inline capacity brings the bytes back into the header.
  ASSERT_EQ(fs.truncate("f", 1000), 0);
  h = header_of(fs, "f");
  EXPECT_EQ(pb_be32_load(h.data() + TRFS_IH_DIRECT), TRFS_NONE);
  ASSERT_EQ(fs.read("f", &got), 0);
  EXPECT_EQ(got, bytes.substr(0, 1000));
}

// A 2048-byte indirect block holds 512 four-byte pointers, so the direct and single levels
// together reach 493 + 512 = 1005 blocks. The two sizes end just past each limit.
TEST(TrfsFile, IndirectLevelsHoldTheirBytesAcrossRemounts) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(16384, 64));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("big"), 0);
  // Past the direct pointers (493 blocks) into the single-indirect, then the double level.
  const uint64_t sizes[] = {493ull * 2048 + 5, 1005ull * 2048 + 100};
  std::string expect;
  for (uint64_t size : sizes) {
    // Growing by truncate leaves a gap that must read as zeros, which the zero-filled resize of
    // the expected text mirrors.
    ASSERT_EQ(fs.truncate("big", size), 0);
    expect.resize(size, 0);
    std::string tail = "tail-" + std::to_string(size);
    // The first tail is 12 bytes long but the size ends 5 bytes into block 493, so this write
    // spans the last direct block and the first single-indirect one. The second tail lies wholly
    // in the first block of the double level.
    ASSERT_EQ(fs.write("big", size - tail.size(), tail), 0);
    expect.replace(size - tail.size(), tail.size(), tail);
  }
  auto h = header_of(fs, "big");
  EXPECT_NE(pb_be32_load(h.data() + TRFS_IH_SINGLE), TRFS_NONE);
  ASSERT_EQ(disk.rig.volume()->depth, 2u);
  EXPECT_NE(pb_be32_load(h.data() + TRFS_IH_DOUBLE), TRFS_NONE);
  ASSERT_EQ(fs.sync(), 0);
  ASSERT_EQ(disk.remount(), 0);
  TrfsHostFs again(&disk.rig);
  std::string got;
  ASSERT_EQ(again.read("big", &got), 0);
  // Compared as a plain condition, so that a mismatch does not print two strings of about 2 MB.
  EXPECT_TRUE(got == expect);
  ASSERT_EQ(again.truncate("big", 10), 0);
  ASSERT_EQ(again.sync(), 0);
  trfs_client_lock(again.worker);
  EXPECT_EQ(trfs_check(again.worker, disk.rig.disk), 0) << trfs_host_take_log();
  trfs_client_unlock(again.worker);
  // At 10 bytes the file is inline again, so no data or indirect block may still be counted as
  // used: beyond the 64 spares only two items are taken. A block leaked by either indirect level
  // would lower the free count.
  EXPECT_EQ(disk.rig.volume()->working.freeItems, disk.rig.volume()->working.itemCount - 64 - 2);
}

TEST(TrfsFile, TruncateRunsInStepsOfAtMostFourBlocks) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  ASSERT_EQ(fs.write("f", 0, std::string(20000, 'q')), 0);
  TrfsTransaction t;
  std::string b;
  ASSERT_EQ(fs.begin(&t, "f", true, {1, 0, 0}, &b), 0);
  TrfsResolution r;
  ASSERT_EQ(trfs_resolve(&t, t.rest, TRFS_WANT_FILE, TRFS_MUST_EXIST, &r), 0);
  // Each step gives up at most 4 * 2048 = 8192 bytes and then renews the transaction, so 20000
  // bytes take three steps. A renewal may commit, so a cut can leave one of the sizes in between.
  ASSERT_EQ(trfs_file_truncate(&t, r.target, 0), 0);
  EXPECT_EQ(t.renewals, 3u);  // 20000 -> 11808 -> 3616 -> 0
  fs.end(&t);
}

TEST(TrfsItem, FreeingBumpsTheGenerationSoAnOldIdIsStale) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  TrfsItemId id;
  uint8_t type;
  uint64_t size;
  ASSERT_EQ(fs.stat("f", &id, &type, &size), 0);
  ASSERT_EQ(fs.unlink("f"), 0);
  ASSERT_EQ(fs.create("g"), 0);  // takes the same item number again
  TrfsItemId again;
  ASSERT_EQ(fs.stat("g", &again, &type, &size), 0);
  // The reuse is a precondition of the test: with a different item number, a differing id word
  // would say nothing about the generation.
  EXPECT_EQ(again.item, id.item);
  EXPECT_NE(again.idWord, id.idWord);
  TrfsTransaction t;
  std::string b;
  ASSERT_EQ(fs.begin(&t, "", false, {}, &b), 0);
  // The old id names an item that is in use again, by another file. The id word is what tells them
  // apart, and without that check the caller would get the data of g.
  EXPECT_EQ(trfs_item_stat(&t, id, nullptr, nullptr, nullptr), TRFS_EINCONSISTENT);
  fs.end(&t);
  EXPECT_FALSE(disk.rig.volume()->readOnly);  // a stale id is no damage
}

TEST(TrfsDir, RemovingTheMiddleOfThreeMovesTheLastIntoItsPlace) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.mkdir("d"), 0);
  for (const char* n : {"d/one", "d/two", "d/three"})
    ASSERT_EQ(fs.create(n), 0);
  // Entries are kept without holes: the last record fills the gap, so listing order is not
  // creation order after a removal.
  ASSERT_EQ(fs.unlink("d/two"), 0);
  TrfsItemId dir;
  uint8_t type;
  uint64_t size;
  ASSERT_EQ(fs.stat("d", &dir, &type, &size), 0);
  // 0xC0 is three 0x40-byte records: the directory header and the two entries left.
  EXPECT_EQ(size, 0xC0u);
  TrfsTransaction t;
  std::string b;
  ASSERT_EQ(fs.begin(&t, "d", false, {}, &b), 0);
  uint8_t rec[2 * TRFS_DIR_RECORD];
  // Reading starts one record in, to skip the directory header.
  ASSERT_EQ(trfs_file_read(&t, dir, TRFS_DIR_RECORD, rec, sizeof rec), static_cast<int64_t>(sizeof rec));
  fs.end(&t);
  TrfsDirEntry e0, e1;
  trfs_dir_entry_load(&e0, rec);
  trfs_dir_entry_load(&e1, rec + TRFS_DIR_RECORD);
  EXPECT_STREQ(e0.name, "one");
  EXPECT_STREQ(e1.name, "three");
}

TEST(TrfsDir, ListingStartsWithDotAndDotDot) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.mkdir("d"), 0);
  TrfsItemId dir;
  uint8_t type;
  uint64_t size;
  ASSERT_EQ(fs.stat("d", &dir, &type, &size), 0);
  TrfsTransaction t;
  std::string b;
  ASSERT_EQ(fs.begin(&t, "d", false, {}, &b), 0);
  // The position is a cursor that the call advances. The first call returns 0x80 bytes, the two
  // dot records, although four would fit; the second returns 0 for the end.
  uint64_t pos = 0;
  uint8_t out[4 * TRFS_DIR_RECORD];
  EXPECT_EQ(trfs_dir_list(&t, dir, &pos, out, sizeof out), 0x80);
  EXPECT_EQ(trfs_dir_list(&t, dir, &pos, out, sizeof out), 0);
  // 5 is not on a record boundary. The call then returns -1 and leaves the reason in the
  // transaction, so a caller must look there for the error code.
  pos = 5;
  EXPECT_EQ(trfs_dir_list(&t, dir, &pos, out, sizeof out), -1);
  EXPECT_EQ(t.error, TRFS_EINVAL);
  fs.end(&t);
}

// A name may have 31 characters; one more is refused for its length, not reported as missing.
// Backslashes separate components like slashes, and a file used as a directory gives a different
// error from a missing one.
TEST(TrfsPath, NamesAndComponents) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.mkdir("a"), 0);
  ASSERT_EQ(fs.create("b"), 0);
  struct { std::string path; int rc; } cases[] = {
      {std::string(31, 'n'), 0},
      {std::string(32, 'n'), TRFS_ENAMETOOLONG},
      {"a/../b", 0},
      {"./b/", 0},
      {"a/./../b", 0},
      {"a\\..\\b", 0},
      {"b/c", TRFS_ENOTDIR},
      {"x/c", TRFS_ENOENT},
  };
  ASSERT_EQ(fs.create(std::string(31, 'n')), 0);
  for (auto& c : cases) {
    TrfsItemId id;
    uint8_t type = 0;
    uint64_t size;
    EXPECT_EQ(fs.stat(c.path, &id, &type, &size), c.rc) << c.path;
  }
  // Success alone could hide a wrong target, so the ids are compared to show that both paths reach
  // the same item.
  TrfsItemId viaDots, direct;
  uint8_t type;
  uint64_t size;
  ASSERT_EQ(fs.stat("a/../b", &viaDots, &type, &size), 0);
  ASSERT_EQ(fs.stat("b", &direct, &type, &size), 0);
  EXPECT_TRUE(trfs_id_equal(viaDots, direct));
}

// Repeated separators collapse except for the leading pair, and ".." takes away the component
// before it but never the leading "//". A relative ".." has nothing to remove and stays as it is.
TEST(TrfsPath, NormaliserStaysInsideItsBuffer) {
  struct { const char* in; const char* out; } cases[] = {
      {"/..", ""}, {"/../..", ""}, {"//f/..", "//"}, {"//f/sys/a/../b", "//f/sys/b"},
      {"//f//sys///a/", "//f/sys/a"}, {"//f/sys/./a/.", "//f/sys/a"}, {"..", ".."},
  };
  for (auto& c : cases) {
    std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);  // exactly the path and its NUL
    ASSERT_EQ(trfs_path_normalise(buf.data(), static_cast<uint32_t>(buf.size())), 0) << c.in;
    EXPECT_STREQ(buf.data(), c.out) << c.in;
  }
  // With no NUL inside the given length the path has no end, so it is refused; so is a length of
  // zero.
  std::vector<char> noNul = {'/', '/', 'f'};
  EXPECT_EQ(trfs_path_normalise(noNul.data(), 3), TRFS_EINVAL);
  EXPECT_EQ(trfs_path_normalise(noNul.data(), 0), TRFS_EINVAL);
}

TEST(TrfsTxn, FirstChangeAfterACommitCopiesTheSpareItemsMapFirst) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  ASSERT_EQ(fs.sync(), 0);
  TrfsVolume* v = disk.rig.volume();
  // Taken after the sync, so this is the map top that the committed root names.
  uint32_t top = v->working.topBlock;
  TrfsTransaction t;
  std::string b;
  ASSERT_EQ(fs.begin(&t, "f", true, {0, 0, 10}, &b), 0);
  // Before the request changed anything, the map path of the spare items is a copy.
  ASSERT_EQ(v->sparesUsed, v->working.levels);
  // The first spare stands in for the old top block, and the working root now points at the copy.
  // The committed map is left as it was, so a cut before the next commit still finds it whole.
  EXPECT_EQ(v->spares[0].replaced, top);
  EXPECT_NE(v->working.topBlock, top);
  fs.end(&t);
}

TEST(TrfsTxn, SameBlockTwiceInAnIntervalIsCopiedOnce) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  ASSERT_EQ(fs.write("f", 0, std::string(6000, 'a')), 0);
  ASSERT_EQ(fs.sync(), 0);
  // Offsets 2100 and 2200 both fall in the second data block (2048 to 4095). The first write after
  // the sync must copy it, as the committed state still names the old block; the second changes
  // that copy in place and uses no further spare.
  ASSERT_EQ(fs.write("f", 2100, "x"), 0);
  uint32_t used = disk.rig.volume()->sparesUsed;
  ASSERT_EQ(fs.write("f", 2200, "y"), 0);
  EXPECT_EQ(disk.rig.volume()->sparesUsed, used);
}

TEST(TrfsTxn, BudgetBeyondTheSparesLeftCommitsFirst) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsHostFs fs(&disk.rig);
  ASSERT_EQ(fs.create("f"), 0);
  TrfsVolume* v = disk.rig.volume();
  // Each write lands in a new block and so uses up spares, until at most 14 are left, too few for
  // the 8192-byte request below.
  for (uint64_t at = 0; v->sparesAvailable > 14; at += 2048)
    ASSERT_EQ(fs.write("f", at, std::string(2048, 'w')), 0);
  // Read after the loop, so that a commit made during the filling is not counted.
  uint32_t commits = v->commits;
  TrfsTransaction t;
  std::string b;
  ASSERT_EQ(fs.begin(&t, "f", true, {0, 0, 8192}, &b), 0);
  EXPECT_EQ(v->commits, commits + 1);
  // Full capacity again, less the copies of the spare items' map path.
  EXPECT_EQ(v->sparesAvailable + v->sparesUsed, v->spareCapacity);
  EXPECT_EQ(v->sparesUsed, v->working.levels);
  fs.end(&t);
  // A request that cannot commit first fails instead.
  for (uint64_t at = 0; v->sparesAvailable > 14; at += 2048)
    ASSERT_EQ(fs.write("f", at, std::string(2048, 'v')), 0);
  // The same budget as before, but the last argument of trfs_begin now forbids the commit that
  // would win back the spares. The call goes past TrfsHostFs, so the client lock is taken by hand.
  TrfsBudget big = {0, 0, 8192};
  TrfsTarget target = {nullptr, 0, -1, v};
  trfs_client_lock(fs.worker);
  EXPECT_EQ(trfs_begin(&t, fs.worker, &target, true, &big, false), TRFS_ENOSPC);
  trfs_client_unlock(fs.worker);
}

TEST(TrfsCache, TooSmallARegionGivesNoCache) {
  TrfsServer server = {};
  ASSERT_EQ(trfs_parameters_init(&server.params, 2048, 2), 0);
  TrfsWorker workers[2];
  TrfsClient client;
  trfs_client_init(&client, &server, 0, workers, 2);
  // Nine buffers are needed for two workers.
  for (uint32_t buffers : {8u, 9u}) {
    // Room for the given number of buffers and their records, plus one spare block. Nine must
    // therefore succeed; eight may fail, or succeed only if the slack yields a ninth buffer.
    size_t bytes = TRFS_CACHE_RECORD + 8 + buffers * (2048 + sizeof(TrfsBuffer)) + 2048;
    std::vector<uint8_t> region(bytes);
    TrfsBlockCache cache;
    int rc = trfs_cache_build(&cache, &client, region.data(), region.data() + bytes);
    if (rc == 0)
      EXPECT_GE(cache.count, 9u) << buffers;
    else
      EXPECT_LT(buffers, 9u);
  }
}

TEST(TrfsCache, DirtyVictimIsWrittenBackThenReused) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32, 8));
  TrfsWorker* w = disk.rig.worker();
  uintptr_t key = reinterpret_cast<uintptr_t>(disk.rig.disk);
  trfs_client_lock(w);
  // The block is made in the cache without a device read and released while dirty, so its only
  // copy is in memory until it is evicted.
  TrfsBuffer* b = trfs_cache_new(w, key, 100, nullptr);
  memset(b->data, 0x5A, 2048);
  trfs_cache_release(w, b);
  uint64_t writes = disk.dev.writes;
  // Every other buffer is taken by reads; the dirty one is at the tail of class 1.
  for (uint32_t i = 0; i < disk.rig.client.cache.count + 2; i++) {
    // There are two more reads than buffers, each of a new block and each released at once, so the
    // dirty buffer has to give way.
    TrfsBuffer* r = trfs_cache_read(w, key, 200 + i, nullptr);
    ASSERT_NE(r, nullptr);
    trfs_cache_release(w, r);
  }
  // The device counts 512-byte blocks, so one 2048-byte buffer makes 4 writes. More would mean
  // that clean buffers were written as well, or the dirty one twice.
  EXPECT_EQ(disk.dev.writes, writes + 4);
  trfs_client_unlock(w);
  uint8_t back[512];
  // Read from the file itself, since a cache hit would not prove that the bytes reached the
  // device.
  ASSERT_EQ(pread(disk.dev.fd, back, 512, 100 * 2048), 512);
  EXPECT_EQ(back[0], 0x5A);
}

TEST(TrfsCache, FailedReadLeavesNoValidBuffer) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsWorker* w = disk.rig.worker();
  uintptr_t key = reinterpret_cast<uintptr_t>(disk.rig.disk);
  trfs_client_lock(w);
  // Arms a failure for the very next device read only, so the retry further down can succeed.
  disk.dev.failReadAt = disk.dev.reads + 1;
  int err = 0;
  EXPECT_EQ(trfs_cache_read(w, key, 300, &err), nullptr);
  EXPECT_EQ(err, TRFS_EIO);
  // This lookup does not read the device, so it shows the state that the failed read left behind.
  // A buffer marked valid here would serve garbage to the next reader.
  TrfsBuffer* b = trfs_cache_get(w, key, 300, nullptr);
  EXPECT_EQ(b->state, TRFS_BUF_EMPTY);
  trfs_cache_release(w, b);
  EXPECT_NE(trfs_cache_read(w, key, 300, &err), nullptr);
  trfs_client_unlock(w);
}

TEST(TrfsCache, FlushOfAnEmptyRangeOnlyFlushesTheDevice) {
  TrfsFileDisk disk;
  ASSERT_TRUE(disk.format(4096, 32));
  TrfsWorker* w = disk.rig.worker();
  uintptr_t key = reinterpret_cast<uintptr_t>(disk.rig.disk);
  trfs_client_lock(w);
  TrfsBuffer* b = trfs_cache_new(w, key, 100, nullptr);
  trfs_cache_release(w, b);
  uint64_t writes = disk.dev.writes, flushes = disk.dev.flushes;
  // The dirty block 100 lies outside the empty range and must stay dirty, yet the device flush
  // still happens, so a caller can rely on it for ordering even with nothing to write.
  EXPECT_EQ(trfs_cache_flush(w, key, 7, 7, false), 0);
  EXPECT_EQ(disk.dev.writes, writes);
  EXPECT_EQ(disk.dev.flushes, flushes + 1);
  EXPECT_EQ(b->state, TRFS_BUF_DIRTY);
  trfs_client_unlock(w);
}

}  // namespace

namespace {

// Two volumes share the root slots: a commit of one writes the other's committed root as it
// stands, never its uncommitted changes.
TEST(TrfsVolumes, CommitOfOneVolumeKeepsTheOthersCommittedState) {
  std::string path = trfs_temp_path("twovol");
  {
    // The device is closed at the end of this scope, before the same file is opened again below.
    TrfsFileDevice dev;
    ASSERT_TRUE(trfs_file_device_open(&dev, path.c_str(), 8192));
    TrfsDevice d = {};
    d.ops = *trfs_file_device_ops(&dev);
    d.handle = &dev;
    d.ops.open(&d);
    TrfsMkfsConfig c = {};
    c.blockSize = 2048;
    c.volumeCount = 2;
    c.volumes[0] = {"sys", 1000, 32};
    c.volumes[1] = {"data", 0, 32};
    std::vector<uint8_t> scratch(2048);
    ASSERT_EQ(trfs_mkfs(&d, &c, scratch.data()), 0);
    trfs_file_device_close(&dev);
  }
  TrfsFileDisk disk;
  ASSERT_EQ(disk.open(path.c_str()), 0);
  disk.temporary = true;
  ASSERT_EQ(disk.rig.disk->volumeCount, 2u);
  // Both use the same rig and so the same cache and mounted disk; only the path prefix steers the
  // second one to the other volume.
  TrfsHostFs sys(&disk.rig), data(&disk.rig);
  data.prefix = "//f/data";
  ASSERT_EQ(sys.create("s"), 0);
  ASSERT_EQ(data.create("d1"), 0);
  ASSERT_EQ(sys.sync(), 0);  // both volumes
  // This change exists only in memory when sys commits. If that commit wrote the working root of
  // data instead of its committed one, d2 would turn up after the remount.
  ASSERT_EQ(data.create("d2"), 0);
  ASSERT_EQ(sys.write("s", 0, "kept"), 0);
  trfs_client_lock(sys.worker);
  ASSERT_EQ(trfs_sync(sys.worker, disk.rig.volume(0)), 0);  // only sys
  trfs_client_unlock(sys.worker);
  // The remount drops what was not committed, so what follows is read from the shared root slots
  // alone.
  ASSERT_EQ(disk.remount(), 0);
  TrfsHostFs sys2(&disk.rig), data2(&disk.rig);
  data2.prefix = "//f/data";
  std::string got;
  ASSERT_EQ(sys2.read("s", &got), 0);
  EXPECT_EQ(got, "kept");
  TrfsTree tree;
  ASSERT_EQ(data2.walk(&tree), 0);
  // The count excludes d2 and the name check confirms d1: the state of data at the sync of both
  // volumes.
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_TRUE(tree.count("d1"));
  // A directory entry cannot refer to an item of another volume, so the move is refused rather
  // than turned into a copy.
  EXPECT_EQ(sys2.rename("s", "../data/s"), TRFS_EXDEV);
  trfs_client_lock(sys2.worker);
  EXPECT_EQ(trfs_check(sys2.worker, disk.rig.disk), 0) << trfs_host_take_log();
  trfs_client_unlock(sys2.worker);
}

}  // namespace
