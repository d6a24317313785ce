// Sleeping on the task's own alarm, and sends and receives bounded by a time.  The alarm and
// the time-out Activity belong to one task (they live in its block), so no lock is taken.
#include "oslib/time/waiting.h"

#include <stddef.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"

namespace {

constexpr uint32_t kAsynchronousReceive = 0x3b, kAsynchronousSend = 0x3c;
// The status word of a time-out call whose transfer has not completed.
constexpr int32_t kNoCompletion = Preempted;

Error EnsureSleepAlarm(TaskDataBlock* block) {
  if (block->SleepAlarm) return Success;
  uint32_t permissions = 0;
  Error e = GetClockPermissions(LibraryClock, &permissions);
  if (e != Success) return e;
  return DuplicateClock(LibraryClock, permissions, &block->SleepAlarm);
}

int32_t WaitOn(Object object) { return SynchronousReceive(object, static_cast<MessageBuffer*>(nullptr)); }

Error SleepOnAlarm(const Time* time, bool absolute) {
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (!block) return Failure;
  Error e = EnsureSleepAlarm(block);
  if (e != Success) return e;
  if (!time || (time->Seconds == 0 && time->Fraction == 0)) return Success;
  e = absolute ? SetClockAlarm(block->SleepAlarm, 0, time, nullptr)
               : SetClockAlarm(block->SleepAlarm, 0, nullptr, time);
  // A time the clock cannot hold means "never".
  if (e == TimeOperationOverflow || e == AlarmIntervalCannotBeNegative)
    e = SetClockAlarm(block->SleepAlarm, 0, &kTimeNever, nullptr);
  CheckSuccess(e);
  CheckSuccess(Error(WaitOn(block->SleepAlarm)));
  return Success;
}

// Statuses of an Activity that has not finished its transfer.
bool InProgress(uint32_t status) {
  switch (Error(status)) {
    case WaitingForReceive: case WaitingForSend: case Waiting: case UserSuspended:
    case WaitingForAReply: case IdleActivity: case ActivityReset: case Preempted:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error Sleep(const Time* relative) {
  if (!relative) return Success;
  if (relative->Seconds < 0) return AlarmIntervalCannotBeNegative;
  return SleepOnAlarm(relative, false);
}

Error SleepSeconds(int32_t seconds) {
  Time t = {seconds, 0};
  SleepOnAlarm(&t, false);
  return Success;
}

Error SleepUntil(const Time* absolute) { return SleepOnAlarm(absolute, true); }

Error CancelSleepAlarm() {
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (!block || !block->SleepAlarm) return Success;
  Error e = SetClockAlarm(block->SleepAlarm, 0, nullptr, nullptr);
  uint32_t count = 0;
  if (GetClockAlarmCount(block->SleepAlarm, &count) == Success && count)
    WaitOn(block->SleepAlarm);
  return e;
}

extern "C" void SaveActivityPriority(JumpBuffer* buffer) {
  uint32_t priority = 0;
  CheckSuccess(GetCurrentActivityPriority(CurrentTask(), &priority));
  buffer->Priority = priority;
}

extern "C" void RestoreActivityPriority(JumpBuffer* buffer) {
  CheckSuccess(SetCurrentActivityPriority(CurrentTask(), buffer->Priority));
}

// The transfer completed while the task sleeps: its status goes into the call's buffer, and
// the sleep is ended by letting the task's alarm expire now.  The routine returns through the
// interrupt vector's finish trap, so the kernel ends the interrupt activity as it must; a jump
// out of the vector would leave the task inside it.
uint32_t TimeoutCompletion(uint32_t user_word, uint32_t*, uint32_t*, uint32_t*) {
  auto* record = reinterpret_cast<JumpBuffer**>(uintptr_t(user_word));
  JumpBuffer* jump = *record;
  // A completion delivered after the call already gave up finds no call to report to.
  if (!jump) return 0;
  auto* block = reinterpret_cast<TaskDataBlock*>(uintptr_t(user_word) -
                                                 offsetof(TaskDataBlock, TimeoutJumpBuffer));
  *record = nullptr;
  jump->Status = GetActivityStatus(block->TimeoutActivity);
  const Time now = {0, 1};
  SetClockAlarm(block->SleepAlarm, 0, nullptr, &now);
  return 0;
}

Error CallWithTimeout(Object connection, MessageBuffer* list, const Time* time,
                      uint32_t absolute, uint32_t operation) {
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (!block) return Failure;
  Error e;
  if (!block->TimeoutActivity) {
    e = CreateActivity(CurrentTask(), 2, 1, uint32_t(uintptr_t(&block->TimeoutJumpBuffer)),
                       &block->TimeoutActivity);
  } else {
    e = CancelActivity(block->TimeoutActivity, nullptr);
  }
  if (e != Success) return e;
  // The sleep alarm exists before the transfer can complete and end the sleep with it.
  e = EnsureSleepAlarm(block);
  if (e != Success) return e;

  JumpBuffer call;
  call.Status = kNoCompletion;
  block->TimeoutCompletionRoutine = uint32_t(uintptr_t(&TimeoutCompletion));
  block->TimeoutJumpBuffer = &call;
  uint32_t list_address = uint32_t(uintptr_t(list));
  e = operation == kAsynchronousSend
          ? AsynchronousSend(block->TimeoutActivity, connection, list_address)
          : AsynchronousReceive(block->TimeoutActivity, connection, list_address);
  if (e != Success) {
    block->TimeoutJumpBuffer = nullptr;
    if (e == WaitingForReceive || e == WaitingForSend || e == ActivityIsAlreadyInUse ||
        e == InterruptNotDismissed)
      return Failure;
    return e;
  }
  // The transfer may complete at once (its peer was waiting), before the sleep's alarm is set:
  // the alarm is set first and the wait skipped when the status is in, since setting it would
  // otherwise undo the completion's early expiry and keep the caller for the whole time.
  bool negative = !absolute && time && time->Seconds < 0;
  if (negative) CheckSuccess(AlarmIntervalCannotBeNegative);
  if (!negative && time && (time->Seconds || time->Fraction)) {
    e = absolute ? SetClockAlarm(block->SleepAlarm, 0, time, nullptr)
                 : SetClockAlarm(block->SleepAlarm, 0, nullptr, time);
    if (e == TimeOperationOverflow || e == AlarmIntervalCannotBeNegative)
      e = SetClockAlarm(block->SleepAlarm, 0, &kTimeNever, nullptr);
    CheckSuccess(e);
    if (*static_cast<volatile int32_t*>(&call.Status) == kNoCompletion)
      CheckSuccess(Error(WaitOn(block->SleepAlarm)));
  }
  // From here a completion no longer reports into this call.
  block->TimeoutJumpBuffer = nullptr;
  if (call.Status != kNoCompletion) {
    // The transfer completed first and ended the sleep.
    CancelActivity(block->TimeoutActivity, nullptr);
    CancelSleepAlarm();
    return Error(call.Status);
  }
  // The time is up; a transfer that finished before the cancel still answers its own status,
  // exactly once.
  uint32_t previous = 0;
  CheckSuccess(CancelActivity(block->TimeoutActivity, &previous));
  if (!InProgress(previous)) {
    CancelSleepAlarm();
    return Error(previous);
  }
  return OperationTimedOut;
}

Error ReceiveWithTimeout(Object connection, MessageBuffer* list, const Time* relative) {
  return CallWithTimeout(connection, list, relative, 0, kAsynchronousReceive);
}

Error SendWithTimeout(Object connection, MessageBuffer* list, const Time* relative) {
  return CallWithTimeout(connection, list, relative, 0, kAsynchronousSend);
}

Error ReceiveWithDeadline(Object connection, MessageBuffer* list, const Time* absolute) {
  return CallWithTimeout(connection, list, absolute, 1, kAsynchronousReceive);
}

#if !FIRMWARE_KERNEL
Error GetCurrentTime(Time* now) {
  if (StandardTickClock && GetClockTime(StandardTickClock, now) == Success) return Success;
  // No standard library time exists in this image yet: the time is unknown.
  now->Seconds = -1;
  now->Fraction = 0;
  return Failure;
}
#endif
