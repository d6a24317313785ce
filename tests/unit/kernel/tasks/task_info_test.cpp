// Status and detail words, the accessors, priorities and weight quotas, timers and counters,
// made as Task calls from the user space.
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task_info.h"
#include "tests/unit/kernel/tasks/task_fixture.h"

namespace {

using TaskInfo = TaskTest;

// --- Status and accessors --------------------------------------------------------------------

TEST_F(TaskInfo, StatusGivesTheDetailWordsItsStatusCarries) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  // Both detail words are filled once, before the loop, so the status alone decides which of them
  // a call hands out.
  t->Detail1 = 0x1111;
  t->Detail2 = 0x2222;
  struct {
    uint32_t status;
    bool detail1, detail2;
  } const cases[] = {
      {kTaskRunning, false, false},          {kTaskStoppedByException, true, false},
      {kTaskHalted, false, false},           {kTaskExited, true, false},
      {kTaskStoppedByWatchpoint, true, true}, {kTaskInSystemCall, true, true},
      {kTaskPending, false, false},
  };
  for (const auto& c : cases) {
    t->Status = c.status;
    // Bits 0 to 2 ask for all three outputs. A detail word that the status doesn't carry leaves
    // its entry at kMarker, so a caller can't take a stale value for a current one.
    CallAnswer a = Call(0x1d, h, {}, 0x7);
    ASSERT_EQ(a.Result(), Success) << c.status;
    EXPECT_EQ(a.Out(0), c.status);
    EXPECT_EQ(a.Out(1), c.detail1 ? 0x1111u : kMarker) << c.status;
    EXPECT_EQ(a.Out(2), c.detail2 ? 0x2222u : kMarker) << c.status;
    // Outputs that are not wanted are not written, whatever the status.
    CallAnswer only = Call(0x1d, h, {}, 0x1);
    EXPECT_EQ(only.Out(0), c.status);
    EXPECT_EQ(only.Out(1), kMarker);
    EXPECT_EQ(only.Out(2), kMarker);
  }
}

TEST_F(TaskInfo, NotificationCountReadsZeroWhileWaitsAreOutstanding) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  struct {
    int32_t count;
    uint32_t read;
  } const cases[] = {{-3, 0}, {-1, 0}, {int32_t(0x80000000), 0}, {0, 0}, {5, 5}};
  // A negative count stands for outstanding waits and is read as 0, down to the lowest int32_t.
  // The record must keep the negative value, because reading it doesn't settle those waits.
  for (const auto& c : cases) {
    t->NotificationCount = c.count;
    CallAnswer a = Call(0x1f, h, {}, 1);
    EXPECT_EQ(a.Result(), Success);
    EXPECT_EQ(a.Out(0), c.read) << c.count;
    EXPECT_EQ(t->NotificationCount, c.count) << "reading takes nothing";
  }
}

TEST_F(TaskInfo, GettersThatNeedTheirOutput) {
  Object h;
  MakeUserTask(0, &h);
  // Without a wanted output these answer MustNotBeNULL; the others succeed and write nothing.
  struct {
    uint32_t number;
    int32_t answer;
  } const cases[] = {
      {0x1f, MustNotBeNULL}, {0x25, MustNotBeNULL}, {0x70, MustNotBeNULL},
      {0x88, MustNotBeNULL}, {0x93, MustNotBeNULL}, {0x1d, Success},
      {0x1e, Success},       {0x20, Success},       {0x22, Success},
      {0x68, Success},       {0x86, Success},       {0x8c, Success},
  };
  // The trap is Success even where the answer is MustNotBeNULL, since that answer travels in the
  // Error entry of the block. Trap and Error are therefore checked apart instead of through
  // Result().
  for (const auto& c : cases) {
    CallAnswer a = Call(c.number, h, {}, 0);
    EXPECT_EQ(a.trap, Success) << std::hex << c.number;
    EXPECT_EQ(a.Error(), c.answer) << std::hex << c.number;
    // An output_entry of 0 ends the list for calls with fewer than four outputs.
    for (int k = 0; k < 4 && a.output_entry[k]; k++)
      EXPECT_EQ(a.Out(k), kMarker) << std::hex << c.number << " output " << k;
  }
}

TEST_F(TaskInfo, AccessorsSetWhatTheirGettersRead) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  struct {
    uint32_t set, get;
    std::vector<uint32_t> values;
    std::vector<uint32_t> read;  // what the getter's outputs then hold
  } const cases[] = {
      {0x24, 0x25, {0xcafe0001}, {0xcafe0001}},               // argument
      {0x92, 0x93, {0x1c5}, {0xc5}},                          // run flags: one byte
      {0x89, 0x88, {0x83}, {0x83}},                           // options
      {0x6f, 0x70, {0x00200010}, {0x00200010}},               // notification mask
      {0x69, 0x68, {0x40000, 0x48000}, {0x40000, 0x48000}},   // stack limits
  };
  // Each pair is set and then read back through the calls alone. The run flags differ between the
  // two lists because one byte is kept: 0x1c5 comes back as 0xc5.
  for (const auto& c : cases) {
    ASSERT_EQ(Call(c.set, h, c.values).Result(), Success) << std::hex << c.set;
    CallAnswer a = Call(c.get, h, {}, 0xf);
    ASSERT_EQ(a.Result(), Success) << std::hex << c.get;
    for (size_t k = 0; k < c.read.size(); k++) EXPECT_EQ(a.Out(int(k)), c.read[k]) << std::hex << c.get;
  }
  EXPECT_EQ(t->RunFlags, 0xc5u);

  ASSERT_EQ(Call(0x9b, h, {0x11, 0x22, 0x33}).Result(), Success);
  EXPECT_EQ(t->InheritedWords[0], 0x11u);
  EXPECT_EQ(t->InheritedWords[1], 0x22u);

  // Setting the vector also raises HasInterruptVector, so the record can tell a vector that was
  // set from one that never was.
  ASSERT_EQ(Call(0x39, h, {0x10400}).Result(), Success);
  EXPECT_EQ(t->InterruptVector, 0x10400u);
  EXPECT_EQ(t->HasInterruptVector, 1u);
}

TEST_F(TaskInfo, ReadOnlyWordsOfTheRecord) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  // The record's words are written directly, each with a different value, so an output filled from
  // the wrong field would show.
  t->ProcessorWord = 0x44d00000;
  t->ExceptionReason = 3;
  t->ExceptionPc = 0x10234;
  t->ExceptionCode = 0xdead0102;
  t->ExceptionAddress = 0x20000;
  EXPECT_EQ(Call(0x1e, h, {}, 1).Out(0), 0x44d00000u);
  CallAnswer e = Call(0x86, h, {}, 0xf);
  ASSERT_EQ(e.Result(), Success);
  EXPECT_EQ(e.Out(0), 3u);
  EXPECT_EQ(e.Out(1), 0x10234u);
  EXPECT_EQ(e.Out(2), 0xdead0102u);
  EXPECT_EQ(e.Out(3), 0x20000u);
  // Mask 0x5 has bits 0 and 2 set. The unwanted outputs between and after them keep the marker, so
  // a wanted output stays in its own entry and doesn't move up to fill a gap.
  CallAnswer part = Call(0x86, h, {}, 0x5);  // reason and code only
  EXPECT_EQ(part.Out(0), 3u);
  EXPECT_EQ(part.Out(1), kMarker);
  EXPECT_EQ(part.Out(2), 0xdead0102u);
  EXPECT_EQ(part.Out(3), kMarker);

  // The unique id hides the record's address behind the kernel's word, and tells tasks apart.
  Object h2;
  TaskRecord* t2 = MakeUserTask(1, &h2);
  // The id is the record's address XORed with UniqueIdWord. Two records at different addresses
  // therefore get different ids, and the id differs from the address as long as that word isn't
  // zero.
  uint32_t id = Call(0x8c, h, {}, 1).Out(0);
  EXPECT_EQ(id, uint32_t(uintptr_t(t)) ^ UniqueIdWord);
  EXPECT_NE(id, uint32_t(uintptr_t(t)));
  EXPECT_EQ(Call(0x8c, h2, {}, 1).Out(0), uint32_t(uintptr_t(t2)) ^ UniqueIdWord);
}

TEST_F(TaskInfo, AgentEventCarriesTheHostCallReason) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  // Events from earlier tests would spoil the count of one below, so the list is emptied first.
  PostedEvents.clear();
  ASSERT_EQ(Call(0x94, h, {0x5151}).Result(), Success);
  EXPECT_EQ(t->AgentWords[kAgentHostCallReasonWord], 0x5151u);
  ASSERT_EQ(PostedEvents.size(), 1u);
  EXPECT_EQ(PostedEvents[0].task, t);
  EXPECT_EQ(PostedEvents[0].event, 0x40u);
}

// --- Priorities and weights ------------------------------------------------------------------

TEST_F(TaskInfo, SetPriorityAndWeightChecksInOrder) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  // The target's maximum of 100 and quota of 3 differ from the caller's maximum of 80, so each
  // refusal can be traced to one task's limit.
  t->MaximumPriority = 100;
  t->MaximumWeight = 3;
  World.caller->MaximumPriority = 80;
  const uint32_t weight_before = t->Weight;
  struct {
    uint32_t priority, weight, front;
    int32_t answer;
  } const cases[] = {
      {101, 0x10000, 1, ExceedsMaximumPriority},
      {100, 0x10000, 1, WeightExceedsMaximum},
      {100, 4, 1, TooMuchWeight},
      {80, 3, 1, CantPutAnotherTaskAtTheFrontOfItsMaximumPriority},  // at the caller's maximum
      {90, 0xffff, 1, CantPutAnotherTaskAtTheFrontOfItsMaximumPriority},
  };
  // The early rows break several rules at once to fix the order: priority 101 with weight 0x10000
  // is refused for its priority, and 100 with 0x10000 for its weight range before its quota. The
  // row with 90 and 0xffff gets past the quota check, which applies only at the target's maximum
  // of 100, and then fails the front rule because 90 is above the caller's 80.
  for (const auto& c : cases) {
    EXPECT_EQ(Call(0x21, h, {c.priority, c.weight, c.front}).Result(), c.answer) << c.priority;
    EXPECT_EQ(t->BasePriority, 10u) << "a refused call changes nothing";
    EXPECT_EQ(t->SchedulingPriority, 10u);
    EXPECT_EQ(t->Weight, weight_before);
  }
  struct {
    uint32_t priority, weight, front;
  } const accepted[] = {{79, 0xffff, 1}, {100, 3, 0}, {0, 0, 0}, {60, 2, 0}};
  // These sit just inside the limits: 79 is one below the caller's maximum, so the front is
  // allowed, and weight 0xffff passes because 79 is below the target's maximum. At 100 the weight
  // may equal the quota of 3, but without the front.
  for (const auto& c : accepted) {
    ASSERT_EQ(Call(0x21, h, {c.priority, c.weight, c.front}).Result(), Success) << c.priority;
    EXPECT_EQ(t->BasePriority, c.priority);
    EXPECT_EQ(t->SchedulingPriority, c.priority);
    EXPECT_EQ(t->Weight, c.weight);
    EXPECT_EQ(t->SchedulingWeight, c.weight);
    CallAnswer a = Call(0x20, h, {}, 0x3);
    EXPECT_EQ(a.Out(0), c.priority);
    EXPECT_EQ(a.Out(1), c.weight);
  }
  // The caller itself may go to the front at its own maximum.
  EXPECT_EQ(Call(0x21, World.caller->TaskObject->Index, {80, 1, 1}).Result(), Success);
  EXPECT_EQ(World.caller->BasePriority, 80u);
}

TEST_F(TaskInfo, FrontPutsTheTaskAtTheHeadOfItsNewLevel) {
  for (uint32_t front : {0u, 1u}) {
    Object ha, hb;
    TaskRecord* a = MakeUserTask(0, &ha);
    TaskRecord* b = MakeUserTask(1, &hb);
    InitializeReadyQueues();
    // The priority and a nonzero weight are set before a is queued, so that it is already waiting
    // at level 30 when b arrives. b is queued at its starting priority, and the call has to move
    // it across levels.
    SetTaskSchedulingPriority(a, 30, 0);
    a->BasePriority = 30;
    SetTaskWeight(a, 1);
    EnqueueReadyTask(a, 0);
    SetTaskWeight(b, 1);
    EnqueueReadyTask(b, 0);
    ASSERT_EQ(Call(0x21, hb, {30, 1, front}).Result(), Success);
    EXPECT_EQ(MainReadyQueues[30].Head, front ? b : a) << front;
    EXPECT_EQ(MainReadyQueues[30].Tail, front ? a : b) << front;
    TearDown();
  }
}

TEST_F(TaskInfo, ZeroWeightTakesAQueuedTaskOff) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  SetTaskWeight(t, 1);
  EnqueueReadyTask(t, 0);
  ASSERT_TRUE(TaskIsQueued(t));
  // The priority stays at 10, so the weight of 0 is the only thing that can take the task off its
  // queue.
  ASSERT_EQ(Call(0x21, h, {10, 0, 0}).Result(), Success);
  EXPECT_FALSE(TaskIsQueued(t));
}

TEST_F(TaskInfo, SetMaximumChecksInOrder) {
  Object hd, hs;
  TaskRecord* d = MakeUserTask(0, &hd);
  TaskRecord* s = MakeUserTask(1, &hs);
  struct {
    uint32_t source_maximum, source_weight;
    uint32_t destination_maximum, destination_weight, destination_active;
    bool same;
    uint32_t priority, weight;
    int32_t answer;
  } const cases[] = {
      {100, 10, 100, 0, 10, true, 200, 0x20000, DestinationTaskAndSourceTaskMustBeDifferent},
      {100, 10, 100, 0, 10, false, 101, 0x20000, ExceedsMaximumPriority},
      {100, 10, 100, 0, 10, false, 100, 0x10000, WeightExceedsMaximum},
      {100, 10, 100, 2, 10, false, 100, 13, WeightExceedsQuota},  // 10 + 2 available
      {100, 10, 90, 2, 10, false, 100, 11, WeightExceedsQuota},   // the 2 are at another level
      // What the source would keep is more than a weight can be.
      {100, 0xffff, 100, 5, 10, false, 100, 4, WeightExceedsMaximum},
      {100, 0xffff, 100, 5, 10, false, 50, 4, WeightExceedsMaximum},
      {100, 10, 100, 0, 60, false, 50, 0, CannotSetMaximumPriorityBelowActivePriority},
  };
  // Most rows break a later rule as well, which fixes the order. With equal maxima the
  // destination's old quota counts as available: 10 + 2 = 12, so 13 is refused. At 90 against 100
  // only the source's 10 count, so 11 is refused. The source's remainder must fit in 16 bits:
  // 0xffff + 5 - 4 = 0x10000 doesn't, and at priority 50, where the source pays nothing, 0xffff +
  // 5 = 0x10004 doesn't either.
  for (const auto& c : cases) {
    s->MaximumPriority = c.source_maximum;
    s->MaximumWeight = c.source_weight;
    d->MaximumPriority = c.destination_maximum;
    d->MaximumWeight = c.destination_weight;
    // The active priority is the scheduling priority. It is set apart from the base priority, so
    // the last row can hold the task at 60 while a maximum of 50 is asked for.
    SetTaskSchedulingPriority(d, c.destination_active, 0);
    CallAnswer a = Call(0x23, hd, {c.same ? hd : hs, c.priority, c.weight});
    EXPECT_EQ(a.Result(), c.answer) << c.priority << " " << c.weight;
    EXPECT_EQ(s->MaximumWeight, c.source_weight) << "a refused call changes nothing";
    EXPECT_EQ(d->MaximumPriority, c.destination_maximum);
    EXPECT_EQ(d->MaximumWeight, c.destination_weight);
  }
  // The source handle goes through the same object checks as the task itself: 0 names no object,
  // and a clock is an object of the wrong type.
  EXPECT_EQ(Call(0x23, hd, {0, 50, 0}).Result(), NULLObjectSpecified);
  EXPECT_EQ(Call(0x23, hd, {kUserClock, 50, 0}).Result(), IncorrectObjectType);
}

TEST_F(TaskInfo, QuotaMovesBetweenTasksOfTheSameMaximum) {
  Object ha, hb;
  TaskRecord* a = MakeUserTask(0, &ha);
  TaskRecord* b = MakeUserTask(1, &hb);
  a->MaximumPriority = b->MaximumPriority = 100;
  a->MaximumWeight = 10;
  b->MaximumWeight = 0;
  // a runs at its maximum with weight 8; b at 100 with weight 0.
  a->BasePriority = 100;
  SetTaskSchedulingPriority(a, 100, 0);
  SetTaskWeight(a, 8);
  b->BasePriority = 100;
  SetTaskSchedulingPriority(b, 100, 0);
  struct {
    Object destination, source;
    uint32_t priority, weight;
    uint32_t a_maximum, a_quota, a_weight, b_maximum, b_quota;
  } const steps[] = {
      {hb, ha, 100, 4, 100, 6, 6, 100, 4},   // a pays 4 and its weight is cut to what it keeps
      {hb, ha, 100, 10, 100, 0, 0, 100, 10},  // b's 4 come back to the pool: 6 + 4 available
      {ha, hb, 100, 7, 100, 7, 0, 100, 3},   // and back the other way
      {ha, hb, 100, 10, 100, 10, 0, 100, 0},
  };
  // The weight given is the destination's new total, not an addition. In the third step a asks for
  // 7: b's 10 and a's 0 make the pool, leaving b with 3. The last step asks for 10 out of 3 + 7
  // and leaves b with none. a's weight stays 0 in both, because a larger quota doesn't restore a
  // weight that was cut earlier.
  for (const auto& s : steps) {
    ASSERT_EQ(Call(0x23, s.destination, {s.source, s.priority, s.weight}).Result(), Success)
        << s.weight;
    EXPECT_EQ(a->MaximumPriority, s.a_maximum);
    EXPECT_EQ(a->MaximumWeight, s.a_quota);
    EXPECT_EQ(a->Weight, s.a_weight);
    EXPECT_EQ(b->MaximumPriority, s.b_maximum);
    EXPECT_EQ(b->MaximumWeight, s.b_quota);
    CallAnswer ga = Call(0x22, ha, {}, 0x3), gb = Call(0x22, hb, {}, 0x3);
    EXPECT_EQ(ga.Out(0), s.a_maximum);
    EXPECT_EQ(ga.Out(1), s.a_quota);
    EXPECT_EQ(gb.Out(0), s.b_maximum);
    EXPECT_EQ(gb.Out(1), s.b_quota);
    EXPECT_EQ(a->MaximumWeight + b->MaximumWeight, 10u) << "quota is neither made nor lost";
  }
}

TEST_F(TaskInfo, LoweringAMaximumReturnsTheQuotaAndCutsThePriority) {
  Object ha, hb;
  TaskRecord* a = MakeUserTask(0, &ha);
  TaskRecord* b = MakeUserTask(1, &hb);
  a->MaximumPriority = b->MaximumPriority = 100;
  a->MaximumWeight = 6;
  b->MaximumWeight = 4;
  b->BasePriority = 40;
  SetTaskSchedulingPriority(b, 40, 0);
  // Weight 9 is more than b's quota of 4, which is allowed while b runs at 40, below its maximum
  // of 100.
  SetTaskWeight(b, 9);
  // b goes down to 40 with quota 2 there: its 4 at level 100 return to a.
  ASSERT_EQ(Call(0x23, hb, {ha, 40, 2}).Result(), Success);
  // a ends with 6 + 4 = 10. The 2 that b now holds at level 40 are not charged to a, since they
  // lie below a's maximum of 100.
  EXPECT_EQ(a->MaximumWeight, 10u);
  EXPECT_EQ(b->MaximumPriority, 40u);
  EXPECT_EQ(b->MaximumWeight, 2u);
  EXPECT_EQ(b->BasePriority, 40u);
  EXPECT_EQ(b->SchedulingPriority, 40u);
  EXPECT_EQ(b->Weight, 2u) << "running at its new maximum, its weight is cut to the quota";
  // A base priority above a new maximum is cut to it.
  ASSERT_EQ(Call(0x21, hb, {30, 1, 0}).Result(), Success);
  // The new maximum of 35 is still above b's base priority of 30, so that priority stays. Weight 1
  // also stays although the quota is now 0, because the quota binds only at the maximum.
  ASSERT_EQ(Call(0x23, hb, {ha, 35, 0}).Result(), Success);
  EXPECT_EQ(b->BasePriority, 30u);
  EXPECT_EQ(b->Weight, 1u) << "below its maximum the weight stays";
}

// --- Timers and counters ---------------------------------------------------------------------

constexpr uint32_t kHalf = 0x80000000u, kQuarter = 0x40000000u;

TEST_F(TaskInfo, SliceRules) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  struct {
    int32_t caller_seconds;
    uint32_t caller_fraction;
    uint32_t timer;
    bool given;
    int32_t seconds;
    uint32_t fraction;
    int32_t answer;
  } const cases[] = {
      {0, kHalf, 5, true, 1, 0, IllegalTimer},
      {0, kHalf, 0xffffffffu, false, 1, 0, IllegalTimer},
      {0, kHalf, 0, false, 1, 0, MustNotBeNULL},
      {0, kHalf, 0, true, -1, 0, IllegalTimerValue},
      {0, 0, 0, true, -1, kHalf, IllegalTimerValue},
      {0, kHalf, 0, true, 1, 0, SliceTooLong},
      {0, kHalf, 0, true, 0, kHalf + 1, SliceTooLong},
      {0, kHalf, 0, true, 0, 0, SliceTooLong},
      {0, kHalf, 0, true, 0, kHalf, Success},
      {0, kHalf, 0, true, 0, kQuarter, Success},
      {0, 0, 0, true, 0, 0, Success},
      {0, 0, 0, true, 1000, 0, Success},
      {0, kHalf, 3, true, -7, 0, Success},  // only the slice has rules
  };
  // The timer number is checked first, then the missing Time, then its sign, then the caller's
  // limit. A caller whose slice is zero has no limit and may give 1000 seconds or zero. A caller
  // with half a second may give exactly that but not one unit more, and may not give zero either,
  // since that would hand out a slice without limit.
  for (const auto& c : cases) {
    World.caller->Timers[0] = {c.caller_seconds, c.caller_fraction};
    // A recognizable old value shows that a refused call left the timer as it was.
    Time before = {0x1234, 0x5678};
    // Timer numbers past the end have no entry in the array, so neither this write nor the
    // read-back below may happen for them.
    if (c.timer < kTaskTimers) t->Timers[c.timer] = before;
    CallAnswer a = Call(0x2e, h, {c.timer, uint32_t(c.seconds), c.fraction}, c.given ? 1 : 0);
    EXPECT_EQ(a.Result(), c.answer) << c.timer << " " << c.seconds << "." << c.fraction;
    if (c.timer >= kTaskTimers) continue;
    Time want = c.answer == Success ? Time{c.seconds, c.fraction} : before;
    EXPECT_EQ(t->Timers[c.timer].Seconds, want.Seconds);
    EXPECT_EQ(t->Timers[c.timer].Fraction, want.Fraction);
    CallAnswer g = Call(0x2d, h, {c.timer}, 1);
    EXPECT_EQ(int32_t(g.Out(0)), want.Seconds);
    EXPECT_EQ(g.OutSecond(0), want.Fraction);
  }
}

TEST_F(TaskInfo, TheSliceIsCountedInTicks) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  struct {
    int32_t seconds;
    uint32_t fraction;
    uint32_t ticks;
  } const cases[] = {{0, kHalf, 30}, {2, 0, 120}, {0, 0, 0}, {0, 1, 1}};
  // At 60 ticks a second, half a second is 30 ticks and two seconds are 120. The smallest fraction
  // rounds up to 1, so a nonzero slice never turns into the 0 ticks of a zero one. This row has to
  // stay last, as the check after the loop expects its 1 tick.
  for (const auto& c : cases) {
    ASSERT_EQ(Call(0x2e, h, {0, uint32_t(c.seconds), c.fraction}, 1).Result(), Success);
    EXPECT_EQ(t->SliceTicks, c.ticks) << c.seconds << "." << c.fraction;
  }
  // Other timers leave the slice alone.
  ASSERT_EQ(Call(0x2e, h, {4, 9, 0}, 1).Result(), Success);
  EXPECT_EQ(t->SliceTicks, 1u);
}

TEST_F(TaskInfo, TimerAndCounterNumbers) {
  Object h;
  TaskRecord* t = MakeUserTask(0, &h);
  // Every counter and timer is filled before the first is read back, so a write that landed on a
  // neighbour would show.
  for (uint32_t n = 0; n < 5; n++) {
    ASSERT_EQ(Call(0x2c, h, {n, 0x100 + n}).Result(), Success);
    t->Timers[n] = {int32_t(n), 0x10 * n};
  }
  for (uint32_t n = 0; n < 5; n++) {
    EXPECT_EQ(t->Counters[n], 0x100 + n);
    CallAnswer c = Call(0x2b, h, {n}, 1);
    EXPECT_EQ(c.Result(), Success);
    EXPECT_EQ(c.Out(0), 0x100 + n);
    CallAnswer g = Call(0x2d, h, {n}, 1);
    EXPECT_EQ(g.Out(0), n);
    EXPECT_EQ(g.OutSecond(0), 0x10 * n);
  }
  // 5 is the first number past the end. The two with the top bit set would be negative as signed
  // values, so they would slip through a signed comparison against the upper bound alone.
  for (uint32_t n : {5u, 6u, 0x80000000u, 0xffffffffu}) {
    EXPECT_EQ(Call(0x2b, h, {n}, 1).Result(), IllegalCounter) << n;
    EXPECT_EQ(Call(0x2c, h, {n, 1}).Result(), IllegalCounter) << n;
    CallAnswer g = Call(0x2d, h, {n}, 1);
    EXPECT_EQ(g.Result(), IllegalTimer) << n;
  }
  // A Time output that is not wanted reads 0, 0.
  CallAnswer unwanted = Call(0x2d, h, {3}, 0);
  EXPECT_EQ(unwanted.Result(), Success);
  EXPECT_EQ(unwanted.Out(0), 0u);
  EXPECT_EQ(unwanted.OutSecond(0), 0u);
}

// --- Status names ----------------------------------------------------------------------------

TEST(TaskStatusNames, SixteenCharactersEachAndBadBeyond) {
  // Names are padded with spaces to one fixed length. 22 is the last status with a name here, and
  // 23 upward gives the shorter "BAD".
  for (uint32_t s = 0; s < kTaskStatusNames; s++)
    EXPECT_EQ(strlen(TaskStatusName(s)), kTaskStatusNameLength) << s;
  struct {
    uint32_t status;
    const char* name;
  } const cases[] = {
      {0, "running         "}, {3, "stopped by exc  "}, {8, "need input  (8) "},
      {9, "need dir cmd(9) "}, {10, "stopped by hwbp "}, {11, "failure    (11) "},
      {15, "poll again (15) "}, {21, "pending         "}, {22, "group halted    "},
      {23, "BAD"},              {0xffffffffu, "BAD"},
  };
  for (const auto& c : cases) EXPECT_STREQ(TaskStatusName(c.status), c.name) << c.status;
}

}  // namespace
