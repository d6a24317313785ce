// The library program that two AddressSpaces run from one read-only copy of its code; each
// space has its own data, heap and results.  Its checks mirror the kernel's and are reported
// in the results page for the kernel side to read.
#include <errno.h>
#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/startup/exit_handlers.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"
#include "tests/machine/oslib_core/program_layout.h"

namespace {

// The results page sits at a fixed address agreed in program_layout.h, so a store through R is
// visible to the kernel side without any call.
ProgramResults& R = *reinterpret_cast<ProgramResults*>(uintptr_t(kResultsVa));
uint32_t trap_count;

// A check that never runs leaves its entry at 0, so 1 and 2 both mean the line was reached. The
// value is stored on a pass as well.
void Report(ProgramCheck check, bool ok, uint32_t value = 0) {
  R.Checks[check] = ok ? 1 : 2;
  R.Values[check] = value;
}

constexpr uint32_t kWorkers = 3;
TaskMutex mutex;
TaskKey* key;
uint32_t destructor_calls, destructor_value;
// Fields hold -2 until the matching call has returned. Entry 0 of the array stays unused because
// workers number themselves from 1.
struct Worker {
  Object task;
  int32_t foreign_unlock = -2, lock = -2, unlock = -2;
  bool owned_when_woken, own_values_kept, check_returned;
};
Worker workers[kWorkers + 1];

void CountDestructor(uint32_t value) {
  destructor_calls++;
  destructor_value = value;
}

void HaltMe() { HaltTask(CurrentTask()); }

// Kept out of line so that errno is looked up afresh in the running task at each access, not
// through a location computed before a task switch.
__attribute__((noinline)) void SetErrno(int value) { errno = value; }
__attribute__((noinline)) int ReadErrno() { return errno; }

// Worker 2, for example, must still find errno 202 and key value 2002 after the other workers have
// stored their own.
bool OwnValuesKept(uint32_t i) {
  uint32_t value = 0;
  return ReadErrno() == int(200 + i) && GetTaskKey(key, &value) == Success && value == 2000 + i;
}

// A worker's number is its starting order, so main must start workers 1, 2 and 3 in turn for
// workers[i].task to match. Worker 1 halts while holding the mutex; the others fail a foreign
// unlock, then block in the lock.
void WorkerEntry() {
  uint32_t i = ++R.Started;
  Worker& w = workers[i];
  SetErrno(int(200 + i));
  SetTaskKey(key, 2000 + i);
  if (i == 1) {
    w.lock = LockTaskMutex(&mutex);
    HaltMe();
  } else {
    w.foreign_unlock = UnlockTaskMutex(&mutex);
    w.lock = LockTaskMutex(&mutex);
    // Bit 0 of Owner is the waiter flag. Setting it on both sides ignores it, since worker 2 is
    // woken while worker 3 may still wait.
    w.owned_when_woken = (mutex.Owner | 1) == (TaskMutexIdentity() | 1);
  }
  w.own_values_kept = OwnValuesKept(i);
  w.unlock = UnlockTaskMutex(&mutex);
  HaltMe();
  // Reached by worker 2 only, on its second resume. CheckSuccess halts the task inside the call,
  // and one more resume lets it return and set the flag.
  if (i == 2) {
    CheckSuccess(ArgumentError);
    w.check_returned = true;
  }
  for (;;) HaltMe();
}

void Mutexes() {
  InitializeTaskMutex(&mutex);
  AllocateTaskKey(&key, CountDestructor);
  // Read after the key is allocated, so only the nested lock and unlock pairs are counted.
  uint32_t before = trap_count;
  LockTaskMutex(&mutex);
  LockTaskMutex(&mutex);
  UnlockTaskMutex(&mutex);
  Error last = UnlockTaskMutex(&mutex);
  Report(kNoTrapUncontended, trap_count == before && last == Success, trap_count - before);
  // A free mutex rests at Count 1, not 0, with no owner and no waiters.
  Report(kMutexFreeAgain, mutex.Owner == 0 && mutex.Count == 1 && mutex.Waiters == 0,
         mutex.Owner);

  bool made = true;
  for (uint32_t i = 1; i <= kWorkers; i++)
    made = made && CreateTaskWithHeapStack(110, uint32_t(uintptr_t(&WorkerEntry)), 8192,
                                           "Worker", &workers[i].task) == Success;
  Report(kHeapTasksMade, made);
  // The result is read straight after RunTask, so the worker must run until it halts or blocks
  // before main goes on. Owner holds the task number shifted left: task 7 would give 14, or 15
  // with waiters.
  RunTask(workers[1].task);
  Report(kFirstTakesMutex, workers[1].lock == Success && mutex.Owner == (workers[1].task << 1),
         mutex.Owner);
  RunTask(workers[2].task);
  RunTask(workers[3].task);
  Report(kForeignUnlock140, workers[2].foreign_unlock == CallerDoesntOwnTheSemaphore &&
                                workers[3].foreign_unlock == CallerDoesntOwnTheSemaphore,
         uint32_t(workers[2].foreign_unlock));
  Report(kWaiterFlagAndWaiters, (mutex.Owner & 1) && mutex.Waiters == 2, mutex.Owner);
  // This one resume drives the whole chain: worker 1 unlocks, worker 2 gets the mutex and unlocks,
  // then worker 3 does the same. All three end halted.
  RunTask(workers[1].task);
  bool kept = true, handed = workers[2].owned_when_woken && workers[3].owned_when_woken;
  for (uint32_t i = 1; i <= kWorkers; i++)
    kept = kept && workers[i].own_values_kept && workers[i].unlock == Success;
  Report(kHandedInTurn, handed);
  Report(kOwnErrnoAndKeys, kept);
  Report(kMutexFreeAtEnd, mutex.Owner == 0 && mutex.Count == 1 && mutex.Waiters == 0,
         mutex.Waiters);

  // Both slot facts are taken before the close, which moves the third worker's data into the first
  // one's slot. Its key value 2003 must move with it.
  TaskDataBlock* third = GetTaskDataBlock(workers[3].task);
  uint32_t slot_of_first = GetTaskDataBlock(workers[1].task)->Slot.Number;
  CloseTaskWithHeapStack(workers[1].task);
  uint32_t value = 0;
  GetTaskKeyForTask(workers[3].task, key, &value);
  R.KeyValueOfSlot1 = key->Values[1];
  Report(kSlotCompaction, third->Slot.Number == slot_of_first && value == 2003, value);
  Report(kDestructorOnce, destructor_calls == 1 && destructor_value == 2001, destructor_calls);
  // A zero value needs no destructor, so the count must stay at the 1 left by closing worker 1.
  SetTaskKeyForTask(workers[3].task, key, 0);
  CloseTaskWithHeapStack(workers[3].task);
  Report(kNoDestructorForZero, destructor_calls == 1, destructor_calls);

  {
    RunTask(workers[2].task);
    uint32_t status = 0, d1 = 0, d2 = 0;
    GetTaskStatus(workers[2].task, &status, &d1, &d2);
    Report(kCheckSuccessHalts, LastFailedError == ArgumentError && !workers[2].check_returned,
           status);
    RunTask(workers[2].task);
    Report(kCheckSuccessReturns, workers[2].check_returned);
    CloseTaskWithHeapStack(workers[2].task);
  }
}

void Sleeps() {
  Time before = {0, 0}, after = {0, 0};
  GetClockTime(LibraryClock, &before);
  // Fraction counts units of 2^-32 second: 0x1999999a is 0.1 s. The tick added below, 0x04444445,
  // is 1/60 s, so the sleep may last from 0.1 s to about 0.1167 s.
  Time hundred = {0, 0x1999999a};
  Error e = Sleep(&hundred);
  GetClockTime(LibraryClock, &after);
  SubtractTime(&after, &before);
  Time limit = hundred, tick = {0, 0x04444445};
  AddTime(&limit, &tick);
  Report(kSleepHundred, e == Success && CompareTime(&after, &hundred) >= 0 &&
                            CompareTime(&after, &limit) <= 0,
         after.Fraction);
  Time negative = {-1, 0};
  Report(kSleepNegative, Sleep(&negative) == AlarmIntervalCannotBeNegative);
}

// The same rows as the host's table: the library's arithmetic gives one answer everywhere.
void TimeTable() {
  // Written as a subtraction because 0x80000000 is an unsigned literal, and negating it would not
  // give a negative int.
  constexpr int32_t kMin = -0x7fffffff - 1;
  // Each row applies op to a and b, expecting r in a and s returned. In the third row the fraction
  // carries while b subtracts a second, so the seconds end at 0x7fffffff again and no overflow may
  // be reported.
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
    Error s = rows[i].op(&a, &rows[i].b);
    // Bit i marks row i, so a lone failure in the fourth row reports 8.
    if (s != rows[i].s || a.Seconds != rows[i].r.Seconds || a.Fraction != rows[i].r.Fraction)
      bad |= 1u << i;
  }
  Report(kTimeTable, bad == 0, bad);
}

// A receive on an Activity created with notify: its completion enters TaskInterruptVector in
// the middle of code that keeps values in every register a call may clobber; that code is
// preempted (it makes no call) and runs on with them intact.
Object sender_end;
constexpr uint32_t kSentWord = 0x5e4d;
void SenderEntry() {
  // 0.02 s, which gives main time to load its registers and enter the spin loop before the send.
  Time twenty = {0, 0x051eb852};
  Sleep(&twenty);
  MessageBuffer list[1] = {{kBufferLast | kBufferValue, kSentWord, 0, 0}};
  SynchronousSend(sender_end, list);
  for (;;) HaltMe();
}

volatile uint32_t interrupt_user_word;
uint32_t NotifyRoutine(uint32_t user_word, uint32_t*, uint32_t*, uint32_t*) {
  interrupt_user_word = user_word;
  return 0;
}
uint32_t notify_record[2] = {0x600d, uint32_t(uintptr_t(&NotifyRoutine))};

// The receive is posted before the sender starts. Main then spins without a call, so only an
// interrupting notification can end the loop; if none comes, Done stays 0.
void NotifyInterruptsRunningCode() {
  Object first = 0, second = 0, sender = 0, activity = 0;
  CreateConnection(&first, &second);
  sender_end = first;
  MessageBuffer list[1] = {{kBufferLast | kBufferValue, 0, 0, 0}};
  CreateActivity(CurrentTask(), 2, 1, uint32_t(uintptr_t(notify_record)), &activity);
  AsynchronousReceive(activity, second, uint32_t(uintptr_t(list)));
  CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&SenderEntry)), 4096, "Sender", &sender);
  RunTask(sender);
  uint32_t seen[5] = {};
  // Five distinct patterns show which register was damaged. The clobber list keeps the output
  // pointer out of these five registers, and interrupt_user_word is compared in memory on every
  // pass.
  asm volatile(
      "movl $0x11111111, %%eax\n\t"
      "movl $0x22222222, %%ecx\n\t"
      "movl $0x33333333, %%edx\n\t"
      "movl $0x44444444, %%esi\n\t"
      "movl $0x55555555, %%edi\n\t"
      "1: cmpl $0, %[word]\n\t"
      "je 1b\n\t"
      "movl %%eax, 0(%[out])\n\t"
      "movl %%ecx, 4(%[out])\n\t"
      "movl %%edx, 8(%[out])\n\t"
      "movl %%esi, 12(%[out])\n\t"
      "movl %%edi, 16(%[out])\n\t"
      :
      : [word] "m"(interrupt_user_word), [out] "r"(seen)
      : "eax", "ecx", "edx", "esi", "edi", "memory", "cc");
  // The routine receives the address of notify_record itself, and the sent word arrives in the
  // Address field of the value buffer.
  Report(kNotifyEntersVector,
         interrupt_user_word == uint32_t(uintptr_t(notify_record)) && list[0].Address == kSentWord,
         interrupt_user_word);
  Report(kRegistersIntact, seen[0] == 0x11111111 && seen[1] == 0x22222222 &&
                               seen[2] == 0x33333333 && seen[3] == 0x44444444 &&
                               seen[4] == 0x55555555,
         seen[0]);
  CloseTaskWithHeapStack(sender);
  CloseObject(activity);
}

uint32_t ReturningEntry() { return 9; }

// The entry function returns instead of halting, and the task must then end with status 5,
// whatever the returned 9.
void EntryReturnExits() {
  Object task = 0;
  CreateTaskWithHeapStack(110, uint32_t(uintptr_t(&ReturningEntry)), 4096, "Returns", &task);
  RunTask(task);
  uint32_t status = 0, d1 = 0, d2 = 0;
  GetTaskStatus(task, &status, &d1, &d2);
  Report(kEntryReturnExits, status == 5, status);  // "exited"
  CloseTaskWithHeapStack(task);
}

void ExitFirst() { R.ExitOrder[R.ExitRuns++] = 1; }
// A handler that exits itself: the handlers still run once each.
void ExitSecond() {
  // The run is recorded before the nested exit, because that call does not come back here.
  R.ExitOrder[R.ExitRuns++] = 2;
  ExitWithHandlers(5);
}
void ExitThird() { R.ExitOrder[R.ExitRuns++] = 3; }
ExitHandler exit_handlers[3] = {{ExitFirst, nullptr}, {ExitSecond, nullptr}, {ExitThird, nullptr}};

}  // namespace

// Under the linker's wrap option, calls to SystemCallTrap go to the __wrap_ function, and the
// __real_ name reaches the original. Calling the plain name from the hook would recurse.
extern "C" int32_t __real_SystemCallTrap(Object object, const void* block, uint32_t mode,
                                         uint32_t site);
// The program's trap-entry hook: every kernel call of its stubs passes here.
extern "C" int32_t __wrap_SystemCallTrap(Object object, const void* block, uint32_t mode,
                                         uint32_t site) {
  // Counted before forwarding, so a call that blocks is already included. The counter is shared by
  // all tasks of the space.
  trap_count++;
  return __real_SystemCallTrap(object, block, mode, site);
}

extern "C" void ProgramMain() {
  InitializeOsLibrary();
  // Task stacks come from this heap, so the range is set before the first check that creates
  // tasks: 4 pages of 0x4000 give 0x300000 up to 0x310000.
  SetHeapRange(kHeapVa, kHeapVa + kHeapPages * 0x4000);
  Report(kLibraryStarted, CurrentTask() == 4 && CurrentTaskDataBlock() &&
                              CurrentTaskDataBlock()->Slot.Number == 1,
         CurrentTask());
  Mutexes();
  Sleeps();
  TimeTable();
  NotifyInterruptsRunningCode();
  EntryReturnExits();
  for (auto& h : exit_handlers) RegisterExitHandler(&h);
  // Set before the exit, which does not return. The handlers fill ExitOrder and ExitRuns
  // afterwards, so Done alone does not mean those two are final.
  R.Done = 1;
  ExitWithHandlers(0);
}
