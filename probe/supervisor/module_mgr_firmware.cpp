// The module port over the supervisor's objects: the kernel service's statistics, the
// identity channel, and the activities, semaphore and clock with which a start waits for the
// module it started.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/arguments.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/supervisor/kernel_service_client.h"
#include "probe/supervisor/module_mgr.h"
#include "probe/supervisor/module_mgr_port.h"
#include "probe/supervisor/supervisor.h"

namespace {

// The three activities' user words: the module-started semaphore, the task's notifications,
// the module clock.
constexpr uint32_t kStartedWord = 1, kTaskWord = 2, kClockWord = 3;
// Given to all three activities alike; which of them completed is told by the user word, not by
// the priority.
constexpr uint32_t kActivityPriority = 255;
constexpr uint32_t kClockPermissions = 5;
// Only a task's ends notify: exited (5), stopped by an exception (3), terminated (6), no
// process (7).
constexpr uint32_t kEndNotifications = 0xffffff17;
constexpr uint32_t kExited = 5, kStoppedByException = 3, kTerminated = 6, kNoProcess = 7;
// Bounds both waits of a start: the clock alarm in mm_port_wait_target_server and the semaphore
// receive in mm_port_wait_xswitches.
constexpr Time kStartWait = {10, 0};

Object activities[3];  // by user word - 1
Object started_semaphore;
Object module_clock;

bool ended(uint32_t status) {
  return status == kExited || status == kStoppedByException || status == kTerminated ||
         status == kNoProcess;
}

// A failed query counts as kNoProcess, which ended() accepts, so a wait stops on a task that can
// no longer be asked.
uint32_t task_status(uint32_t task) {
  uint32_t status = 0, a = 0, b = 0;
  if (GetTaskStatus(Object(task), &status, &a, &b) != Success) return kNoProcess;
  return status;
}

}  // namespace

uint32_t mm_port_free_pages(uint32_t* pages) {
  return kernel_service_statistics(kSuperKernelService, nullptr, nullptr, nullptr, nullptr, pages,
                                   nullptr);
}

// The name is counted with its NUL, so "abc" goes as 4 bytes; a null name goes as address 0 with
// length 0.
int32_t mm_port_announce(const char* name, uint32_t version, uint32_t target_server) {
  MessageBuffer list[2];
  list[0] = {kBufferValue, version, target_server, 0};
  list[1] = {kBufferData | kBufferLast, uint32_t(uintptr_t(name)),
             name ? uint32_t(strlen(name) + 1) : 0, 0};
  return SynchronousSend(kSuperIdentityChannel, list);
}

// The first call creates the objects; later calls bring the same objects back to idle. Each step
// runs only while the ones before it succeeded, and what was created before a failure is kept for
// the next call.
int32_t mm_port_prepare_start(void) {
  Error e = Success;
  for (uint32_t i = 0; i < 3 && e == Success; i++) {
    if (!activities[i])
      e = CreateActivity(CurrentTask(), kActivityPriority, 0, i + 1, &activities[i]);
    else
      e = CancelActivity(activities[i], nullptr);
  }
  uint32_t old = 0;
  if (e == Success)
    e = started_semaphore ? ClearSemaphore(started_semaphore, &old)
                          : CreateCountingSemaphore(0, &started_semaphore);
  // A count left from an earlier start would let mm_port_wait_xswitches return at once.
  if (e == Success) e = ClearSemaphore(kSuperXswitchConnected, &old);
  if (e == Success) {
    if (!module_clock) {
      e = DuplicateClock(StandardTickClock, kClockPermissions, &module_clock);
    } else {
      // The alarm is put off before its count is cleared; in the other order it could expire in
      // between and leave a count behind.
      e = SetClockAlarm(module_clock, 0, &kTimeNever, nullptr);
      if (e == Success) e = ClearClockAlarmCount(module_clock, &old);
    }
  }
  return int32_t(e);
}

int32_t mm_port_wait_target_server(module_record* record, uint32_t task, const char* name) {
  (void)record;
  uint32_t old = 0;
  ClearClockAlarmCount(module_clock, &old);
  CheckSuccess(SetClockAlarm(module_clock, 0, nullptr, &kStartWait));
  // The clock and semaphore receives are posted once; the task's is posted again on each pass,
  // because a receive completes only once.
  CheckSuccess(AsynchronousReceive(activities[kClockWord - 1], module_clock, 0));
  CheckSuccess(AsynchronousReceive(activities[kStartedWord - 1], started_semaphore, 0));
  uint32_t saved_mask = 0;
  GetTaskNotificationMask(Object(task), &saved_mask);
  // The low byte 0x17 is 00010111, whose zero bits are 3, 5, 6 and 7, the statuses ended()
  // accepts. The mask is set before the status is read, so an earlier end shows in that status and
  // a later one notifies.
  SetTaskNotificationMask(Object(task), kEndNotifications);
  uint32_t status = task_status(task);
  uint32_t outcome = kTaskWord;
  while (!ended(status)) {
    AsynchronousReceive(activities[kTaskWord - 1], Object(task), 0);
    uint32_t word = 0, activity_status = 0;
    WaitForActivity(&word, &activity_status);
    status = task_status(task);
    if (word == kTaskWord) continue;
    outcome = word;
    break;
  }
  // Receives that did not complete are still pending and would otherwise answer during a later
  // wait.
  for (Object a : activities) CancelActivity(a, nullptr);
  SetClockAlarm(module_clock, 0, &kTimeNever, nullptr);
  SetTaskNotificationMask(Object(task), saved_mask);
  // Only the clock makes this a failure. A task that ended returns 0 just like one that reported;
  // the printed text alone tells them apart.
  if (outcome == kClockWord) {
    dtrap_printf("module_mgr.c", __LINE__, "Timed out waiting for %s to load", name);
    return PB_OS_OPERATION_TIMED_OUT;
  }
  pb_printf("Finished loading %s (%s)\n", name,
            outcome == kStartedWord ? "notified" : "initial exited");
  return 0;
}

int32_t mm_port_wait_xswitches(void) {
  return int32_t(ReceiveWithTimeout(kSuperXswitchConnected, nullptr, &kStartWait));
}

// The semaphore counts, so a report made before the waiter has posted its receive is not lost.
void mm_port_release_started(void) { ReleaseSemaphore(started_semaphore); }

void mm_port_close_task(uint32_t task) { CloseObject(Object(task)); }

// Works on 32-bit words, so it relies on uintptr_t being 32 bits wide here.
bool mm_port_compare_and_swap(uintptr_t* word, uintptr_t expected, uintptr_t value) {
  return CompareAndSwap(reinterpret_cast<volatile uint32_t*>(word), uint32_t(expected),
                        uint32_t(value)) == 0;
}

void mm_port_sleep_second(void) { SleepSeconds(1); }

int32_t mm_port_register_arguments(const char* child, uint32_t count, const char* const* strings) {
  return RegisterArguments(child, count, strings);
}
