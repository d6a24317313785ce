// Directory streams over a file kind whose getdirents answers prepared buffers, well formed or
// not, and over the host-file server's real directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "oslib/posix/descriptors.h"
#include "oslib/posix/directory.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_system_switch.h"
#include "tests/unit/posix/posix_fakes.h"

using namespace posix;

namespace {

std::vector<std::vector<uint8_t>> answers;  // one per getdirents call, then 0 bytes
size_t next_answer;

int32_t Entries(uint32_t context, uint32_t, void* buffer, uint32_t* length) {
  EXPECT_EQ(context, 0u);  // readdir passes 0 for the context word
  if (next_answer >= answers.size()) {
    *length = 0;
    return 0;
  }
  const auto& a = answers[next_answer++];
  memcpy(buffer, a.data(), a.size());
  *length = uint32_t(a.size());
  return 0;
}

void Record(std::vector<uint8_t>& out, uint32_t inode, uint16_t length, uint8_t name_length,
            const char* name) {
  size_t at = out.size();
  // At most 16 bytes go in, so that a longer record length reaches past the valid bytes.
  out.resize(at + std::min<size_t>(length < 8 ? 8 : length, 16), 0);
  memcpy(&out[at], &inode, 4);
  memcpy(&out[at + 4], &length, 2);
  out[at + 7] = name_length;
  size_t room = out.size() - at - 8;
  memcpy(&out[at + 8], name, strlen(name) < room ? strlen(name) : room);
}

FileOps directory_kind;
FileSystemOps fs;
int32_t FsOpen(const char*, uint32_t, uint32_t, FileOps** ops) {
  *ops = &directory_kind;
  return 3;
}
int32_t FsStat(const char*, StatRecord* r) {
  memset(r, 0, sizeof *r);
  r->Mode = kModeDirectory;
  return 0;
}
FileSystemEntry entry = {&fs, "fixture", 0, 0, 0, nullptr};
FileSystemEntry* entries[2] = {&entry, nullptr};

class PosixDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::Reset();
    InitializeFileOps(&directory_kind);
    directory_kind.Set(kFileDirectoryEntries, &Entries);
    directory_kind.Set(kFileClose, +[](uint32_t, uint32_t) { return int32_t(0); });
    fs.Set(kFsOpen, &FsOpen);
    fs.Set(kFsStat, &FsStat);
    InstallFileSystems(entries);
    answers.clear();
    next_answer = 0;
  }
  std::vector<std::string> ReadAll(int32_t* error) {
    DirectoryStream* s = posix::opendir("/d");
    EXPECT_NE(s, nullptr);
    std::vector<std::string> names;
    DirectoryEntry entry;
    DirectoryEntry* result;
    for (int guard = 0; guard < 100; guard++) {
      *error = posix::readdir_r(s, &entry, &result);
      if (*error || !result) break;
      names.push_back(entry.Name);
    }
    EXPECT_EQ(posix::closedir(s), 0);
    return names;
  }
};

TEST_F(PosixDirectories, SkipsFreeRecordsAndEndsAtZeroBytes) {
  std::vector<uint8_t> a, b;
  Record(a, 5, 12, 3, "one");
  Record(a, 0, 16, 4, "gone");
  Record(a, 6, 12, 3, "two");
  Record(b, 7, 16, 5, "three");
  answers = {a, b};
  int32_t error = -1;
  EXPECT_EQ(ReadAll(&error), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(error, 0);
}

TEST_F(PosixDirectories, MalformedRecordsEndTheStreamWithAnIoError) {
  const struct { const char* what; uint32_t inode; uint16_t length; uint8_t name_length; } rows[] = {
      {"a record of length 0 (inode 0)", 0, 0, 0},
      {"a record of length 0", 9, 0, 3},
      {"a name longer than its record", 9, 12, 40},
      {"a record past the valid bytes", 9, 200, 3},
      {"a record shorter than its header", 9, 4, 0},
  };
  for (const auto& row : rows) {
    SetUp();
    std::vector<uint8_t> a;
    Record(a, 5, 12, 3, "one");
    Record(a, row.inode, row.length, row.name_length, "bad");
    answers = {a};
    int32_t error = 0;
    EXPECT_EQ(ReadAll(&error), std::vector<std::string>{"one"}) << row.what;
    EXPECT_EQ(error, kEIO) << row.what;
    EXPECT_EQ(next_answer, 1u) << row.what;  // the stream did not go round again
  }
}

TEST_F(PosixDirectories, ReaddirWithoutBufferGivesATerminatedName) {
  std::vector<uint8_t> a;
  Record(a, 5, 12, 4, "abcd");  // exactly header and name: no room for a NUL in the record
  Record(a, 6, 12, 3, "xyz");
  answers = {a};
  DirectoryStream* s = posix::opendir("/d");
  ASSERT_NE(s, nullptr);
  DirectoryEntry* e = posix::readdir(s);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->Name, "abcd");
  EXPECT_EQ(e->Inode, 5u);
  e = posix::readdir(s);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->Name, "xyz");
  EXPECT_EQ(posix::readdir(s), nullptr);
  EXPECT_EQ(posix::closedir(s), 0);
}

TEST_F(PosixDirectories, OpendirRefusals) {
  FileSystemEntry* none[1] = {nullptr};
  InstallFileSystems(none);
  SetErrno(0);
  EXPECT_EQ(posix::opendir("/d"), nullptr);
  EXPECT_EQ(GetErrno(), kENOTSUP);
  uint32_t before = fakes::LiveAllocations();
  InstallFileSystems(entries);
  fs.Set(kFsStat, +[](const char*, StatRecord* r) {
    memset(r, 0, sizeof *r);
    r->Mode = kModeRegular;
    return int32_t(0);
  });
  EXPECT_EQ(posix::opendir("/file"), nullptr);
  EXPECT_EQ(GetErrno(), kENOTDIR);
  fs.Set(kFsStat, &FsStat);
  fs.Set(kFsOpen, +[](const char*, uint32_t, uint32_t, FileOps**) {
    SetErrno(kEACCES);
    return int32_t(-1);
  });
  EXPECT_EQ(posix::opendir("/d"), nullptr);
  EXPECT_EQ(GetErrno(), kEACCES);
  EXPECT_EQ(fakes::LiveAllocations(), before);  // the stream went back
}

}  // namespace

namespace {

// Buffers of random records (lengths, name lengths and inodes drawn from a fixed seed, some
// consistent and some not): the stream always ends, every record it hands out fits what the
// server sent, and the only failure it answers is 5.
TEST_F(PosixDirectories, RandomBuffersNeverLeadPastTheValidBytes) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 300; round++) {
    SetUp();
    std::vector<uint8_t> a;
    uint32_t records = 1 + next() % 6;
    for (uint32_t r = 0; r < records; r++) {
      uint8_t name_length = uint8_t(next() % 12);
      uint16_t length = (next() % 4 == 0) ? uint16_t(next() % 40) : uint16_t(8 + name_length + next() % 4);
      Record(a, next() % 3 ? next() + 1 : 0, length, name_length, "abcdefghijkl");
    }
    a.resize(a.size() - next() % 4);  // sometimes cut the last record short
    answers = {std::vector<uint8_t>(a.begin(), a.end())};
    DirectoryStream* s = opendir("/d");
    ASSERT_NE(s, nullptr);
    DirectoryEntry entry;
    DirectoryEntry* result = nullptr;
    int calls = 0;
    int32_t error = 0;
    do {
      error = readdir_r(s, &entry, &result);
      ASSERT_TRUE(error == 0 || error == kEIO) << round;
      if (result) {
        // The name is at most what its record holds, and the record lay within what was sent.
        ASSERT_LE(strlen(entry.Name), size_t(entry.NameLength)) << round;
        ASSERT_LE(kDirectoryEntryHeader + entry.NameLength, entry.RecordLength) << round;
        ASSERT_LE(size_t(entry.RecordLength), a.size()) << round;
      }
      ASSERT_LT(++calls, 20) << round;  // it ends
    } while (result && error == 0);
    EXPECT_EQ(posix::closedir(s), 0);
  }
}

}  // namespace
