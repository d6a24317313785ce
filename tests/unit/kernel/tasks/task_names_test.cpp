// The name calls: their checks, and copies between the caller's memory and the name buffers
// that a due reschedule cuts into pieces and the repeated call resumes.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task_info.h"
#include "tests/unit/kernel/tasks/task_fixture.h"

namespace {

// Drives the four name calls from user space and checks the bytes, the lengths and the progress
// that the call block reports. The text usually lies across a page end, so a copy takes several
// pieces, and a forced reschedule makes the call return between them. Address, length and progress
// share entry 2 of the block, and the kernel advances them there, so the repeated call can go on
// without state of its own. A name's length is kept apart from its buffer, and a failed set must
// leave the old length in place.
constexpr uint32_t kGetName = 0x5b, kSetName = 0x5c, kGetExecutable = 0x5e,
                   kSetExecutable = 0x5f;

// A text that runs across the end of the user space's page 0 into its (physically distant)
// page 1.
constexpr uint32_t kAcross = kUserPage1 - 8;

// Holds one task with a small name buffer of 16 and an executable buffer of 400, and one with no
// buffers at all. Tests that need a long name lend the large buffer to the second task.
class TaskNames : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    named_ = MakeUserTask(0, &named_handle_, 16, 400);
    bare_ = MakeUserTask(1, &bare_handle_);
    // The pattern repeats every 23 bytes, which divides neither 8 nor 128, so a piece copied from
    // the wrong offset wouldn't match.
    for (uint32_t i = 0; i < sizeof text_; i++) text_[i] = char('A' + i % 23);
  }
  // Stores a name behind the kernel's back, setting the length along with the bytes because the
  // calls go by NameLength. The name must fit the 16-byte capacity, as strcpy checks nothing.
  void SetStoredName(const char* name) {
    strcpy(named_->NameBuffer, name);
    named_->NameLength = uint32_t(strlen(name));
  }
  TaskRecord* named_;
  TaskRecord* bare_;
  Object named_handle_, bare_handle_;
  char text_[300];
};

TEST_F(TaskNames, ChecksInOrder) {
  struct {
    uint32_t number;
    bool bare;
    const char* stored;  // the name held before the call
    uint32_t address, length, progress;
    int32_t answer;
  } const cases[] = {
      {kSetName, true, "", kUserPage0, 4, 99, TaskCantHaveAName},
      {kSetExecutable, true, "", kUserPage0, 4, 99, TaskCantHaveAnExecutableFile},
      {kGetName, true, "", kUserPage0, 4, 99, TaskHasNoName},
      {kGetExecutable, true, "", kUserPage0, 4, 99, ExecutableFileUnknown},
      {kGetName, false, "", kUserPage0, 4, 99, TaskHasNoName},          // empty
      {kGetExecutable, false, "", kUserPage0, 4, 0, ExecutableFileUnknown},
      {kSetName, false, "", kUserPage0, 0x20000, 17, ArgumentError},     // progress past 16
      {kSetName, false, "", kUserPage0, 1, 16, LengthTooLarge},
      {kSetName, false, "", kUserPage0, 17, 0, LengthTooLarge},
      {kSetName, false, "", kUserPage0, 0xffffffff, 1, LengthTooLarge},  // the sum wraps to 0
      {kSetName, false, "", kUserPage0, 0xfffffff1, 15, LengthTooLarge},
      {kSetName, false, "", 0xfffffff8, 16, 0, ArgumentError},          // runs past the top
      {kGetName, false, "abc", kUserPage0, 4, 4, ArgumentError},         // progress past 3
      {kGetName, false, "abcdef", 0xfffffffc, 8, 0, ArgumentError},
      {kSetName, false, "", kUserUnmapped, 4, 0, AddressFault},
      {kSetName, false, "", kUserReadOnly, 4, 0, Success},
      {kGetName, false, "abc", kUserReadOnly, 4, 0, InsufficientPermissions},
  };
  // Progress 99 on the first rows shows that a missing buffer or name is reported before a bad
  // progress. Progress counts toward the capacity: 1 more byte after 16 makes 17 and is too long.
  // 0xfffffff1 + 15 also wraps to 0 and must still be refused. The read-only page works as the
  // source of a set but not as the target of a get.
  for (const auto& c : cases) {
    // Rewritten for each row, because a set that succeeds replaces the name the next row would
    // start from.
    SetStoredName(c.stored);
    Object h = c.bare ? bare_handle_ : named_handle_;
    CallAnswer a = Call(c.number, h, {c.address, c.length, c.progress});
    EXPECT_EQ(a.Result(), c.answer) << std::hex << c.number << " " << c.address << " "
                                    << c.length << " " << c.progress;
    if (c.answer != Success && c.answer != AddressFault && c.number == kSetName) {
      EXPECT_EQ(named_->NameLength, strlen(c.stored)) << "a refused set keeps the name";
    }
  }
}

TEST_F(TaskNames, AnUnusableCallerSpaceIsRefused) {
  uint32_t address = kOtherPage, length = 4, progress = 0;
  World.other_object->StateFlags |= kObjectUseless;
  // Calls the kernel function itself, which takes address, length and progress by pointer and
  // advances them in place. A refusal before any copying must leave them untouched.
  Error answer = SetTaskName(named_->TaskObject, World.other, &address, &length, &progress);
  // The flag is cleared before the checks, so the space is usable again whatever they find.
  World.other_object->StateFlags &= ~kObjectUseless;
  EXPECT_EQ(answer, AddressSpaceIsUseless);
  EXPECT_EQ(progress, 0u);
  EXPECT_EQ(address, kOtherPage);
}

TEST_F(TaskNames, SetResumesWhereAReschedulePreemptedIt) {
  WriteUser(kAcross, text_, sizeof text_);
  bare_->NameBuffer = named_->ExecutableBuffer;  // a bigger buffer for this one
  bare_->NameCapacity = 400;
  std::vector<uint32_t> seen;
  bool consistent = true;
  // A countdown of 1 forces a reschedule at the first test of each attempt, so each attempt
  // completes just one piece.
  CallAnswer a = Call(kSetName, bare_handle_, {kAcross, sizeof text_, 0}, 0, 1,
                      [&](const MessageBuffer* b) {
                        seen.push_back(b[2].Transferred);
                        consistent = consistent && b[2].Address == kAcross + b[2].Transferred &&
                                     b[2].Length == sizeof text_ - b[2].Transferred;
                      });
  EXPECT_EQ(a.Result(), Success);
  // One piece per attempt: up to the page end, then 128 bytes at a time.
  EXPECT_EQ(seen, (std::vector<uint32_t>{8, 136, 264}));
  EXPECT_TRUE(consistent) << "address and length advance with the progress";
  EXPECT_EQ(a.attempts, 4);
  EXPECT_EQ(a.block[2].Transferred, sizeof text_);
  EXPECT_EQ(bare_->NameLength, sizeof text_);
  EXPECT_EQ(memcmp(bare_->NameBuffer, text_, sizeof text_), 0);
  EXPECT_EQ(bare_->NameBuffer[sizeof text_], 0);
}

TEST_F(TaskNames, ShorterNameReplacesALongerOne) {
  WriteUser(kUserPage0 + 0x800, "executable-name", 15);
  ASSERT_EQ(Call(kSetExecutable, named_handle_, {kUserPage0 + 0x800, 15, 0}).Result(), Success);
  ASSERT_EQ(Call(kSetExecutable, named_handle_, {kUserPage0 + 0x800, 4, 0}).Result(), Success);
  // The string comparison also proves that a new terminator was written after 4 bytes, since the
  // rest of the longer name would otherwise follow.
  EXPECT_STREQ(named_->ExecutableBuffer, "exec");
  EXPECT_EQ(named_->ExecutableLength, 4u);
  EXPECT_EQ(named_->NameLength, 0u) << "the executable name has a buffer of its own";
  // An empty set leaves the task without one.
  ASSERT_EQ(Call(kSetExecutable, named_handle_, {kUserPage0 + 0x800, 0, 0}).Result(), Success);
  EXPECT_EQ(Call(kGetExecutable, named_handle_, {kUserPage0 + 0x900, 8, 0}).Result(),
            ExecutableFileUnknown);
}

TEST_F(TaskNames, SetCutByAFaultKeepsTheBytesDoneAndTheOldName) {
  SetStoredName("old");
  // Only these four bytes before the unmapped page can be read. The set asks for 10, so it copies
  // 4 and faults on the fifth, while NameLength stays at the 3 of "old".
  for (uint32_t i = 0; i < 4; i++) *UserBytes(kUserUnmapped - 4 + i) = uint8_t('w' + i);
  CallAnswer a = Call(kSetName, named_handle_, {kUserUnmapped - 4, 10, 0});
  EXPECT_EQ(a.Result(), AddressFault);
  EXPECT_EQ(a.block[2].Transferred, 4u);
  EXPECT_EQ(named_->NameLength, 3u);
}

TEST_F(TaskNames, GetCopiesWhatIsLeftAndGivesTheWholeLength) {
  bare_->NameBuffer = named_->ExecutableBuffer;
  bare_->NameCapacity = 400;
  memcpy(bare_->NameBuffer, text_, sizeof text_);
  bare_->NameLength = sizeof text_;
  struct {
    uint32_t length, progress;
    uint32_t copied;  // bytes of the name from progress on
  } const cases[] = {{400, 0, 300}, {200, 0, 200}, {50, 100, 50}, {400, 290, 10}, {10, 300, 0},
                     {0, 0, 0}};
  // A get copies the smaller of the length given and what is left after the progress: from 290
  // only 10 bytes remain of 300. Progress equal to the whole length is allowed and copies nothing.
  for (const auto& c : cases) {
    std::vector<uint8_t> fill(420, 0xee);
    WriteUser(kAcross, fill.data(), uint32_t(fill.size()));
    CallAnswer a = Call(kGetName, bare_handle_, {kAcross, c.length, c.progress});
    ASSERT_EQ(a.Result(), Success) << c.length << " " << c.progress;
    // On success the progress field ends as the full length of the name, not the bytes copied:
    // length 50 from progress 100 still reports 300.
    EXPECT_EQ(a.block[2].Transferred, sizeof text_) << "the name's length";
    std::vector<uint8_t> got(420);
    ReadUser(kAcross, got.data(), uint32_t(got.size()));
    EXPECT_EQ(memcmp(got.data(), text_ + c.progress, c.copied), 0) << c.length << " " << c.progress;
    EXPECT_EQ(got[c.copied], 0xee) << "nothing beyond the bytes copied";
  }
}

TEST_F(TaskNames, GetResumesWhereAReschedulePreemptedIt) {
  memcpy(named_->ExecutableBuffer, text_, sizeof text_);
  named_->ExecutableLength = sizeof text_;
  std::vector<uint32_t> seen;
  // The 1000 bytes offered are more than the 300 stored, yet the pieces are the same as for a set,
  // because the page end and the 128-byte limit apply in both directions.
  CallAnswer a = Call(kGetExecutable, named_handle_, {kAcross, 1000, 0}, 0, 1,
                      [&](const MessageBuffer* b) { seen.push_back(b[2].Transferred); });
  EXPECT_EQ(a.Result(), Success);
  EXPECT_EQ(seen, (std::vector<uint32_t>{8, 136, 264}));
  EXPECT_EQ(a.block[2].Transferred, sizeof text_);
  char got[sizeof text_];
  ReadUser(kAcross, got, sizeof got);
  EXPECT_EQ(memcmp(got, text_, sizeof text_), 0);
}

}  // namespace
