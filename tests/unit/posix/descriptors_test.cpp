// The descriptor table and the calls on descriptors.
#include <gtest/gtest.h>

#include "kernel/objects/error.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "tests/unit/posix/posix_fakes.h"

using namespace posix;

namespace {

// A file kind whose operations do what the test sets.
struct ScriptedKind {
  // Shared by every table; Table() resets them, so a test sets its results after calling it.
  static inline int32_t close_result = 0, read_result = 0, dup_calls = 0, close_calls = 0;
  static int32_t Read(uint32_t, uint32_t, void*, uint32_t* count) {
    *count = 0;
    return read_result;
  }
  static int32_t Close(uint32_t, uint32_t) {
    close_calls++;
    return close_result;
  }
  // Adds 100 so that a duplicate's handle can be told from the original: 7 becomes 107.
  static int32_t Dup(uint32_t, uint32_t handle, uint32_t* copy) {
    dup_calls++;
    *copy = handle + 100;
    return 0;
  }
  static FileOps Table() {
    FileOps ops;
    // Fills the slots with defaults; those not replaced below keep answering for calls such as
    // ftruncate and tcgetattr.
    InitializeFileOps(&ops);
    ops.Set(kFileRead, &Read);
    ops.Set(kFileClose, &Close);
    ops.Set(kFileDuplicate, &Dup);
    close_result = read_result = dup_calls = close_calls = 0;
    return ops;
  }
};

// Allocation takes the lowest free number, and SetDescriptorEntry then ties it to the kind. The
// table keeps the ops pointer itself, so ops must outlive the descriptor's use.
int32_t OpenScripted(FileOps* ops, uint32_t handle = 7) {
  int32_t d = AllocateDescriptor();
  EXPECT_GE(d, 0);
  EXPECT_EQ(SetDescriptorEntry(d, ops, handle), 0);
  return d;
}

class PosixDescriptors : public ::testing::Test {
 protected:
  // Several tests count on 5 being the lowest free number, so the descriptors of an earlier test
  // must be gone.
  void SetUp() override { fakes::Reset(); }
};

TEST_F(PosixDescriptors, FreshTableHasTheFiveStandardDescriptorsAndOpensFive) {
  for (int32_t d = 0; d < 5; d++) EXPECT_TRUE(IsDescriptorOpen(d)) << d;
  EXPECT_EQ(GetDescriptorFile(0), &HostFileOps);
  EXPECT_EQ(GetDescriptorHandle(4), kConsoleHandle);
  fakes::PutFile("a", "x");
  EXPECT_EQ(posix::open("a", kOpenReadOnly, 0), 5);
}

TEST_F(PosixDescriptors, LowestFreeComesBackAndTheTableGrowsBy32To256) {
  ASSERT_EQ(posix::close(2), 0);
  EXPECT_EQ(AllocateDescriptor(), 2);
  // With 2 taken again, 5 to 31 fill the first 32 slots, and the next request makes the table
  // grow.
  for (int32_t expect = 5; expect < 32; expect++) ASSERT_EQ(AllocateDescriptor(), expect);
  EXPECT_EQ(posix::Descriptors.Capacity, 32);
  EXPECT_EQ(AllocateDescriptor(), 32);  // the 33rd
  EXPECT_EQ(posix::Descriptors.Capacity, 64);
  for (int32_t expect = 33; expect < 256; expect++) ASSERT_EQ(AllocateDescriptor(), expect);
  EXPECT_EQ(AllocateDescriptor(), -1);  // the 257th
  SetErrno(0);
  // 3 is open, so the failure comes from the full table and not from the source.
  EXPECT_EQ(posix::dup(3), -1);
  EXPECT_EQ(GetErrno(), kEMFILE);
}

TEST_F(PosixDescriptors, ReplacedArraysStayReadableForLockFreeReaders) {
  DescriptorEntry* first = posix::Descriptors.Entries;
  // 28 allocations: 5 to 31 use up the first array and 32 forces its replacement.
  for (int32_t i = 5; i <= 32; i++) AllocateDescriptor();
  ASSERT_NE(posix::Descriptors.Entries, first);
  // A reader that still holds the old array finds what it held there (it was not freed).
  EXPECT_EQ(first[4].Handle, kConsoleHandle);
  EXPECT_EQ(GetDescriptorHandle(4), kConsoleHandle);
}

TEST_F(PosixDescriptors, AliasesAndBuiltInKinds) {
  EXPECT_EQ(posix::write(kConsoleAlias, "hello", 5), 5);
  EXPECT_EQ(fakes::Current().console, "hello");
  uint32_t calls = fakes::Current().calls;
  EXPECT_EQ(posix::write(kNullAlias, "gone", 4), 4);
  EXPECT_EQ(fakes::Current().calls, calls);  // the null device needs no call
  char buffer[4];
  EXPECT_EQ(posix::read(3, buffer, sizeof buffer), 0);
  StatRecord st;
  EXPECT_EQ(posix::fstat(4, &st), 0);
  EXPECT_EQ(st.Mode, kModeCharacter);
}

TEST_F(PosixDescriptors, CloseOfAFreeDescriptorAndAFailingClose) {
  SetErrno(0);
  EXPECT_EQ(posix::close(20), -1);
  EXPECT_EQ(GetErrno(), kEBADF);
  FileOps ops = ScriptedKind::Table();
  int32_t d = OpenScripted(&ops);
  // A kind reports an error as a negative errno value; the call turns it into -1 and a positive
  // errno.
  ScriptedKind::close_result = -kEBUSY;
  EXPECT_EQ(posix::close(d), -1);
  EXPECT_EQ(GetErrno(), kEBUSY);
  // A failed close keeps the entry with its kind and handle, so the descriptor can be closed
  // again.
  EXPECT_EQ(GetDescriptorFile(d), &ops);
  EXPECT_EQ(GetDescriptorHandle(d), 7u);
  ScriptedKind::close_result = 0;
  EXPECT_EQ(posix::close(d), 0);
  EXPECT_FALSE(IsDescriptorOpen(d));
}

TEST_F(PosixDescriptors, ResultConventionOfTheKinds) {
  FileOps ops = ScriptedKind::Table();
  int32_t d = OpenScripted(&ops);
  char buffer[4];
  const struct { int32_t result, errno_before, errno_after; } rows[] = {
      {3, 0, kEIO},          // positive and no errno: an I/O error
      {3, kEACCES, kEACCES}, // positive: the kind's errno stands
      {-kENOSPC, 0, kENOSPC},
  };
  for (const auto& row : rows) {
    ScriptedKind::read_result = row.result;
    // The earlier errno decides the outcome of a positive result: 0 becomes kEIO, while kEACCES
    // stays.
    SetErrno(row.errno_before);
    EXPECT_EQ(posix::read(d, buffer, 4), -1);
    EXPECT_EQ(GetErrno(), row.errno_after) << row.result;
  }
  // The default slots: not supported, and not a terminal.
  SetErrno(0);
  EXPECT_EQ(posix::ftruncate(d, 0), -1);
  EXPECT_EQ(GetErrno(), kENOTSUP);
  EXPECT_EQ(posix::tcgetattr(d, buffer), -1);
  EXPECT_EQ(GetErrno(), kENOTTY);
}

TEST_F(PosixDescriptors, Dup2OfItselfCallsNoKindAndDup2ClosesTheTarget) {
  FileOps ops = ScriptedKind::Table();
  int32_t d = OpenScripted(&ops), target = OpenScripted(&ops, 9);
  // Onto itself, dup2 returns the number without duplicating or closing.
  EXPECT_EQ(posix::dup2(d, d), d);
  EXPECT_EQ(ScriptedKind::dup_calls, 0);
  EXPECT_EQ(posix::dup2(d, target), target);
  EXPECT_EQ(ScriptedKind::close_calls, 1);
  // The target's handle 9 gives way to the kind's copy of handle 7, which is 107.
  EXPECT_EQ(GetDescriptorHandle(target), 107u);
  // Beyond the table: the copy is closed again and errno is 9.
  SetErrno(0);
  EXPECT_EQ(posix::dup2(d, 256), -1);
  EXPECT_EQ(GetErrno(), kEBADF);
  // One close for the earlier target and one for the copy that found no slot.
  EXPECT_EQ(ScriptedKind::close_calls, 2);
}

TEST_F(PosixDescriptors, FcntlCommands) {
  FileOps ops = ScriptedKind::Table();
  int32_t d = OpenScripted(&ops);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(posix::fcntl(d, kFcntlGetCloseOnExec, 0), 0);
  EXPECT_EQ(posix::fcntl(d, kFcntlSetCloseOnExec, 1), 0);
  EXPECT_EQ(posix::Descriptors.CloseOnExec[0], 0x80000000u >> 5);  // most significant first
  EXPECT_EQ(posix::fcntl(d, kFcntlGetCloseOnExec, 0), 1);
  EXPECT_EQ(posix::fcntl(d, kFcntlSetCloseOnExec, 0), 0);
  EXPECT_EQ(posix::Descriptors.CloseOnExec[0], 0u);
  // 40 is a lower bound: the lowest free number from there on is taken, here past the first 32
  // slots. kFcntlDuplicateTo instead names the exact target.
  EXPECT_EQ(posix::fcntl(d, kFcntlDuplicate, 40), 40);
  EXPECT_EQ(posix::fcntl(d, kFcntlDuplicateTo, 41), 41);
  // Takes 250 to 255, so a duplicate from 250 finds nothing and fails with kEMFILE although lower
  // numbers are free; from 248 one is found at once.
  for (int32_t n = 250; n < 256; n++) ASSERT_EQ(posix::dup2(d, n), n);
  SetErrno(0);
  EXPECT_EQ(posix::fcntl(d, kFcntlDuplicate, 250), -1);
  EXPECT_EQ(GetErrno(), kEMFILE);
  EXPECT_EQ(posix::fcntl(d, kFcntlDuplicate, 248), 248);
  // Another command goes to the kind (here its default: not supported).
  EXPECT_EQ(posix::fcntl(d, 3, 0), -1);
  EXPECT_EQ(GetErrno(), kENOTSUP);
}

TEST_F(PosixDescriptors, NegativeDescriptorNumbersAreRefused) {
  FileOps ops = ScriptedKind::Table();
  int32_t d = OpenScripted(&ops);
  // The calls run in row order while the array is built, before the loop compares the results.
  const struct { const char* what; int32_t result, expect_errno; } rows[] = {
      {"fcntl duplicate from -1", posix::fcntl(d, kFcntlDuplicate, -1), kEINVAL},
      {"fcntl duplicate from 256", posix::fcntl(d, kFcntlDuplicate, 256), kEINVAL},
      {"dup2 onto -4", posix::dup2(d, -4), kEINVAL},
      {"read of -1", posix::read(-1, nullptr, 0), kEBADF},
      {"close of -7", posix::close(-7), kEBADF},
  };
  for (const auto& row : rows) EXPECT_EQ(row.result, -1) << row.what;
  // The error code itself is the result here, not -1; 0 means reserved and 1 already busy.
  EXPECT_EQ(ReserveDescriptor(-1), int32_t(ArgumentError));
  EXPECT_EQ(ReserveDescriptor(256), int32_t(ArgumentError));
  SetErrno(0);
  EXPECT_EQ(posix::fcntl(d, kFcntlDuplicate, -1), -1);
  EXPECT_EQ(GetErrno(), kEINVAL);
}

TEST_F(PosixDescriptors, ReserveGrowsToTheSizeHoldingTheDescriptor) {
  EXPECT_EQ(ReserveDescriptor(70), 0);
  // Capacity moves in steps of 32, and 96 is the first size that holds 70.
  EXPECT_EQ(posix::Descriptors.Capacity, 96);
  EXPECT_EQ(ReserveDescriptor(70), 1);  // busy
  // Reserving 70 leaves the free numbers below it available.
  EXPECT_EQ(AllocateDescriptor(), 5);
}

TEST_F(PosixDescriptors, NullDeviceOpensOnTheLowestFree) {
  EXPECT_EQ(OpenNullDevice(), 5);
  EXPECT_EQ(posix::write(5, "abc", 3), 3);
  // No image sets the registered kind: only a descriptor without a kind matches it.
  EXPECT_FALSE(IsRegisteredKindDescriptor(5));
  EXPECT_TRUE(IsRegisteredKindDescriptor(20));
}

}  // namespace
