// The board's host-file server: the sandbox holds against every way out, the answers come in
// the firmware's numbering, and directories read as DirectoryEntry records.
#include "machine/devices/hostfile/host_file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

using machine::HostFileServer;

// Each test gets a fresh directory under /tmp that holds a sandbox and, beside it, a file the
// server must not reach. The server is opened on the sandbox, and tests hand call codes and
// argument words straight to serve, with the test process's own memory standing as the firmware's.
class HostFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/hostfile-test-XXXXXX";
    // mkdtemp overwrites the X's in place, which is why name is a writable array and not a pointer
    // to a literal.
    base = mkdtemp(name);
    sandbox = base + "/sandbox";
    mkdir(sandbox.c_str(), 0777);
    mkdir((sandbox + "/sub").c_str(), 0777);
    std::ofstream(base + "/secret") << "outside";
    std::ofstream(sandbox + "/inside") << "inside";
    // Three links lead to the outside file: by absolute path, by one step up, and from sub by two
    // steps up. The fourth is absolute but matches a name that exists inside the sandbox.
    symlink((base + "/secret").c_str(), (sandbox + "/absolute-link").c_str());
    symlink("../secret", (sandbox + "/relative-link").c_str());
    symlink("../../secret", (sandbox + "/sub/deep-link").c_str());
    symlink("/inside", (sandbox + "/rooted-link").c_str());
    std::string error;
    ASSERT_TRUE(server.open_root(sandbox, &error)) << error;
  }
  void TearDown() override {
    server.reset();
    std::string command = "rm -rf '" + base + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  HostFileServer::Answer Call(uint32_t code, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    return server.serve(code, a1, a2, a3, memory);
  }
  // An address is cut to one 32-bit word and the memory callbacks below widen it again, so the
  // round trip holds only where the test's pointers fit in 32 bits.
  static uint32_t Word(const void* p) { return uint32_t(uintptr_t(p)); }
  std::string ReadAll(int32_t handle) {
    // One read of at most 63 bytes, enough for these short files. The length comes from the
    // answer's value, and a failed read gives the text "error".
    char buffer[64] = {};
    auto a = Call(HostFileServer::kRead, uint32_t(handle), Word(buffer), sizeof buffer - 1);
    return a.error ? "error" : std::string(buffer, size_t(a.value));
  }

  std::string base, sandbox;
  HostFileServer server;
  // Both callbacks copy directly and answer true whatever the address, so a bad address faults the
  // test process instead of coming back as an error.
  machine::HostFileMemory memory{
      [](uint32_t address, void* out, uint32_t length) {
        memcpy(out, reinterpret_cast<const void*>(uintptr_t(address)), length);
        return true;
      },
      [](uint32_t address, const void* in, uint32_t length) {
        memcpy(reinterpret_cast<void*>(uintptr_t(address)), in, length);
        return true;
      }};
};

TEST_F(HostFileServerTest, NoPathLeadsOutOfTheSandbox) {
  const struct { const char* path; bool opens; } rows[] = {
      {"inside", true},
      {"/inside", true},
      {"../secret", false},
      {"/../secret", false},
      {"sub/../../secret", false},
      {"absolute-link", false},
      {"relative-link", false},
      {"sub/deep-link", false},
      {"rooted-link", false},  // an absolute link is refused, wherever it would lead
  };
  for (const auto& row : rows) {
    auto a = Call(HostFileServer::kOpen, Word(row.path), 0);
    if (row.opens) {
      ASSERT_EQ(a.error, 0) << row.path;
      EXPECT_EQ(ReadAll(a.value), "inside") << row.path;
      Call(HostFileServer::kClose, uint32_t(a.value));
    } else {
      // Refused as access denied, and never the outside file.
      if (a.error == 0) EXPECT_NE(ReadAll(a.value), "outside") << row.path;
      else EXPECT_EQ(a.error, 13) << row.path;
    }
  }
  // Nothing outside can be removed, renamed or made either.
  const char* secret = "../secret";
  // The answers of these four calls are ignored; the two stat calls on the host below decide
  // whether anything outside was removed, renamed or made.
  Call(HostFileServer::kUnlink, Word(secret));
  Call(HostFileServer::kRename, Word(secret), Word("stolen"));
  Call(HostFileServer::kUnlink, Word("relative-link/.."));
  Call(HostFileServer::kMakeDirectory, Word("../made"), 0777);
  struct stat st;
  EXPECT_EQ(stat((base + "/secret").c_str(), &st), 0);
  EXPECT_NE(stat((base + "/made").c_str(), &st), 0);
  // Writing through a link that points out creates its file inside, if anywhere.
  auto w = Call(HostFileServer::kOpenMode, Word("absolute-link"), 0x101, 0666);
  if (w.error == 0) Call(HostFileServer::kWrite, uint32_t(w.value), Word("x"), 1);
  std::ifstream in(base + "/secret");
  std::string contents;
  in >> contents;
  // The open asked for no truncation, so a byte written through to the outside file would show at
  // its start, as "xutside".
  EXPECT_EQ(contents, "outside");
}

// Every way out of the sandbox and every file that is not a plain one, refused with errno 13:
// a canary outside stays as it was, and the server answers the next call as before.
TEST_F(HostFileServerTest, EscapesAndSpecialFilesAreRefused) {
  std::ofstream(base + "/canary") << "canary";
  symlink("/", (sandbox + "/to-root").c_str());
  // Followed from the sandbox, this link leads to /tmp, where etc/passwd hardly exists. Expecting
  // 13 and not 2 shows that leaving the sandbox is what gets refused, not a missing file.
  symlink("../..", (sandbox + "/up-two").c_str());
  symlink("/proc/self/root", (sandbox + "/magic").c_str());
  symlink("/proc/self/root/etc/passwd", (sandbox + "/magic-passwd").c_str());
  // Opening a FIFO normally blocks until the other end is opened, so the refusal must come without
  // such an open or the test would hang.
  ASSERT_EQ(mkfifo((sandbox + "/fifo").c_str(), 0666), 0);
  // Making a character device needs privilege on Linux, so this assertion fails for an ordinary
  // user. Major 1, minor 3 is the null device.
  ASSERT_EQ(mknod((sandbox + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const struct { const char* path; uint32_t flags; } rows[] = {
      {"../canary", 0},          {"../../etc/passwd", 0}, {"/../../etc/passwd", 0},
      {"to-root/etc/passwd", 0}, {"up-two/etc/passwd", 0}, {"magic/etc/passwd", 0},
      {"magic-passwd", 0},       {"fifo", 0},             {"fifo", 1},
      {"null", 0},               {"null", 0x201},         {"../canary", 0x601},
      {"to-root", 0},            {"sub/../../canary", 1},
  };
  for (const auto& row : rows) {
    auto a = Call(HostFileServer::kOpenMode, Word(row.path), row.flags, 0666);
    EXPECT_EQ(a.error, 13) << row.path << " flags " << row.flags;
    // A handle that was wrongly given is closed, so a failing row does not leave it open for the
    // rows after it.
    if (a.error == 0) Call(HostFileServer::kClose, uint32_t(a.value));
    // The create call must refuse the same paths with the same number, including those that name
    // something that already exists, such as the FIFO and the device.
    EXPECT_EQ(Call(HostFileServer::kCreate, Word(row.path), 0666).error, 13) << row.path;
  }
  std::ifstream in(base + "/canary");
  std::string contents;
  in >> contents;
  EXPECT_EQ(contents, "canary");
  // Plain files and directories still open, a new file is still made.
  auto a = Call(HostFileServer::kOpen, Word("/inside"), 0);
  ASSERT_EQ(a.error, 0);
  EXPECT_EQ(ReadAll(a.value), "inside");
  Call(HostFileServer::kClose, uint32_t(a.value));
  a = Call(HostFileServer::kOpen, Word("sub"), 0);
  EXPECT_EQ(a.error, 0);
  if (a.error == 0) Call(HostFileServer::kClose, uint32_t(a.value));
  a = Call(HostFileServer::kCreate, Word("made"), 0666);
  ASSERT_EQ(a.error, 0);
  EXPECT_EQ(Call(HostFileServer::kWrite, uint32_t(a.value), Word("x"), 1).value, 1);
  Call(HostFileServer::kClose, uint32_t(a.value));
}

TEST_F(HostFileServerTest, ErrnoInTheFirmwaresNumbering) {
  // Low numbers agree with Linux, higher ones part: ENAMETOOLONG is 36 there and 78 here,
  // ENOTEMPTY 39 and 158. Two host numbers may share one answer, as ENOSYS and EOPNOTSUPP do with
  // 89.
  const struct { int linux_errno; int32_t ours; } rows[] = {
      {ENOENT, 2}, {EEXIST, 17}, {ENOTDIR, 20}, {EISDIR, 21}, {EINVAL, 22}, {ENOSPC, 28},
      {ENAMETOOLONG, 78}, {ENOSYS, 89}, {EOPNOTSUPP, 89}, {ENOTEMPTY, 158}, {EUCLEAN, 238},
      {ELOOP, 5},
  };
  for (const auto& row : rows)
    EXPECT_EQ(HostFileServer::firmware_errno(row.linux_errno), row.ours) << row.linux_errno;
  // 300 characters exceed the 255-byte name limit usual on Linux file systems, so the host itself
  // refuses the name.
  std::string long_name(300, 'n');
  EXPECT_EQ(Call(HostFileServer::kOpen, Word(long_name.c_str()), 0).error, 78);
  EXPECT_EQ(Call(HostFileServer::kMakeDirectory, Word("sub"), 0777).error, 17);
  EXPECT_EQ(Call(HostFileServer::kRemoveDirectory, Word("/")).error != 0, true);
  std::ofstream(sandbox + "/sub/file") << "x";
  EXPECT_EQ(Call(HostFileServer::kRemoveDirectory, Word("sub")).error, 158);
  // Handle 77 was not handed out, and even a read of 0 bytes must report that as 9.
  EXPECT_EQ(Call(HostFileServer::kRead, 77, 0, 0).error, 9);
  EXPECT_EQ(Call(0x10099).error, 89);
}

TEST_F(HostFileServerTest, StatRecordAndSeek) {
  uint32_t record[26];
  // The fill makes an unwritten word visible: the high size word can only compare equal to 0 if
  // the server stored it.
  memset(record, 0xAA, sizeof record);
  ASSERT_EQ(Call(HostFileServer::kStat, Word("inside"), Word(record)).error, 0);
  EXPECT_EQ(record[2] & 0xF000, 0x8000u);
  EXPECT_EQ(record[8], 6u);  // size, low word
  EXPECT_EQ(record[9], 0u);
  ASSERT_EQ(Call(HostFileServer::kStat, Word("sub"), Word(record)).error, 0);
  EXPECT_EQ(record[2] & 0xF000, 0x4000u);
  auto h = Call(HostFileServer::kOpen, Word("inside"), 2);
  ASSERT_EQ(h.error, 0);
  // Two back from the end of a 6-byte file is offset 4, which leaves "de" to read.
  EXPECT_EQ(Call(HostFileServer::kSeek, uint32_t(h.value), uint32_t(-2), 2).value, 4);
  EXPECT_EQ(ReadAll(h.value), "de");
  EXPECT_EQ(Call(HostFileServer::kSeek, uint32_t(h.value), 100, 0).value, 100);
  // From offset 100, a step of -200 would land at -100, and a negative position is refused with
  // 22. Seeking past the end, as just before, is allowed.
  EXPECT_EQ(Call(HostFileServer::kSeek, uint32_t(h.value), uint32_t(-200), 1).error, 22);
}

TEST_F(HostFileServerTest, DirectoryEntriesAreWellFormedRecords) {
  // At the smallest record size checked below, header, name and NUL, the 63 names need 1049 bytes.
  // One 1024-byte buffer cannot hold them, so the listing has to continue over a second call.
  for (int i = 0; i < 60; i++) std::ofstream(sandbox + "/sub/entry-" + std::to_string(i));
  auto h = Call(HostFileServer::kOpen, Word("sub"), 0);
  ASSERT_EQ(h.error, 0);
  std::set<std::string> names;
  uint8_t buffer[1024];
  // The cap stops the loop if the server does not reach the answer of 0 bytes that ends a listing.
  for (int calls = 0; calls < 20; calls++) {
    auto a = Call(HostFileServer::kDirectoryEntries, uint32_t(h.value), Word(buffer), sizeof buffer);
    ASSERT_EQ(a.error, 0);
    ASSERT_LE(a.value, int32_t(sizeof buffer));
    if (a.value == 0) break;
    for (int32_t at = 0; at < a.value;) {
      uint16_t length;
      memcpy(&length, buffer + at + 4, 2);
      uint8_t name_length = buffer[at + 7];
      // Checked before at moves on: a length of 0 would otherwise keep the walk on the same record
      // for ever.
      ASSERT_GE(length, 8 + name_length + 1);
      ASSERT_LE(at + length, a.value);
      EXPECT_EQ(buffer[at + 8 + name_length], 0);
      names.insert(std::string(reinterpret_cast<char*>(buffer + at + 8), name_length));
      at += length;
    }
  }
  // The set counts a name once however often it is returned, so this proves that no entry is lost,
  // not that none is repeated.
  EXPECT_EQ(names.size(), 63u);  // 60, "deep-link", ".", ".."
  EXPECT_TRUE(names.count("entry-59"));
}

}  // namespace
