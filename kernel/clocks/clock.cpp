// Clocks: the ring of clock drivers, the alarm heaps of each driver and the Clock objects with
// their permissions, alarms and overrun counts.
#include "kernel/clocks/clock.h"

#include <stddef.h>
#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/scheduling/heap.h"
#include "kernel/scheduling/list.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/user_memory.h"

// Head of a circular list, null until the first registration. A walk has to stop when it comes
// back to the head, not at a null link.
ClockDriver* ClockDriverRing;
uint32_t ClockDriverCount;

// --- Clock object words --------------------------------------------------------------------

namespace {

// The StateFlags bits that belong to the clock code. Creation clears them and MoveClock carries
// them over, while the object's other state bits stay as they are.
constexpr uint32_t kClockClassBits = kClockPermissionMask | kClockRepeat | kClockInterval |
                                     kClockQueued | kClockListed;

constexpr uint32_t WordOffset(unsigned word) {
  return uint32_t(offsetof(KernelObject, ClassWords) + 4 * word);
}

// A Time fills two consecutive class words, the signed seconds first and the fraction after them.
Time WordTime(const KernelObject* clock, unsigned word) {
  return {int32_t(clock->ClassWords[word]), clock->ClassWords[word + 1]};
}
void SetWordTime(KernelObject* clock, unsigned word, const Time& t) {
  clock->ClassWords[word] = uint32_t(t.Seconds);
  clock->ClassWords[word + 1] = t.Fraction;
}
Time AlarmOf(const KernelObject* clock) { return WordTime(clock, kClockAlarmWord); }
Time PeriodOf(const KernelObject* clock) { return WordTime(clock, kClockPeriodWord); }
// The count is signed: above zero it holds expiries not yet consumed, below zero waits still
// outstanding.
int32_t& Overruns(KernelObject* clock) {
  return reinterpret_cast<int32_t&>(clock->ClassWords[kClockOverrunsWord]);
}
// True only if all the given bits are set, so a mask of several permissions demands every one of
// them.
bool Has(const KernelObject* clock, uint32_t bits) { return (clock->StateFlags & bits) == bits; }

// The alarm heaps put the earliest alarm at the root.
int CompareAlarms(const void* a, const void* b) {
  Time ta = AlarmOf(static_cast<const KernelObject*>(a));
  Time tb = AlarmOf(static_cast<const KernelObject*>(b));
  // The sign is turned round so that the earlier alarm ranks higher: for alarms at 5 and 9 seconds
  // CompareTime is negative and this answers a positive number.
  return -CompareTime(&ta, &tb);
}

const HeapDescriptor AlarmHeap = {uint32_t(offsetof(KernelObject, Next)),
                                  uint32_t(offsetof(KernelObject, Prev)),
                                  WordOffset(kClockHeapParentWord), CompareAlarms};

// The kClockInterval bit alone names the heap, so it must not change while the clock is queued, or
// a removal would go to the wrong heap.
void** HeapOf(ClockDriver* driver, const KernelObject* clock) {
  return Has(clock, kClockInterval) ? &driver->IntervalAlarms : &driver->AbsoluteAlarms;
}

// Takes the clock out of the driver's list or heap without putting it anywhere else.
void Unlink(ClockDriver* driver, KernelObject* clock) {
  if (Has(clock, kClockQueued)) {
    HeapRemove(&AlarmHeap, HeapOf(driver, clock), clock);
    clock->StateFlags &= ~kClockQueued;
    clock->ClassWords[kClockQueuedByWord] = 0;
  }
  if (Has(clock, kClockListed)) {
    ListRemove(&ObjectListDescriptor, &driver->Clocks, clock);
    clock->StateFlags &= ~kClockListed;
  }
}

// The count stops at INT32_MAX, as wrapping round would turn a pile of expiries into outstanding
// waits.
void AddOverrun(KernelObject* clock) {
  if (Overruns(clock) != INT32_MAX) Overruns(clock) = Overruns(clock) + 1;
}

Error Permit(const KernelObject* clock, uint32_t bits) {
  return Has(clock, bits) ? Success : InsufficientPermissions;
}

// The ring of drivers, in registration order.
const ListDescriptor DriverRing = {uint32_t(offsetof(ClockDriver, Next)),
                                   uint32_t(offsetof(ClockDriver, Prev))};

// The driver's earliest alarm as a comparable pair: present and time.
struct Earliest {
  bool present;
  Time when;
};
Earliest EarliestOf(ClockDriver* driver) {
  Earliest e = {false, {0, 0}};
  e.present = EarliestAlarm(driver, &e.when) != nullptr;
  return e;
}
// Lets callers leave the driver alone when its earliest alarm is the same as before. The times are
// compared only when both sides have an alarm.
bool Changed(const Earliest& before, const Earliest& after) {
  if (before.present != after.present) return true;
  return before.present && CompareTime(&before.when, &after.when) != 0;
}

}  // namespace

// Null once the clock has been detached or moved away, which the operations report as
// ObjectIsUseless.
ClockDriver* DriverOfClock(const KernelObject* clock) {
  return ClassPointer<ClockDriver>(clock, kClockDriverWord);
}

int32_t ClockOverruns(const KernelObject* clock) {
  return int32_t(clock->ClassWords[kClockOverrunsWord]);
}

// --- Drivers -------------------------------------------------------------------------------

Error RegisterClockDriver(ClockDriver* driver, const char* name, uint32_t flags,
                          ClockSetTime set_time, ClockGetTime get_time, ClockSetAlarm set_alarm,
                          ClockGetResolution get_resolution, void (*alarm_routine)(uint32_t)) {
  // Looks for the driver before any field is written, since registering it twice would wipe the
  // heaps and list of a driver in use.
  for (ClockDriver* d = ClockDriverRing; d;) {
    if (d == driver) return AlreadyRegistered;
    d = d->Next;
    if (d == ClockDriverRing) break;
  }
  uint32_t length = 0;
  while (name && name[length] && length < kClockDriverNameLimit) length++;
  // The longest name accepted has kClockDriverNameLimit - 1 characters. Nothing has been changed
  // yet when this fails.
  if (!name || length >= kClockDriverNameLimit) return Failure;

  driver->Flags = flags;
  driver->SetTime = set_time;
  driver->GetTime = get_time;
  driver->SetAlarm = set_alarm;
  driver->GetResolution = get_resolution;
  // Only the pointer is kept, so the string has to live as long as the driver.
  driver->Name = name;
  driver->NameLength = length;
  driver->PrimaryClock = nullptr;
  driver->Offset = {0, 0};
  driver->AbsoluteAlarms = nullptr;
  driver->IntervalAlarms = nullptr;
  driver->Clocks = nullptr;
  // Without a routine the callback is not touched. PostClockAlarm tests its Routine, so such a
  // driver must come in with that field null.
  if (alarm_routine) InitializeKernelCallback(&driver->AlarmCallback, alarm_routine,
                                              "TimerInterruptHandler");
  ListInsertTail(&DriverRing, ListHead(&ClockDriverRing), driver);
  driver->Index = ClockDriverCount++;
  return Success;
}

// Names are not compared at registration; if two drivers share one, the driver registered first is
// found.
ClockDriver* FindClockDriver(const char* name) {
  for (ClockDriver* d = ClockDriverRing; d;) {
    if (strcmp(d->Name, name) == 0) return d;
    d = d->Next;
    if (d == ClockDriverRing) break;
  }
  return nullptr;
}

void PostClockAlarm(ClockDriver* driver) {
  if (SystemHalted || !driver->AlarmCallback.Routine) return;
  PostKernelCallback(&driver->AlarmCallback, uint32_t(uintptr_t(driver)));
}

// Compares the roots of the two heaps. Interval alarms are stored without the driver's offset, so
// it is added first: with an offset of 10, one stored as 100 is due at 110 and loses to an
// absolute alarm at 105. A tie goes to the absolute alarm. If neither heap has an alarm, the
// answer is null and when is not written.
KernelObject* EarliestAlarm(ClockDriver* driver, Time* when) {
  auto* absolute = static_cast<KernelObject*>(driver->AbsoluteAlarms);
  auto* interval = static_cast<KernelObject*>(driver->IntervalAlarms);
  Time interval_time = {0, 0};
  if (interval) {
    interval_time = AlarmOf(interval);
    AddTime(&interval_time, &driver->Offset);
  }
  if (absolute) {
    Time absolute_time = AlarmOf(absolute);
    if (!interval || CompareTime(&absolute_time, &interval_time) <= 0) {
      if (when) *when = absolute_time;
      return absolute;
    }
  }
  if (interval && when) *when = interval_time;
  return interval;
}

// Passes null to the driver when no alarm is left. The result is the driver's own, and
// SetClockAlarm takes zero as a failure.
int ReprogramDriverAlarm(ClockDriver* driver) {
  Time when;
  bool any = EarliestAlarm(driver, &when) != nullptr;
  return driver->SetAlarm(driver, any ? &when : nullptr);
}

void ProcessClockAlarms(ClockDriver* driver, const Time* now) {
  // One call handles at most kAlarmsPerRun expiries. Those left over stay in their heaps, and the
  // closing reprogram hands the driver the earliest of them even if it is already due.
  for (uint32_t handled = 0; handled < kAlarmsPerRun; handled++) {
    Time when;
    KernelObject* clock = EarliestAlarm(driver, &when);
    if (!clock || CompareTime(&when, now) > 0) break;
    // A clock in the middle of a move may still have its waiters on the other slot.
    bool waiters = clock->Waiters || (clock->MovePartner && clock->MovePartner->Waiters);
    if (waiters && CompleteOneWaiter) CompleteOneWaiter(clock, Success);
    // The count rises whether or not somebody was waiting; a negative one moves toward zero.
    AddOverrun(clock);
    if (!Has(clock, kClockRepeat)) {
      DequeueClockAlarm(clock);
      continue;
    }
    Time period = PeriodOf(clock);
    // A repeating alarm whose next time cannot be told (a negative period, or one past the
    // largest Time) would be due for ever; it ends here instead.
    Time next = when;
    // The next time is reckoned from the due time, not from now, so late handling causes no drift.
    // An alarm due at 100 with a period of 5, handled at 112, expires for 100, 105 and 110 and is
    // left at 115, if the limit per call allows.
    if (period.Seconds < 0 || AddTime(&next, &period) != Success) {
      DequeueClockAlarm(clock);
      break;
    }
    if (Has(clock, kClockInterval)) {
      Time stored = AlarmOf(clock);
      // The stored time excludes the offset, so the period is added to it and not to the absolute
      // time in next. The later alarm then needs a new place in the heap.
      AddTime(&stored, &period);
      SetWordTime(clock, kClockAlarmWord, stored);
      HeapReposition(&AlarmHeap, &driver->IntervalAlarms, clock, -1);
    } else {
      // From now on the alarm repeats at intervals: it moves with the driver's offset.
      HeapRemove(&AlarmHeap, &driver->AbsoluteAlarms, clock);
      // The clock leaves the absolute heap before its time and kClockInterval change, as both
      // decide where it is found. With next at 115 and an offset of 10, 105 is stored, and
      // EarliestAlarm adds the 10 back.
      SubtractTime(&next, &driver->Offset);
      SetWordTime(clock, kClockAlarmWord, next);
      clock->StateFlags |= kClockInterval;
      HeapInsert(&AlarmHeap, &driver->IntervalAlarms, clock);
    }
  }
  ReprogramDriverAlarm(driver);
}

// --- Attaching and queuing -----------------------------------------------------------------

void AttachClockToDriver(ClockDriver* driver, KernelObject* clock) {
  // The clock must not be in a list or heap yet. It starts in the list of clocks without a queued
  // alarm.
  SetClassPointer(clock, kClockDriverWord, driver);
  ListInsertTail(&ObjectListDescriptor, &driver->Clocks, clock);
  clock->StateFlags |= kClockListed;
}

// The alarm words and kClockInterval must be set beforehand, because they decide the heap and the
// place in it. The clock must not be queued already, and reprogramming the driver is left to the
// caller.
void QueueClockAlarm(KernelObject* clock) {
  ClockDriver* driver = DriverOfClock(clock);
  if (Has(clock, kClockListed)) {
    ListRemove(&ObjectListDescriptor, &driver->Clocks, clock);
    clock->StateFlags &= ~kClockListed;
  }
  HeapInsert(&AlarmHeap, HeapOf(driver, clock), clock);
  clock->StateFlags |= kClockQueued;
  SetClassPointer(clock, kClockQueuedByWord, CallerAddressSpace());
}

// Does nothing for a clock that is unbound or not queued, so callers need not test first. The
// clock goes back to the driver's list, where CloseClock can still find it.
void DequeueClockAlarm(KernelObject* clock) {
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver || !Has(clock, kClockQueued)) return;
  HeapRemove(&AlarmHeap, HeapOf(driver, clock), clock);
  clock->StateFlags &= ~kClockQueued;
  clock->ClassWords[kClockQueuedByWord] = 0;
  ListInsertTail(&ObjectListDescriptor, &driver->Clocks, clock);
  clock->StateFlags |= kClockListed;
}

void DetachClock(KernelObject* clock) {
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return;
  Unlink(driver, clock);
  if (driver->PrimaryClock == clock) driver->PrimaryClock = nullptr;
  clock->ClassWords[kClockDriverWord] = 0;
  // The object stays allocated but is marked useless. With its driver word at zero, a second
  // detach returns early.
  clock->StateFlags |= kObjectUseless;
}

Error CreatePrimaryClock(ClockDriver* driver, AddressSpaceRecord* space, Object* handle) {
  if (handle) *handle = 0;
  // A driver has one primary clock at a time; DetachClock clears the pointer, after which another
  // can be made.
  if (driver->PrimaryClock) return AlreadyRegistered;
  Object made = 0;
  KernelObject* clock = AllocateObject(space, &made, ClassRecord(kClassClock));
  if (!clock) return ObjectTableIsFull;
  memset(clock->ClassWords, 0, sizeof clock->ClassWords);
  clock->StateFlags = (clock->StateFlags & ~kClockClassBits) | kClockPermissionMask;
  AttachClockToDriver(driver, clock);
  driver->PrimaryClock = clock;
  if (handle) *handle = made;
  return Success;
}

// --- The Clock operations ------------------------------------------------------------------

Error DuplicateClock(KernelObject* clock, uint32_t permissions, Object* new_clock) {
  if (new_clock) *new_clock = 0;
  // A duplicate can only keep or narrow the permissions of its source. Bits outside the permission
  // mask are refused too, and no object has been allocated at this point.
  if (permissions & ~(clock->StateFlags & kClockPermissionMask)) return InsufficientPermissions;
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  Object handle = 0;
  KernelObject* copy = AllocateObject(CallerAddressSpace(), &handle, ClassRecord(kClassClock));
  if (!copy) return ObjectTableIsFull;
  memset(copy->ClassWords, 0, sizeof copy->ClassWords);
  // The copy shares the driver but takes over neither alarm, period nor overrun count.
  copy->StateFlags = (copy->StateFlags & ~kClockClassBits) | permissions;
  AttachClockToDriver(driver, copy);
  if (new_clock) *new_clock = handle;
  return Success;
}

Error SetClockTime(KernelObject* clock, const Time* time) {
  if (!time) return TheTimeMustNotBeNULL;
  if (Error e = Permit(clock, kClockSetTime)) return e;
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  driver->SetTime(driver, time);
  if (driver->Flags & kClockDriverReprogramAfterSet) ReprogramDriverAlarm(driver);
  return Success;
}

Error GetClockTime(KernelObject* clock, Time* time) {
  if (Error e = Permit(clock, kClockReadTime)) return e;
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  Time now;
  // A result of zero from the driver means it has no time to give; the caller's Time is then left
  // unwritten.
  if (!driver->GetTime(driver, &now)) return TheTimeHasNeverBeenSet;
  if (time) *time = now;
  return Success;
}

// A nonzero first sets an absolute alarm, an interval alone sets one counted from now, and with
// neither the current alarm is just cancelled. The argument and permission checks come before any
// change, so a call they refuse leaves the old alarm running.
Error SetClockAlarm(KernelObject* clock, uint32_t repeat, const Time* first,
                    const Time* interval) {
  if (Error e = Permit(clock, kClockAlarms)) return e;
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  bool has_interval = interval && !TimeIsZero(*interval);
  if (repeat && !has_interval) return TheTimeMustNotBeNULL;
  Time now;
  if (!driver->GetTime(driver, &now)) return TheTimeHasNeverBeenSet;
  if (interval && interval->Seconds < 0) return AlarmIntervalCannotBeNegative;

  Earliest before = EarliestOf(driver);
  // Dequeuing must come before kClockInterval is cleared, since HeapOf needs the old bit to find
  // the clock's heap.
  DequeueClockAlarm(clock);
  clock->StateFlags &= ~(kClockRepeat | kClockInterval);
  if (repeat) clock->StateFlags |= kClockRepeat;
  if (interval) SetWordTime(clock, kClockPeriodWord, *interval);

  Error status = Success;
  if (first && !TimeIsZero(*first)) {
    SetWordTime(clock, kClockAlarmWord, *first);
    QueueClockAlarm(clock);
  } else if (has_interval) {
    // The alarm falls due an interval from now; it is kept relative to the offset.
    Time alarm = now;
    status = AddTime(&alarm, interval);
    // With now at 1000, an interval of 30 and an offset of 200, the stored time is 830, which
    // EarliestAlarm turns back into 1030.
    if (status == Success) status = SubtractTime(&alarm, &driver->Offset);
    if (status == Success) {
      SetWordTime(clock, kClockAlarmWord, alarm);
      clock->StateFlags |= kClockInterval;
      QueueClockAlarm(clock);
    } else {
      // The old alarm is already gone by now, so when the sum fails the clock is left with no
      // alarm.
      clock->StateFlags &= ~kClockRepeat;
    }
  }
  // The driver is called only if its earliest alarm has changed. If it refuses, the error is
  // returned but the clock remains queued.
  if (Changed(before, EarliestOf(driver)) && !ReprogramDriverAlarm(driver))
    return TheTimeHasNeverBeenSet;
  return status;
}

Error GetClockAlarm(KernelObject* clock, uint32_t* repeat, Time* alarm, Time* remaining) {
  if (Error e = Permit(clock, kClockAlarms)) return e;
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  if (!Has(clock, kClockQueued)) return AlarmIsNotSet;
  Error status = Success;
  Time when = AlarmOf(clock);
  if (Has(clock, kClockInterval)) status = AddTime(&when, &driver->Offset);
  if (repeat) *repeat = Has(clock, kClockRepeat) ? 1 : 0;
  if (alarm) *alarm = when;
  if (remaining) {
    // For a repeating alarm this is the full period; only a single alarm gets its due time less
    // the current time.
    if (Has(clock, kClockRepeat)) {
      *remaining = PeriodOf(clock);
    } else {
      Time now;
      if (!driver->GetTime(driver, &now)) return TheTimeHasNeverBeenSet;
      Time left = when;
      Error e = SubtractTime(&left, &now);
      if (status == Success) status = e;
      *remaining = left;
    }
  }
  return status;
}

Error GetClockPermissions(KernelObject* clock, uint32_t* permissions) {
  if (permissions) *permissions = clock->StateFlags & kClockPermissionMask;
  return Success;
}

Error GetClockResolution(KernelObject* clock, Time* resolution) {
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  Time t = {0, 0};
  driver->GetResolution(driver, &t);
  if (resolution) *resolution = t;
  return Success;
}

Error GetClockAlarmCount(KernelObject* clock, uint32_t* count) {
  if (Error e = Permit(clock, kClockAlarms)) return e;
  int32_t n = Overruns(clock);
  // Outstanding waits make the count negative, and that is reported as zero.
  if (count) *count = n < 0 ? 0 : uint32_t(n);
  return Success;
}

Error ClearClockAlarmCount(KernelObject* clock, uint32_t* count) {
  if (Error e = Permit(clock, kClockAlarms)) return e;
  int32_t n = Overruns(clock);
  if (count) *count = n < 0 ? 0 : uint32_t(n);
  // A negative count stands for waits outstanding, which stay.
  if (n > 0) Overruns(clock) = 0;
  return Success;
}

Error GetClockName(KernelObject* clock, AddressSpaceRecord* caller, uint32_t buffer,
                   uint32_t length, uint32_t* copied) {
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  // The closing null is copied too: "StandardTick" has 12 characters and needs a length of at
  // least 13.
  uint32_t bytes = driver->NameLength + 1;
  if (length < bytes) return IllegalLength;
  uint32_t at = buffer;
  Error error = CopyToAddressSpace(caller, &at, driver->Name, bytes, nullptr);
  if (error != Success) return error;
  if (copied) *copied = bytes;
  return Success;
}

Error AdjustClockTime(KernelObject* clock, const Time* difference) {
  if (!difference) return TheTimeMustNotBeNULL;
  if (Error e = Permit(clock, kClockSetTime)) return e;
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return ObjectIsUseless;
  Time now;
  if (!driver->GetTime(driver, &now)) return TheTimeHasNeverBeenSet;
  // A time that would wrap is refused: every absolute alarm would fall due at once.
  if (Error e = AddTime(&now, difference)) return e;
  driver->SetTime(driver, &now);
  // The offset moves with the time, so interval alarms keep their distance while absolute ones
  // stay put. With now at 1000 and an interval alarm due at 1030, adding 50 gives 1050 and 1080,
  // still 30 away; an absolute alarm at 1040 has become due.
  AddTime(&driver->Offset, difference);
  if (driver->Flags & kClockDriverReprogramAfterSet) ReprogramDriverAlarm(driver);
  return Success;
}

// --- The class's methods -------------------------------------------------------------------

int IsClockResource(KernelObject* clock) {
  ClockDriver* driver = DriverOfClock(clock);
  // Only the primary clock counts as a resource; duplicates never do.
  return driver && driver->PrimaryClock == clock ? 1 : 0;
}

Error CloseClock(KernelObject* clock, Object*) {
  ClockDriver* driver = DriverOfClock(clock);
  if (!driver) return Success;
  // Closing a duplicate detaches that clock alone, and the driver is reprogrammed only if its
  // earliest alarm went with it.
  if (driver->PrimaryClock != clock) {
    Earliest before = EarliestOf(driver);
    DetachClock(clock);
    if (Changed(before, EarliestOf(driver))) ReprogramDriverAlarm(driver);
    return Success;
  }
  // The primary clock takes the driver's other clocks with it.  The primary stays bound to
  // the driver (out of its list and heaps) until the last one is gone, so that a close
  // repeated after a preemption finds where it stopped.
  Unlink(driver, clock);
  driver->SetAlarm(driver, nullptr);
  for (;;) {
    // Each detach takes the clock out of its heap or list, so the search starts afresh and ends
    // when all three are empty. The primary had to be unlinked first, or it would turn up here
    // itself.
    auto* other = static_cast<KernelObject*>(driver->AbsoluteAlarms);
    if (!other) other = static_cast<KernelObject*>(driver->IntervalAlarms);
    if (!other) other = static_cast<KernelObject*>(driver->Clocks);
    if (!other) break;
    DetachClock(other);
    // Nothing can end a wait on a clock without a time source.
    if (CompleteOneWaiter)
      while (other->Waiters && CompleteOneWaiter(other, ObjectClosed)) {
      }
    if (RescheduleDue()) return Preempted;
  }
  // This clears PrimaryClock and so has to come last: until then a repeated close enters this
  // branch again.
  DetachClock(clock);
  driver->SetAlarm(driver, nullptr);
  return Success;
}

Error MoveClock(KernelObject* source, KernelObject* destination) {
  // Run again after a preempted move: the source is unbound once it has been taken over.
  ClockDriver* driver = DriverOfClock(source);
  if (!driver) return Success;
  destination->StateFlags =
      (destination->StateFlags & ~kClockClassBits) | (source->StateFlags & kClockClassBits);
  static const unsigned kTaken[] = {kClockAlarmWord, kClockAlarmWord + 1, kClockPeriodWord,
                                     kClockPeriodWord + 1, kClockQueuedByWord};
  for (unsigned w : kTaken) destination->ClassWords[w] = source->ClassWords[w];
  // Both slots may hold a count, as ConsumeClock can write to either during a move. They are added
  // in 64 bits and clamped: -1 and 3 give 2.
  int64_t sum = int64_t(Overruns(destination)) + Overruns(source);
  Overruns(destination) = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
  SetClassPointer(destination, kClockDriverWord, driver);
  // The destination has the same alarm time, so it can take the source's exact place without
  // reordering. This must run before the source's flags are cleared, because they tell which heap
  // or list it is in.
  if (Has(source, kClockQueued))
    HeapReplace(&AlarmHeap, HeapOf(driver, source), source, destination);
  else if (Has(source, kClockListed))
    ListReplace(&ObjectListDescriptor, &driver->Clocks, source, destination);
  if (driver->PrimaryClock == source) driver->PrimaryClock = destination;
  source->StateFlags &= ~kClockClassBits;
  // This also zeroes the driver word, which is what makes a repeated move return at the top.
  for (uint32_t& w : source->ClassWords) w = 0;
  return Success;
}

int32_t ConsumeClock(KernelObject* clock, int32_t delta) {
  int32_t* count = &Overruns(clock);
  // During a move the count may still be in the partner slot, so a nonzero count there is the one
  // used.
  if (KernelObject* partner = clock->MovePartner) {
    if (Overruns(partner) != 0) count = &Overruns(partner);
  }
  int32_t n = *count;
  // A delta that would overflow leaves the count as it was. From 0, a delta of -1 gives -1 and the
  // answer 1; the next expiry brings the count back to 0.
  if (!((delta > 0 && n > INT32_MAX - delta) || (delta < 0 && n < INT32_MIN - delta)))
    *count = n + delta;
  return *count < 0 ? 1 : 0;
}
