// The kernel's copy of the OS library, started by a kernel task that stands in for Initial:
// three tasks made with CreateTaskWithHeapStack contend on one TaskMutex, keep their own errno
// and task-key values across switches, and the slot list stays dense when the task of slot 1
// is closed; CheckSuccess halts only its caller and returns when it is resumed; the sleeps on
// the task's own alarm and a receive bounded by a time.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/calls/call_interface.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"
#include "tests/machine/kernel_common/hand_built_program.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/oslib_core/program_layout.h"

const char ScenarioName[] = "oslib_core";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kWorkers = 3;

TaskMutex mutex;
TaskKey* key;
uint32_t destructor_calls, destructor_value;

struct Worker {
  Object task;
  int32_t foreign_unlock = -2, lock = -2, unlock = -2;
  bool owned_when_woken, errno_kept, key_kept, check_returned;
};
Worker workers[kWorkers + 1];
uint32_t started;

void CountDestructor(uint32_t value) {
  destructor_calls++;
  destructor_value = value;
}

void HaltMe() { HaltTask(CurrentTask()); }

bool OwnValuesKept(uint32_t i) {
  uint32_t value = 0;
  return errno == int(100 + i) && GetTaskKey(key, &value) == Success && value == 1000 + i;
}

// Each worker: its own errno and key value; worker 1 takes the mutex and waits to be resumed,
// the others try a foreign unlock, then queue on the mutex in the kernel.
void WorkerEntry() {
  uint32_t i = ++started;
  Worker& w = workers[i];
  errno = int(100 + i);
  SetTaskKey(key, 1000 + i);
  if (i == 1) {
    w.lock = LockTaskMutex(&mutex);
    HaltMe();
  } else {
    w.foreign_unlock = UnlockTaskMutex(&mutex);
    w.lock = LockTaskMutex(&mutex);
    w.owned_when_woken = (mutex.Owner | 1) == (TaskMutexIdentity() | 1);
  }
  w.errno_kept = errno == int(100 + i);
  w.key_kept = OwnValuesKept(i);
  w.unlock = UnlockTaskMutex(&mutex);
  HaltMe();
  if (i == 2) {
    CheckSuccess(ArgumentError);
    w.check_returned = true;
  }
  for (;;) HaltMe();
}

TaskRecord* RecordOf(Object task) {
  return TaskOfObject(reinterpret_cast<KernelObject*>(uintptr_t(task)));
}

void MutexContention() {
  Check(InitializeTaskMutex(&mutex) == Success && mutex.Semaphore != 0,
        "InitializeTaskMutex makes its binary semaphore");
  Check(AllocateTaskKey(&key, CountDestructor) == Success && key, "AllocateTaskKey");
  TaskKey* again = key;
  Check(AllocateTaskKey(&again, nullptr) == OperationAlreadyPerformed && again == key,
        "a key variable that holds a key is left alone");

  // One task's lock, lock, unlock, unlock: no kernel call at all.
  KernelLastCaller = 0;
  Error a = LockTaskMutex(&mutex), b = LockTaskMutex(&mutex);
  uint32_t count = mutex.Count;
  Error c = UnlockTaskMutex(&mutex), d = UnlockTaskMutex(&mutex);
  Check(a == Success && b == Success && count == 2 && c == Success && d == Success,
        "lock, lock, unlock, unlock", count);
  Check(mutex.Owner == 0 && mutex.Count == 1 && mutex.Waiters == 0 && KernelLastCaller == 0,
        "leaves {0, 1, 0} without a kernel call", mutex.Owner, KernelLastCaller);

  for (uint32_t i = 1; i <= kWorkers; i++)
    Check(CreateTaskWithHeapStack(110, uint32_t(uintptr_t(&WorkerEntry)), 8192, "Worker",
                                  &workers[i].task) == Success,
          "CreateTaskWithHeapStack", i);
  for (uint32_t i = 1; i <= kWorkers; i++) {
    TaskDataBlock* block = GetTaskDataBlock(workers[i].task);
    Check(block && block->Task == workers[i].task && block->Slot.Number == i + 1,
          "each task's block names it, in the slot after the initial task's", i,
          block ? block->Slot.Number : 0);
  }
  RunTask(workers[1].task);
  Check(workers[1].lock == Success && (mutex.Owner | 1) == (workers[1].task | 1),
        "the first worker takes the free mutex", mutex.Owner);
  RunTask(workers[2].task);
  RunTask(workers[3].task);
  Check(workers[2].foreign_unlock == CallerDoesntOwnTheSemaphore &&
            workers[3].foreign_unlock == CallerDoesntOwnTheSemaphore,
        "an unlock by a task that does not own it answers 140", workers[2].foreign_unlock);
  Check((mutex.Owner & 1) && (mutex.Owner | 1) == (workers[1].task | 1) && mutex.Waiters == 2,
        "two waiters: the waiter flag in Owner and Waiters 2", mutex.Owner, mutex.Waiters);
  RunTask(workers[1].task);
  for (uint32_t i = 1; i <= kWorkers; i++) {
    Check(workers[i].unlock == Success, "each worker unlocks", i, uint32_t(workers[i].unlock));
    Check(workers[i].errno_kept && workers[i].key_kept,
          "each worker kept its own errno and key value across the switches", i);
  }
  Check(workers[2].lock == Success && workers[2].owned_when_woken && workers[3].lock == Success &&
            workers[3].owned_when_woken,
        "the lock was handed to each waiter in turn");
  Check(mutex.Owner == 0 && mutex.Count == 1 && mutex.Waiters == 0,
        "and is free again", mutex.Owner, mutex.Waiters);
}

void SlotCompaction() {
  TaskDataBlock* third = GetTaskDataBlock(workers[3].task);
  uint32_t slot_of_first = GetTaskDataBlock(workers[1].task)->Slot.Number;
  Check(CloseTaskWithHeapStack(workers[1].task) == Success, "CloseTaskWithHeapStack");
  Check(destructor_calls == 1 && destructor_value == 1001,
        "the closed task's key value went to the destructor once", destructor_calls,
        destructor_value);
  uint32_t value = 0;
  Check(third->Slot.Number == slot_of_first &&
            GetTaskKeyForTask(workers[3].task, key, &value) == Success && value == 1003,
        "the last slot's task took the closed one's number and its key value moved along",
        third->Slot.Number, value);
  Check(key->Values[3 + 1] == 0, "its old element is cleared", key->Values[4]);
  uint32_t mine = 0;
  Check(GetTaskKey(key, &mine) == Success && mine == 0,
        "the initial task never set a value: it reads 0");
  // A task whose value is 0 is closed without a destructor call.
  SetTaskKeyForTask(workers[3].task, key, 0);
  Check(CloseTaskWithHeapStack(workers[3].task) == Success && destructor_calls == 1,
        "a value of 0 calls no destructor", destructor_calls);
}

char console[128];
uint32_t console_length;

void CheckSuccessHaltsOnlyItsCaller() {
  TaskRecord* second = RecordOf(workers[2].task);
  LastFailedError = 0;
  console_length = 0;
  RunTask(workers[2].task);
  console[console_length] = 0;
  Check(!strcmp(console, "CheckSuccess failed with error 133\n"),
        "CheckSuccess(133) prints its report on the console", console_length);
  Check(LastFailedError == ArgumentError && second->Status == kTaskHalted &&
            !workers[2].check_returned,
        "CheckSuccess(133) records the error and halts its caller", uint32_t(LastFailedError),
        second->Status);
  Check(CurrentTask() != 0, "the initial task goes on");
  RunTask(workers[2].task);
  Check(workers[2].check_returned, "resumed, CheckSuccess returns to its caller");
  CloseTaskWithHeapStack(workers[2].task);
}

__attribute__((noinline)) void SetErrno(int value) { errno = value; }
__attribute__((noinline)) int ReadErrno() { return errno; }

void BlocklessLock() {
  // Code that runs for no task has no identity: it cannot own a mutex.
  TaskMutex m = {0, 1, 0, 0};
  SetErrno(77);
  uint32_t saved = CurrentTaskRecord->Context.R14;
  CurrentTaskRecord->Context.R14 = 0;
  Error lock = LockTaskMutex(&m);
  int32_t errno_read = ReadErrno();
  SetErrno(55);
  int32_t errno_after = ReadErrno();
  CurrentTaskRecord->Context.R14 = saved;
  Check(ReadErrno() == 77, "the task's own errno is untouched by the block-less writes");
  Check(lock == Failure && m.Owner == 0 && m.Count == 1,
        "a lock without a block answers Failure and the mutex stays free", uint32_t(lock),
        m.Count);
  Check(errno_read == 0 && errno_after == 0, "without a block errno reads 0 and drops writes");
}

Time Now() {
  Time t = {0, 0};
  GetClockTime(LibraryClock, &t);
  return t;
}

void Sleeps() {
  Time before = Now();
  Time hundred = {0, 0x1999999a};  // 100 ms
  Check(Sleep(&hundred) == Success, "Sleep of 100 ms");
  Time elapsed = Now();
  SubtractTime(&elapsed, &before);
  Time tick = {0, 0x04444445};
  Time limit = hundred;
  AddTime(&limit, &tick);
  Check(CompareTime(&elapsed, &hundred) >= 0 && CompareTime(&elapsed, &limit) <= 0,
        "ends after 100 ms and within one tick", elapsed.Fraction);
  Time negative = {-1, 0};
  Time start = Now();
  Check(Sleep(&negative) == AlarmIntervalCannotBeNegative, "Sleep {-1, 0} answers 213");
  Time zero = {0, 0};
  Check(Sleep(&zero) == Success && Sleep(nullptr) == Success, "Sleep of zero and of null");
  Time end = Now();
  Check(CompareTime(&start, &end) == 0 || end.Seconds == start.Seconds,
        "and none of them waits");
}

void BoundedReceive() {
  Object first = 0, second = 0;
  Check(CreateConnection(OwnAddressSpace(), 0, 0, &first, &second) == Success, "CreateConnection");
  uint32_t word = 0;
  MessageBuffer list[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  Time fifty = {0, 0x0ccccccd};
  Time before = Now();
  Error e = ReceiveWithTimeout(second, list, &fifty);
  Time elapsed = Now();
  SubtractTime(&elapsed, &before);
  TaskDataBlock* block = CurrentTaskDataBlock();
  Check(e == OperationTimedOut && CompareTime(&elapsed, &fifty) >= 0,
        "ReceiveWithTimeout with no sender answers 209 after the time", uint32_t(e));
  uint32_t previous = 0;
  Check(block->TimeoutActivity && CancelActivity(block->TimeoutActivity, &previous) == Success &&
            previous == IdleActivity,
        "and leaves its Activity cancelled", previous);
  uint32_t alarms = 1;
  Check(GetClockAlarmCount(block->SleepAlarm, &alarms) == Success && alarms == 0,
        "no expiry is left behind", alarms);
  (void)word;
}

// ---- two AddressSpaces running one library program -------------------------------------------

constexpr uint32_t kPage = 0x4000;

struct ProgramSpace {
  AddressSpaceRecord* record;
  Object handle;
  Object task;
  ProgramResults* results;
};

const uint8_t* shared_code[8];
uint32_t code_pages;

// The program's code, once, in pages that both spaces map read-only.
void LoadSharedCode() {
  uint32_t data_start = reinterpret_cast<const uint32_t*>(UserProgramImage)[1];
  code_pages = (data_start - kProgramVa) / kPage;
  for (uint32_t i = 0; i < code_pages; i++) {
    uint8_t* page = NewKernelPage();
    memcpy(page, UserProgramImage + i * kPage, kPage);
    shared_code[i] = page;
  }
}

// A space holding objects 1 to 6 as the library's start-up checks them: 1 the space itself,
// 2 empty, 3 the StandardTick clock, 4 the initial task, 5 (the Resource Manager) and 6 (the
// HighResTimer) absent.  The code pages are the shared ones; data and bss are private.
ProgramSpace BuildProgramSpace() {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(UserProgramImage);
  HandBuiltProgramLayout layout = {40, 24, UserProgramImage,
                                   uint32_t(UserProgramImageEnd - UserProgramImage), kProgramVa,
                                   words[2], shared_code, code_pages, kStackVa, kStackPages,
                                   kHeapVa, kHeapPages, kResultsVa, 0};
  HandBuiltProgram h = BuildHandBuiltProgram(layout);
  return {h.record, h.handle, h.task, reinterpret_cast<ProgramResults*>(h.results)};
}

const char* const kProgramCheckNames[kCheckCount] = {
    "the library starts in the space's initial task, its block in slot 1",
    "lock, lock, unlock, unlock makes no trap",
    "and leaves the mutex {0, 1, 0}",
    "three tasks from CreateTaskWithHeapStack",
    "the first takes the free mutex",
    "a non-owner's unlock answers 140",
    "contention shows the waiter flag and Waiters 2",
    "the lock is handed to each waiter through the kernel",
    "each task keeps its own errno and key value",
    "the mutex is free at the end",
    "closing slot 1 moves slot 3's task and values to index 1",
    "its destructor runs once",
    "no destructor for a value of 0",
    "CheckSuccess(133) halts only its caller",
    "resumed, it returns to its caller",
    "Sleep of 100 ms ends within one tick of the library clock",
    "Sleep {-1, 0} answers 213 at once",
    "the Time table gives the host's results",
    "a notify Activity's completion enters the interrupt vector with its user word",
    "the interrupted code runs on with its registers intact",
    "a task whose entry routine returns exits",
};

void RunProgram(ProgramSpace& p, const char* which) {
  console_length = 0;
  RunTask(p.task);
  Time ten = {0, 0x028f5c29};
  TaskRecord* t = RecordOf(p.task);
  for (int i = 0; i < 500 && t->Status != kTaskExited; i++) Sleep(&ten);
  Say(which);
  Say("\n");
  for (uint32_t c = 0; c < kCheckCount; c++)
    Check(p.results->Checks[c] == 1, kProgramCheckNames[c], p.results->Checks[c],
          p.results->Values[c]);
  console[console_length] = 0;
  Check(strstr(console, "CheckSuccess failed with error 133\n") != nullptr,
        "the report reached the console through the builtin console call");
  const uint32_t* order = p.results->ExitOrder;
  Check(p.results->Done && t->Status == kTaskExited && p.results->ExitRuns == 3 &&
            order[0] == 3 && order[1] == 2 && order[2] == 1,
        "the exit handlers ran newest first, once each, though one of them exits", t->Status,
        p.results->ExitRuns);
}

void TwoSpaces() {
  LoadSharedCode();
  ProgramSpace a = BuildProgramSpace(), b = BuildProgramSpace();
  RunProgram(a, "first AddressSpace");
  ProgramResults snapshot = *a.results;
  RunProgram(b, "second AddressSpace");
  Check(memcmp(&snapshot, a.results, sizeof snapshot) == 0 && a.results->Started == 3 &&
            b.results->Started == 3,
        "the second space's run leaves the first one's values untouched");
}

// ---- completions delivered through the task's interrupt vector --------------------------------

Object sender_end;
uint32_t sent_word = 0x5e4d;
Time sender_delay = {0, 0x051eb852};  // 20 ms

void SenderEntry() {
  for (;;) {
    Sleep(&sender_delay);
    MessageBuffer list[1] = {{kBufferLast | kBufferValue, sent_word, 0, 0}};
    SynchronousSend(sender_end, list);
    HaltMe();
  }
}

void ReceiveWithASender() {
  Object first = 0, second = 0, sender = 0;
  CreateConnection(OwnAddressSpace(), 0, 0, &first, &second);
  sender_end = first;
  Check(CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&SenderEntry)), 4096, "Sender",
                                &sender) == Success,
        "the sender task");
  RunTask(sender);
  MessageBuffer list[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  Time second_long = {1, 0};
  Time before = Now();
  Error e = ReceiveWithTimeout(second, list, &second_long);
  Time elapsed = Now();
  SubtractTime(&elapsed, &before);
  Check(e == Success && list[0].Address == sent_word && elapsed.Seconds == 0,
        "ReceiveWithTimeout with a sender answers the receive's status before the time",
        uint32_t(e), list[0].Address);
  TaskDataBlock* block = CurrentTaskDataBlock();
  uint32_t alarms = 1;
  Check(GetClockAlarmCount(block->SleepAlarm, &alarms) == Success && alarms == 0 &&
            block->TimeoutJumpBuffer == nullptr,
        "the sleep alarm is disarmed and no expiry is left behind", alarms);
  CloseTaskWithHeapStack(sender);
}

// The library's non-local jump: the second return from Save carries the value (1 for 0), and
// the current activity's priority is the one saved.
void NonLocalJump() {
  Object me = CurrentTask();
  uint32_t saved_priority = 0, now_priority = 0;
  GetCurrentActivityPriority(me, &saved_priority);
  JumpBuffer jump;
  volatile uint32_t passes = 0;
  int32_t value = SaveExecutionContext(&jump);
  passes = passes + 1;
  if (value == 0) {
    SetCurrentActivityPriority(me, saved_priority + 1);
    RestoreExecutionContext(&jump, 0);
  }
  GetCurrentActivityPriority(me, &now_priority);
  Check(value == 1 && passes == 2 && jump.Priority == saved_priority &&
            now_priority == saved_priority,
        "RestoreExecutionContext returns from the Save with 1 and the saved priority",
        uint32_t(value), now_priority);
}

// A library task whose entry routine returns ends through ExitCurrentTask with its result.
uint32_t ReturningEntry() { return 7; }

void EntryReturnExits() {
  Object task = 0;
  Check(CreateTaskWithHeapStack(110, uint32_t(uintptr_t(&ReturningEntry)), 4096, "Returns",
                                &task) == Success,
        "a task whose entry returns");
  RunTask(task);
  TaskRecord* record = RecordOf(task);
  Check(record->Status == kTaskExited, "returning from its entry, it exits", record->Status);
  CloseTaskWithHeapStack(task);
}

// The same rows as the host's table and the program's: one answer in every image.
void TimeTable() {
  constexpr int32_t kMin = -0x7fffffff - 1;
  const struct { Error (*op)(Time*, const Time*); Time a, b, r; Error s; } rows[] = {
      {AddTime, {5, 0xffffffffu}, {0, 1}, {6, 0}, Success},
      {AddTime, {0x7fffffff, 0xffffffffu}, {0, 1}, {kMin, 0}, TimeOperationOverflow},
      {AddTime, {0x7fffffff, 0xffffffffu}, {-1, 1}, {0x7fffffff, 0}, Success},
      {SubtractTime, {kMin, 0}, {0, 1}, {0x7fffffff, 0xffffffffu}, TimeOperationUnderflow},
      {SubtractTime, {1, 0}, {-0x7fffffff, 0}, {kMin, 0}, TimeOperationOverflow},
      {ScaleTime, {3, 0}, {0, 0x80000000u}, {1, 0x80000000u}, Success},
      {ScaleTime, {2, 0}, {-1, 0}, {-2, 0}, Success},
      {ScaleTime, {kMin, 0}, {1, 0}, {kMin, 0}, Success},
  };
  uint32_t bad = 0;
  for (uint32_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    Time a = rows[i].a;
    Error status = rows[i].op(&a, &rows[i].b);
    if (status != rows[i].s || a.Seconds != rows[i].r.Seconds || a.Fraction != rows[i].r.Fraction)
      bad |= 1u << i;
  }
  Check(bad == 0, "the Time table gives the host's results in the kernel", bad);
}

void LibraryInitial(uint32_t) {
  InitializeOsLibrary();
  Object me = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Check(CurrentTask() == me && GetTaskDataBlock(me) == CurrentTaskDataBlock() &&
            CurrentTaskDataBlock()->Slot.Number == 1,
        "InitializeOsLibrary binds the initial task's block in slot 1");
  InitializeStandardTick();
  Check(CreatePrimaryClock(StandardTickDriver(), KernelSpace, &LibraryClock) == Success,
        "the library clock");
  Time zero = {0, 0};
  SetClockTime(LibraryClock, &zero);
  StandardTickClock = LibraryClock;
  TimeTable();
  EntryReturnExits();
  MutexContention();
  SlotCompaction();
  CheckSuccessHaltsOnlyItsCaller();
  BlocklessLock();
  Sleeps();
  BoundedReceive();
  ReceiveWithASender();
  NonLocalJump();
  TwoSpaces();
  FinishScenario();
}

}  // namespace

// The board console of this image: the library's reports are kept for the checks.
void ConsolePutString(const char* text) {
  for (; *text && console_length + 1 < sizeof console; text++) console[console_length++] = *text;
}
void ConsolePutChar(char c) {
  if (console_length + 1 < sizeof console) console[console_length++] = c;
}

void ScenarioMain() {
  CreateLibraryScenarioTask("LibraryInitial", LibraryInitial);
}
