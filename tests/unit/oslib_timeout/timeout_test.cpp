// The time-out calls over a scripted kernel.  The script says what has happened to the
// transfer when the task's wait on its sleep alarm ends: nothing yet, a completion delivered
// to the task during the sleep (its completion routine ran), or a transfer that ended after
// the alarm fired and before the call cancels its activity (the kernel answers that status to
// the cancel).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/time/waiting.h"

namespace {

constexpr Object kActivity = 50, kAlarm = 60, kConnection = 70;

TaskDataBlock block;
// The transfer's status as the kernel holds it; WaitingForSend while it is under way.
int32_t transfer_status;
enum class AtWait { kNothing, kCompletionDelivered, kEndsBeforeCancel } at_wait;
int32_t ending_status;
std::vector<uint32_t> started;  // 0x3b receive, 0x3c send
uint32_t alarm_pending;         // expiries not yet consumed
bool alarm_armed;
uint32_t cancels, waits, check_failures;

void Script(AtWait what, int32_t status) {
  std::memset(&block, 0, sizeof block);
  transfer_status = WaitingForSend;
  at_wait = what;
  ending_status = status;
  started.clear();
  alarm_pending = 0;
  alarm_armed = false;
  cancels = waits = check_failures = 0;
}

}  // namespace

Object LibraryClock = 3;
Object StandardTickClock = 3;
Object CurrentTask() { return 4; }
TaskDataBlock* CurrentTaskDataBlock() { return &block; }
void CheckSuccess(Error e) {
  if (e != Success) check_failures++;
}

Error GetClockPermissions(Object, uint32_t* permissions) {
  *permissions = 5;
  return Success;
}
Error DuplicateClock(Object, uint32_t, Object* alarm) {
  *alarm = kAlarm;
  return Success;
}
Error GetClockTime(Object, Time*) { return Failure; }
Error CreateActivity(Object, uint32_t, uint32_t, uint32_t, Object* activity) {
  *activity = kActivity;
  return Success;
}
Error CancelActivity(Object, uint32_t* previous) {
  cancels++;
  if (previous) *previous = uint32_t(transfer_status);
  if (transfer_status == WaitingForSend) transfer_status = ActivityReset;
  return Success;
}
Error GetActivityStatus(Object) { return Error(transfer_status); }
Error AsynchronousReceive(Object, Object connection, uint32_t) {
  EXPECT_EQ(connection, kConnection);
  started.push_back(0x3b);
  return Success;
}
Error AsynchronousSend(Object, Object connection, uint32_t) {
  EXPECT_EQ(connection, kConnection);
  started.push_back(0x3c);
  return Success;
}
Error SetClockAlarm(Object alarm, uint32_t, const Time* absolute, const Time* relative) {
  EXPECT_EQ(alarm, kAlarm);
  alarm_armed = absolute || relative;
  // The completion routine's "now" makes the alarm expire at once.
  if (relative && relative->Seconds == 0 && relative->Fraction == 1) {
    alarm_armed = false;
    alarm_pending++;
  }
  return Success;
}
Error GetClockAlarmCount(Object, uint32_t* count) {
  *count = alarm_pending;
  return Success;
}
Error GetCurrentActivityPriority(Object, uint32_t* priority) {
  *priority = 0;
  return Success;
}
Error SetCurrentActivityPriority(Object, uint32_t) { return Success; }

// The wait on the alarm: it ends by the alarm's expiry, after the script's event.
int32_t SynchronousReceive(Object object, MessageBuffer*) {
  EXPECT_EQ(object, kAlarm);
  waits++;
  if (alarm_pending) {
    alarm_pending--;
    return Success;
  }
  EXPECT_TRUE(alarm_armed) << "a wait on an alarm that was not set would never end";
  switch (at_wait) {
    case AtWait::kNothing:
      break;
    case AtWait::kCompletionDelivered:
      transfer_status = ending_status;
      TimeoutCompletion(uint32_t(uintptr_t(&block.TimeoutJumpBuffer)), nullptr, nullptr, nullptr);
      alarm_pending--;  // this wait takes the expiry the routine caused
      break;
    case AtWait::kEndsBeforeCancel:
      transfer_status = ending_status;  // after the expiry, too late to end the sleep
      break;
  }
  alarm_armed = false;
  return Success;
}

namespace {

// Every order of alarm and completion, for each of the three calls: the call answers the
// transfer's own status whenever the transfer ended before the activity was cancelled, and
// OperationTimedOut only when it had not; the sleep alarm is left disarmed, with no expiry
// pending for the task's next sleep.
TEST(TimeoutCalls, TheTransfersOwnStatusWinsOverTheAlarmUntilTheCancel) {
  struct Case {
    const char* what;
    AtWait at_wait;
    int32_t ending, answer;
  } cases[] = {
      {"nothing before the alarm", AtWait::kNothing, 0, OperationTimedOut},
      {"completed during the sleep", AtWait::kCompletionDelivered, Success, Success},
      {"failed during the sleep", AtWait::kCompletionDelivered, ObjectIsUseless, ObjectIsUseless},
      {"completed between the alarm and the cancel", AtWait::kEndsBeforeCancel, Success, Success},
      {"failed between the alarm and the cancel", AtWait::kEndsBeforeCancel, ObjectIsUseless,
       ObjectIsUseless},
  };
  struct Call {
    const char* name;
    Error (*call)(Object, MessageBuffer*, const Time*);
    uint32_t operation;
  } calls[] = {
      {"ReceiveWithTimeout", ReceiveWithTimeout, 0x3b},
      {"SendWithTimeout", SendWithTimeout, 0x3c},
      {"ReceiveWithDeadline", ReceiveWithDeadline, 0x3b},
  };
  for (const Call& call : calls) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << call.name << ": " << c.what);
      Script(c.at_wait, c.ending);
      MessageBuffer list[1] = {};
      const Time time = {2, 0};
      EXPECT_EQ(call.call(kConnection, list, &time), c.answer);
      EXPECT_EQ(started, std::vector<uint32_t>{call.operation});
      EXPECT_EQ(waits, 1u);
      EXPECT_EQ(cancels, 1u) << "the activity is cancelled once, after the wait";
      EXPECT_FALSE(alarm_armed);
      EXPECT_EQ(alarm_pending, 0u);
      EXPECT_EQ(block.TimeoutJumpBuffer, nullptr) << "a late completion finds no call";
      EXPECT_EQ(check_failures, 0u);
    }
  }
}

}  // namespace
