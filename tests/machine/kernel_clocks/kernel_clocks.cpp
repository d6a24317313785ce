// Clocks on the board, in virtual clock mode.  The HighResTimer's decrementer handler replaces
// the scenario's own tick, so the HighResTimer counts the standard ticks and the StandardTick
// clock runs from them.  A driver task at priority 100 makes every case:
//  - the clocks' names, resolutions and permissions;
//  - the HighResTimer reading the time base, and the StandardTick at 60 Hz against it;
//  - StandardTick alarms, one-shot (absolute and interval), repeating with overruns, and after
//    the time was adjusted, each on the tick it is due and not one earlier;
//  - HighResTimer alarms between ticks, at the time-base tick they are due (the board idles to
//    the decrementer deadline), repeating, adjusted, and six due at once handled five and one;
//  - tasks waiting on clocks: an alarm wakes a waiting task on its tick (and a HighResTimer one
//    at its time), three expirations that came before give three waits that do not block, and
//    closing a clock ends the wait on it.
// The driver sleeps whole ticks by leaving the ready queue; a tick routine of the scenario
// (after the StandardTick's own) watches the clocks, records what each tick saw and wakes it.
#include <stdint.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/callback.h"
#include "kernel/clocks/clock.h"
#include "kernel/processor/exception.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "kernel_clocks";

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
constexpr uint32_t kPeriod = 0x04444444;  // the standard tick's Time, less its extra word

Object space;
Object standard, high;  // the drivers' primary clocks
ClockDriver* standard_driver;
ClockDriver* high_driver;

KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }

int64_t Units(const Time& t) { return int64_t((uint64_t(uint32_t(t.Seconds)) << 32) | t.Fraction); }
Time FromUnits(int64_t u) { return {int32_t(uint32_t(uint64_t(u) >> 32)), uint32_t(uint64_t(u))}; }
// Nanoseconds of a (small, non-negative) Time difference.
uint32_t Nanoseconds(int64_t units) {
  if (units < 0) return 0xffffffffu;
  return uint32_t((uint64_t(units) * 1000000000ull) >> 32);
}
Time Periods(uint32_t n) { return FromUnits(int64_t(n) * kPeriod); }

Time Now(Object clock) {
  Time t = {0, 0};
  GetClockTime(clock, &t);
  return t;
}

Object Duplicate(Object clock) {
  Object made = 0;
  Error e = DuplicateClock(clock, 7, &made);
  if (e != Success || !made) Check(false, "DuplicateClock", uint32_t(e));
  return made;
}

uint32_t Count(Object clock) {
  uint32_t n = 0xdead;
  GetClockAlarmCount(clock, &n);
  return n;
}

// Lets the main loop run what is pending: the form's preemption point parks the task.
void Yield() {
  uint32_t size;
  RequestReschedule();
  GetObjectTableSize(space, &size);
}

// --- What every tick sees, and the sleeps ---------------------------------------------------

constexpr uint32_t kWatched = 8;
struct TickRecord {
  uint32_t tick;
  Time standard_time;
  Time high_time;
  uint32_t counted;  // ticks counted when the routine ran, and the time of the last of them
  Time tick_time;
};
TickRecord ticks[256];
KernelObject* volatile watched[kWatched];
volatile uint32_t first_tick[kWatched];  // the tick that first saw the clock's overrun
TaskRecord* volatile parked;
volatile uint32_t park_ticks;
KernelCallback observer;

const TickRecord& At(uint32_t tick) { return ticks[tick & 255]; }

void ObserveTick(uint32_t) {
  uint32_t tick = TicksProcessed;
  TickRecord& r = ticks[tick & 255];
  r.tick = tick;
  ::GetClockTime(K(standard), &r.standard_time);
  ::GetClockTime(K(high), &r.high_time);
  r.counted = TicksCounted;
  r.tick_time = HighResTimerTickTime();
  for (uint32_t i = 0; i < kWatched; i++)
    if (watched[i] && !first_tick[i] && ClockOverruns(watched[i]) > 0) first_tick[i] = tick;
  if (parked && park_ticks) park_ticks = park_ticks - 1;
  if (parked && park_ticks == 0) {
    TaskRecord* task = parked;
    parked = nullptr;
    EnqueueReadyTask(task, 0);
  }
}

void Watch(uint32_t slot, Object clock) {
  first_tick[slot] = 0;
  watched[slot] = K(clock);
}

// Leaves the ready queue until n more ticks have been processed; the board idles meanwhile.
void SleepTicks(uint32_t n) {
  park_ticks = n;
  parked = CurrentTaskRecord;
  DequeueReadyTask(CurrentTaskRecord);
  Yield();
}

// The HighResTimer's alarm routine, watched: what the kernel's own routine did each time it ran.
void (*high_alarm_routine)(uint32_t);
KernelObject* volatile alarm_watch;
volatile uint32_t alarm_runs;
volatile uint32_t alarm_seen_after[4];  // overruns of the six-clock group after each run
KernelObject* group[6];
volatile uint32_t group_active;
Time alarm_seen_at;
volatile uint32_t alarm_seen_tick;
TaskRecord* volatile alarm_sleeper;

uint32_t GroupFired() {
  uint32_t n = 0;
  for (KernelObject* c : group) n += c && ClockOverruns(c) > 0 ? 1 : 0;
  return n;
}

void ObservedHighAlarm(uint32_t argument) {
  high_alarm_routine(argument);
  if (group_active && alarm_runs < 4) alarm_seen_after[alarm_runs] = GroupFired();
  alarm_runs = alarm_runs + 1;
  if (alarm_watch && ClockOverruns(alarm_watch) > 0) {
    ::GetClockTime(K(high), &alarm_seen_at);
    alarm_seen_tick = TicksCounted;
    alarm_watch = nullptr;
    if (TaskRecord* task = alarm_sleeper) {
      alarm_sleeper = nullptr;
      EnqueueReadyTask(task, 0);
    }
  }
}

// Leaves the ready queue until the HighResTimer's alarm routine has given the clock an overrun.
void SleepUntilHighAlarm(Object clock) {
  alarm_sleeper = CurrentTaskRecord;
  alarm_watch = K(clock);
  DequeueReadyTask(CurrentTaskRecord);
  Yield();
}

// --- Cases ---------------------------------------------------------------------------------

void NamesAndResolutions() {
  char name[32];
  memset(name, 'x', sizeof name);
  uint32_t at = uint32_t(uintptr_t(name));
  Check(GetClockName(standard, at, sizeof name) == Success && strcmp(name, "StandardTick") == 0,
        "GetClockName of the StandardTick");
  Check(GetClockName(high, at, 12) == IllegalLength, "a buffer as long as the name is refused");
  Check(GetClockName(high, at, 13) == Success && strcmp(name, "HighResTimer") == 0,
        "GetClockName of the HighResTimer with room for the NUL");
  Time r = {0, 0};
  // One time-base tick in units of 2^-32 s: 8 at the board's usual 499999995 Hz (2 ns).
  const uint32_t tick_units =
      uint32_t((0x0444444444444444ull / (BSP_GetTimeBaseFrequency() / 60)) >> 32);
  Check(GetClockResolution(high, &r) == Success && r.Seconds == 0 && r.Fraction == tick_units,
        "HighResTimer resolution: one time-base tick in units of 2^-32 s", tick_units,
        r.Fraction);
  Check(GetClockResolution(standard, &r) == Success && r.Seconds == 0 && r.Fraction == kPeriod,
        "StandardTick resolution: one tick", uint32_t(r.Seconds), r.Fraction);
  uint32_t p = 0;
  Check(GetClockPermissions(standard, &p) == Success && p == 7, "primary clocks have every permission");
  Check(GetTickRate() == 60, "GetTickRate", GetTickRate());
  Check(BoardOperations->ReadDevice32(kTestDevice + 0x14) == 1, "the board runs in virtual time");
  Object reader = 0;
  Check(DuplicateClock(standard, 1, &reader) == Success, "a read-only duplicate");
  Time t = {1, 0};
  Check(SetClockTime(reader, &t) == InsufficientPermissions, "which may not set the time");
  Check(SetClockAlarm(reader, 0, nullptr, &t) == InsufficientPermissions, "nor have alarms");
  Check(DuplicateClock(reader, 3, &reader) == InsufficientPermissions,
        "a duplicate cannot widen the permissions");
}

void HighResTimerReadsTheTimeBase() {
  uint64_t tb1 = BSP_ReadTimeBase();
  Time t1 = Now(high);
  uint64_t tb2 = BSP_ReadTimeBase();
  uint32_t counted = TicksCounted;
  SleepTicks(30);
  uint64_t tb3 = BSP_ReadTimeBase();
  Time t2 = Now(high);
  uint64_t tb4 = BSP_ReadTimeBase();
  uint32_t clock_ns = Nanoseconds(Units(t2) - Units(t1));
  // The time base counts the processor clock the PLL gives (499999995 Hz on the board's usual
  // strapping, 2 ns a tick); the clock scales it, less a few ns a second for the standard
  // tick's whole number of time-base ticks.
  const uint64_t hz = BSP_GetTimeBaseFrequency();
  Check(hz == BoardOperations->ReadDevice32(kTestDevice + 0x18),
        "the kernel's time-base rate is the one the board counts", uint32_t(hz),
        BoardOperations->ReadDevice32(kTestDevice + 0x18));
  auto ns_of = [hz](uint64_t ticks) { return uint32_t(ticks * 1000000000ull / hz); };
  uint32_t least_ns = ns_of(tb3 - tb2), most_ns = ns_of(tb4 - tb1);
  Check(clock_ns + 100 >= least_ns && clock_ns <= most_ns + 100,
        "the HighResTimer follows the time base", clock_ns, least_ns);
  // At least the thirty it slept: the board's time runs on while the host keeps this task
  // from running again, so a loaded host may count more.
  Check(TicksCounted - counted >= 30, "30 standard ticks while the time base ran",
        TicksCounted - counted);
  Say("  30 ticks from mid-tick: ");
  SayNumber(clock_ns / 1000);
  Say(" us of HighResTimer time, ");
  SayNumber(least_ns / 1000);
  Say(" us of time base\n");
}

void StandardTickAtSixtyHertz() {
  SleepTicks(1);
  uint32_t from = TicksProcessed;
  SleepTicks(60);
  uint32_t to = TicksProcessed;
  const TickRecord& a = At(from);
  const TickRecord& b = At(to);
  Check(a.tick == from && b.tick == to && to - from == 60, "the observer saw 60 ticks", to - from);
  int64_t standard_units = Units(b.standard_time) - Units(a.standard_time);
  // 60 periods of 2^64/60 s: one second less 16 units of 2^-64 s, so the 32-bit fraction
  // comes out one unit short or exact, by where the extra word stood.
  Check(standard_units == 0xffffffffll || standard_units == 0x100000000ll,
        "StandardTick advanced one second in 60 ticks", uint32_t(standard_units >> 32),
        uint32_t(standard_units));
  // The HighResTimer counts each tick at its own time: the time of the n-th tick after another
  // is n 60ths of a second later (n x 0x04444444.4444... units of 2^-32 s, the fraction's
  // carries included), however late the main loop got to either.
  int64_t n = int64_t(b.counted) - int64_t(a.counted);
  int64_t want = n * 0x04444444ll + (n * 0x44444444ll) / 0x100000000ll;
  int64_t got = Units(b.tick_time) - Units(a.tick_time);
  Check(n >= 60 && got - want >= -1 && got - want <= 1,
        "the HighResTimer's ticks lie 1/60 s apart", uint32_t(got - want), uint32_t(n));
  uint32_t high_ns = Nanoseconds(Units(b.high_time) - Units(a.high_time));
  Say("  60 ticks seen in ");
  SayNumber(high_ns / 1000);
  Say(" us of HighResTimer time\n");
}

void StandardTickOneShot() {
  Object interval = Duplicate(standard), absolute = Duplicate(standard);
  SleepTicks(1);
  uint32_t tick = TicksProcessed;
  Time now = Now(standard);
  Check(Units(now) == Units(At(tick).standard_time), "the time is the last tick's");
  Time five = Periods(5);
  Time at = FromUnits(Units(now) + 3 * int64_t(kPeriod));
  Watch(0, interval);
  Watch(1, absolute);
  Check(SetClockAlarm(interval, 0, nullptr, &five) == Success, "an interval alarm 5 ticks away");
  Check(SetClockAlarm(absolute, 0, &at, nullptr) == Success, "an absolute alarm 3 ticks away");
  uint32_t repeat = 9;
  Time when, left;
  Check(GetClockAlarm(interval, &repeat, &when, &left) == Success && repeat == 0 &&
            Units(when) == Units(now) + 5 * int64_t(kPeriod) && Units(left) == 5 * int64_t(kPeriod),
        "GetClockAlarm: one-shot, its time and what remains");
  SleepTicks(7);
  Check(first_tick[0] == tick + 5, "the interval alarm fired on its 5th tick", first_tick[0] - tick);
  Check(first_tick[1] == tick + 3, "the absolute alarm fired on its 3rd tick", first_tick[1] - tick);
  Check(Units(At(tick + 4).standard_time) < Units(when) &&
            Units(At(tick + 5).standard_time) >= Units(when),
        "not one tick early");
  Check(Count(interval) == 1 && Count(absolute) == 1, "one expiration each");
  Check(GetClockAlarm(interval, &repeat, &when, &left) == AlarmIsNotSet,
        "a one-shot alarm is gone once it fired");
  watched[0] = nullptr;
  watched[1] = nullptr;
}

void StandardTickRepeating() {
  Object r = Duplicate(standard);
  SleepTicks(1);
  uint32_t tick = TicksProcessed;
  Time three = Periods(3);
  Watch(2, r);
  Check(SetClockAlarm(r, 1, nullptr, &three) == Success, "a repeating alarm every 3 ticks");
  uint32_t repeat = 0;
  Time when, left;
  Check(GetClockAlarm(r, &repeat, &when, &left) == Success && repeat == 1 &&
            Units(left) == 3 * int64_t(kPeriod),
        "GetClockAlarm of a repeating alarm answers the period");
  SleepTicks(30);
  Check(first_tick[2] == tick + 3, "first expiration on the 3rd tick", first_tick[2] - tick);
  Check(Count(r) == 10, "ten expirations in 30 ticks are counted as overruns", Count(r));
  uint32_t cleared = 0;
  Check(ClearClockAlarmCount(r, &cleared) == Success && cleared == 10 && Count(r) == 0,
        "ClearClockAlarmCount answers them and clears them", cleared);
  SleepTicks(3);
  Check(Count(r) == 1, "and the next one counts again", Count(r));
  Check(SetClockAlarm(r, 0, nullptr, nullptr) == Success, "SetClockAlarm without times disarms");
  SleepTicks(6);
  Check(Count(r) == 1, "no more expirations", Count(r));
  watched[2] = nullptr;
}

void StandardTickAdjusted() {
  Object interval = Duplicate(standard), absolute = Duplicate(standard);
  SleepTicks(1);
  uint32_t tick = TicksProcessed;
  Time now = Now(standard);
  Time distance = Periods(300);  // 5 s
  Time at = FromUnits(Units(now) + Units(distance));
  Watch(3, interval);
  Check(SetClockAlarm(interval, 0, nullptr, &distance) == Success &&
            SetClockAlarm(absolute, 0, &at, nullptr) == Success,
        "an interval and an absolute alarm 300 ticks away");
  Time ten = {10, 0};
  Check(AdjustClockTime(standard, &ten) == Success, "AdjustClockTime by +10 s");
  Yield();
  Check(Count(absolute) == 1 && TicksProcessed == tick,
        "the absolute alarm now lies in the past and fires at once", Count(absolute),
        TicksProcessed - tick);
  Time when, left;
  Check(GetClockAlarm(interval, nullptr, &when, &left) == Success &&
            Units(left) == Units(distance),
        "the interval alarm keeps its distance");
  SleepTicks(299);
  Check(Count(interval) == 0, "not due after 299 ticks", Count(interval));
  SleepTicks(1);
  Check(Count(interval) == 1 && first_tick[3] == tick + 300, "due on the 300th tick",
        first_tick[3] - tick);
  Time back = {-10, 0};
  AdjustClockTime(standard, &back);
  watched[3] = nullptr;
}

void HighResTimerBetweenTicks() {
  Object h = Duplicate(high);
  SleepTicks(1);
  uint32_t counted = TicksCounted;
  Time now = Now(high);
  Time delay = FromUnits(21474836);  // 5 ms
  Check(SetClockAlarm(h, 0, nullptr, &delay) == Success, "a HighResTimer alarm 5 ms away");
  Time when;
  GetClockAlarm(h, nullptr, &when, nullptr);
  SleepUntilHighAlarm(h);
  uint32_t late_ns = Nanoseconds(Units(alarm_seen_at) - Units(when));
  Check(Units(alarm_seen_at) >= Units(when), "the alarm did not fire early");
  // Virtual time jumps to the decrementer's deadline when the board idles; what follows is the
  // kernel's own work, which runs in real time, so how late it was (and whether a standard tick
  // came first) depends on the host's load: shown, not checked (bench/clock_wake measures it).
  Say(alarm_seen_tick == counted ? "  no standard tick came in between\n"
                                 : "  a standard tick came in between (a loaded host)\n");
  Check(Nanoseconds(Units(when) - Units(now)) >= 4999000, "a whole 5 ms after it was set");
  Say("  HighResTimer alarm processed ");
  SayNumber(late_ns);
  Say(" ns after its time\n");
  Check(Count(h) == 1, "one expiration");
}

void HighResTimerRepeating() {
  Object h = Duplicate(high);
  SleepTicks(1);
  Time start = Now(high);
  Time ms = FromUnits(4294967);  // 1 ms, rounded down
  Check(SetClockAlarm(h, 1, nullptr, &ms) == Success, "a HighResTimer alarm every millisecond");
  SleepTicks(30);
  uint32_t n = Count(h);
  Time end = Now(high);
  uint32_t expected = uint32_t((Units(end) - Units(start)) / 4294967);
  Check(n == expected || n + 1 == expected, "one expiration per millisecond", n, expected);
  SetClockAlarm(h, 0, nullptr, nullptr);
}

void HighResTimerAdjusted() {
  Object interval = Duplicate(high), absolute = Duplicate(high);
  SleepTicks(1);
  Time now = Now(high);
  Time distance = FromUnits(85899345);  // 20 ms
  Time at = FromUnits(Units(now) + Units(distance));
  Check(SetClockAlarm(interval, 0, nullptr, &distance) == Success &&
            SetClockAlarm(absolute, 0, &at, nullptr) == Success,
        "HighResTimer: an interval and an absolute alarm 20 ms away");
  Time ten = {10, 0};
  Check(AdjustClockTime(high, &ten) == Success, "AdjustClockTime(+10 s) on the HighResTimer");
  Yield();
  Yield();
  Check(Count(absolute) == 1 && Count(interval) == 0, "the absolute alarm fired at once",
        Count(absolute), Count(interval));
  SleepUntilHighAlarm(interval);
  Time when = FromUnits(Units(now) + Units(distance) + (int64_t(10) << 32));
  uint32_t late_ns = Nanoseconds(Units(alarm_seen_at) - Units(when));
  Check(Units(alarm_seen_at) >= Units(when),
        "the interval alarm fired 20 ms on, in the adjusted time", late_ns);
}

void SixDueAtOnce() {
  SleepTicks(1);
  for (KernelObject*& c : group) c = K(Duplicate(high));
  // The six alarms are set by the operation itself, with no preemption point in between, so
  // the main loop cannot run the alarm routine before the last is set, however slow the host.
  Time at = FromUnits(Units(Now(high)) + 8589934);  // 2 ms
  for (KernelObject* c : group) ::SetClockAlarm(c, 0, &at, nullptr);
  alarm_runs = 0;
  group_active = 1;
  SleepTicks(1);
  group_active = 0;
  Check(GroupFired() == 6, "six alarms due at once all fired", GroupFired());
  Check(alarm_runs >= 2 && alarm_seen_after[0] == 5 && alarm_seen_after[1] == 6,
        "five in the first run of the alarm routine, the sixth in the next", alarm_seen_after[0],
        alarm_seen_after[1]);
}

void ClosedClocksHaveNoAlarm() {
  Object h = Duplicate(standard);
  Time two = Periods(2);
  SetClockAlarm(h, 0, nullptr, &two);
  uint32_t index = IndexOfObject(K(h));
  Check(BeginCloseObject(space, index, 1) == Success &&
            EndCloseObject(space, index, 0, nullptr) == Success,
        "a duplicate with an alarm closes");
  Check(BeginCloseObject(space, IndexOfObject(K(standard)), 1) == ObjectIsAResource,
        "the primary clock is a resource");
  SleepTicks(3);
  Time e;
  Check(EarliestAlarm(standard_driver, &e) == nullptr, "its alarm left the driver");
}

void WaitingTaskWakesOnItsTick() {
  Object w = Duplicate(standard);
  SleepTicks(1);
  uint32_t tick = TicksProcessed;
  Time five = Periods(5);
  Check(SetClockAlarm(w, 0, nullptr, &five) == Success, "an alarm 5 ticks away, then a wait on it");
  Time when = {0, 0};
  GetClockAlarm(w, nullptr, &when, nullptr);
  Error e = SynchronousReceive(w, 0);
  uint32_t woke = TicksProcessed;
  Time now = Now(standard);
  Check(e == Success, "the wait on the clock ends with Success", uint32_t(e));
  Check(woke == tick + 5, "the waiting task woke on the alarm's tick", woke - tick);
  Check(Units(now) == Units(At(tick + 5).standard_time) && Units(now) >= Units(when) &&
            Units(At(tick + 4).standard_time) < Units(when),
        "at that tick's time, not one tick early");
  Check(Count(w) == 0, "the wait took the expiration", Count(w));

  Object h = Duplicate(high);
  SleepTicks(1);
  uint32_t counted = TicksCounted;
  Time delay = FromUnits(21474836);  // 5 ms
  Check(SetClockAlarm(h, 0, nullptr, &delay) == Success, "a HighResTimer alarm 5 ms away");
  GetClockAlarm(h, nullptr, &when, nullptr);
  e = SynchronousReceive(h, 0);
  now = Now(high);
  uint32_t late_ns = Nanoseconds(Units(now) - Units(when));
  Check(e == Success && Units(now) >= Units(when),
        "a task waiting on it runs again, not before its time", late_ns, TicksCounted - counted);
  Say("  waiting task ran ");
  SayNumber(late_ns);
  Say(" ns after its HighResTimer alarm\n");
}

void ExpirationsBeforeTheWait() {
  Object r = Duplicate(standard);
  SleepTicks(1);
  uint32_t tick = TicksProcessed;
  Time two = Periods(2);
  Check(SetClockAlarm(r, 1, nullptr, &two) == Success, "a repeating alarm every 2 ticks");
  SleepTicks(7);
  Check(Count(r) == 3, "three expirations before anyone waited", Count(r));
  uint32_t at = TicksProcessed;
  for (uint32_t i = 0; i < 3; i++) {
    Error e = SynchronousReceive(r, 0);
    Check(e == Success && TicksProcessed == at, "a wait that takes one without blocking",
          uint32_t(e), TicksProcessed - at);
  }
  Check(Count(r) == 0, "none left", Count(r));
  Error e = SynchronousReceive(r, 0);
  Check(e == Success && TicksProcessed == tick + 8, "the fourth wait blocks until the next one",
        uint32_t(e), TicksProcessed - tick);
  SetClockAlarm(r, 0, nullptr, nullptr);
}

volatile int32_t waiter_result = -100;

void WaiterBody(uint32_t clock) { waiter_result = SynchronousReceive(Object(clock), 0); }

void ClosingEndsTheWait() {
  Object c = Duplicate(standard);
  CreateScenarioTask("Waiter", WaiterBody, c, 90, 1, 1);
  for (int i = 0; i < 50 && !K(c)->Waiters; i++) SleepTicks(1);
  Check(waiter_result == -100 && K(c)->Waiters, "a task waits on a clock without an alarm");
  uint32_t index = IndexOfObject(K(c));
  Check(BeginCloseObject(space, index, 1) == Success &&
            EndCloseObject(space, index, 0, nullptr) == Success,
        "the clock is closed");
  for (int i = 0; i < 50 && waiter_result == -100; i++) SleepTicks(1);
  Check(waiter_result == ObjectClosed, "its waiter is told ObjectClosed", uint32_t(waiter_result));
}

void Driver(uint32_t) {
  NamesAndResolutions();
  HighResTimerReadsTheTimeBase();
  StandardTickAtSixtyHertz();
  StandardTickOneShot();
  StandardTickRepeating();
  StandardTickAdjusted();
  HighResTimerBetweenTicks();
  HighResTimerRepeating();
  HighResTimerAdjusted();
  SixDueAtOnce();
  ClosedClocksHaveNoAlarm();
  WaitingTaskWakesOnItsTick();
  ExpirationsBeforeTheWait();
  ClosingEndsTheWait();
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  space = Object(uintptr_t(KernelSpace->Object));
  // The HighResTimer's decrementer handler takes over from the scenario's tick.
  SetExceptionHandler(kVectorDecrementer, DecrementerHandler, 0, "Decrementer Handler");
  Check(InitializeStandardTick() == Success, "InitializeStandardTick");
  standard_driver = StandardTickDriver();
  high_driver = HighResTimerDriver();
  Check(high_driver != nullptr, "InitializeExceptions started the HighResTimer");
  Check(CreatePrimaryClock(standard_driver, KernelSpace, &standard) == Success &&
            CreatePrimaryClock(high_driver, KernelSpace, &high) == Success,
        "the drivers' primary clocks");
  Time t;
  Check(::GetClockTime(K(standard), &t) == TheTimeHasNeverBeenSet &&
            ::GetClockTime(K(high), &t) == TheTimeHasNeverBeenSet,
        "the clocks start unset");
  Time boot = {60, 0};
  ::SetClockTime(K(standard), &boot);
  ::SetClockTime(K(high), &boot);
  AddTickRoutine(&observer, ObserveTick, 0, "Scenario observer");
  high_alarm_routine = high_driver->AlarmCallback.Routine;
  high_driver->AlarmCallback.Routine = ObservedHighAlarm;
  ReprogramHighResTimer();
  CreateScenarioTask("Clocks", Driver, 0, 100, 1, 1);
}
