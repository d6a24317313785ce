// Clocks on the host: the Time arithmetic, the high-resolution timer's calibration and its
// decrementer programming, the StandardTick driven tick by tick, alarm order and the five-per-run
// bound, the Clock calls' permissions and errors, and the class methods.  Waiting is observed
// through the overrun counts only (the waiting side is the activities').
#include <gtest/gtest.h>

#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/scheduling/callback.h"
#include "kernel/clocks/clock.h"
#include "kernel/processor/exception.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/support/fake_board.h"

namespace {

alignas(16384) AddressSpaceRecord kernel_record;
alignas(16384) uint8_t spare_pages[4][16384];

constexpr uint64_t kTimeBaseHz = 500000000;
constexpr uint32_t kInterval = 500000000 / 60;  // 8333333

Time T(int32_t s, uint32_t f = 0) { return {s, f}; }
bool Same(const Time& a, const Time& b) { return a.Seconds == b.Seconds && a.Fraction == b.Fraction; }
::testing::AssertionResult TimeIs(const Time& got, const Time& want) {
  if (Same(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got {" << got.Seconds << ", 0x" << std::hex
                                       << got.Fraction << "} want {" << std::dec << want.Seconds
                                       << ", 0x" << std::hex << want.Fraction << "}";
}
int64_t Units(const Time& t) {
  return int64_t((uint64_t(uint32_t(t.Seconds)) << 32) | t.Fraction);
}

// --- Time arithmetic -----------------------------------------------------------------------

TEST(KernelTime, AddTimeCarriesAndReportsOverflow) {
  Time a = T(5, 0xffffffff), one = T(0, 1);
  EXPECT_EQ(AddTime(&a, &one), Success);
  EXPECT_TRUE(TimeIs(a, T(6, 0)));

  a = T(0x7fffffff, 0xffffffff);
  EXPECT_EQ(AddTime(&a, &one), TimeOperationOverflow);
  EXPECT_EQ(uint32_t(a.Seconds), 0x80000000u);
  EXPECT_EQ(a.Fraction, 0u);

  a = T(INT32_MIN, 0);
  Time minus = T(-1, 0);
  EXPECT_EQ(AddTime(&a, &minus), TimeOperationUnderflow);
  EXPECT_EQ(a.Seconds, INT32_MAX);

  // The carry out of the fraction takes the seconds past the largest value and the second
  // operand brings them back: the true sum fits, so there is nothing to report.
  a = T(0x7fffffff, 0xffffffff);
  Time back = T(-1, 1);
  EXPECT_EQ(AddTime(&a, &back), Success);
  EXPECT_TRUE(TimeIs(a, T(0x7fffffff, 0)));

  EXPECT_EQ(AddTime(nullptr, &one), MustNotBeNULL);
  EXPECT_EQ(AddTime(&a, nullptr), MustNotBeNULL);
}

TEST(KernelTime, SubtractTimeBorrowsAndReportsUnderflow) {
  Time a = T(INT32_MIN, 0), one = T(0, 1);
  EXPECT_EQ(SubtractTime(&a, &one), TimeOperationUnderflow);
  EXPECT_EQ(a.Seconds, INT32_MAX);
  EXPECT_EQ(a.Fraction, 0xffffffffu);

  a = T(1, 0);
  Time b = T(-0x7fffffff, 0);
  EXPECT_EQ(SubtractTime(&a, &b), TimeOperationOverflow);
  EXPECT_EQ(uint32_t(a.Seconds), 0x80000000u);

  a = T(6, 0);
  EXPECT_EQ(SubtractTime(&a, &one), Success);
  EXPECT_TRUE(TimeIs(a, T(5, 0xffffffff)));

  // A borrow that passes the smallest seconds value is taken back by the second operand.
  a = T(INT32_MIN, 0);
  Time back = T(-1, 1);
  EXPECT_EQ(SubtractTime(&a, &back), Success);
  EXPECT_TRUE(TimeIs(a, T(INT32_MIN, 0xffffffff)));
  EXPECT_EQ(SubtractTime(nullptr, &one), MustNotBeNULL);
}

TEST(KernelTime, IncrementAndCompare) {
  Time a = T(2, 0xffffffff);
  EXPECT_EQ(IncrementTime(&a), Success);
  EXPECT_TRUE(TimeIs(a, T(3, 0)));
  a = T(INT32_MAX, 0xffffffff);
  EXPECT_EQ(IncrementTime(&a), TimeOperationOverflow);
  EXPECT_EQ(uint32_t(a.Seconds), 0x80000000u);
  EXPECT_EQ(IncrementTime(nullptr), MustNotBeNULL);

  Time x = T(1, 5), y = T(1, 7), m = T(-1, 0), z = T(0, 0);
  EXPECT_EQ(CompareTime(&x, &y), -1);
  EXPECT_EQ(CompareTime(&y, &x), 1);
  EXPECT_EQ(CompareTime(&x, &x), 0);
  EXPECT_EQ(CompareTime(&m, &z), -1);
  Time big = T(0, 0xffffffff);
  EXPECT_EQ(CompareTime(&big, &x), -1);  // fractions compare unsigned below the seconds
}

// --- The world of the clock tests ----------------------------------------------------------

class KernelClocks : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeBoard();
    fake_board.time_step = 0;
    RescheduleRequested = 0;
    RescheduleTestCountdown = 0;
    SystemHalted = 0;
    CurrentTaskRecord = nullptr;
    TicksCounted = 0;
    TicksProcessed = 0;
    PendingCallbacks = nullptr;
    TickCallbacks = nullptr;
    TickRoutines = nullptr;
    ClockDriverRing = nullptr;
    ClockDriverCount = 0;

    memset(&kernel_record, 0, sizeof kernel_record);
    KernelSpace = &kernel_record;
    InitializeAddressSpaceRecord(KernelSpace);
    for (auto& page : spare_pages) ReturnPageToAddressSpace(KernelSpace, page);
    SetObjectTableSizeOf(KernelSpace, 64);
    KernelObject* self = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassAddressSpace));
    SetClassPointer(self, kRecordWord, KernelSpace);
    KernelSpace->Object = self;

    ASSERT_EQ(InitializeStandardTick(), Success);
    tick = StandardTickDriver();
    memset(&TimerHardwareDescription, 0, sizeof TimerHardwareDescription);
    TimerHardwareDescription.TickLengthHigh = 0x04444444;
    TimerHardwareDescription.TickLengthLow = 0x44444444;
    TimerHardwareDescription.DecrementerInterval = kInterval;
    TimerHardwareDescription.ReadTimeBase = ReadTimeBase;
    TimerHardwareDescription.SetDecrementer = SetDecrementer;
    StartHighResTimer();
    high = HighResTimerDriver();
    ASSERT_NE(high, nullptr);
    ASSERT_EQ(CreatePrimaryClock(tick, KernelSpace, &tick_primary), Success);
    ASSERT_EQ(CreatePrimaryClock(high, KernelSpace, &high_primary), Success);
  }
  void TearDown() override { KernelSpace = nullptr; }

  static KernelObject* K(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }
  KernelObject* Duplicate(Object clock, uint32_t permissions) {
    Object made = 0;
    EXPECT_EQ(DuplicateClock(K(clock), permissions, &made), Success);
    return K(made);
  }
  // One counted standard tick, as the main loop processes it, then the callbacks it posted.
  void Tick(int n = 1) {
    for (int i = 0; i < n; i++) {
      CountTick();
      ProcessTick();
      RunCallbacks();
    }
  }
  void RunCallbacks() {
    for (int i = 0; i < 20 && PendingCallbacks; i++) RunKernelCallbacks();
  }
  // The time base moves on; what a decrementer interrupt starts runs as the main loop runs it.
  void AdvanceTimeBase(uint64_t ticks) {
    fake_board.time_base += ticks;
    ReprogramHighResTimer();
    RunCallbacks();
    while (TicksProcessed != TicksCounted) {
      ProcessTick();
      RunCallbacks();
    }
  }
  uint32_t Decrementer() { return fake_board.spr[BOARD_SPR_DEC]; }

  ClockDriver* tick = nullptr;
  ClockDriver* high = nullptr;
  Object tick_primary = 0, high_primary = 0;
};

// --- Calibration and conversions -----------------------------------------------------------

TEST_F(KernelClocks, CalibrationOfTheBoardsTimeBase) {
  const HighResTimerCalibration* c = GetHighResTimerCalibration();
  EXPECT_EQ(c->PreShift, 0u);
  EXPECT_EQ(c->Reload, kInterval);
  // One 2 ns tick holds 8 whole units of 2^-32 s (8.59).
  EXPECT_TRUE(TimeIs(c->Resolution, T(0, 8)));
  EXPECT_GE(c->ToTimeScale, 0x80000000u);  // normalised
  EXPECT_GE(c->ToTicksScale, 0x80000000u);
  // The scales agree with the rates they stand for: one standard tick of 2^32/60 units is
  // 8333333 time-base ticks.
  double rate = 60.0 * kInterval;
  double units_per_tick = double(c->ToTimeScale) / double(1ull << c->ToTimeShift);
  EXPECT_NEAR(units_per_tick / (4294967296.0 / rate), 1.0, 1e-9);
  double ticks_per_unit = double(c->ToTicksScale) / double(1ull << (c->ToTicksShift - 32)) /
                          4294967296.0;
  EXPECT_NEAR(ticks_per_unit / (rate / 4294967296.0), 1.0, 1e-9);
  // The decrementer was loaded for the first tick.
  EXPECT_EQ(Decrementer(), kInterval);
  Time r;
  EXPECT_EQ(GetClockResolution(K(high_primary), &r), Success);
  EXPECT_TRUE(TimeIs(r, T(0, 8)));
  EXPECT_EQ(GetClockResolution(K(tick_primary), &r), Success);
  EXPECT_TRUE(TimeIs(r, T(0, 0x04444444)));
}

TEST_F(KernelClocks, CalibrationPreShiftsAFastTimeBase) {
  // A time base of 16 GHz: a tick is shorter than 2^-32 s, so it is read shifted.
  ClockDriverRing = nullptr;
  ClockDriverCount = 0;
  TimerHardwareDescription.DecrementerInterval = 0x10000000;  // 268 M ticks per 1/60 s
  StartHighResTimer();
  const HighResTimerCalibration* c = GetHighResTimerCalibration();
  // 2^28 x 2^32 is not below 2^64/60 (2^58.09) until it has been halved twice.
  EXPECT_EQ(c->PreShift, 2u);
  EXPECT_EQ(c->Reload, 0x04000000u);
  EXPECT_EQ(Decrementer(), 0x10000000u);
  EXPECT_EQ(c->Resolution.Fraction, 1u);  // 2^64/60 / 2^26 / 2^32 = 1.07
}

TEST_F(KernelClocks, WithoutADecrementerTickThereIsNoHighResTimer) {
  ClockDriverRing = nullptr;
  ClockDriverCount = 0;
  TimerHardwareDescription.DecrementerInterval = 0;
  fake_board.spr[BOARD_SPR_DEC] = 1234;
  StartHighResTimer();
  EXPECT_EQ(FindClockDriver("HighResTimer"), nullptr);
  EXPECT_EQ(Decrementer(), 1234u);  // left alone
}

TEST_F(KernelClocks, HighResTimerReadsTheTimeBase) {
  KernelObject* clock = K(high_primary);
  Time now;
  EXPECT_EQ(GetClockTime(clock, &now), TheTimeHasNeverBeenSet);
  Time start = T(100, 0);
  ASSERT_EQ(SetClockTime(clock, &start), Success);
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  EXPECT_TRUE(TimeIs(now, start));

  // Half a second of time base: 30 standard ticks and 0.5 s of time.
  AdvanceTimeBase(kTimeBaseHz / 2);
  EXPECT_EQ(TicksCounted, 30u);
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  int64_t want = Units(T(100, 0x80000000));
  // The clock counts ticks of exactly 1/60 s against a time base whose tick interval is
  // 8333333 ticks: a few nanoseconds apart after half a second.
  EXPECT_NEAR(double(Units(now) - want), 0.0, 4294967296.0 * 100e-9) << Units(now) - want;

  // Within a tick the time follows the time base in 2 ns steps.
  Time before = now;
  fake_board.time_base += 1000;  // 2 us
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  EXPECT_NEAR(double(Units(now) - Units(before)), 4294967296.0 * 2e-6, 2.0);

  // Over a long run the time never goes backwards, also across the epochs.
  for (int i = 0; i < 2000; i++) {
    fake_board.time_base += 123457;
    ASSERT_EQ(GetClockTime(clock, &now), Success);
    ASSERT_GE(Units(now), Units(before)) << i;
    before = now;
  }
}

TEST_F(KernelClocks, HighResTimerProgramsTheDecrementerForAnAlarmBetweenTicks) {
  KernelObject* clock = Duplicate(high_primary, 7);
  Time start = T(10, 0);
  ASSERT_EQ(SetClockTime(K(high_primary), &start), Success);
  fake_board.time_base += 1000000;  // 2 ms into the tick
  ReprogramHighResTimer();
  EXPECT_EQ(Decrementer(), kInterval - 1000000);

  // An alarm 1 ms away: the decrementer is loaded for the first time-base tick at which the
  // clock reads the alarm time.
  Time now;
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  Time ms = T(0, 4294967);  // 1 ms, rounded down to whole units
  ASSERT_EQ(SetClockAlarm(clock, 0, nullptr, &ms), Success);
  uint32_t load = Decrementer();
  EXPECT_NEAR(double(load), 500000.0, 2.0);
  Time alarm;
  ASSERT_EQ(GetClockAlarm(clock, nullptr, &alarm, nullptr), Success);

  fake_board.time_base += load - 1;
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  EXPECT_LT(CompareTime(&now, &alarm), 0) << "one tick early is still before the alarm";
  fake_board.time_base += 1;
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  EXPECT_GE(CompareTime(&now, &alarm), 0) << "the programmed tick reaches it";

  // The interrupt: the handler posts the timer's callback, which finds the alarm due and posts
  // the driver's alarm routine; then the decrementer waits for the next standard tick.
  ExceptionFrame frame = {};
  frame.Depth = 1;
  frame.Pc = 0x1234;
  EXPECT_EQ(DecrementerHandler(&frame, 0), 0);
  EXPECT_EQ(DecrementerProfileSample, 0x1234u);
  ASSERT_NE(PendingCallbacks, nullptr);
  EXPECT_STREQ(PendingCallbacks->Name, "HighResTimerInterruptCall");
  RunCallbacks();
  EXPECT_EQ(ClockOverruns(clock), 1);
  EXPECT_EQ(Decrementer(), kInterval - 1000000 - load);
  uint32_t count = 9;
  EXPECT_EQ(GetClockAlarm(clock, nullptr, nullptr, nullptr), AlarmIsNotSet);
  EXPECT_EQ(GetClockAlarmCount(clock, &count), Success);
  EXPECT_EQ(count, 1u);
}

TEST_F(KernelClocks, HighResTimerRepeatingAlarmAcrossTicks) {
  KernelObject* clock = Duplicate(high_primary, 7);
  Time start = T(0, 0x10000);
  ASSERT_EQ(SetClockTime(K(high_primary), &start), Success);
  Time period = T(0, 0x01000000);  // 3.9 ms: about four per tick
  ASSERT_EQ(SetClockAlarm(clock, 1, nullptr, &period), Success);
  // Let the decrementer run: each time it is loaded, time goes exactly that far.
  for (int i = 0; i < 200; i++) {
    fake_board.time_base += Decrementer();
    ExceptionFrame frame = {};
    DecrementerHandler(&frame, 0);
    RunCallbacks();
    while (TicksProcessed != TicksCounted) ProcessTick();
  }
  Time now;
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  int64_t elapsed = Units(now) - Units(start);
  EXPECT_EQ(ClockOverruns(clock), int32_t(elapsed / 0x01000000));
  EXPECT_GT(ClockOverruns(clock), 100);
}

// --- StandardTick --------------------------------------------------------------------------

TEST_F(KernelClocks, StandardTickAdvancesAPeriodPerTick) {
  KernelObject* clock = K(tick_primary);
  EXPECT_EQ(GetTickRate(), 60u);
  Time now;
  EXPECT_EQ(GetClockTime(clock, &now), TheTimeHasNeverBeenSet);
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(clock, &zero), Success);
  Tick(60);
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  // 60 periods of 2^64/60: one second less 16 units of 2^-64 s, truncated.
  EXPECT_TRUE(TimeIs(now, T(0, 0xffffffff)));
  Tick(1);
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  EXPECT_TRUE(TimeIs(now, T(1, 0x04444444)));
}

TEST_F(KernelClocks, StandardTickAlarmsFireOnTheirTick) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* a = Duplicate(tick_primary, 7);
  KernelObject* b = Duplicate(tick_primary, 7);
  KernelObject* c = Duplicate(tick_primary, 7);
  Time three = T(0, 3 * 0x04444444), five = T(0, 5 * 0x04444444), four = T(0, 4 * 0x04444444);
  ASSERT_EQ(SetClockAlarm(a, 0, nullptr, &five), Success);
  ASSERT_EQ(SetClockAlarm(b, 0, &three, nullptr), Success);  // absolute
  ASSERT_EQ(SetClockAlarm(c, 0, nullptr, &four), Success);
  int fired_at[3] = {0, 0, 0};
  KernelObject* clocks[3] = {a, b, c};
  for (int t = 1; t <= 6; t++) {
    Tick();
    for (int i = 0; i < 3; i++)
      if (!fired_at[i] && ClockOverruns(clocks[i]) == 1) fired_at[i] = t;
  }
  EXPECT_EQ(fired_at[0], 5);
  EXPECT_EQ(fired_at[1], 3);
  EXPECT_EQ(fired_at[2], 4);
}

TEST_F(KernelClocks, AlarmsComeOutOfTheHeapsInTimeOrder) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  // Twelve clocks, absolute and interval alarms mixed, set in a scrambled order.
  const uint32_t ticks[12] = {7, 2, 11, 5, 1, 9, 3, 12, 6, 10, 4, 8};
  KernelObject* clocks[12];
  for (int i = 0; i < 12; i++) {
    clocks[i] = Duplicate(tick_primary, 7);
    // Just past a tick's time, so that each falls due on the tick after.
    Time when = T(0, ticks[i] * 0x04444444 + 0x100);
    ASSERT_EQ(SetClockAlarm(clocks[i], 0, i % 2 ? &when : nullptr, i % 2 ? nullptr : &when),
              Success);
  }
  Time earliest;
  ASSERT_NE(EarliestAlarm(tick, &earliest), nullptr);
  EXPECT_TRUE(TimeIs(earliest, T(0, 0x04444544)));
  for (uint32_t t = 1; t <= 13; t++) {
    Tick();
    for (int i = 0; i < 12; i++)
      EXPECT_EQ(ClockOverruns(clocks[i]), ticks[i] < t ? 1 : 0) << "clock " << i << " tick " << t;
  }
  EXPECT_EQ(EarliestAlarm(tick, nullptr), nullptr);
}

TEST_F(KernelClocks, SixAlarmsDueAreHandledFiveThenOne) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* clocks[6];
  Time one_tick = T(0, 0x04444444);
  for (auto& c : clocks) {
    c = Duplicate(tick_primary, 7);
    ASSERT_EQ(SetClockAlarm(c, 0, &one_tick, nullptr), Success);
  }
  CountTick();
  ProcessTick();
  int fired = 0;
  for (auto* c : clocks) fired += ClockOverruns(c);
  EXPECT_EQ(fired, 5);
  // The sixth waits for the driver's alarm routine, posted by the re-programming.
  ASSERT_NE(PendingCallbacks, nullptr);
  EXPECT_STREQ(PendingCallbacks->Name, "TimerInterruptHandler");
  RunKernelCallbacks();
  fired = 0;
  for (auto* c : clocks) fired += ClockOverruns(c);
  EXPECT_EQ(fired, 6);
  EXPECT_EQ(PendingCallbacks, nullptr);
}

TEST_F(KernelClocks, RepeatingAlarmsAndOverruns) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* c = Duplicate(tick_primary, 7);
  Time first = T(0, 2 * 0x04444444), period = T(0, 3 * 0x04444444);
  // An absolute first time with a repeat interval: ticks 2, 5, 8, 11.
  ASSERT_EQ(SetClockAlarm(c, 1, &first, &period), Success);
  uint32_t repeat = 9;
  Time alarm, remaining;
  ASSERT_EQ(GetClockAlarm(c, &repeat, &alarm, &remaining), Success);
  EXPECT_EQ(repeat, 1u);
  EXPECT_TRUE(TimeIs(alarm, first));
  EXPECT_TRUE(TimeIs(remaining, period));  // a repeating alarm answers its period
  Tick(11);
  EXPECT_EQ(ClockOverruns(c), 4);
  // Three expirations are taken by three waits that need not block; the fourth blocks.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ConsumeClock(c, -1), 0);
  uint32_t count = 9;
  EXPECT_EQ(GetClockAlarmCount(c, &count), Success);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ClearClockAlarmCount(c, &count), Success);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ConsumeClock(c, -1), 1);
  // A count of waits outstanding reads as 0 and survives a clear.
  EXPECT_EQ(GetClockAlarmCount(c, &count), Success);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ClearClockAlarmCount(c, &count), Success);
  EXPECT_EQ(ClockOverruns(c), -1);
  // The next expiration (tick 14) meets the wait: the count comes back to 0.
  Tick(3);
  EXPECT_EQ(ClockOverruns(c), 0);
  // A cancelled wait gives its place back.
  EXPECT_EQ(ConsumeClock(c, -1), 1);
  EXPECT_EQ(ConsumeClock(c, +1), 0);
  EXPECT_EQ(ClockOverruns(c), 0);
  // Disarming: no time at all.
  ASSERT_EQ(SetClockAlarm(c, 0, nullptr, nullptr), Success);
  EXPECT_EQ(GetClockAlarm(c, &repeat, nullptr, nullptr), AlarmIsNotSet);
  Tick(6);
  EXPECT_EQ(ClockOverruns(c), 0);
}

TEST_F(KernelClocks, OverrunsStopAtTheLargestCount) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* c = Duplicate(tick_primary, 7);
  c->ClassWords[kClockOverrunsWord] = INT32_MAX - 1;
  Time period = T(0, 0x04444444);
  ASSERT_EQ(SetClockAlarm(c, 1, nullptr, &period), Success);
  Tick(3);
  EXPECT_EQ(ClockOverruns(c), INT32_MAX);
  EXPECT_EQ(ConsumeClock(c, +1), 0);
  EXPECT_EQ(ClockOverruns(c), INT32_MAX);
  c->ClassWords[kClockOverrunsWord] = uint32_t(INT32_MIN);
  EXPECT_EQ(ConsumeClock(c, -1), 1);
  EXPECT_EQ(ClockOverruns(c), INT32_MIN);
}

TEST_F(KernelClocks, AdjustingTheTimeKeepsIntervalAlarmsAndFiresAbsoluteOnes) {
  Time start = T(1000, 0);
  KernelObject* primary = K(tick_primary);
  ASSERT_EQ(SetClockTime(primary, &start), Success);
  KernelObject* interval = Duplicate(tick_primary, 7);
  KernelObject* absolute = Duplicate(tick_primary, 7);
  Time five = T(5, 0), at = T(1005, 0);
  ASSERT_EQ(SetClockAlarm(interval, 0, nullptr, &five), Success);
  ASSERT_EQ(SetClockAlarm(absolute, 0, &at, nullptr), Success);

  Time ten = T(10, 0);
  ASSERT_EQ(AdjustClockTime(primary, &ten), Success);
  Time now;
  ASSERT_EQ(GetClockTime(primary, &now), Success);
  EXPECT_TRUE(TimeIs(now, T(1010, 0)));
  // The absolute alarm lies in the past now: its alarm routine is already posted.
  RunCallbacks();
  EXPECT_EQ(ClockOverruns(absolute), 1);
  EXPECT_EQ(ClockOverruns(interval), 0);
  // The interval alarm keeps its distance: due 5 s after the adjustment.
  Time alarm, remaining;
  ASSERT_EQ(GetClockAlarm(interval, nullptr, &alarm, &remaining), Success);
  EXPECT_TRUE(TimeIs(alarm, T(1015, 0)));
  EXPECT_TRUE(TimeIs(remaining, T(5, 0)));
  Tick(299);
  EXPECT_EQ(ClockOverruns(interval), 0);
  Tick(2);
  EXPECT_EQ(ClockOverruns(interval), 1);

  // A difference that would take the time past the largest one is refused.
  Time huge = T(INT32_MAX, 0);
  EXPECT_EQ(AdjustClockTime(primary, &huge), TimeOperationOverflow);
  ASSERT_EQ(GetClockTime(primary, &now), Success);
  EXPECT_EQ(now.Seconds, 1015);
}

TEST_F(KernelClocks, AdjustingTheHighResTimer) {
  KernelObject* primary = K(high_primary);
  Time start = T(50, 0);
  ASSERT_EQ(SetClockTime(primary, &start), Success);
  KernelObject* interval = Duplicate(high_primary, 7);
  KernelObject* absolute = Duplicate(high_primary, 7);
  Time five = T(5, 0), at = T(55, 0), ten = T(10, 0);
  ASSERT_EQ(SetClockAlarm(interval, 0, nullptr, &five), Success);
  ASSERT_EQ(SetClockAlarm(absolute, 0, &at, nullptr), Success);
  ASSERT_EQ(AdjustClockTime(primary, &ten), Success);
  RunCallbacks();
  EXPECT_EQ(ClockOverruns(absolute), 1);
  EXPECT_EQ(ClockOverruns(interval), 0);
  AdvanceTimeBase(kTimeBaseHz * 49 / 10);
  EXPECT_EQ(ClockOverruns(interval), 0);
  AdvanceTimeBase(kTimeBaseHz * 2 / 10);
  EXPECT_EQ(ClockOverruns(interval), 1);
}

// --- Calls, permissions and errors ---------------------------------------------------------

TEST_F(KernelClocks, PermissionsAndErrors) {
  KernelObject* none = Duplicate(tick_primary, 0);
  KernelObject* read = Duplicate(tick_primary, kClockReadTime);
  KernelObject* set = Duplicate(tick_primary, kClockSetTime);
  KernelObject* alarms = Duplicate(tick_primary, kClockAlarms);
  Time t = T(1, 0), out;
  uint32_t value;
  Object made;

  // The time was never set.
  EXPECT_EQ(GetClockTime(read, &out), TheTimeHasNeverBeenSet);
  EXPECT_EQ(SetClockAlarm(alarms, 0, nullptr, &t), TheTimeHasNeverBeenSet);
  EXPECT_EQ(AdjustClockTime(set, &t), TheTimeHasNeverBeenSet);

  struct Row {
    const char* what;
    Error none, read, set, alarms;
    Error (*call)(KernelObject*);
  };
  static Time one = {1, 0};
  const Row rows[] = {
      {"SetClockTime", InsufficientPermissions, InsufficientPermissions, Success,
       InsufficientPermissions, [](KernelObject* c) { return SetClockTime(c, &one); }},
      {"GetClockTime", InsufficientPermissions, Success, InsufficientPermissions,
       InsufficientPermissions, [](KernelObject* c) { Time x; return GetClockTime(c, &x); }},
      {"AdjustClockTime", InsufficientPermissions, InsufficientPermissions, Success,
       InsufficientPermissions, [](KernelObject* c) { return AdjustClockTime(c, &one); }},
      {"SetClockAlarm", InsufficientPermissions, InsufficientPermissions, InsufficientPermissions,
       Success, [](KernelObject* c) { return SetClockAlarm(c, 0, nullptr, &one); }},
      {"GetClockAlarm", InsufficientPermissions, InsufficientPermissions, InsufficientPermissions,
       Success, [](KernelObject* c) { uint32_t r; return GetClockAlarm(c, &r, nullptr, nullptr); }},
      {"GetClockAlarmCount", InsufficientPermissions, InsufficientPermissions,
       InsufficientPermissions, Success,
       [](KernelObject* c) { uint32_t n; return GetClockAlarmCount(c, &n); }},
      {"ClearClockAlarmCount", InsufficientPermissions, InsufficientPermissions,
       InsufficientPermissions, Success,
       [](KernelObject* c) { uint32_t n; return ClearClockAlarmCount(c, &n); }},
      {"GetClockPermissions", Success, Success, Success, Success,
       [](KernelObject* c) { uint32_t p; return GetClockPermissions(c, &p); }},
      {"GetClockResolution", Success, Success, Success, Success,
       [](KernelObject* c) { Time r; return GetClockResolution(c, &r); }},
  };
  ASSERT_EQ(SetClockTime(set, &t), Success);
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(none), r.none) << r.what;
    EXPECT_EQ(r.call(read), r.read) << r.what;
    EXPECT_EQ(r.call(set), r.set) << r.what;
    EXPECT_EQ(r.call(alarms), r.alarms) << r.what;
  }

  // Null times and bad intervals.
  EXPECT_EQ(SetClockTime(set, nullptr), TheTimeMustNotBeNULL);
  EXPECT_EQ(AdjustClockTime(set, nullptr), TheTimeMustNotBeNULL);
  Time zero = T(0, 0), negative = T(-1, 0);
  EXPECT_EQ(SetClockAlarm(alarms, 1, nullptr, &zero), TheTimeMustNotBeNULL);
  EXPECT_EQ(SetClockAlarm(alarms, 1, &t, nullptr), TheTimeMustNotBeNULL);
  EXPECT_EQ(SetClockAlarm(alarms, 1, nullptr, &negative), AlarmIntervalCannotBeNegative);
  EXPECT_EQ(SetClockAlarm(alarms, 0, nullptr, &negative), AlarmIntervalCannotBeNegative);
  // An interval alarm whose time would pass the largest Time is refused and not queued.
  Time far = T(INT32_MAX, 0);
  EXPECT_EQ(SetClockAlarm(alarms, 0, nullptr, &far), TimeOperationOverflow);
  EXPECT_EQ(GetClockAlarm(alarms, &value, nullptr, nullptr), AlarmIsNotSet);

  // Permissions of a duplicate must be a subset.
  EXPECT_EQ(GetClockPermissions(read, &value), Success);
  EXPECT_EQ(value, kClockReadTime);
  EXPECT_EQ(DuplicateClock(read, kClockReadTime | kClockSetTime, &made), InsufficientPermissions);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(DuplicateClock(read, 8, &made), InsufficientPermissions);
  EXPECT_EQ(DuplicateClock(read, kClockReadTime, &made), Success);
  EXPECT_NE(made, 0u);
  EXPECT_EQ(GetClockPermissions(K(made), &value), Success);
  EXPECT_EQ(value, kClockReadTime);
  EXPECT_EQ(GetClockPermissions(K(tick_primary), &value), Success);
  EXPECT_EQ(value, 7u);
}

TEST_F(KernelClocks, GetClockNameNeedsRoomForTheNul) {
  char buffer[32];
  memset(buffer, 'x', sizeof buffer);
  uint32_t at = uint32_t(uintptr_t(buffer));
  uint32_t copied = 0;
  // "StandardTick" has 12 characters: a buffer of 12 is not longer than the name.
  EXPECT_EQ(GetClockName(K(tick_primary), KernelSpace, at, 12, &copied), IllegalLength);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(GetClockName(K(tick_primary), KernelSpace, at, 13, &copied), Success);
  EXPECT_STREQ(buffer, "StandardTick");
  EXPECT_EQ(copied, 13u);
  EXPECT_EQ(buffer[13], 'x');
  EXPECT_EQ(GetClockName(K(high_primary), KernelSpace, at, 32, &copied), Success);
  EXPECT_STREQ(buffer, "HighResTimer");
}

// The calls through the dispatcher, with CallBlocks as a task writes them.
TEST_F(KernelClocks, CallBlocks) {
  MessageBuffer block[kCallBlockEntries];
  KernelObject* clock = K(tick_primary);
  auto call = [&](KernelObject* c) {
    return DispatchKernelCall(kClassClock, c, block, nullptr);
  };

  // GetClockName (O >d) with a buffer exactly as long as the name.
  char name[16];
  memset(block, 0, sizeof block);
  block[0] = {0, 0x53, 0, 0};
  block[1] = {0x43, tick_primary, 0, 0};
  block[2] = {1, uint32_t(uintptr_t(name)), 12, 0};
  block[3] = {0x80, 0xeeeeeeee, 0, 0};
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[3].Address, uint32_t(IllegalLength));
  block[2].Length = sizeof name;
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[3].Address, uint32_t(Success));
  EXPECT_STREQ(name, "StandardTick");
  EXPECT_EQ(block[2].Transferred, 13u);

  // SetClockTime (W O t): the wanted word says whether the Time is given.
  memset(block, 0, sizeof block);
  block[0] = {0, 0x44, 0, 0};
  block[1] = {0, 0, 0, 0};
  block[2] = {3, tick_primary, 0, 0};
  block[3] = {0x40, 7, 0x80000000, 0};
  block[4] = {0x80, 0xeeeeeeee, 0, 0};
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[4].Address, uint32_t(TheTimeMustNotBeNULL));
  block[1].Address = 0x1000;
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[4].Address, uint32_t(Success));

  // GetClockTime (W O >t): a zero wanted word leaves 0, 0 in the output entry.
  memset(block, 0, sizeof block);
  block[0] = {0, 0x45, 0, 0};
  block[1] = {0, 0, 0, 0};
  block[2] = {0x43, tick_primary, 0, 0};
  block[3] = {0, 0x5555, 0x6666, 0};
  block[4] = {0x80, 0xeeeeeeee, 0, 0};
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[4].Address, uint32_t(Success));
  EXPECT_EQ(block[3].Address, 0u);
  EXPECT_EQ(block[3].Length, 0u);
  block[1].Address = 0x2000;
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[3].Address, 7u);
  EXPECT_EQ(block[3].Length, 0x80000000u);

  // SetClockAlarm (W O v t t): repeat with an interval, the first time not given.
  memset(block, 0, sizeof block);
  block[0] = {0, 0x46, 0, 0};
  block[1] = {0, 0, 0x3000, 0};
  block[2] = {3, tick_primary, 0, 0};
  block[3] = {0, 1, 0, 0};
  block[4] = {0, 99, 99, 0};
  block[5] = {0x40, 0, 0x04444444, 0};
  block[6] = {0x80, 0xeeeeeeee, 0, 0};
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[6].Address, uint32_t(Success));

  // GetClockAlarm (W W O >v >t >t): all three outputs.
  memset(block, 0, sizeof block);
  block[0] = {0, 0x47, 0, 0};
  block[1] = {0, 0x100, 0x104, 0};
  block[2] = {0, 0x108, 0, 0};
  block[3] = {0x43, tick_primary, 0, 0};
  block[4] = {0, 0, 0, 0};
  block[5] = {0, 0, 0, 0};
  block[6] = {0, 0, 0, 0};
  block[7] = {0x80, 0xeeeeeeee, 0, 0};
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[7].Address, uint32_t(Success));
  EXPECT_EQ(block[4].Address, 1u);
  EXPECT_EQ(block[5].Address, 7u);
  EXPECT_EQ(block[5].Length, 0x84444444u);
  EXPECT_EQ(block[6].Address, 0u);
  EXPECT_EQ(block[6].Length, 0x04444444u);

  // DuplicateClock (W O v >o): the output is written always.
  memset(block, 0, sizeof block);
  block[0] = {0, 0x43, 0, 0};
  block[1] = {0, 0, 0, 0};
  block[2] = {3, tick_primary, 0, 0};
  block[3] = {0x40, 5, 0, 0};
  block[4] = {2, 0, 0, 0};
  block[5] = {0x80, 0xeeeeeeee, 0, 0};
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[5].Address, uint32_t(Success));
  ASSERT_NE(block[4].Address, 0u);
  uint32_t permissions = 0;
  EXPECT_EQ(GetClockPermissions(K(block[4].Address), &permissions), Success);
  EXPECT_EQ(permissions, 5u);

  // AdjustClockTime (W O t) and ClearClockAlarmCount (W O >v).
  memset(block, 0, sizeof block);
  block[0] = {0, 0x79, 0, 0};
  block[1] = {0, 0x4000, 0, 0};
  block[2] = {3, tick_primary, 0, 0};
  block[3] = {0x40, 1, 0, 0};
  block[4] = {0x80, 0xeeeeeeee, 0, 0};
  EXPECT_EQ(call(clock), Success);
  EXPECT_EQ(block[4].Address, uint32_t(Success));
  Time now;
  ASSERT_EQ(GetClockTime(clock, &now), Success);
  EXPECT_TRUE(TimeIs(now, T(8, 0x80000000)));
}

// --- The class's methods -------------------------------------------------------------------

TEST_F(KernelClocks, OnlyThePrimaryClockIsAResource) {
  KernelObject* copy = Duplicate(tick_primary, 7);
  EXPECT_EQ(IsClockResource(K(tick_primary)), 1);
  EXPECT_EQ(IsClockResource(copy), 0);
  EXPECT_EQ(IsClockResource(K(high_primary)), 1);
}

TEST_F(KernelClocks, ClosingAClockDequeuesItsAlarm) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* a = Duplicate(tick_primary, 7);
  KernelObject* b = Duplicate(tick_primary, 7);
  Time one = T(0, 0x04444444), two = T(0, 2 * 0x04444444);
  ASSERT_EQ(SetClockAlarm(a, 0, nullptr, &one), Success);
  ASSERT_EQ(SetClockAlarm(b, 0, nullptr, &two), Success);
  ASSERT_EQ(CloseClock(a, nullptr), Success);
  EXPECT_EQ(DriverOfClock(a), nullptr);
  Time when;
  ASSERT_EQ(EarliestAlarm(tick, &when), b);
  EXPECT_TRUE(TimeIs(when, two));
  Tick(2);
  EXPECT_EQ(ClockOverruns(a), 0);
  EXPECT_EQ(ClockOverruns(b), 1);
}

TEST_F(KernelClocks, ClosingThePrimaryClockTakesTheOthersAlong) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* others[4];
  Time one = T(0, 0x04444444);
  for (int i = 0; i < 4; i++) {
    others[i] = Duplicate(tick_primary, 7);
    if (i % 2) {
      ASSERT_EQ(SetClockAlarm(others[i], 0, nullptr, &one), Success);
    }
  }
  // Preempted between objects; the close is made again until it ends.
  RescheduleTestCountdown = 2;
  Error e;
  int attempts = 0;
  while ((e = CloseClock(K(tick_primary), nullptr)) == Preempted) {
    RescheduleRequested = 0;
    attempts++;
  }
  EXPECT_EQ(e, Success);
  EXPECT_GE(attempts, 1);
  for (auto* c : others) {
    EXPECT_EQ(DriverOfClock(c), nullptr);
    EXPECT_TRUE(c->StateFlags & kObjectUseless);
  }
  EXPECT_EQ(tick->PrimaryClock, nullptr);
  EXPECT_EQ(tick->Clocks, nullptr);
  EXPECT_EQ(EarliestAlarm(tick, nullptr), nullptr);
}

TEST_F(KernelClocks, MovingAClockTakesItsAlarmAndAddsTheOverruns) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* source = Duplicate(tick_primary, 5);
  Time one = T(0, 0x04444444);
  ASSERT_EQ(SetClockAlarm(source, 1, nullptr, &one), Success);
  Tick(2);
  EXPECT_EQ(ClockOverruns(source), 2);
  KernelObject* destination = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassClock));
  ASSERT_NE(destination, nullptr);
  destination->ClassWords[kClockOverrunsWord] = 1;
  ASSERT_EQ(MoveClock(source, destination), Success);
  ASSERT_EQ(MoveClock(source, destination), Success);  // a repeated move changes nothing
  EXPECT_EQ(ClockOverruns(destination), 3);
  EXPECT_EQ(DriverOfClock(destination), tick);
  uint32_t permissions = 0;
  GetClockPermissions(destination, &permissions);
  EXPECT_EQ(permissions, 5u);
  EXPECT_EQ(EarliestAlarm(tick, nullptr), destination);
  Tick(1);
  EXPECT_EQ(ClockOverruns(destination), 4);

  // The primary clock stays the primary one when it moves.
  KernelObject* moved = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassClock));
  ASSERT_EQ(MoveClock(K(high_primary), moved), Success);
  EXPECT_EQ(high->PrimaryClock, moved);
  EXPECT_EQ(IsClockResource(moved), 1);
}

TEST_F(KernelClocks, ConsumeUsesTheMoveTargetsCountWhileMoving) {
  KernelObject* source = Duplicate(tick_primary, 7);
  KernelObject* destination = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassClock));
  source->MovePartner = destination;
  destination->MovePartner = source;
  destination->ClassWords[kClockOverrunsWord] = 2;
  EXPECT_EQ(ConsumeClock(source, -1), 0);
  EXPECT_EQ(ClockOverruns(destination), 1);
  EXPECT_EQ(ClockOverruns(source), 0);
  destination->ClassWords[kClockOverrunsWord] = 0;
  EXPECT_EQ(ConsumeClock(source, -1), 1);
  EXPECT_EQ(ClockOverruns(source), -1);
  source->MovePartner = destination->MovePartner = nullptr;
}

TEST_F(KernelClocks, RegistrationRules) {
  ClockDriver extra = {};
  EXPECT_EQ(RegisterClockDriver(tick, "StandardTick", 7, tick->SetTime, tick->GetTime,
                                tick->SetAlarm, tick->GetResolution, nullptr),
            AlreadyRegistered);
  EXPECT_EQ(RegisterClockDriver(&extra, "0123456789012345678901234567890123", 7, nullptr, nullptr,
                                nullptr, nullptr, nullptr),
            Failure);
  EXPECT_EQ(RegisterClockDriver(&extra, "0123456789012345678901234567890", 7, nullptr, nullptr,
                                nullptr, nullptr, nullptr),
            Success);
  EXPECT_EQ(extra.Index, 2u);
  EXPECT_EQ(ClockDriverCount, 3u);
  EXPECT_EQ(tick->Index, 0u);
  EXPECT_EQ(high->Index, 1u);
  EXPECT_EQ(ClockDriverRing, tick);
  EXPECT_EQ(tick->Next, high);
  EXPECT_EQ(high->Next, &extra);
  EXPECT_EQ(extra.Next, tick);
  EXPECT_EQ(FindClockDriver("HighResTimer"), high);
  EXPECT_EQ(FindClockDriver("Primary"), nullptr);
}

TEST_F(KernelClocks, FrozenTimeStandsStill) {
  Time zero = T(0, 0);
  ASSERT_EQ(SetClockTime(K(tick_primary), &zero), Success);
  KernelObject* c = Duplicate(tick_primary, 7);
  Time one = T(0, 0x04444444);
  ASSERT_EQ(SetClockAlarm(c, 0, nullptr, &one), Success);
  SystemHalted = 1;
  Tick(3);
  EXPECT_EQ(ClockOverruns(c), 0);
  // The high-resolution timer only reloads one tick and counts it.
  uint32_t counted = TicksCounted;
  fake_board.spr[BOARD_SPR_DEC] = 0;
  ReprogramHighResTimer();
  EXPECT_EQ(TicksCounted, counted + 1);
  EXPECT_EQ(Decrementer(), kInterval);
  SystemHalted = 0;
  TicksProcessed = TicksCounted;
  Tick(1);
  EXPECT_EQ(ClockOverruns(c), 1);
}

}  // namespace
