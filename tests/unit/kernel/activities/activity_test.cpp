#include <gtest/gtest.h>

#include "kernel/activities/activity.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/unit/kernel/activities/transfer_world.h"

namespace {

constexpr uint32_t kVector = 0x10400, kProgramCounter = 0x10800;
constexpr uint32_t kStackTop = kUserPage0 + 0x2000;

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildTransferWorld();
    task = Tw.user_task;
    primary = StartUserTask(kVector, false);
    ASSERT_NE(primary, nullptr);
    task->Running = 1;
    SetTaskStackPointer(task, kStackTop);
    SetTaskProgramCounter(task, kProgramCounter);
  }

  // A notify activity that completed and is about to interrupt the task.
  KernelObject* CompletedNotify(uint32_t user_word) {
    Error error;
    KernelObject* a = NewActivity(Tw.user, task, 20, true, user_word, nullptr, &error);
    CompleteActivity(a, Success);
    return a;
  }

  TaskRecord* task = nullptr;
  KernelObject* primary = nullptr;
};

TEST_F(ActivityTest, NotifyInterruptWritesItsFrameAndTheFinishPutsTheTaskBack) {
  KernelObject* n = CompletedNotify(0x5151);
  EXPECT_EQ(StartHeapRoot(task), n);
  ASSERT_EQ(PrepareTaskActivity(task), 1);
  EXPECT_EQ(CurrentInterruptActivity(task), n);
  EXPECT_EQ(GetTaskStackPointer(task), kStackTop - 32);
  EXPECT_EQ(GetTaskProgramCounter(task), kVector);
  uint32_t frame[5];
  ReadUser(kStackTop - 32, frame, sizeof frame);
  EXPECT_EQ(frame[0], 0x5151u);
  EXPECT_EQ(frame[1] | frame[2] | frame[3], 0u);
  EXPECT_EQ(frame[4], kProgramCounter);

  // The routine asks to continue elsewhere; the finish trap ends the interrupt.
  uint32_t elsewhere = kProgramCounter + 0x40;
  WriteUser(kStackTop - 32 + 16, &elsewhere, 4);
  FinishTaskInterrupt(task);
  EXPECT_EQ(PrepareTaskActivity(task), 0);
  EXPECT_EQ(GetTaskStackPointer(task), kStackTop);
  EXPECT_EQ(GetTaskProgramCounter(task), elsewhere);
  EXPECT_EQ(CurrentInterruptActivity(task), primary);
  EXPECT_EQ(ActivityStatus(n), IdleActivity);
  EXPECT_FALSE(n->StateFlags & kActivityRunning);
  EXPECT_EQ(PrepareTaskActivity(task), 1) << "the primary activity runs the task's code again";
}

// A frame that cannot be read back is the task's address fault: the interrupt ends and the
// task stops with the exception instead of being picked for the same end for ever.
TEST_F(ActivityTest, AnUnreadableFrameEndsTheInterruptAndStopsTheTask) {
  KernelObject* n = CompletedNotify(1);
  ASSERT_EQ(PrepareTaskActivity(task), 1);
  FinishTaskInterrupt(task);
  SetTaskStackPointer(task, kUserUnmapped + 0x100);
  EXPECT_EQ(PrepareTaskActivity(task), 0);
  EXPECT_EQ(task->Status, uint32_t(kTaskStoppedByException));
  EXPECT_EQ(task->ExceptionCode, 0xdead0100u);
  EXPECT_EQ(task->ExceptionAddress, kUserUnmapped + 0x100);
  EXPECT_EQ(CurrentInterruptActivity(task), primary);
  EXPECT_EQ(ActivityStatus(n), IdleActivity);
  EXPECT_FALSE(TaskIsQueued(task));
}

// A stack that cannot take the frame stops the task; the delivery waits for its resumption.
TEST_F(ActivityTest, AStackThatCannotTakeTheFrameStopsTheTask) {
  KernelObject* n = CompletedNotify(1);
  SetTaskStackPointer(task, kUserReadOnly + 0x100);
  EXPECT_EQ(PrepareTaskActivity(task), 0);
  EXPECT_EQ(task->Status, uint32_t(kTaskStoppedByException));
  EXPECT_EQ(task->ExceptionCode, 0xdead0200u);
  EXPECT_FALSE(TaskIsQueued(task));
  EXPECT_TRUE(n->StateFlags & kActivityDeliverPending);
  SetTaskStackPointer(task, kStackTop);
  EXPECT_EQ(ResumeTask(task, 0), Success);
  EXPECT_EQ(PrepareTaskActivity(task), 1);
  EXPECT_EQ(GetTaskProgramCounter(task), kVector);
}

// A completion of lower priority than the waiting interrupt activity does not end the wait;
// raising its priority does, and the results reach the task's memory.
TEST_F(ActivityTest, AWaitTakesOnlyCompletionsOfItsRankAndWritesTheResults) {
  primary->ClassWords[kActivityPriorityWord] = 10;
  Error error;
  KernelObject* low = NewActivity(Tw.user, task, 5, false, 0xbeef, nullptr, &error);
  CompleteActivity(low, OtherEndOfTransferAborted);
  const uint32_t user_at = kUserPage0 + 0x100, status_at = kUserPage0 + 0x104;
  uint32_t user = 0, status = 0;
  EXPECT_EQ(WaitForActivity(task->TaskObject, user_at, status_at, &user, &status), Preempted);
  EXPECT_EQ(task->Status, uint32_t(kTaskPending));
  EXPECT_EQ(SetActivityPriority(low, 12), Success);
  EXPECT_EQ(task->Status, uint32_t(kTaskRunning));
  ASSERT_EQ(PrepareTaskActivity(task), 1);
  uint32_t words[2];
  ReadUser(user_at, words, sizeof words);
  EXPECT_EQ(words[0], 0xbeefu);
  EXPECT_EQ(words[1], uint32_t(OtherEndOfTransferAborted));
  EXPECT_EQ(task->Context.Frame.R3, uint32_t(Success));
  EXPECT_EQ(CheckForActivity(task->TaskObject, &user, &status), NoActivityReady);
}

}  // namespace
