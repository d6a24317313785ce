// Semaphore hand-over and priority inheritance, with the waiting side played by a fake: each
// semaphore's Waiters word points at a small queue of tasks with stamped priorities, and the
// hooks the activities will provide read and complete it.
#include <gtest/gtest.h>

#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/memory/user_memory.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/activities/semaphore.h"
#include "kernel/tasks/task.h"
#include "tests/unit/kernel/support/fake_board.h"

namespace {

struct FakeWaiter {
  TaskRecord* task;
  uint32_t stamp;
  Error completed_with;
  bool done;
};
struct FakeQueue {
  FakeWaiter* waiters[4];
  int count;
};

FakeWaiter* Best(KernelObject* object) {
  auto* q = static_cast<FakeQueue*>(object->Waiters);
  FakeWaiter* best = nullptr;
  for (int i = 0; q && i < q->count; i++)
    if (!best || q->waiters[i]->stamp > best->stamp) best = q->waiters[i];
  return best;
}

void Drop(KernelObject* object, FakeWaiter* w) {
  auto* q = static_cast<FakeQueue*>(object->Waiters);
  for (int i = 0; i < q->count; i++)
    if (q->waiters[i] == w) {
      q->waiters[i] = q->waiters[--q->count];
      break;
    }
  if (q->count == 0) object->Waiters = nullptr;
}

}  // namespace

int BestWaiterPriority(KernelObject* object, uint32_t* priority) {
  FakeWaiter* w = Best(object);
  if (!w) return 0;
  *priority = w->stamp;
  return 1;
}

TaskRecord* BestWaiterTask(KernelObject* object) {
  FakeWaiter* w = Best(object);
  return w ? w->task : nullptr;
}

int CompleteOneWaiter(KernelObject* object, Error status) {
  FakeWaiter* w = Best(object);
  if (!w) return 0;
  Drop(object, w);
  w->completed_with = status;
  w->done = true;
  return 1;
}

namespace {

class KernelSemaphores : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeBoard();
    InitializeReadyQueues();
    for (auto* t : {&a, &b, &c}) {
      memset(t, 0, sizeof *t);
      InitializeTaskScheduling(t);
    }
    MakeTask(&a, 10, 200);
    MakeTask(&b, 50, 200);
    MakeTask(&c, 80, 200);
  }
  void TearDown() override { CurrentTaskRecord = nullptr; }

  static void MakeTask(TaskRecord* t, uint32_t priority, uint32_t maximum) {
    t->BasePriority = priority;
    t->MaximumPriority = maximum;
    t->MaximumWeight = 1;
    SetTaskSchedulingPriority(t, priority, 0);
  }
  static void MakeSemaphore(KernelObject* s, uint32_t kind, int32_t count, uint32_t ceiling) {
    memset(s, 0, sizeof *s);
    s->Class = ClassRecord(kClassSemaphore);
    s->ClassWords[kSemaphoreKindWord] = kind;
    s->ClassWords[kSemaphoreCountWord] = uint32_t(count);
    s->ClassWords[kSemaphoreCeilingWord] = ceiling;
  }
  // A task that starts to wait on s, as the wait path will do it.
  void Wait(KernelObject* s, FakeQueue* q, FakeWaiter* w, TaskRecord* task) {
    *w = {task, task->SchedulingPriority, Success, false};
    s->Waiters = q;
    q->waiters[q->count++] = w;
    SemaphoreWaitersChanged(s);
  }
  TaskRecord* Owner(KernelObject* s) {
    return ClassPointer<TaskRecord>(s, kSemaphoreOwnerWord);
  }

  alignas(16) TaskRecord a, b, c;
};

TEST_F(KernelSemaphores, CountingReleaseCompletesAWaiterThenCounts) {
  KernelObject s;
  MakeSemaphore(&s, kCountingSemaphore, 0, 0);
  FakeQueue q{};
  FakeWaiter w;
  ASSERT_EQ(ConsumeSemaphore(&s, -1), ResourceNotAvailable);
  Wait(&s, &q, &w, &b);
  EXPECT_EQ(int32_t(s.ClassWords[kSemaphoreCountWord]), -1);
  CurrentTaskRecord = &a;
  EXPECT_EQ(KernelReleaseSemaphore(&s), Success);
  EXPECT_TRUE(w.done);
  EXPECT_EQ(w.completed_with, Success);
  EXPECT_EQ(s.ClassWords[kSemaphoreCountWord], 0u);
  EXPECT_EQ(KernelReleaseSemaphore(&s), Success);
  EXPECT_EQ(s.ClassWords[kSemaphoreCountWord], 1u);
}

TEST_F(KernelSemaphores, NegativeCountWithoutAWaiterIsCorrected) {
  KernelObject s;
  MakeSemaphore(&s, kCountingSemaphore, -1, 0);  // the waiter went away without its +1
  CurrentTaskRecord = &a;
  EXPECT_EQ(KernelReleaseSemaphore(&s), Success);
  EXPECT_EQ(s.ClassWords[kSemaphoreCountWord], 0u);
}

TEST_F(KernelSemaphores, BinaryHandOverMakesTheWaiterOwner) {
  KernelObject s;
  MakeSemaphore(&s, kLockSemaphore, 0, 0);
  CurrentTaskRecord = &a;
  ASSERT_EQ(TryObtainSemaphore(&s), Success);
  FakeQueue q{};
  FakeWaiter wb, wc;
  CurrentTaskRecord = &b;
  ASSERT_EQ(ConsumeSemaphore(&s, -1), ResourceNotAvailable);
  Wait(&s, &q, &wc, &c);
  wc.stamp = 40;  // C queued at 40
  Wait(&s, &q, &wb, &b);
  // B drops to 20 while its wait still carries the stamp 50.
  b.BasePriority = 20;
  SetTaskSchedulingPriority(&b, 20, 0);
  CurrentTaskRecord = &a;
  EXPECT_EQ(KernelReleaseSemaphore(&s), Success);
  EXPECT_TRUE(wb.done);
  EXPECT_FALSE(wc.done);
  EXPECT_EQ(Owner(&s), &b);
  EXPECT_EQ(s.ClassWords[kSemaphoreCountWord], 1u);
  EXPECT_EQ(b.HeldBinarySemaphores, &s);
  EXPECT_EQ(a.HeldBinarySemaphores, nullptr);
  EXPECT_EQ(a.SchedulingPriority, 10u);
  EXPECT_EQ(b.SchedulingPriority, 40u) << "the waiter left behind lends to the new owner";
}

// A holds s1, B holds s2 and waits on s1, C waits on s2: C's priority reaches A through B, and
// falls away link by link as the locks are handed on.
TEST_F(KernelSemaphores, InheritanceFollowsAChainOfThree) {
  KernelObject s1, s2;
  MakeSemaphore(&s1, kLockSemaphore, 0, 0);
  MakeSemaphore(&s2, kLockSemaphore, 0, 0);
  FakeQueue q1{}, q2{};
  FakeWaiter wb, wc;
  CurrentTaskRecord = &a;
  ASSERT_EQ(TryObtainSemaphore(&s1), Success);
  CurrentTaskRecord = &b;
  ASSERT_EQ(TryObtainSemaphore(&s2), Success);
  Wait(&s1, &q1, &wb, &b);
  EXPECT_EQ(a.SchedulingPriority, 50u);
  Wait(&s2, &q2, &wc, &c);
  EXPECT_EQ(b.SchedulingPriority, 80u);
  // B's priority changed: its queued wait is re-stamped, and A follows.
  wb.stamp = b.SchedulingPriority;
  SemaphoreWaitersChanged(&s1);
  EXPECT_EQ(a.SchedulingPriority, 80u);

  CurrentTaskRecord = &a;
  ASSERT_EQ(KernelReleaseSemaphore(&s1), Success);
  EXPECT_EQ(a.SchedulingPriority, 10u);
  EXPECT_EQ(Owner(&s1), &b);
  EXPECT_EQ(b.SchedulingPriority, 80u);  // still lent by C through s2
  CurrentTaskRecord = &b;
  ASSERT_EQ(KernelReleaseSemaphore(&s2), Success);
  EXPECT_EQ(b.SchedulingPriority, 50u);
  EXPECT_EQ(Owner(&s2), &c);
}

TEST_F(KernelSemaphores, LentPriorityStopsAtTheMaximumAndTheBestWaiterRules) {
  KernelObject low, high;
  MakeSemaphore(&low, kLockSemaphore, 0, 0);
  MakeSemaphore(&high, kLockSemaphore, 0, 0);
  a.MaximumPriority = 60;
  CurrentTaskRecord = &a;
  ASSERT_EQ(TryObtainSemaphore(&low), Success);
  ASSERT_EQ(TryObtainSemaphore(&high), Success);
  FakeQueue ql{}, qh{};
  FakeWaiter wb, wc;
  Wait(&low, &ql, &wb, &b);
  EXPECT_EQ(a.SchedulingPriority, 50u);
  Wait(&high, &qh, &wc, &c);
  EXPECT_EQ(a.HeldBinarySemaphores, &high) << "the semaphore with the best waiter is on top";
  EXPECT_EQ(a.SchedulingPriority, 60u) << "limited to the maximum priority";
  ASSERT_EQ(KernelReleaseSemaphore(&high), Success);
  EXPECT_EQ(a.SchedulingPriority, 50u);
  EXPECT_EQ(a.HeldBinarySemaphores, &low);
}

TEST_F(KernelSemaphores, MoveCarriesTheCountAndTheOwnersPlace) {
  KernelObject from, to;
  MakeSemaphore(&from, kLockSemaphore, 0, 120);
  MakeSemaphore(&to, kCountingSemaphore, 0, 0);
  CurrentTaskRecord = &a;
  ASSERT_EQ(TryObtainSemaphore(&from), Success);
  ASSERT_EQ(a.SchedulingPriority, 120u);
  EXPECT_EQ(MoveSemaphore(&from, &to), Success);
  EXPECT_EQ(a.HeldHighestLockers, &to);
  EXPECT_EQ(Owner(&to), &a);
  EXPECT_EQ(to.ClassWords[kSemaphoreCountWord], 1u);
  EXPECT_EQ(to.ClassWords[kSemaphoreCeilingWord], 120u);
  ASSERT_EQ(KernelReleaseSemaphore(&to), Success);
  EXPECT_EQ(a.SchedulingPriority, 10u);
}

}  // namespace

// --- Task mutexes whose words live in a virtual AddressSpace ------------------------------------

namespace {

struct alignas(16384) Page {
  uint8_t bytes[16384];
};
Page kernel_record, user_record, other_record, first_level, second_level, mutex_page;

constexpr uint32_t kOwnerWordVa = 0x10000;
constexpr uint32_t kWaitersVa = 0x10004;

uint32_t Phys(const void* p) { return uint32_t(uintptr_t(p)); }

AddressSpaceRecord* NewSpace(Page* page, bool is_virtual, uint32_t table_size) {
  auto* space = reinterpret_cast<AddressSpaceRecord*>(page);
  memset(space, 0, sizeof *space);
  InitializeAddressSpaceRecord(space);
  space->Virtual = is_virtual ? 1 : 0;
  SetObjectTableSizeOf(space, table_size);
  return space;
}

// KernelSpace; a user space whose page at kOwnerWordVa holds the mutex words; another user
// space.  Task A runs in the user space but its Task object is KernelSpace's (as a space's
// initial task made by its creator is), named in the user table only by a Link at index 4;
// task C's Task object is the user table's own; task B is named by a Link in the other space
// first and by one in the user space after it.
class KernelMutexOwners : public KernelSemaphores {
 protected:
  void SetUp() override {
    KernelSemaphores::SetUp();
    KernelSpace = NewSpace(&kernel_record, false, 40);
    user = NewSpace(&user_record, true, 20);
    other = NewSpace(&other_record, true, 8);
    memset(&first_level, 0, sizeof first_level);
    memset(&second_level, 0, sizeof second_level);
    memset(&mutex_page, 0, sizeof mutex_page);
    reinterpret_cast<uint32_t*>(first_level.bytes)[kOwnerWordVa >> 22] = Phys(&second_level);
    reinterpret_cast<uint32_t*>(second_level.bytes)[((kOwnerWordVa >> 14) & 0xff) * 4] =
        Phys(&mutex_page) | kPageUserRead | kPageUserWrite;
    user->PageTableRoot = Phys(&first_level) | 1;
    user->Parent = other->Parent = KernelSpace;

    // A's kernel index (1) names the user table's Link to the space itself: an owner word
    // made from it would name an AddressSpace.
    a_object = TaskObjectIn(KernelSpace, &a);
    KernelObject* space_object = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
    SetClassPointer(space_object, kRecordWord, user);
    user->Object = space_object;
    CreateLinkObject(space_object, user, nullptr);                   // 1
    AllocateObject(user, nullptr, ClassRecord(kClassSemaphore));     // 2
    KernelObject* b_object = TaskObjectIn(KernelSpace, &b);
    CreateLinkObject(b_object, other, nullptr);
    CreateLinkObject(b_object, user, &b_link);                       // 3
    CreateLinkObject(a_object, user, &a_link);                       // 4
    TaskObjectIn(user, &c);                                          // 5
    c_handle = c.TaskObject->Index;
    for (TaskRecord* t : {&a, &b, &c}) t->Space = user;
    MakeSemaphore(&s, kLockSemaphore, 0, 0);
  }

  static KernelObject* TaskObjectIn(AddressSpaceRecord* space, TaskRecord* task) {
    KernelObject* object = AllocateObject(space, nullptr, ClassRecord(kClassTask));
    SetClassPointer(object, kRecordWord, task);
    task->TaskObject = object;
    return object;
  }
  uint32_t& Word(uint32_t va) {
    return reinterpret_cast<uint32_t*>(mutex_page.bytes)[(va - kOwnerWordVa) / 4];
  }

  AddressSpaceRecord* user;
  AddressSpaceRecord* other;
  KernelObject* a_object;
  Object a_link = 0, b_link = 0;
  uint32_t c_handle = 0;
  KernelObject s;
};

TEST_F(KernelMutexOwners, AFreeWordTakesTheTasksNameInTheCallersSpace) {
  TaskRecord lonely;
  memset(&lonely, 0, sizeof lonely);
  KernelObject* lonely_object = TaskObjectIn(KernelSpace, &lonely);
  CreateLinkObject(lonely_object, other, nullptr);
  lonely.Space = user;
  struct Case {
    TaskRecord* task;
    int32_t answer;
    uint32_t word;
    const char* what;
  } cases[] = {
      {&a, Success, a_link * 2, "a KernelSpace Task object named by a Link"},
      {&b, Success, b_link * 2, "the first of its Links that this space holds"},
      {&c, Success, c_handle * 2, "a Task object of the space's own table"},
      {&lonely, MustNotBeNULL, 0, "a task this space names nowhere"},
  };
  for (const Case& k : cases) {
    Word(kOwnerWordVa) = 0;
    CurrentTaskRecord = k.task;
    EXPECT_EQ(ObtainMutexSemaphore(&s, kOwnerWordVa, kWaitersVa), k.answer) << k.what;
    EXPECT_EQ(Word(kOwnerWordVa), k.word) << k.what;
    EXPECT_EQ(Owner(&s), nullptr) << k.what;
  }
}

// A holds the lock, taken either without the kernel (the library writes A's own name) or
// through it (the word had gone free by the time A's call came); C then waits for it.
TEST_F(KernelMutexOwners, AWaiterFindsAnOwnerHeldThroughALink) {
  for (bool through_kernel : {false, true}) {
    MakeSemaphore(&s, kLockSemaphore, 0, 0);
    a.HeldBinarySemaphores = nullptr;
    Word(kOwnerWordVa) = through_kernel ? 0 : a_link * 2;
    Word(kWaitersVa) = 0;
    if (through_kernel) {
      CurrentTaskRecord = &a;
      ASSERT_EQ(ObtainMutexSemaphore(&s, kOwnerWordVa, kWaitersVa), Success);
    }
    CurrentTaskRecord = &c;
    int32_t answer = ObtainMutexSemaphore(&s, kOwnerWordVa, kWaitersVa);
    EXPECT_NE(answer, IncorrectObjectType) << through_kernel;
    EXPECT_EQ(Owner(&s), &a) << through_kernel;
    EXPECT_EQ(a.HeldBinarySemaphores, &s) << through_kernel;
    EXPECT_EQ(Word(kOwnerWordVa), a_link * 2 + 1) << through_kernel;
    EXPECT_EQ(Word(kWaitersVa), 1u) << through_kernel;
  }
}

TEST_F(KernelMutexOwners, AHandOverToALinkedTaskWritesItsLinksIndex) {
  Word(kOwnerWordVa) = c_handle * 2 + 1;
  Word(kWaitersVa) = 1;
  CurrentTaskRecord = &c;
  ASSERT_EQ(TryObtainSemaphore(&s), Success);
  FakeQueue q{};
  FakeWaiter wa;
  Wait(&s, &q, &wa, &a);
  EXPECT_EQ(ReleaseMutexSemaphore(&s, kOwnerWordVa, kWaitersVa), Success);
  EXPECT_TRUE(wa.done);
  EXPECT_EQ(Word(kOwnerWordVa), a_link * 2) << "the last waiter takes the lock in user memory";
  EXPECT_EQ(Word(kWaitersVa), 0u);
}

}  // namespace
