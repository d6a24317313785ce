// The TRFS requests as the server's workers take them in: the acceptance checks, every request
// code's answers and errno, and the handlers' edge cases, on a file device.
#include <gtest/gtest.h>

#include "tests/unit/trfs_protocol/trfs_wire.h"
#include "tools/trfs/trfs_host_fs.h"

namespace {

struct Server : ::testing::Test {
  TrfsFileDisk disk;
  void SetUp() override { ASSERT_TRUE(disk.format(4096, 64, 64, 1)); }
  TrfsWorker* worker() { return disk.rig.worker(); }
  WireAnswer call(const WireCall& c) { return wire_serve(worker(), c); }

  // Convenience forms of the common requests.
  int64_t open(const std::string& path, uint32_t flags, uint32_t* error = nullptr) {
    WireCall c;
    c.code = TRFS_REQ_OPEN;
    c.path1 = P(path);
    c.argument = flags;
    WireAnswer a = call(c);
    if (error) *error = a.error;
    return a.result;
  }
  WireAnswer on_handle(uint32_t code, int64_t handle, uint64_t offset = 0, uint32_t room = 0,
                       const std::string& data = "", uint32_t argument = 0) {
    WireCall c;
    c.code = code;
    c.handle1 = static_cast<uint16_t>(handle);
    c.offset = offset;
    c.room = room;
    c.data = data;
    c.argument = argument;
    return call(c);
  }
  WireAnswer on_path(uint32_t code, const std::string& path, const std::string& path2 = "",
                     uint32_t room = 0) {
    WireCall c;
    c.code = code;
    c.path1 = P(path);
    if (!path2.empty()) c.path2 = P(path2);
    c.room = room;
    return call(c);
  }
  void make_file(const std::string& path, const std::string& bytes) {
    int64_t h = open(path, TRFS_OPEN_WRITE | TRFS_OPEN_CREATE);
    ASSERT_GE(h, 0) << path;
    for (size_t at = 0; at < bytes.size(); at += TRFS_MAX_DATA) {
      WireAnswer a = on_handle(TRFS_REQ_WRITE, h, ~0ull, 0, bytes.substr(at, TRFS_MAX_DATA));
      ASSERT_GT(a.result, 0) << a.error;
    }
    ASSERT_EQ(on_handle(TRFS_REQ_CLOSE, h).result, 0);
  }
  std::string contents(const std::string& path) {
    int64_t h = open(path, TRFS_OPEN_READ);
    std::string all;
    for (;;) {
      WireAnswer a = on_handle(TRFS_REQ_READ, h, ~0ull, TRFS_MAX_DATA);
      if (a.result <= 0) break;
      all += a.data;
    }
    on_handle(TRFS_REQ_CLOSE, h);
    return all;
  }
};

const std::string kSys = "//f/sys";

struct Row {
  const char* what;
  WireCall call;
  int64_t result;
  uint32_t error;
};

WireCall Code(uint32_t code) {
  WireCall c;
  c.code = code;
  return c;
}
WireCall With(WireCall c, void (*edit)(WireCall&)) {
  edit(c);
  return c;
}

TEST_F(Server, MalformedRequestsGetOneReplyEachWithTheirErrno) {
  std::string deep = kSys;
  while (deep.size() + 6 < 0x1FF) deep += "/aaaaa";
  deep.resize(0x1FF, 'b');  // 0x200 bytes with the NUL: accepted, then not found
  std::string longer = deep + "b";
  const Row rows[] = {
      {"a 0x4F-byte header", With(Code(TRFS_REQ_SERVER_INFO), [](WireCall& c) {
         c.room = 0x40;
         c.headerBytes = 0x4F;
       }), -1, 22},
      {"a path of 0x201 bytes", With(Code(TRFS_REQ_STATUS), [](WireCall& c) { c.room = 0x20; }),
       -1, 78},
      {"a path of 0x200 bytes", With(Code(TRFS_REQ_STATUS), [](WireCall& c) { c.room = 0x20; }),
       -1, 2},
      // Server information reads no path: only the intake's own check refuses these.
      {"a path without its NUL", With(Code(TRFS_REQ_SERVER_INFO), [](WireCall& c) {
         c.room = 0x40;
         c.path1 = "//f/sys";
       }), -1, 22},
      {"a second path without its NUL", With(Code(TRFS_REQ_SERVER_INFO), [](WireCall& c) {
         c.room = 0x40;
         c.path2 = "//f/sys";
       }), -1, 22},
      {"a path length that is not what came", With(Code(TRFS_REQ_STATUS), [](WireCall& c) {
         c.room = 0x20;
         c.path1 = P("//f/sys");
         c.path1LengthField = 3;
       }), -1, 22},
      {"a room of 4097", With(Code(TRFS_REQ_SERVER_INFO), [](WireCall& c) { c.room = 4097; }), -1,
       22},
      {"a room of 0xFFFFFFFF",
       With(Code(TRFS_REQ_SERVER_INFO), [](WireCall& c) { c.room = 0xFFFFFFFF; }), -1, 22},
      {"data longer than the data buffer", With(Code(TRFS_REQ_WRITE), [](WireCall& c) {
         c.handle1 = 0;
         c.data = std::string(4097, 'x');
       }), -1, 22},
      {"a wrapping entry product", With(Code(TRFS_REQ_DISK_NAMES), [](WireCall& c) {
         c.argument = 0x80000001;
         c.entrySize = 2;
         c.room = 2;
       }), 0, 0},
      {"handle 32", With(Code(TRFS_REQ_READ), [](WireCall& c) {
         c.handle1 = 32;
         c.room = 16;
       }), -1, 9},
      {"handle 0xFFFF", With(Code(TRFS_REQ_CLOSE), [](WireCall& c) { c.handle1 = 0xFFFF; }), -1,
       9},
      {"code 0", Code(0), -1, 89},
      {"code 5", Code(5), -1, 89},
      {"code 22", Code(22), -1, 89},
      {"code 23", With(Code(23), [](WireCall& c) { c.handle1 = 0; }), -1, 89},
      {"code 24", Code(24), -1, 89},
      {"code 99", Code(99), -1, 89},
  };
  for (const Row& r : rows) {
    WireCall c = r.call;
    if (std::string(r.what) == "a path of 0x201 bytes") c.path1 = P(longer);
    if (std::string(r.what) == "a path of 0x200 bytes") c.path1 = P(deep);
    WireAnswer a = call(c);
    EXPECT_EQ(a.result, r.result) << r.what;
    EXPECT_EQ(a.error, r.error) << r.what;
    EXPECT_EQ(a.data.size(), r.result > 0 ? static_cast<size_t>(r.result) : 0u) << r.what;
  }
  // The server still answers after all of them.
  EXPECT_EQ(on_path(TRFS_REQ_STATUS, kSys, "", 0x20).result, 0);
}

TEST_F(Server, ServerInformationAndDiskNames) {
  WireAnswer a = on_handle(TRFS_REQ_SERVER_INFO, TRFS_NO_HANDLE, 0, 0x3F);
  EXPECT_EQ(a.result, -1);
  EXPECT_EQ(a.error, 0u);
  a = on_handle(TRFS_REQ_SERVER_INFO, TRFS_NO_HANDLE, 0, 0x40);
  ASSERT_EQ(a.result, 0x40);
  TrfsServerInfo info;
  trfs_server_info_load(&info, reinterpret_cast<const uint8_t*>(a.data.data()));
  EXPECT_EQ(info.syntaxFlags, 2u);
  EXPECT_EQ(info.nameMax, 31u);
  EXPECT_EQ(info.pathMax, 511u);
  EXPECT_EQ(info.blockSize, 2048u);
  EXPECT_EQ(info.maxData, 4096u);
  EXPECT_EQ(info.resizeStep, 8192u);

  struct { uint32_t number, size, room; int64_t result; } rows[] = {
      {4, 10, 0x28, 10}, {1, 4, 4, 4}, {4, 10, 0x27, 0}, {0, 0, 0, 0}};
  for (auto r : rows) {
    WireCall c = Code(TRFS_REQ_DISK_NAMES);
    c.argument = r.number;
    c.entrySize = r.size;
    c.room = r.room;
    a = call(c);
    EXPECT_EQ(a.result, r.result) << r.number << "x" << r.size;
    if (r.result > 0) {
      EXPECT_EQ(std::string(a.data.c_str()), "//f");
    }
  }
  a = on_handle(TRFS_REQ_INITIAL_DIRECTORY, TRFS_NO_HANDLE, 0, 0x200);
  EXPECT_EQ(a.result, 7);
  EXPECT_EQ(a.data, kSys);
}

TEST_F(Server, OpenFlagsExistenceAndTypes) {
  make_file(kSys + "/a", "hello");
  ASSERT_EQ(on_path(TRFS_REQ_MKDIR, kSys + "/d").result, 0);
  struct { const char* path; uint32_t flags; uint32_t error; } rows[] = {
      {"/a", TRFS_OPEN_CREATE | TRFS_OPEN_EXCLUSIVE | TRFS_OPEN_WRITE, 17},
      {"/a", TRFS_OPEN_CREATE, 0},
      {"/d", TRFS_OPEN_READ, 0},
      {"/d", TRFS_OPEN_WRITE, 21},
      {"/d", TRFS_OPEN_TRUNCATE, 21},
      {"/missing", TRFS_OPEN_READ, 2},
      {"/missing/x", TRFS_OPEN_CREATE | TRFS_OPEN_WRITE, 2},
      {"/a/x", TRFS_OPEN_READ, 20},
      {"/0123456789012345678901234567890123", TRFS_OPEN_CREATE | TRFS_OPEN_WRITE, 78},
  };
  for (auto r : rows) {
    uint32_t error = 0xEE;
    int64_t h = open(kSys + r.path, r.flags, &error);
    EXPECT_EQ(error, r.error) << r.path << " flags " << r.flags;
    EXPECT_EQ(h >= 0, r.error == 0) << r.path;
    if (h >= 0) on_handle(TRFS_REQ_CLOSE, h);
  }
  // A directory opened for reading lists "." and "..", then its entries, then the end.
  ASSERT_EQ(on_path(TRFS_REQ_MKDIR, kSys + "/e").result, 0);
  int64_t h = open(kSys + "/e", TRFS_OPEN_READ);
  WireAnswer a = on_handle(TRFS_REQ_READ_DIRECTORY, h, 0, 0x1000);
  ASSERT_EQ(a.result, 0x80);
  EXPECT_STREQ(a.data.c_str() + 0x20, ".");
  EXPECT_STREQ(a.data.c_str() + 0x60, "..");
  EXPECT_EQ(on_handle(TRFS_REQ_READ_DIRECTORY, h, 0, 0x1000).result, 0);
  on_handle(TRFS_REQ_CLOSE, h);
  h = open(kSys + "/e", TRFS_OPEN_READ);
  a = on_handle(TRFS_REQ_READ_DIRECTORY, h, 0, 0x7F);
  EXPECT_EQ(a.result, 0x40) << "the room is cut to whole records";
  a = on_handle(TRFS_REQ_READ_DIRECTORY, h, 0, 0x3F);
  EXPECT_EQ(a.error, 22u) << "a room below one record";
  on_handle(TRFS_REQ_CLOSE, h);
  // A file's handle lists nothing.
  h = open(kSys + "/a", TRFS_OPEN_READ);
  EXPECT_EQ(on_handle(TRFS_REQ_READ_DIRECTORY, h, 0, 0x100).error, 20u);
  on_handle(TRFS_REQ_CLOSE, h);
}

TEST_F(Server, ThirtyTwoHandlesThenErrno24) {
  make_file(kSys + "/a", "x");
  std::vector<int64_t> handles;
  for (int i = 0; i < 32; i++) handles.push_back(open(kSys + "/a", TRFS_OPEN_READ));
  for (int i = 0; i < 32; i++) EXPECT_EQ(handles[i], i);
  uint32_t error = 0;
  EXPECT_EQ(open(kSys + "/a", TRFS_OPEN_READ, &error), -1);
  EXPECT_EQ(error, 24u);
  EXPECT_EQ(on_handle(TRFS_REQ_CLOSE, 7).result, 0);
  EXPECT_EQ(on_handle(TRFS_REQ_CLOSE, 7).error, 9u);
  EXPECT_EQ(open(kSys + "/a", TRFS_OPEN_READ), 7);
}

TEST_F(Server, ReadWriteSeekPositionsAndNoHoles) {
  make_file(kSys + "/a", "0123456789");
  int64_t h = open(kSys + "/a", TRFS_OPEN_READ | TRFS_OPEN_WRITE);
  struct { uint32_t code; uint64_t offset; uint32_t room; const char* data; uint32_t argument;
           int64_t result; uint32_t error; const char* got; } rows[] = {
      {TRFS_REQ_READ, ~0ull, 4, "", 0, 4, 0, "0123"},
      {TRFS_REQ_READ, ~0ull, 4, "", 0, 4, 0, "4567"},
      {TRFS_REQ_READ, 8, 100, "", 0, 2, 0, "89"},
      {TRFS_REQ_READ, 10, 100, "", 0, 0, 0, ""},
      {TRFS_REQ_READ, 11, 100, "", 0, -1, 22, ""},
      {TRFS_REQ_READ, ~0ull, 100, "", 0, 2, 0, "89"},  // the explicit reads left the position
      {TRFS_REQ_WRITE, 11, 0, "x", 0, -1, 22, ""},
      {TRFS_REQ_WRITE, 10, 0, "AB", 0, 2, 0, ""},
      {TRFS_REQ_SEEK, 12, 0, "", 0, 12, 0, ""},
      {TRFS_REQ_SEEK, 13, 0, "", 0, -1, 22, ""},
      {TRFS_REQ_SEEK, static_cast<uint64_t>(-1), 0, "", 2, 11, 0, ""},
      {TRFS_REQ_SEEK, static_cast<uint64_t>(-12), 0, "", 1, -1, 22, ""},
      {TRFS_REQ_SEEK, 0x7FFFFFFFFFFFFFFFull, 0, "", 1, -1, 22, ""},
      {TRFS_REQ_SEEK, 0, 0, "", 3, -1, 22, ""},
      {TRFS_REQ_WRITE, ~0ull, 0, "Z", 0, 1, 0, ""},
      {TRFS_REQ_READ, 0, 100, "", 0, 12, 0, "0123456789AZ"},
  };
  for (auto r : rows) {
    WireAnswer a = on_handle(r.code, h, r.offset, r.room, r.data, r.argument);
    EXPECT_EQ(a.result, r.result) << r.code << " at " << r.offset;
    EXPECT_EQ(a.error, r.error) << r.code << " at " << r.offset;
    EXPECT_EQ(a.data, r.got) << r.code << " at " << r.offset;
  }
  on_handle(TRFS_REQ_CLOSE, h);
  // A read-only handle neither writes nor truncates; an append handle writes at the end.
  h = open(kSys + "/a", TRFS_OPEN_READ);
  EXPECT_EQ(on_handle(TRFS_REQ_WRITE, h, 0, 0, "q").error, 13u);
  EXPECT_EQ(on_handle(TRFS_REQ_TRUNCATE, h, 0).error, 13u);
  on_handle(TRFS_REQ_CLOSE, h);
  h = open(kSys + "/a", TRFS_OPEN_WRITE | TRFS_OPEN_APPEND);
  EXPECT_EQ(on_handle(TRFS_REQ_WRITE, h, ~0ull, 0, "!").result, 1);
  on_handle(TRFS_REQ_CLOSE, h);
  EXPECT_EQ(contents(kSys + "/a"), "0123456789AZ!");
}

TEST_F(Server, TruncateGrowsWithZerosAndShrinks) {
  make_file(kSys + "/a", std::string(20000, 'q'));
  int64_t h = open(kSys + "/a", TRFS_OPEN_WRITE);
  EXPECT_EQ(on_handle(TRFS_REQ_TRUNCATE, h, 5).result, 0);
  EXPECT_EQ(on_handle(TRFS_REQ_TRUNCATE, h, 9).result, 0);
  on_handle(TRFS_REQ_CLOSE, h);
  EXPECT_EQ(contents(kSys + "/a"), std::string(5, 'q') + std::string(4, '\0'));
  WireCall c = Code(TRFS_REQ_TRUNCATE);
  c.path1 = P(kSys + "/a");
  c.offset = 2;
  EXPECT_EQ(call(c).result, 0);
  EXPECT_EQ(contents(kSys + "/a"), "qq");
  c.path1 = P(kSys);
  EXPECT_EQ(call(c).error, 21u);
}

TEST_F(Server, UnlinkRemoveAndRenameRules) {
  make_file(kSys + "/f", "file");
  make_file(kSys + "/g", "other");
  for (const char* d : {"/d", "/d/sub", "/empty", "/full", "/full/x"})
    ASSERT_EQ(on_path(TRFS_REQ_MKDIR, kSys + d).result, 0) << d;
  struct { uint32_t code; const char* from; const char* to; uint32_t error; } rows[] = {
      {TRFS_REQ_UNLINK, "/d", "", 1},
      {TRFS_REQ_RMDIR, "/f", "", 20},
      {TRFS_REQ_RMDIR, "", "", 16},
      {TRFS_REQ_RMDIR, "/full", "", 158},
      {TRFS_REQ_MKDIR, "/d", "", 17},
      {TRFS_REQ_MKDIR, "", "", 17},
      {TRFS_REQ_UNLINK, "/nothing", "", 2},
      {TRFS_REQ_RENAME, "/d", "/d/sub/in", 22},
      {TRFS_REQ_RENAME, "/d", "/d/in", 22},
      {TRFS_REQ_RENAME, "", "/root", 22},
      {TRFS_REQ_RENAME, "/d", "/full", 158},
      {TRFS_REQ_RENAME, "/f", "/d", 21},
      {TRFS_REQ_RENAME, "/d", "/f", 20},
      {TRFS_REQ_RENAME, "/f", "/f", 0},
      {TRFS_REQ_RENAME, "/d", "/empty", 0},
      {TRFS_REQ_RENAME, "/f", "/g", 0},
      {TRFS_REQ_RENAME, "/g", "/nowhere/g", 2},
  };
  for (auto r : rows) {
    WireAnswer a = on_path(r.code, kSys + r.from, *r.to ? kSys + r.to : "");
    EXPECT_EQ(a.error, r.error) << r.code << " " << r.from << " " << r.to;
    EXPECT_EQ(a.result, r.error ? -1 : 0) << r.code << " " << r.from;
  }
  EXPECT_EQ(contents(kSys + "/g"), "file");
  EXPECT_EQ(on_path(TRFS_REQ_STATUS, kSys + "/f", "", 0x20).error, 2u);
  EXPECT_EQ(on_path(TRFS_REQ_STATUS, kSys + "/empty/sub", "", 0x20).result, 0);
  EXPECT_EQ(on_path(TRFS_REQ_STATUS, kSys + "/d", "", 0x20).error, 2u);
  // Across volumes and disks.
  EXPECT_EQ(on_path(TRFS_REQ_RENAME, kSys + "/g", "//f/other/g").error, 19u);
  EXPECT_EQ(on_path(TRFS_REQ_RENAME, kSys + "/g", "//h/sys/g").error, 19u);
  // An open item stays.
  int64_t h = open(kSys + "/g", TRFS_OPEN_READ);
  EXPECT_EQ(on_path(TRFS_REQ_UNLINK, kSys + "/g").error, 16u);
  on_handle(TRFS_REQ_CLOSE, h);
  EXPECT_EQ(on_path(TRFS_REQ_UNLINK, kSys + "/g").result, 0);
  // Paths sent where a handle is needed, and handles where a path is needed.
  EXPECT_EQ(on_handle(TRFS_REQ_UNLINK, 0).error, 22u);
  EXPECT_EQ(on_path(TRFS_REQ_READ, kSys + "/empty").error, 9u);
}

TEST_F(Server, PathOfHandleStatusAndVolumes) {
  ASSERT_EQ(on_path(TRFS_REQ_MKDIR, kSys + "/dir").result, 0);
  make_file(kSys + "/dir/file", "12345");
  int64_t h = open(kSys + "/dir/file", TRFS_OPEN_READ);
  EXPECT_EQ(on_handle(TRFS_REQ_PATH_OF_HANDLE, h, 0, 0x1FF).error, 78u);
  WireAnswer a = on_handle(TRFS_REQ_PATH_OF_HANDLE, h, 0, 0x200);
  EXPECT_EQ(a.result, 17);
  EXPECT_EQ(a.data, P(kSys + "/dir/file"));
  a = on_path(TRFS_REQ_PATH_OF_HANDLE, kSys, "", 0x200);
  EXPECT_EQ(a.data, P(kSys + "/"));

  a = on_handle(TRFS_REQ_STATUS, h, 0, 0x20);
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(a.data.size(), 0x20u);
  TrfsFileStatus s;
  trfs_file_status_load(&s, reinterpret_cast<const uint8_t*>(a.data.data()));
  EXPECT_EQ(s.size, 5u);
  EXPECT_EQ(s.directory, 0);
  EXPECT_EQ(s.writable, 1);
  EXPECT_EQ(s.disk, 0);
  EXPECT_EQ(s.volume, 0);
  EXPECT_EQ(on_handle(TRFS_REQ_STATUS, h, 0, 0x1F).error, 22u);
  on_handle(TRFS_REQ_CLOSE, h);

  // Read-only by attribute: the writable byte, and an open for writing refused.
  TrfsFileStatus ro = {};
  uint8_t wire[0x20];
  trfs_file_status_store(&ro, wire);
  WireCall c = Code(TRFS_REQ_SET_ATTRIBUTES);
  c.path1 = P(kSys + "/dir/file");
  c.argument = TRFS_ATTR_WRITABLE;
  c.data.assign(reinterpret_cast<char*>(wire), sizeof wire);
  EXPECT_EQ(call(c).result, 0);
  a = on_path(TRFS_REQ_STATUS, kSys + "/dir/file", "", 0x20);
  trfs_file_status_load(&s, reinterpret_cast<const uint8_t*>(a.data.data()));
  EXPECT_EQ(s.writable, 0);
  uint32_t error = 0;
  EXPECT_EQ(open(kSys + "/dir/file", TRFS_OPEN_WRITE, &error), -1);
  EXPECT_EQ(error, 13u);
  c.data.clear();
  EXPECT_EQ(call(c).error, 22u) << "flag 2 without the record";
  ro.modified = 12345;
  trfs_file_status_store(&ro, wire);
  c.argument = TRFS_ATTR_TIME;
  c.data.assign(reinterpret_cast<char*>(wire), sizeof wire);
  EXPECT_EQ(call(c).result, 0);
  a = on_path(TRFS_REQ_STATUS, kSys + "/dir/file", "", 0x20);
  trfs_file_status_load(&s, reinterpret_cast<const uint8_t*>(a.data.data()));
  EXPECT_EQ(s.modified, 12345u);

  a = on_path(TRFS_REQ_VOLUME_STATUS, kSys + "/dir", "", 0x80);
  ASSERT_EQ(a.result, 0);
  TrfsVolumeStatus v;
  trfs_volume_status_load(&v, reinterpret_cast<const uint8_t*>(a.data.data()));
  EXPECT_STREQ(v.diskName, "f");
  EXPECT_STREQ(v.diskLabel, "FlashDisk1");
  EXPECT_STREQ(v.volumeName, "sys");
  EXPECT_EQ(v.spareCount, 64u);
  EXPECT_EQ(on_path(TRFS_REQ_VOLUME_STATUS, kSys, "", 0x7F).error, 22u);

  struct { uint64_t offset; uint32_t room; int64_t result; } rows[] = {
      {0, 0, 0x80}, {0, 0x80, 0x80}, {0, 0x7F, 0}, {0x80, 0, 0}, {0x80, 0x80, 0}};
  for (auto r : rows) {
    WireCall all = Code(TRFS_REQ_ALL_VOLUMES);
    all.offset = r.offset;
    all.room = r.room;
    a = call(all);
    EXPECT_EQ(a.result, r.result) << r.offset << " " << r.room;
    EXPECT_EQ(a.data.size(), r.room ? static_cast<size_t>(r.result) : 0u);
  }
}

// A client that may only read the volume: every change is refused, a sync commits nothing.
TEST_F(Server, ReadOnlyClientChangesNothing) {
  make_file(kSys + "/a", "keep");
  ASSERT_EQ(on_path(TRFS_REQ_MKDIR, kSys + "/d").result, 0);
  struct { uint32_t code; const char* path; uint32_t flags; } rows[] = {
      {TRFS_REQ_OPEN, "/a", TRFS_OPEN_TRUNCATE},
      {TRFS_REQ_OPEN, "/a", TRFS_OPEN_READ | TRFS_OPEN_TRUNCATE},
      // Refused before the path is looked at: a missing file or a directory says no more.
      {TRFS_REQ_OPEN, "/missing", TRFS_OPEN_TRUNCATE},
      {TRFS_REQ_OPEN, "/d", TRFS_OPEN_READ | TRFS_OPEN_TRUNCATE},
      {TRFS_REQ_OPEN, "/a", TRFS_OPEN_WRITE},
      {TRFS_REQ_OPEN, "/b", TRFS_OPEN_CREATE},
      {TRFS_REQ_UNLINK, "/a", 0},
      {TRFS_REQ_RMDIR, "/d", 0},
      {TRFS_REQ_MKDIR, "/e", 0},
      {TRFS_REQ_TRUNCATE, "/a", 0},
      {TRFS_REQ_SET_ATTRIBUTES, "/a", 1},
  };
  ASSERT_EQ(on_handle(TRFS_REQ_SYNC, TRFS_NO_HANDLE).result, 0);
  uint32_t commits = disk.rig.volume()->commits;
  disk.rig.server.writerClient = 5;  // somebody else writes this volume
  for (auto r : rows) {
    WireCall c = Code(r.code);
    c.path1 = P(kSys + r.path);
    c.argument = r.flags;
    WireAnswer a = call(c);
    EXPECT_EQ(a.result, -1) << r.code << " " << r.path << " " << r.flags;
    EXPECT_EQ(a.error, 1u) << r.code << " " << r.path << " " << r.flags;
  }
  EXPECT_EQ(on_handle(TRFS_REQ_SYNC, TRFS_NO_HANDLE).result, 0);
  EXPECT_EQ(disk.rig.volume()->commits, commits);
  EXPECT_EQ(contents(kSys + "/a"), "keep");
  int64_t h = open(kSys + "/a", TRFS_OPEN_READ);
  WireAnswer a = on_handle(TRFS_REQ_STATUS, h, 0, 0x20);
  EXPECT_EQ(static_cast<uint8_t>(a.data[0x1B]), 0) << "not writable for this client";
  on_handle(TRFS_REQ_CLOSE, h);
}

// A commit that cannot write its root fails the sync: the caller hears of it.
TEST_F(Server, SyncAfterAFailedCommitAnswersErrno5) {
  make_file(kSys + "/a", "data");
  disk.dev.failWriteAt = disk.dev.writes + 1;
  WireAnswer a = on_handle(TRFS_REQ_SYNC, TRFS_NO_HANDLE);
  EXPECT_EQ(a.result, -1);
  EXPECT_EQ(a.error, 5u);
  // The write fails only once: the next sync lands.
  EXPECT_EQ(on_handle(TRFS_REQ_SYNC, TRFS_NO_HANDLE).result, 0);
  make_file(kSys + "/b", "more");
  int64_t h = open(kSys + "/b", TRFS_OPEN_WRITE);
  disk.dev.failWriteAt = disk.dev.writes + 1;
  a = on_handle(TRFS_REQ_SYNC, h);
  EXPECT_EQ(a.error, 5u);
  EXPECT_EQ(on_handle(TRFS_REQ_SYNC, h).result, 0);
  EXPECT_EQ(on_handle(TRFS_REQ_SYNC, 31).error, 9u);
  on_handle(TRFS_REQ_CLOSE, h);
}

}  // namespace
