// Semaphores on the board.  A driver task at priority 100 (maximum 130) makes every case; a
// second task of its own priority stands for "another task".  The test device's line, on
// UIC2 input 31 through UICB, releases a counting semaphore through the interrupt release.
#include <stdint.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_semaphores";

namespace {

// Writing 1 at offset 0x08 raises the device's line and writing 0 lowers it; a value written at
// offset 0x0C raises it after that many time-base ticks.
constexpr uint32_t kTestDevice = 0xD0000000;
// The controller numbers its bits from the most significant end, so input 31 is the lowest bit of
// the mask.
constexpr uint32_t kTestInput = 0x00000001;    // UIC2 input 31

TaskRecord* driver;
Object space;

// A kernel-space handle is the object's address, so the cast gives direct access to its words and
// flags. It holds for handles made in the kernel's own AddressSpace, as they are here.
KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }

// Reads the count as signed, so that waiters show as a negative number: 0xfffffffe comes back as
// -2. The answer of the call is not looked at; v starts at 0xdead (57005), a count no case
// expects, so a call that writes nothing fails the check.
int32_t Value(Object s) {
  uint32_t v = 0xdead;
  GetSemaphoreValue(s, &v);
  return int32_t(v);
}

// --- The interrupt side --------------------------------------------------------------------

SemaphoreInterruptRelease line_release;
// The pointer itself is volatile: the driver changes it between cases and the interrupt handler
// reads it. It must name the wanted semaphore before the line is raised.
KernelObject* volatile line_semaphore;
// Runs on across the cases and is never reset, so the checks that compare it with 2, 3 and 4
// depend on their order.
volatile uint32_t line_interrupts;
volatile uint32_t refused_posts;

}  // namespace

// The scenario is its own interrupt-controller dispatcher: only the test line is enabled.
extern "C" void DispatchControllerInterrupt(ExceptionFrame*, uint32_t) {
  // The value read here is written back below to clear just the inputs that were seen pending.
  uint32_t pending = BoardOperations->ReadDCR(kUic2 + 6);
  // The line has to drop before the controllers are cleared. Were UIC2 cleared first, the level
  // still present would set its status again and the interrupt would repeat.
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 0);  // the line is level-triggered
  BoardOperations->WriteDCR(kUic2 + 0, pending);
  // UICB sees UIC2 as one of its inputs, so it is cleared last, once UIC2 no longer drives its
  // output.
  BoardOperations->WriteDCR(kUicb + 0, kUic2Output);
  if (!(pending & kTestInput)) return;
  line_interrupts = line_interrupts + 1;
  // A second release before the routine ran finds the callback posted.
  if (line_release.Callback.State) refused_posts = refused_posts + 1;
  // The count does not change here: the call posts the callback in line_release, and the main loop
  // does the release later. It is made even when the callback is already posted, because that
  // release has to count too.
  ReleaseSemaphoreFromInterrupt(&line_release, line_semaphore);
}

namespace {

// --- Cases ---------------------------------------------------------------------------------

void Creation() {
  Object s = 0;
  struct {
    int kind;  // 0 counting, 1 highest-locker
    uint32_t value;
    Error answer;
    const char* what;
  } const cases[] = {
      {0, 0x80000000u, InitialValueExceedsMaximum, "an initial value above 0x7fffffff gives 137"},
      {0, 0x7fffffffu, Success, "0x7fffffff is the greatest initial value"},
      {1, 256, ExceedsMaximumPriority, "a ceiling of 256 gives 26"},
      {1, 0, IllegalPriority, "a ceiling of 0 gives 25"},
      {1, 255, Success, "255 is the greatest ceiling"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a handle left by an earlier success cannot pass for a new
    // one. The check wants a handle exactly when the answer is Success.
    s = 0;
    Error e = c.kind == 0 ? CreateCountingSemaphore(space, c.value, &s)
                          : CreateHighestLockerSemaphore(space, c.value, &s);
    Check(e == c.answer && (e == Success) == (s != 0), c.what, uint32_t(e), s);
  }
}

// Follows one count through its range: 2, 0, 2, 0, then -2 with two waiters, 0 again, and last the
// greatest value. Each step starts from the count the one before left.
void Counting() {
  Object s = 0;
  CreateCountingSemaphore(space, 2, &s);
  Check(TryObtainSemaphore(s) == Success && TryObtainSemaphore(s) == Success && Value(s) == 0,
        "two resources are taken");
  Check(TryObtainSemaphore(s) == ResourceNotAvailable, "a third gives 138");
  // Also shows that the refused third try took nothing: had it lowered the count to -1, two
  // releases would give 1 and not 2.
  Check(ReleaseSemaphore(s) == Success && ReleaseSemaphore(s) == Success && Value(s) == 2,
        "releases count up");
  uint32_t cleared = 0;
  Check(ClearSemaphore(s, &cleared) == Success && cleared == 2 && Value(s) == 0,
        "ClearSemaphore hands out the count and leaves 0", cleared);

  // The wait path: two activities that queue make the count -2.
  Check(ConsumeSemaphore(K(s), -1) == ResourceNotAvailable &&
            ConsumeSemaphore(K(s), -1) == ResourceNotAvailable && Value(s) == -2,
        "two waiters read -2", uint32_t(Value(s)));
  // The count must stay at -2, or the two waits could not be given back below.
  Check(ClearSemaphore(s, &cleared) == SemaphoreHasWaiters && Value(s) == -2,
        "ClearSemaphore with waiters gives 190 and changes nothing");
  // Each +1 undoes one -1 as a cancelled wait does: -2, -1, 0.
  ConsumeSemaphore(K(s), 1);
  ConsumeSemaphore(K(s), 1);
  Check(Value(s) == 0, "cancelled waits give their counts back", uint32_t(Value(s)));

  // The limit is set by writing the word, as reaching it through releases would take about two
  // thousand million calls. One more would wrap to 0x80000000, which reads as a negative count,
  // that is, as waiters.
  K(s)->ClassWords[kSemaphoreCountWord] = 0x7fffffff;
  Check(ReleaseSemaphore(s) == MaximumNumberOfResourcesExceeded && Value(s) == 0x7fffffff,
        "a release that would overflow gives 136 and keeps the count");

  Object b = 0;
  CreateBinarySemaphore(space, &b);
  Check(ClearSemaphore(b, &cleared) == SemaphoreMustBeACountingSemaphore,
        "ClearSemaphore of a binary semaphore gives 168");
}

volatile Error other_answer;
volatile Error other_release;
Object shared;
// Tries and does not wait, so the task never queues on the semaphore. The release follows a
// refused obtain, and so comes from a task that is not the owner.
void OtherTask(uint32_t) {
  other_answer = TryObtainSemaphore(shared);
  other_release = ReleaseSemaphore(shared);
}

// Here the count is the number of holds of one owner: two obtains need two releases, and the owner
// word is cleared by the second.
void Binary() {
  Object b = 0;
  CreateBinarySemaphore(space, &b);
  shared = b;
  Check(TryObtainSemaphore(b) == Success && TryObtainSemaphore(b) == Success && Value(b) == 2 &&
            ClassPointer<TaskRecord>(K(b), kSemaphoreOwnerWord) == driver,
        "the owner takes a binary semaphore twice");
  Check(driver->HeldBinarySemaphores == K(b), "it sits in the owner's holder heap");

  // A value the kernel call is not expected to give, so that the check fails if the other task
  // never ran.
  other_answer = Error(-100);
  CreateScenarioTask("Other", OtherTask, 0, 100, 1, 1);
  // Both tasks have priority 100, so the new one does not preempt the driver. The driver gives up
  // its turn, asks for a reschedule, and the switch takes place at the preemption point; the
  // answers are there once the driver runs again.
  DeferTaskToNextCycle(driver);
  RequestReschedule();
  PassPreemptionPoint();
  Check(other_answer == ResourceNotAvailable, "another task gets 138", uint32_t(other_answer));
  Check(other_release == CallerDoesntOwnTheSemaphore, "and cannot release it (140)",
        uint32_t(other_release));

  Check(ReleaseSemaphore(b) == Success && Value(b) == 1 &&
            ClassPointer<TaskRecord>(K(b), kSemaphoreOwnerWord) == driver,
        "the first of two releases keeps it");
  Check(ReleaseSemaphore(b) == Success && Value(b) == 0 &&
            ClassPointer<TaskRecord>(K(b), kSemaphoreOwnerWord) == nullptr &&
            driver->HeldBinarySemaphores == nullptr,
        "the second frees it and leaves the holder heap");
  Check(ReleaseSemaphore(b) == CallerDoesntOwnTheSemaphore, "a free semaphore gives 140");

  // Taken again so that the driver is the owner: the overflow case is about a nested obtain, not a
  // first one.
  TryObtainSemaphore(b);
  K(b)->ClassWords[kSemaphoreCountWord] = 0x7fffffff;
  Check(TryObtainSemaphore(b) == MaximumNumberOfResourcesExceeded,
        "a hold count that would overflow gives 136");
  // Puts back the one real hold, so that the single release below frees the semaphore and the
  // driver does not carry it into the later cases.
  K(b)->ClassWords[kSemaphoreCountWord] = 1;
  ReleaseSemaphore(b);
}

// The driver's base priority is 100 and its maximum 130. The ceilings lie below the base (90),
// between the two (120 and 125) and at the maximum (130). Each step leaves the driver back at 100
// for the next.
void HighestLocker() {
  Object c90 = 0, c120 = 0, c125 = 0, c130 = 0;
  CreateHighestLockerSemaphore(space, 90, &c90);
  CreateHighestLockerSemaphore(space, 120, &c120);
  CreateHighestLockerSemaphore(space, 125, &c125);
  CreateHighestLockerSemaphore(space, 130, &c130);
  Check(TryObtainSemaphore(c90) == TaskPriorityTooHighToObtainHighestLockerSemaphore &&
            driver->SchedulingPriority == 100,
        "a ceiling below the caller's priority gives 197");
  // The refused wait must not touch the count: the two obtains that follow expect to read exactly
  // 2.
  Check(ConsumeSemaphore(K(c120), -1) == CannotBlockOnHighestLockerSemaphore,
        "waiting on a highest-locker semaphore gives 198");

  Check(TryObtainSemaphore(c120) == Success && driver->SchedulingPriority == 120,
        "the owner runs at the ceiling", driver->SchedulingPriority);
  // The driver already runs at 120 here; a priority equal to the ceiling is accepted, and only one
  // above it is refused.
  Check(TryObtainSemaphore(c120) == Success && Value(c120) == 2, "and may take it again");
  Check(TryObtainSemaphore(c125) == Success && driver->SchedulingPriority == 125,
        "a second, higher ceiling raises it further", driver->SchedulingPriority);
  Check(driver->HeldHighestLockers == K(c125), "the latest is first on the owner's list");
  // The priority falls to 120 and not to 100, because c120 is still held twice.
  Check(ReleaseSemaphore(c125) == Success && driver->SchedulingPriority == 120,
        "releasing it falls back to the first ceiling", driver->SchedulingPriority);
  ReleaseSemaphore(c120);
  Check(driver->SchedulingPriority == 120, "one hold left keeps the ceiling");
  Check(ReleaseSemaphore(c120) == Success && driver->SchedulingPriority == 100 &&
            driver->HeldHighestLockers == nullptr,
        "the last release gives the base priority back", driver->SchedulingPriority);

  // A ceiling at the maximum priority cuts the weight to the maximum weight.
  driver->MaximumWeight = 1;
  // Weight 3 is above the maximum of 1 just set. With the ceiling of 130 the driver reaches its
  // own MaximumPriority, where the weight must read 1.
  SetTaskWeight(driver, 3);
  Check(TryObtainSemaphore(c130) == Success && driver->SchedulingPriority == 130 &&
            GetTaskWeight(driver) == 1,
        "a ceiling at the maximum priority cuts the weight", GetTaskWeight(driver));
  ReleaseSemaphore(c130);
  SetTaskWeight(driver, 1);

  // With the maximum at 110, the ceiling of 120 is out of reach yet still above the driver's 100,
  // so this refusal cannot be confused with the one for a ceiling that is too low.
  driver->MaximumPriority = 110;
  Check(TryObtainSemaphore(c120) == TaskMaximumPriorityLessThanHighestLockerSemaphorePriority &&
            driver->SchedulingPriority == 100 && Value(c120) == 0,
        "a ceiling above the caller's maximum gives 199");
  // Restored before the next obtain, whose ceiling of 125 would otherwise be refused as well.
  driver->MaximumPriority = 130;

  // Closing a held one disowns it: the owner's priority falls back.
  TryObtainSemaphore(c125);
  // The close calls take the object's index in its AddressSpace, not its handle; it is worked out
  // while the object still exists.
  uint32_t index = IndexOfObject(K(c125));
  Error begin = BeginCloseObject(space, index, 0);
  Error end = EndCloseObject(space, index, 0, nullptr);
  Check(begin == Success && end == Success && driver->SchedulingPriority == 100 &&
            driver->HeldHighestLockers == nullptr,
        "closing a held highest-locker semaphore gives the priority back", uint32_t(begin),
        uint32_t(end));
}

void InterruptReleases() {
  Object s = 0;
  CreateCountingSemaphore(space, 0, &s);
  // The semaphore and the release record are made ready before the input is enabled, since the
  // handler uses both at its first interrupt.
  line_semaphore = K(s);
  InitializeSemaphoreInterruptRelease(&line_release);
  EnableOnlyUic2Input(kTestInput);

  // Two interrupts before the main loop runs, as inside a kernel call: each write of the line
  // is taken at once, and the interrupt returns come back to the driver.
  PreemptionAllowed = 0;
  // With preemption off, the posted callback cannot run between the two writes. The first
  // interrupt posts it; the second finds its State set and adds one to refused_posts.
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
  Check(line_interrupts == 2 && refused_posts == 1, "two interrupts, the second post refused",
        line_interrupts, refused_posts);
  // Reads the word itself and makes no kernel call, so nothing in this check can let the main loop
  // run early.
  Check(K(s)->ClassWords[kSemaphoreCountWord] == 0, "the handlers leave the semaphore alone");
  PassPreemptionPoint();  // preemption is allowed again and the main loop runs
  // A refused post is not a lost release: one run of the callback must add both, 0 + 2 = 2.
  Check(Value(s) == 2, "both releases count", uint32_t(Value(s)));

  // A line after a delay, while the driver waits: tick-exact in virtual time.
  uint64_t before = BoardOperations->ReadTimeBase();
  // The time base is read before this write and again after the interrupt was seen, so the
  // difference covers the whole delay and cannot come out short.
  BoardOperations->WriteDevice32(kTestDevice + 0x0C, 1000000);
  while (line_interrupts < 3) BSP_Idle();
  uint64_t after = BoardOperations->ReadTimeBase();
  // The loop above ends when the handler has run, but the count rises from 2 to 3 only when the
  // posted callback runs, which happens here.
  PassPreemptionPoint();
  Check(Value(s) == 3 && after - before >= 1000000, "a delayed line releases once, not before its time",
        uint32_t(Value(s)), uint32_t(after - before));

  // A semaphore being closed: the release is posted and dropped by the routine.
  K(s)->StateFlags |= kObjectBeingClosed;
  // The flag is set by hand to stand for a close in progress. It must stay set until the callback
  // has run; cleared earlier, the release would count and give 4.
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
  PassPreemptionPoint();
  K(s)->StateFlags &= ~kObjectBeingClosed;
  Check(line_interrupts == 4 && Value(s) == 3, "a release of a semaphore being closed is dropped",
        line_interrupts, uint32_t(Value(s)));

  // Only counting semaphores are released from interrupt level.
  Object b = 0;
  CreateBinarySemaphore(space, &b);
  // Held once, so that a wrongly accepted release would show: the count would fall to 0 and the
  // owner word would be cleared.
  TryObtainSemaphore(b);
  line_semaphore = K(b);
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
  PassPreemptionPoint();
  Check(Value(b) == 1 && ClassPointer<TaskRecord>(K(b), kSemaphoreOwnerWord) == driver,
        "a binary semaphore is left alone");
  ReleaseSemaphore(b);
}

// --- Waiting ---------------------------------------------------------------------------------

// A waiter woken by the interrupt line, and two releases before the main loop counting two.
volatile uint32_t waiter_wakes;
Object wait_semaphore;

// Waits again after each wake, so whenever the driver gets to look, the waiter is pending and has
// taken the count back to -1.
void WaiterBody(uint32_t) {
  for (;;) {
    if (SynchronousReceive(wait_semaphore, 0) == Success) waiter_wakes = waiter_wakes + 1;
  }
}

void WaitsOnTheLine() {
  CreateCountingSemaphore(space, 0, &wait_semaphore);
  line_semaphore = K(wait_semaphore);
  // Priority 110 is above the driver's 100, so the waiter runs as soon as it is started or woken,
  // and the driver goes on when it blocks again. The checks can therefore follow at once.
  TaskRecord* waiter = CreateHaltedScenarioTask("Waiter", WaiterBody, 0, 110, 1);
  RunTask(Object(uintptr_t(waiter->TaskObject)));
  Check(waiter->Status == kTaskPending && Value(wait_semaphore) == -1,
        "a waiter blocks on the counting semaphore", waiter->Status,
        uint32_t(Value(wait_semaphore)));
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
  PassPreemptionPoint();
  Check(waiter_wakes == 1 && waiter->Status == kTaskPending,
        "a release from the interrupt line wakes it", waiter_wakes, waiter->Status);
  // Holds the main loop off until both releases are in. The count then goes from -1 to 1: the
  // first release ends the wait, the second is taken without waiting, and the third receive blocks
  // at -1. The wakes go from 1 to 3.
  PreemptionAllowed = 0;
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
  BoardOperations->WriteDevice32(kTestDevice + 0x08, 1);
  PassPreemptionPoint();
  Check(waiter_wakes == 3, "two releases before the main loop runs wake it twice", waiter_wakes);
  HaltTask(Object(uintptr_t(waiter->TaskObject)));
}

// Priority inheritance through a chain: Low holds A; Middle holds B and waits for A; High
// waits for B.  Each waiter lends its scheduling priority to the owner, along the chain.
Object lock_a, lock_b, low_go;
TaskRecord *low, *middle, *high;
volatile uint32_t middle_got_a, high_got_b;

// Keeps A while it waits on low_go, which gives Middle an owner to wait for. The final loop parks
// the task on the same semaphore; as low_go is released just once, it stays there.
void LowBody(uint32_t) {
  TryObtainSemaphore(lock_a);
  SynchronousReceive(low_go, 0);
  ReleaseSemaphore(lock_a);
  for (;;) SynchronousReceive(low_go, 0);
}

// B is taken before the wait for A, so that High finds it owned and the chain has its second link.
void MiddleBody(uint32_t) {
  TryObtainSemaphore(lock_b);
  if (SynchronousReceive(lock_a, 0) == Success) middle_got_a = 1;
  ReleaseSemaphore(lock_a);
  ReleaseSemaphore(lock_b);
  for (;;) SynchronousReceive(low_go, 0);
}

void HighBody(uint32_t) {
  if (SynchronousReceive(lock_b, 0) == Success) high_got_b = 1;
  ReleaseSemaphore(lock_b);
  for (;;) SynchronousReceive(low_go, 0);
}

// The tasks are started from the lowest priority up, because each must own its lock before the
// next one asks for it. All three are above the driver's 100, so each RunTask comes back with the
// new task blocked.
void InheritanceChain() {
  CreateBinarySemaphore(space, &lock_a);
  CreateBinarySemaphore(space, &lock_b);
  CreateCountingSemaphore(space, 0, &low_go);
  low = CreateHaltedScenarioTask("Low", LowBody, 0, 110, 1);
  middle = CreateHaltedScenarioTask("Middle", MiddleBody, 0, 120, 1);
  high = CreateHaltedScenarioTask("High", HighBody, 0, 125, 1);
  low->MaximumPriority = middle->MaximumPriority = high->MaximumPriority = 130;
  RunTask(Object(uintptr_t(low->TaskObject)));
  Check(ClassPointer<TaskRecord>(K(lock_a), kSemaphoreOwnerWord) == low && low->Status == kTaskPending,
        "Low holds A and waits");
  RunTask(Object(uintptr_t(middle->TaskObject)));
  Check(middle->Status == kTaskPending && low->SchedulingPriority == 120,
        "Middle waits for A: Low runs at Middle's 120", middle->Status, low->SchedulingPriority);
  RunTask(Object(uintptr_t(high->TaskObject)));
  Check(middle->SchedulingPriority == 125 && low->SchedulingPriority == 125,
        "High waits for B: Middle and, through A, Low run at 125", middle->SchedulingPriority,
        low->SchedulingPriority);
  // This one release runs the whole chain before the driver continues: Low wakes and releases A,
  // Middle gets A and releases A and B, High gets B. All three then park, as low_go has nothing
  // more to give.
  ReleaseSemaphore(low_go);
  Check(middle_got_a == 1 && high_got_b == 1, "the releases hand the locks down the chain",
        middle_got_a, high_got_b);
  Check(low->SchedulingPriority == 110 && middle->SchedulingPriority == 120 &&
            high->SchedulingPriority == 125,
        "every task is back at its own priority", low->SchedulingPriority,
        middle->SchedulingPriority);
}

// The contended path of a task mutex whose owner word and waiter count are in the caller's
// memory: the first obtain takes the free word, the second finds the owner from the word and
// waits (lending its priority), the release hands the lock and the word to the waiter.
Object mutex, mutex_go;
// 0 in owner_word means free; otherwise it holds the owner's TaskObject value, with the lowest bit
// set while there are waiters. That works because the lowest bit of such a value is clear.
volatile uint32_t owner_word, waiter_count;
volatile int32_t first_obtain = -99, second_obtain = -99, release_answer = -99;

// The two tasks use the kernel-space forms, so the contended obtain waits in the form until the
// main loop gives it the outcome.
void MutexFirstBody(uint32_t) {
  first_obtain = ObtainMutexSemaphore(mutex, uint32_t(uintptr_t(&owner_word)),
                                      uint32_t(uintptr_t(&waiter_count)));
  // The first task keeps the mutex during this wait, so that the second one meets a taken word.
  SynchronousReceive(mutex_go, 0);
  release_answer = ReleaseMutexSemaphore(mutex, uint32_t(uintptr_t(&owner_word)),
                                         uint32_t(uintptr_t(&waiter_count)));
  for (;;) SynchronousReceive(mutex_go, 0);
}

void MutexSecondBody(uint32_t) {
  second_obtain = ObtainMutexSemaphore(mutex, uint32_t(uintptr_t(&owner_word)),
                                       uint32_t(uintptr_t(&waiter_count)));
  for (;;) SynchronousReceive(mutex_go, 0);
}

void TaskMutex() {
  CreateBinarySemaphore(space, &mutex);
  CreateCountingSemaphore(space, 0, &mutex_go);
  Object counting;
  CreateCountingSemaphore(space, 0, &counting);
  // The refusal must also leave owner_word at 0, since the first task is expected to find it free.
  Check(ObtainMutexSemaphore(K(counting), uint32_t(uintptr_t(&owner_word)),
                             uint32_t(uintptr_t(&waiter_count))) == IncorrectObjectType,
        "the mutex calls serve binary semaphores only (12)");
  TaskRecord* first = CreateHaltedScenarioTask("MutexFirst", MutexFirstBody, 0, 110, 1);
  TaskRecord* second = CreateHaltedScenarioTask("MutexSecond", MutexSecondBody, 0, 120, 1);
  first->MaximumPriority = second->MaximumPriority = 130;
  RunTask(Object(uintptr_t(first->TaskObject)));
  Check(first_obtain == Success && owner_word == uint32_t(uintptr_t(first->TaskObject)) &&
            ClassPointer<TaskRecord>(K(mutex), kSemaphoreOwnerWord) == nullptr,
        "a free word is taken by writing the owner's value; the kernel keeps no owner", owner_word);
  RunTask(Object(uintptr_t(second->TaskObject)));
  // Now the kernel needs an owner to lend the priority to, so it fills in the owner word of the
  // semaphore, which was still null after the uncontended obtain.
  Check(second->Status == kTaskPending && waiter_count == 1 &&
            owner_word == (uint32_t(uintptr_t(first->TaskObject)) | 1) &&
            ClassPointer<TaskRecord>(K(mutex), kSemaphoreOwnerWord) == first,
        "a second obtain finds the owner from the word, marks it contended and waits",
        owner_word, waiter_count);
  Check(first->SchedulingPriority == 120, "the owner runs at its waiter's priority",
        first->SchedulingPriority);
  // Wakes the first task, whose release completes the obtain the second is blocked in. The word
  // then holds the second task's value without the contended bit, because nobody else waits.
  ReleaseSemaphore(mutex_go);
  Check(release_answer == Success && second_obtain == Success && waiter_count == 0 &&
            owner_word == uint32_t(uintptr_t(second->TaskObject)),
        "the release hands the word to the waiter, whose obtain succeeds", owner_word,
        uint32_t(second_obtain));
  Check(first->SchedulingPriority == 110 &&
            ClassPointer<TaskRecord>(K(mutex), kSemaphoreOwnerWord) == nullptr,
        "with no waiter left the lock lives in the word alone; the owner's priority is its own");
}

// The order of the cases matters: WaitsOnTheLine relies on the input and the release record that
// InterruptReleases set up, and the later cases expect the driver at priority 100 with nothing
// held that raises it.
void Driver(uint32_t) {
  Creation();
  Counting();
  Binary();
  HighestLocker();
  InterruptReleases();
  WaitsOnTheLine();
  InheritanceChain();
  TaskMutex();
  FinishScenario();
}

}  // namespace

// space is set before the driver task is created, because its first case already uses it. The
// maximum of 130 makes room for the highest ceiling the cases obtain.
void ScenarioMain() {
  space = Object(uintptr_t(KernelSpace->Object));
  driver = CreateScenarioTask("Driver", Driver, 0, 100, 1, 1);
  driver->MaximumPriority = 130;
}
