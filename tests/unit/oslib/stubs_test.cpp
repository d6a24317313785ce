// The generated stubs against a scripted kernel: each trap is recorded with a copy of its block,
// and the script answers the trap result and fills the block as the kernel would.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "oslib/calls/stub_support.h"

namespace {

struct Trap {
  Object object;
  const MessageBuffer* block;
  uint32_t mode;
  std::vector<MessageBuffer> copy;
};

std::vector<Trap> traps;
std::function<int32_t(MessageBuffer*, size_t)> kernel;

struct StubTest : ::testing::Test {
  void SetUp() override {
    traps.clear();
    kernel = [](MessageBuffer*, size_t) { return 0; };
  }
};

}  // namespace

Object CurrentTask() { return 0x44; }

extern "C" int32_t SystemCallTrap(Object object, const void* block, uint32_t mode, uint32_t) {
  auto* b = static_cast<MessageBuffer*>(const_cast<void*>(block));
  // The kernel reads and writes a whole ten-entry block whatever the call's own entries are;
  // touching the last word finds a shorter block on the stub's frame (the sanitizer reports it).
  volatile uint32_t last = b[kCallBlockEntries - 1].Transferred;
  b[kCallBlockEntries - 1].Transferred = last;
  size_t n = 0;
  while (!(b[n].Flags & kBufferLast)) n++;
  traps.push_back({object, b, mode, std::vector<MessageBuffer>(b, b + n + 1)});
  return kernel(b, traps.size());
}

namespace {

TEST_F(StubTest, ThePreemptedCallTrapsAgainWithTheSameBlockAndAnswersOnce) {
  kernel = [](MessageBuffer* b, size_t n) {
    if (n < 3) return int32_t(Preempted);
    b[3].Address = 17;  // the output
    b[4].Address = Success;
    return 0;
  };
  uint32_t value = 0;
  EXPECT_EQ(ClearSemaphore(9, &value), Success);
  ASSERT_EQ(traps.size(), 3u);
  for (const Trap& t : traps) {
    EXPECT_EQ(t.block, traps[0].block);
    EXPECT_EQ(t.object, 9u);
    EXPECT_EQ(t.mode, uint32_t(kTrapExecute));
  }
  EXPECT_EQ(value, 17u);
  // The block as the kernel first saw it: number, wanted pointer, object, output, Error.
  const auto& b = traps[0].copy;
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].Address, 0x75u);
  EXPECT_EQ(b[1].Address, uint32_t(uintptr_t(&value)));
  EXPECT_EQ(b[2].Flags, kBufferObjectByHandle | kBufferLastInput);
  EXPECT_EQ(b[2].Address, 9u);
  EXPECT_EQ(b[3].Address, 0u);
  EXPECT_EQ(b[4].Flags, kBufferLast);
  for (const auto& e : b) EXPECT_EQ(e.Transferred, 0u);
}

TEST_F(StubTest, OutputsAreCopiedOnlyOnSuccessAndNeverThroughANullPointer) {
  const struct { int32_t trap; Error error; Error answer; bool written; } cases[] = {
      {0, Success, Success, true},
      {12, Success, IncorrectObjectType, false},
      {0, IllegalPriority, IllegalPriority, false},
  };
  for (const auto& c : cases) {
    kernel = [&](MessageBuffer* b, size_t) {
      b[3].Address = 7;
      b[4].Address = 8;
      b[5].Address = uint32_t(c.error);
      return c.trap;
    };
    uint32_t priority = 0x99, weight = 0x99;
    EXPECT_EQ(GetTaskPriorityAndWeight(3, &priority, &weight), c.answer);
    EXPECT_EQ(priority, c.written ? 7u : 0x99u);
    EXPECT_EQ(weight, c.written ? 8u : 0x99u);
    EXPECT_EQ(GetTaskPriorityAndWeight(3, nullptr, &weight), c.answer);
    EXPECT_EQ(traps.back().copy[1].Address, 0u);  // not wanted
  }
}

TEST_F(StubTest, TimeOutputsAndOptionalTimeInputs) {
  kernel = [](MessageBuffer* b, size_t) {
    if (b[0].Address == 0x45) {
      b[3].Address = uint32_t(-5);
      b[3].Length = 0x80000000u;
      b[4].Address = Success;
    } else {
      b[6].Address = Success;
    }
    return 0;
  };
  Time now = {0, 0};
  EXPECT_EQ(GetClockTime(6, &now), Success);
  EXPECT_EQ(now.Seconds, -5);
  EXPECT_EQ(now.Fraction, 0x80000000u);

  Time interval = {2, 3};
  EXPECT_EQ(SetClockAlarm(6, 0, nullptr, &interval), Success);
  const auto& b = traps.back().copy;
  EXPECT_EQ(b[1].Address, 0u);  // no first time given
  EXPECT_EQ(b[1].Length, uint32_t(uintptr_t(&interval)));
  EXPECT_EQ(b[5].Address, 2u);
  EXPECT_EQ(b[5].Length, 3u);
}

TEST_F(StubTest, TheSpecialForms) {
  // The mutex obtain answers its trap result and reads no Error entry.
  kernel = [](MessageBuffer* b, size_t) {
    b[4].Address = Failure;
    return int32_t(Success);
  };
  EXPECT_EQ(ObtainMutexSemaphore(5, 0x1000, 0x1008), Success);
  EXPECT_EQ(traps.back().copy[2].Address, 0x1000u);

  // Calls on the own AddressSpace trap on Object 1; CreateConnection's options are 0.
  kernel = [](MessageBuffer* b, size_t) {
    b[2].Address = 21;
    b[3].Address = 22;
    b[4].Address = Success;
    return 0;
  };
  Object first = 0, second = 0;
  EXPECT_EQ(CreateConnection(&first, &second), Success);
  EXPECT_EQ(traps.back().object, 1u);
  EXPECT_EQ(traps.back().copy[1].Address | traps.back().copy[1].Length, 0u);
  EXPECT_EQ(traps.back().copy[2].Flags, kBufferObjectMoved);
  EXPECT_EQ(first, 21u);
  EXPECT_EQ(second, 22u);

  // WaitForActivity traps on the caller's Task and names its own result words as inputs.
  kernel = [](MessageBuffer* b, size_t) {
    *reinterpret_cast<uint32_t*>(uintptr_t(b[3].Address)) = 0xabc;
    *reinterpret_cast<uint32_t*>(uintptr_t(b[4].Address)) = 81;
    b[7].Address = Success;
    return 0;
  };
  uint32_t user_word = 0, status = 0;
  EXPECT_EQ(WaitForActivity(&user_word, &status), Success);
  EXPECT_EQ(traps.back().object, 0x44u);
  EXPECT_NE(traps.back().copy[2].Address, 0u);
  EXPECT_EQ(traps.back().copy[3].Address, uint32_t(uintptr_t(&traps.back().block[5].Address)));
  EXPECT_EQ(user_word, 0xabcu);
  EXPECT_EQ(status, 81u);

  // CheckForActivity is the non-blocking form: its selector entry is 0.
  kernel = [](MessageBuffer* b, size_t) {
    b[3].Address = 1;
    b[4].Address = 2;
    b[5].Address = Success;
    return 0;
  };
  EXPECT_EQ(CheckForActivity(&user_word, &status), Success);
  EXPECT_EQ(traps.back().copy[2].Address, 0u);
  EXPECT_EQ(user_word, 1u);
  EXPECT_EQ(status, 2u);
}

TEST_F(StubTest, TheExecutableNameLengthComesBackFromTheBufferEntry) {
  kernel = [](MessageBuffer* b, size_t) {
    b[2].Transferred = 12;
    b[3].Address = Success;
    return 0;
  };
  uint32_t length = 0;
  EXPECT_EQ(GetTaskExecutableFile(4, 0, 0, &length), Success);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(traps.back().copy[2].Flags, kBufferData | kBufferLastInput);
}

}  // namespace
