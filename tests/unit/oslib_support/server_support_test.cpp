// The servers' routines against fakes: a kernel whose transfer-unit and task-control answers
// the test sets, a sleep that records what it was asked, and a CheckSuccess that records.
#include <gtest/gtest.h>

#include <vector>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/support/server_support.h"
#include "oslib/time/waiting.h"

namespace {
uint32_t mtu_calls;
Error task_control_answer = NotSupported;
std::vector<Time> sleeps;
std::vector<Error> checked;
Error mutex_answer = Success;
}  // namespace

// Stands outside the unnamed namespace, like the fakes after it, so that the code under test links
// to it.
Error GetKernelMaximumTransferUnit(Object object, uint32_t* value) {
  EXPECT_EQ(object, kOwnAddressSpace);
  mtu_calls++;
  *value = 9000;
  return Success;
}
Error ReservedTaskCallA(Object, uint32_t code, uint32_t a, uint32_t b, uint32_t* d, uint32_t* e) {
  EXPECT_EQ(code, 5u);
  // A failing answer leaves both outputs unwritten, and success adds 1 to each input, so 10 and 20
  // come back as 11 and 21.
  if (task_control_answer != Success) return task_control_answer;
  *d = a + 1;
  *e = b + 1;
  return Success;
}
Error Sleep(const Time* t) {
  sleeps.push_back(*t);
  return Success;
}
// Returns even on a failure, so the caller runs on and its own result can be tested.
void CheckSuccess(Error e) { checked.push_back(e); }
Error InitializeTaskMutex(TaskMutex*) { return mutex_answer; }
Error LockTaskMutex(TaskMutex*) { return mutex_answer; }
Error UnlockTaskMutex(TaskMutex*) { return mutex_answer; }

// One image asks once: a successful answer replaces 1520 and is kept.  (The machine scenario
// shows a failed first answer keeping 1520.)
TEST(ServerSupport, MaximumTransferUnitAskedOnce) {
  EXPECT_EQ(QueryMaximumTransferUnit(), 9000u);
  // Answered from the kept value: the count stays at 1.
  EXPECT_EQ(QueryMaximumTransferUnit(), 9000u);
  EXPECT_EQ(mtu_calls, 1u);
}

TEST(ServerSupport, SleepMicrosecondsAsATime) {
  // Fraction counts units of 2^-32 second, and a remainder is dropped: 1 us is 4294.97 units and
  // gives 4294.
  const struct {
    uint32_t microseconds;
    Time expected;
  } rows[] = {
      {0, {0, 0}},
      {1, {0, 4294}},
      {500000, {0, 0x7fffffff}},
      {999999, {0, 4294963001u}},
      {1000000, {1, 0}},
      {2500000, {2, 0x7fffffff}},
      {0xffffffffu, {4294, 4154500390u}},  // 967295 us: floor(967295 * 2^32 / 10^6)
  };
  for (const auto& row : rows) {
    // Emptied for each row so that the size check counts this row's calls alone.
    sleeps.clear();
    EXPECT_EQ(SleepMicroseconds(row.microseconds), 0);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].Seconds, row.expected.Seconds) << row.microseconds;
    EXPECT_EQ(sleeps[0].Fraction, row.expected.Fraction) << row.microseconds;
  }
}

TEST(ServerSupport, TaskControlWritesBackOnlyOnSuccess) {
  uint32_t a = 10, b = 20;
  task_control_answer = NotSupported;
  EXPECT_EQ(TaskControlCode5(4, &a, &b), NotSupported);
  EXPECT_EQ(a, 10u);
  EXPECT_EQ(b, 20u);
  task_control_answer = Success;
  EXPECT_EQ(TaskControlCode5(4, &a, &b), Success);
  EXPECT_EQ(a, 11u);
  EXPECT_EQ(b, 21u);
  // The fake writes through both result pointers on success, so the wrapper has to pass it storage
  // of its own here.
  EXPECT_EQ(TaskControlCode5(4, nullptr, nullptr), Success) << "both words are optional";
}

TEST(ServerSupport, TrfsLocksHandFailuresToCheckSuccess) {
  TaskMutex m{};
  checked.clear();
  mutex_answer = Success;
  // The | operator does not short-circuit, so all three calls run; their order is open, which does
  // not matter as each records Success.
  EXPECT_EQ(trfs_mutex_init(&m) | trfs_mutex_lock(&m) | trfs_mutex_unlock(&m), 0);
  mutex_answer = CallerDoesntOwnTheSemaphore;
  // The wrapper returns 0 even when the unlock fails; the error shows up through CheckSuccess
  // alone.
  EXPECT_EQ(trfs_mutex_unlock(&m), 0);
  EXPECT_EQ(trfs_mutex_lock(&m), 0);
  EXPECT_EQ(checked, (std::vector<Error>{Success, Success, Success, CallerDoesntOwnTheSemaphore,
                                         CallerDoesntOwnTheSemaphore}));
}
