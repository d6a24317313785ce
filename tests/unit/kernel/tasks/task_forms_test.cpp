// The kernel-space forms: the calling kernel task is a task of KernelSpace, Task handles are
// slot addresses, and the preemption point is this binary's own, which plays the main loop's
// pass for a parked form and arms the next forced reschedule.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/support/form_preemption_point.h"
#include "kernel/tasks/task_info.h"
#include "tests/unit/kernel/tasks/task_fixture.h"


namespace {

// Calls the kernel-space forms directly as C++ functions and checks both their answers and the
// task records they change. The fixture makes a calling task, installs it as CurrentTaskRecord,
// and makes a second task that the calls act on. Pointers to the test's own buffers go to the name
// calls as 32-bit words, so those buffers must lie at addresses that fit. Preemption is driven by
// globals: RescheduleTestCountdown forces the first reschedule, form_rearm the later ones, and
// form_parks counts the parked passes.
uint32_t AddressOf(const void* p) { return uint32_t(uintptr_t(p)); }

class TaskForms : public TaskTest {
 protected:
  // The base SetUp comes first because MakeTask needs the world it builds. Pages 2 and 0 are taken
  // here, which leaves page 1 free for a test's own task.
  void SetUp() override {
    TaskTest::SetUp();
    form_parks = 0;
    form_rearm = 0;
    kernel_caller_ = MakeTask(2, 0, 0, KernelSpace, &caller_handle_);
    kernel_caller_->MaximumPriority = 200;
    CurrentTaskRecord = kernel_caller_;
    task_ = MakeTask(0, 300, 300, KernelSpace, &handle_);
  }
  // Rearming stops before the base teardown, so no forced reschedule carries over into later work.
  void TearDown() override {
    form_rearm = 0;
    TaskTest::TearDown();
  }
  TaskRecord* kernel_caller_;
  TaskRecord* task_;
  Object caller_handle_, handle_;
};

TEST_F(TaskForms, NameCopiesRepeatUntilDone) {
  // 300 bytes fill the name buffer to its capacity exactly. The terminator expected at index 300
  // shows that the buffer has room for one byte past that capacity.
  char text[300];
  for (uint32_t i = 0; i < sizeof text; i++) text[i] = char('a' + i % 26);
  form_rearm = 1;
  RescheduleTestCountdown = 1;
  ASSERT_EQ(SetTaskName(handle_, AddressOf(text), sizeof text), Success);
  EXPECT_EQ(form_parks, 2u) << "pieces of 128, 128 and 44 bytes";
  EXPECT_EQ(task_->NameLength, sizeof text);
  EXPECT_EQ(memcmp(task_->NameBuffer, text, sizeof text), 0);
  EXPECT_EQ(task_->NameBuffer[sizeof text], 0);

  // 260 bytes go as 128, 128 and 4, so there are again two parks. The countdown is set anew so
  // that this call's first test forces a reschedule too.
  form_parks = 0;
  RescheduleTestCountdown = 1;
  ASSERT_EQ(SetTaskExecutableFile(handle_, AddressOf(text), 260), Success);
  EXPECT_EQ(form_parks, 2u);
  form_rearm = 0;
  EXPECT_EQ(task_->ExecutableLength, 260u);

  struct {
    uint32_t length, copied;
  } const cases[] = {{0, 0}, {5, 5}, {1000, 260}};
  // The third case offers room for 1000 bytes but gets only the 260 stored, which is why a
  // 300-byte buffer is enough. The '#' after the copied bytes shows that no terminator is written,
  // and whole reports 260 however little was asked for.
  for (const auto& c : cases) {
    char out[300];
    memset(out, '#', sizeof out);
    uint32_t whole = 0;
    ASSERT_EQ(GetTaskExecutableFile(handle_, AddressOf(out), c.length, &whole), Success);
    EXPECT_EQ(whole, 260u);
    EXPECT_EQ(memcmp(out, text, c.copied), 0);
    EXPECT_EQ(out[c.copied], '#');
  }
  Object bare;
  MakeTask(1, 0, 0, KernelSpace, &bare);
  uint32_t whole = 77;
  EXPECT_EQ(GetTaskExecutableFile(bare, 0, 0, &whole), ExecutableFileUnknown);
  EXPECT_EQ(whole, 77u);
  EXPECT_EQ(SetTaskName(bare, AddressOf(text), 4), TaskCantHaveAName);
}

TEST_F(TaskForms, EveryAttemptChecksTheHandle) {
  Object semaphore;
  KernelObject* s = AllocateObject(KernelSpace, &semaphore, ClassRecord(kClassSemaphore));
  Object link;
  KernelObject* l = CreateLinkObject(task_->TaskObject, KernelSpace, &link);
  uint32_t value = 0;
  EXPECT_EQ(GetTaskArgument(Object(0), &value), NULLObjectSpecified);
  EXPECT_EQ(GetTaskArgument(semaphore, &value), IncorrectObjectType);
  task_->Argument = 0x77;
  EXPECT_EQ(GetTaskArgument(link, &value), Success) << "a Link is followed";
  EXPECT_EQ(value, 0x77u);
  // Marking the object itself useless must stop calls through the direct handle and through the
  // Link alike. Argument still holding 0x77 afterwards proves that neither refused call wrote its
  // 1.
  task_->TaskObject->StateFlags |= kObjectUseless;
  EXPECT_EQ(SetTaskArgument(handle_, 1), ObjectIsUseless);
  EXPECT_EQ(SetTaskArgument(link, 1), ObjectIsUseless);
  task_->TaskObject->StateFlags &= ~kObjectUseless;
  EXPECT_EQ(task_->Argument, 0x77u);

  // The source of a quota is checked the same way.
  EXPECT_EQ(SetTaskMaximumPriorityAndWeight(handle_, Object(0), 50, 0), NULLObjectSpecified);
  EXPECT_EQ(SetTaskMaximumPriorityAndWeight(handle_, semaphore, 50, 0), IncorrectObjectType);
  CloseLink(l, nullptr);
  FreeObject(KernelSpace, l);
  FreeObject(KernelSpace, s);
}

TEST_F(TaskForms, WordsThroughTheForms) {
  KernelLastCaller = 0;
  ASSERT_EQ(SetTaskArgument(handle_, 0xabcd), Success);
  EXPECT_NE(KernelLastCaller, 0u) << "the form records its calling site";
  uint32_t a = 0, b = 0;
  ASSERT_EQ(GetTaskArgument(handle_, &a), Success);
  EXPECT_EQ(a, 0xabcdu);
  EXPECT_EQ(GetTaskArgument(handle_, nullptr), MustNotBeNULL);

  // Only the low byte is kept: 0x341 is stored as 0x41.
  ASSERT_EQ(SetTaskRunFlags(handle_, 0x341), Success);
  ASSERT_EQ(GetTaskRunFlags(handle_, &a), Success);
  EXPECT_EQ(a, 0x41u);
  ASSERT_EQ(SetTaskStackLimits(handle_, 0x1000, 0x2000), Success);
  ASSERT_EQ(GetTaskStackLimits(handle_, &a, &b), Success);
  EXPECT_EQ(a, 0x1000u);
  EXPECT_EQ(b, 0x2000u);
  ASSERT_EQ(SetTaskInheritedWords(handle_, 5, 6, 7), Success);
  EXPECT_EQ(task_->InheritedWords[0], 5u);
  EXPECT_EQ(task_->InheritedWords[1], 6u);
  ASSERT_EQ(SetTaskInterruptVector(handle_, 0x123450), Success);
  EXPECT_EQ(task_->InterruptVector, 0x123450u);
  EXPECT_EQ(task_->HasInterruptVector, 1u);
  ASSERT_EQ(PostTaskAgentEvent(handle_, 9), Success);
  EXPECT_EQ(task_->AgentWords[kAgentHostCallReasonWord], 9u);
  ASSERT_FALSE(PostedEvents.empty());
  EXPECT_EQ(PostedEvents.back().event, kAgentHostCallReasonEvent);
}

TEST_F(TaskForms, PrioritiesAndTimersOfTheCallingKernelTask) {
  // The Initial task's pattern: a new task gets its quota from the creator, then its priority.
  kernel_caller_->MaximumWeight = 5;
  task_->MaximumWeight = 0;
  ASSERT_EQ(SetTaskMaximumPriorityAndWeight(handle_, caller_handle_, 200, 2), Success);
  EXPECT_EQ(kernel_caller_->MaximumWeight, 3u);
  ASSERT_EQ(SetTaskPriorityAndWeight(handle_, 200, 2, 0), Success);
  // At the task's maximum priority its weight is bounded by its quota, so 3 against 2 is refused.
  // The next call passes that check with weight 1 and fails only because it asks for the front at
  // 200, the caller's own maximum.
  EXPECT_EQ(SetTaskPriorityAndWeight(handle_, 200, 3, 0), TooMuchWeight);
  EXPECT_EQ(SetTaskPriorityAndWeight(handle_, 200, 1, 1),
            CantPutAnotherTaskAtTheFrontOfItsMaximumPriority);
  uint32_t p = 0, w = 0;
  ASSERT_EQ(GetTaskPriorityAndWeight(handle_, &p, &w), Success);
  EXPECT_EQ(p, 200u);
  EXPECT_EQ(w, 2u);
  ASSERT_EQ(GetTaskMaximumPriorityAndWeight(handle_, &p, &w), Success);
  EXPECT_EQ(p, 200u);
  EXPECT_EQ(w, 2u);

  // The caller's own slice, half a second here, limits what it may give: one second is refused and
  // a quarter accepted. At 60 ticks a second the quarter becomes 15 ticks.
  kernel_caller_->Timers[0] = {0, 0x80000000u};
  const Time second = {1, 0}, quarter = {0, 0x40000000u};
  EXPECT_EQ(SetTaskTimer(handle_, 0, &second), SliceTooLong);
  ASSERT_EQ(SetTaskTimer(handle_, 0, &quarter), Success);
  EXPECT_EQ(SetTaskTimer(handle_, 0, nullptr), MustNotBeNULL);
  Time t = {};
  ASSERT_EQ(GetTaskTimer(handle_, 0, &t), Success);
  EXPECT_EQ(t.Seconds, 0);
  EXPECT_EQ(t.Fraction, 0x40000000u);
  EXPECT_EQ(task_->SliceTicks, 15u);
  EXPECT_EQ(GetTaskTimer(handle_, 5, &t), IllegalTimer);
}

}  // namespace
