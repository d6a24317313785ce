// The file-system switch, the path calls (with and without file systems), the kernel's
// truncate and temporary names, and the heap break.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/file_system_switch.h"
#include "oslib/posix/heap_break.h"
#include "oslib/posix/path_calls.h"
#include "tests/unit/posix/posix_fakes.h"

using namespace posix;

namespace {

// A file system that records which paths reached it.
struct Recorder {
  FileSystemOps ops{};
  std::vector<std::string> seen;
  // Four slots of ten bytes, the last byte of a full slot being the NUL. The 4 and 10 given to the
  // entry in Build must match these dimensions.
  char prefixes[4][10]{};
  FileSystemEntry entry{};
  FileOps files{};
};
// The operations are plain function pointers without a context argument, so each Slots<N> finds
// its recorder here by its template number.
Recorder* recorders[2];

template <int N>
struct Slots {
  static int32_t Open(const char* path, uint32_t, uint32_t, FileOps** ops) {
    recorders[N]->seen.push_back(path);
    *ops = &recorders[N]->files;
    // A handle unlike the descriptor numbers the tests see, so DevPaths can tell that it was
    // stored behind descriptor 6.
    return 11;
  }
  static int32_t Stat(const char* path, StatRecord* record) {
    recorders[N]->seen.push_back(path);
    memset(record, 0, sizeof *record);
    record->Mode = kModeDirectory;
    return 0;
  }
  static int32_t Path(const char* path) {
    recorders[N]->seen.push_back(path);
    return 0;
  }
};

template <int N>
void Build(Recorder& r, const char* name, uint32_t flags) {
  // From here on r must stay where it is: this array, its entry and its operations refer to it by
  // address.
  recorders[N] = &r;
  r.ops.Set(kFsOpen, &Slots<N>::Open);
  r.ops.Set(kFsStat, &Slots<N>::Stat);
  r.ops.Set(kFsChangeDirectory, &Slots<N>::Path);
  // No other operations are set. The ChdirMakesThePathsFileSystemCurrent test relies on the slot
  // for the working directory staying empty.
  r.ops.Set(kFsUnlink, &Slots<N>::Path);
  InitializeFileOps(&r.files);
  r.entry = {&r.ops, name, flags, 4, 10, &r.prefixes[0][0]};
}

class PosixSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::Reset();
    // trfs is first in the list and so becomes the root file system. Only the second one carries
    // the flag that lets it take prefixes such as "host:".
    Build<0>(trfs, "trfs", 0);
    Build<1>(other, "hostiomount", kFileSystemAnyPrefix);
    InstallFileSystems(list);
  }
  Recorder trfs, other;
  FileSystemEntry* list[3] = {&trfs.entry, &other.entry, nullptr};
};

TEST_F(PosixSwitch, PrefixRule) {
  ASSERT_EQ(AddFileSystemPrefix("trfs", "//f"), &trfs.ops);
  ASSERT_EQ(AddFileSystemPrefix("hostiomount", "host:"), &other.ops);
  // With the current file system different from the root, the rows can tell the two fallbacks
  // apart: rooted paths go to trfs, relative ones to the other.
  SetCurrentFileSystem(&other.ops);
  const struct { const char* path; FileSystemOps* to; } rows[] = {
      {"//f/sys/system.ini", &trfs.ops},
      {"//f", &trfs.ops},
      {"//f\\x", &trfs.ops},
      {"//fx/a", &trfs.ops},  // no prefix matches: '/'-rooted paths go to the root (trfs, first)
      {"host:/a", &other.ops},
      {"host:a", &other.ops},  // "host:" followed by 'a' is no match: the current one
      {"a/b", &other.ops},
  };
  for (const auto& row : rows) EXPECT_EQ(FileSystemForPath(row.path), row.to) << row.path;
  // The Find form reports a missing match as null, where FileSystemForPath above falls back to the
  // root or the current one.
  EXPECT_EQ(FindFileSystemForPath("//fx/a"), nullptr);
  EXPECT_EQ(FindFileSystemForPath("host:a"), nullptr);
  EXPECT_EQ(FindFileSystemForPath("//f\\x"), &trfs.entry);
}

TEST_F(PosixSwitch, AddFileSystemPrefixCases) {
  // The return value alone does not say that a prefix was stored: here the operations come back
  // although the slot stays empty.
  EXPECT_EQ(AddFileSystemPrefix("trfs", "//f/x"), &trfs.ops);  // not stored
  EXPECT_EQ(trfs.prefixes[0][0], 0);
  EXPECT_EQ(AddFileSystemPrefix("trfs", "plain"), &trfs.ops);  // not stored either
  EXPECT_EQ(trfs.prefixes[0][0], 0);
  // The two calls above used no slot, so all four are free. These fill them, and the fifth prefix
  // fails with kEMFILE.
  for (const char* p : {"//a", "//b", "//c", "//d"}) ASSERT_EQ(AddFileSystemPrefix("trfs", p), &trfs.ops);
  SetErrno(0);
  EXPECT_EQ(AddFileSystemPrefix("trfs", "//e"), nullptr);
  EXPECT_EQ(GetErrno(), kEMFILE);
  // A prefix that does not fit its 10-byte slot is refused, and nothing past the slot changes.
  SetErrno(0);
  // Ten characters and the NUL need 11 bytes, one more than a slot has. The nine-character prefix
  // below fills its slot exactly.
  EXPECT_EQ(AddFileSystemPrefix("hostiomount", "0123456789"), nullptr);
  EXPECT_EQ(GetErrno(), kENAMETOOLONG);
  EXPECT_EQ(other.prefixes[0][0], 0);
  EXPECT_EQ(AddFileSystemPrefix("hostiomount", "012345678"), &other.ops);
  EXPECT_EQ(std::string(other.prefixes[0]), "012345678");
  // An unknown name answers the root file system.
  EXPECT_EQ(AddFileSystemPrefix("nfs", "//n"), &trfs.ops);
  EXPECT_EQ(FindFileSystemByName("hostiomount"), &other.entry);
  // Names are compared whole, so the beginning of "hostiomount" does not find it.
  EXPECT_EQ(FindFileSystemByName("hostio"), nullptr);
}

// No list installed at all gives kENOTSUP, while an installed list without entries gives kENODEV.
TEST(PosixSwitchWithoutEntries, AddFileSystemPrefixErrnos) {
  fakes::Reset();
  SetErrno(0);
  EXPECT_EQ(AddFileSystemPrefix("trfs", "//f"), nullptr);
  EXPECT_EQ(GetErrno(), kENOTSUP);
  FileSystemEntry* empty[1] = {nullptr};
  InstallFileSystems(empty);
  EXPECT_EQ(AddFileSystemPrefix("trfs", "//f"), nullptr);
  EXPECT_EQ(GetErrno(), kENODEV);
}

TEST_F(PosixSwitch, DevPaths) {
  // 77 is a marker: rows that expect it back prove that the call left errno alone.
  SetErrno(77);
  // The rows depend on their order. The first open keeps descriptor 5, so the last gets 6, and the
  // kENXIO in the last row is left over from the row before, since a successful open does not
  // clear errno.
  const struct { const char* path; int32_t result, errno_after; bool reached; } rows[] = {
      {"/dev/null", 5, 77, false},
      {"/dev/tty", -1, 77, false},
      {"/dev/unavail", -1, kENXIO, false},
      {"/dev/other", 6, kENXIO, true},
  };
  for (const auto& row : rows) {
    size_t before = trfs.seen.size();
    EXPECT_EQ(posix::open(row.path, 0, 0), row.result) << row.path;
    EXPECT_EQ(GetErrno(), row.errno_after) << row.path;
    EXPECT_EQ(trfs.seen.size() > before, row.reached) << row.path;
  }
  StatRecord st;
  EXPECT_EQ(posix::stat("/dev/null", &st), 0);
  // In octal this is 020666: a character device, readable and writable by all.
  EXPECT_EQ(st.Mode, 0x21B6u);
  EXPECT_EQ(GetDescriptorHandle(6), 11u);
}

TEST_F(PosixSwitch, ChdirMakesThePathsFileSystemCurrent) {
  AddFileSystemPrefix("hostiomount", "h:");
  EXPECT_EQ(posix::chdir("h:/dir"), 0);
  EXPECT_EQ(GetCurrentFileSystem(), &other.ops);
  // A relative path follows the file system that chdir made current, not the root.
  EXPECT_EQ(posix::open("a/b", 0, 0), 5);
  EXPECT_EQ(other.seen.back(), "a/b");
  char buffer[8];
  SetErrno(0);
  // A zero size is refused with kEINVAL before the empty slot matters; with room in the buffer the
  // answer becomes kENOTSUP.
  EXPECT_EQ(posix::getcwd(buffer, 0), nullptr);
  EXPECT_EQ(GetErrno(), kEINVAL);
  EXPECT_EQ(posix::getcwd(buffer, sizeof buffer), nullptr);  // slot 24 left empty by this one
  EXPECT_EQ(GetErrno(), kENOTSUP);
  EXPECT_EQ(posix::open(nullptr, 0, 0), -1);
  EXPECT_EQ(GetErrno(), kEFAULT);
}

// ---- no file system: the host's files ----

class PosixHostFallback : public ::testing::Test {
 protected:
  // Reset without InstallFileSystems leaves no file system, which is what sends the path calls to
  // the fake host.
  void SetUp() override { fakes::Reset(); }
};

TEST_F(PosixHostFallback, OpenStatUnlinkRenameGoToTheHost) {
  fakes::PutFile("a.txt", "0123456789");
  int32_t d = posix::open("/a.txt", kOpenReadWrite, 0);
  ASSERT_EQ(d, 5);
  char buffer[16] = {};
  EXPECT_EQ(posix::read(d, buffer, 4), 4);
  EXPECT_STREQ(buffer, "0123");
  EXPECT_EQ(posix::lseek(d, 8, 0), 8);
  // Three bytes at offset 8 replace "89" and add one, so the 10-byte file grows to 11.
  EXPECT_EQ(posix::write(d, "XYZ", 3), 3);
  EXPECT_EQ(posix::close(d), 0);
  EXPECT_EQ(fakes::FileContents("a.txt"), "01234567XYZ");
  StatRecord st;
  EXPECT_EQ(posix::stat("a.txt", &st), 0);
  EXPECT_EQ(st.Size, 11u);
  EXPECT_EQ(st.Mode & kModeTypeMask, kModeRegular);
  EXPECT_EQ(posix::rename("a.txt", "b.txt"), 0);
  EXPECT_TRUE(fakes::Exists("b.txt"));
  EXPECT_EQ(posix::unlink("b.txt"), 0);
  EXPECT_FALSE(fakes::Exists("b.txt"));
}

TEST_F(PosixHostFallback, TheHostsErrnoIsKept) {
  SetErrno(0);
  EXPECT_EQ(posix::open("missing", kOpenReadOnly, 0), -1);
  EXPECT_EQ(GetErrno(), kENOENT);
  // This descriptor stays open, so 5 remains taken and 6 is the one a later open would use. The
  // last line of the test checks that the failed opens gave it back.
  EXPECT_EQ(posix::open("exclusive", kOpenWriteOnly | kOpenCreate | kOpenExclusive, 0), 5);
  EXPECT_EQ(posix::open("exclusive", kOpenWriteOnly | kOpenCreate | kOpenExclusive, 0), -1);
  EXPECT_EQ(GetErrno(), kEEXIST);
  // The plus turns each lambda into a plain function pointer, giving the list a single element
  // type.
  for (auto call : {+[] { return posix::mkdir("d", 0777); }, +[] { return posix::rmdir("d"); },
                    +[] { return posix::chdir("d"); }}) {
    SetErrno(0);
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(GetErrno(), kENOTSUP);
  }
  // A host that fails without an errno of its own: an I/O error.
  fakes::Current().refuse = [](uint32_t code, int32_t* error) {
    *error = 0;
    return code == kHostOpen;
  };
  SetErrno(0);
  EXPECT_EQ(posix::open("anything", kOpenReadOnly, 0), -1);
  EXPECT_EQ(GetErrno(), kEIO);
  EXPECT_FALSE(IsDescriptorOpen(6));
}

TEST_F(PosixHostFallback, TheHostSeesItsOwnFlagBits) {
  // The two sides number their bits differently: kOpenWriteOnly with kOpenCreate becomes 0x101 for
  // the host, while 0x101 on our side has no create in it and becomes 0x1.
  const struct { uint32_t ours, host; } rows[] = {
      {kOpenReadOnly, 0},
      {kOpenWriteOnly | kOpenCreate, 0x101},
      {kOpenReadWrite | kOpenTruncate, 0x202},
      {kOpenWriteOnly | kOpenCreate | kOpenExclusive | kOpenAppend, 0x509},
      {0x100 | 0x1, 0x1},  // bits of 0xF00 without a meaning are cleared
  };
  for (const auto& row : rows) EXPECT_EQ(HostOpenFlags(row.ours), row.host) << row.ours;
}

// ---- truncate and temporary names ----

TEST_F(PosixHostFallback, TruncateShortensExtendsAndEmpties) {
  const struct { int64_t length; std::string after; } rows[] = {
      {4, "0123"},
      {20, std::string("0123456789") + std::string(10, '\0')},
      {10, "0123456789"},
      {0, ""},
  };
  for (const auto& row : rows) {
    // Each row starts from the full ten bytes, so no result depends on the row before.
    fakes::PutFile("f", "0123456789");
    EXPECT_EQ(posix::truncate("f", row.length), 0) << row.length;
    EXPECT_EQ(fakes::FileContents("f"), row.after) << row.length;
    EXPECT_FALSE(fakes::Exists("T1")) << row.length;
  }
  SetErrno(0);
  // Cut to 32 bits this length would be 0 and empty the file, so it has to be refused before any
  // narrowing.
  EXPECT_EQ(posix::truncate("f", int64_t(1) << 32), -1);
  EXPECT_EQ(GetErrno(), kEINVAL);
  EXPECT_EQ(posix::truncate("missing", 3), -1);
  EXPECT_EQ(GetErrno(), kENOENT);
}

TEST_F(PosixHostFallback, TruncateCopiesBackWhenTheHostWillNotRenameOverTheFile) {
  fakes::PutFile("f", "0123456789");
  fakes::Current().refuse = [](uint32_t code, int32_t* error) {
    *error = kEEXIST;
    // Only the rename is refused; creating, reading and writing still work, so the contents can be
    // copied back into f and T1 removed.
    return code == kHostRename;
  };
  EXPECT_EQ(posix::truncate("f", 6), 0);
  EXPECT_EQ(fakes::FileContents("f"), "012345");
  EXPECT_FALSE(fakes::Exists("T1"));
}

TEST_F(PosixHostFallback, AFailedCopyBackKeepsTheTemporaryFile) {
  fakes::PutFile("f", "0123456789");
  fakes::Current().refuse = [](uint32_t code, int32_t* error) {
    *error = kENOSPC;
    // Refusing the create as well makes the copy back fail. T1 is then the only place that holds
    // the shortened contents, so it must not be removed.
    return code == kHostRename || code == kHostOpenCreate;
  };
  EXPECT_EQ(posix::truncate("f", 6), -1);
  EXPECT_EQ(fakes::FileContents("f"), "0123456789");  // the file itself was never removed
  EXPECT_EQ(fakes::FileContents("T1"), "012345");     // and the new contents are kept
}

TEST_F(PosixHostFallback, MakeTemporaryNameSkipsNamesTheHostHas) {
  char name[12];
  EXPECT_STREQ(MakeTemporaryName(name), "T1");
  fakes::PutFile("T1", "");
  EXPECT_STREQ(MakeTemporaryName(name), "T2");
  // Asking for a name creates no file, so the first round gets T2 again. After 38 rounds the
  // numbers 1 to 39 are taken and 40 is next.
  for (int i = 2; i < 40; i++) {
    MakeTemporaryName(name);
    fakes::PutFile(name, "");
  }
  // Lowest digit first in base 32: 40 is "8" then "1".
  EXPECT_STREQ(MakeTemporaryName(name), "T81");
}

// ---- the heap break ----

int32_t grow_calls;
uint8_t second_heap[0x8000];
// Answers a request by handing over a whole new range with the increment already taken from its
// start. 0 means success, anything else that the heap cannot grow.
int32_t GrowInto(int32_t increment, uintptr_t* start, uintptr_t* end, uintptr_t* brk,
                 uintptr_t* result) {
  grow_calls++;
  // The cast keeps the comparison signed; against the unsigned size a negative increment would
  // count as huge.
  if (increment > int32_t(sizeof second_heap)) return 1;
  *start = uintptr_t(second_heap);
  *end = *start + sizeof second_heap;
  *result = *start;
  *brk = *start + uint32_t(increment);
  return 0;
}

TEST(PosixHeapBreak, MovesWithinTheRangeRefusesWrapsAndGrowsElsewhere) {
  fakes::Reset();
  static uint8_t heap[0x1000];
  SetHeapGrowthRoutine(nullptr);
  SetBreakRange(uintptr_t(heap), uintptr_t(heap) + sizeof heap);
  // sbrk answers the break as it was before the move, so the first call gives the heap's start and
  // an increment of 0 just reads the position.
  EXPECT_EQ(posix::sbrk(0x100), heap);
  EXPECT_EQ(posix::sbrk(0), heap + 0x100);
  EXPECT_EQ(posix::sbrk(-0x80), heap + 0x100);
  EXPECT_EQ(posix::sbrk(0), heap + 0x80);
  EXPECT_EQ(GetHeapSize(), sizeof heap);
  // With the break at 0x80 of 0x1000 bytes, 0x1000 would end at 0x1080, past the end, and -0x100
  // would fall 0x80 below the start. The other two are the extremes of int32_t.
  const int32_t refused[] = {0x1000, 0x7fffffff, -0x7fffffff - 1, -0x100};
  for (int32_t increment : refused) {
    SetErrno(0);
    EXPECT_EQ(posix::sbrk(increment), reinterpret_cast<void*>(-1)) << increment;
    EXPECT_EQ(GetErrno(), kENOMEM) << increment;
  }
  EXPECT_EQ(posix::sbrk(0), heap + 0x80);
  grow_calls = 0;
  SetHeapGrowthRoutine(&GrowInto);
  EXPECT_EQ(posix::sbrk(0x2000), second_heap);  // the heap moved: not after the old break
  // The new range still has room, so this is served without a second call of the growth routine,
  // as the count confirms.
  EXPECT_EQ(posix::sbrk(0x10), second_heap + 0x2000);
  EXPECT_EQ(grow_calls, 1);
  SetErrno(0);
  // 0x10000 is more than the 0x8000 bytes GrowInto has to give; its refusal reaches the caller as
  // kENOMEM.
  EXPECT_EQ(posix::sbrk(0x10000), reinterpret_cast<void*>(-1));
  EXPECT_EQ(GetErrno(), kENOMEM);
  // GrowInto would grant the 0x2000 bytes that the next test expects to be refused, so it is taken
  // out again.
  SetHeapGrowthRoutine(nullptr);
}

TEST(PosixHeapBreak, ABreakThatWouldWrapIsRefused) {
  fakes::Reset();
  // A heap at the top of the address range: break + 0x2000 wraps to a small address that
  // compares below the end.  (sbrk never touches the memory, so none is needed.)
  SetBreakRange(0xFFFFF000u, 0xFFFFFFFFu);
  SetErrno(0);
  EXPECT_EQ(posix::sbrk(0x2000), reinterpret_cast<void*>(-1));
  EXPECT_EQ(GetErrno(), kENOMEM);
  EXPECT_EQ(posix::sbrk(0), reinterpret_cast<void*>(0xFFFFF000u));
  // 0xFFFFF000 + 0xFFF is exactly the end of the range, and a break equal to the end is still
  // allowed.
  EXPECT_EQ(posix::sbrk(0xFFF), reinterpret_cast<void*>(0xFFFFF000u));
}

}  // namespace

namespace {

std::vector<std::string> calls;
// N below 10 notes a mount, otherwise a sync, and the last digit names the file system: 12 gives
// "sync 2".
template <int N>
int32_t Note() {
  calls.push_back((N < 10 ? "mount " : "sync ") + std::to_string(N % 10));
  return 0;
}

TEST(PosixMountAndSync, MountsInArrayOrderAndSyncsTheRootOnceMore) {
  fakes::Reset();
  calls.clear();
  FileSystemOps first{}, second{};
  first.Set(kFsMount, &Note<1>);
  first.Set(kFsSync, &Note<11>);
  second.Set(kFsMount, &Note<2>);
  second.Set(kFsSync, &Note<12>);
  FileSystemEntry a = {&first, "a", 0, 0, 0, nullptr}, b = {&second, "b", 0, 0, 0, nullptr};
  FileSystemEntry* list[3] = {&a, &b, nullptr};
  InstallFileSystems(list);
  EXPECT_EQ(GetRootFileSystem(), &first);
  EXPECT_EQ(GetCurrentFileSystem(), &first);
  // Nothing here mounts explicitly, so the two mount notes expected below come from
  // InstallFileSystems, before this call adds the syncs.
  EXPECT_EQ(posix::sync(), 0);
  // The root is the first entry: synced once, in its place.
  EXPECT_EQ(calls, (std::vector<std::string>{"mount 1", "mount 2", "sync 1", "sync 2"}));
}

}  // namespace
