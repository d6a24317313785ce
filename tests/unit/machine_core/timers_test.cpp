#include "machine/cpu/timers.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "machine/abi/board_abi.h"

namespace machine {
namespace {

// Virtual time that only moves when the test says so.
struct Timers : ::testing::Test {
  Clock clock{ClockMode::Virtual};
  TimerFacility t{clock};
  // The time that passed between the clock's start and the pause may have crossed timer
  // boundaries (FIT status is set whatever TCR says): each test starts from a clear TSR.
  void SetUp() override {
    clock.pause();
    t.clear_tsr(0xFFFFFFFFu);
  }
  void advance(uint64_t ticks) { clock.jump_to(clock.now() + ticks); }
};

TEST_F(Timers, DecrementerCountsDownStopsAtZeroAndSetsItsStatus) {
  t.write_tcr(BOARD_TCR_DIE);
  t.write_dec(1000);
  EXPECT_EQ(t.next_deadline(), clock.now() + 1000);
  advance(400);
  EXPECT_EQ(t.read_dec(), 600u);
  EXPECT_FALSE(t.decrementer_interrupt());
  advance(600);
  EXPECT_EQ(t.read_dec(), 0u);
  EXPECT_TRUE(t.decrementer_interrupt());
  EXPECT_EQ(t.next_deadline(), 0u);  // stopped
  t.clear_tsr(BOARD_TSR_DIS);
  EXPECT_FALSE(t.decrementer_interrupt());
}

TEST_F(Timers, AutoReloadRestartsFromDecarAtEachExpiry) {
  t.write_tcr(BOARD_TCR_DIE | BOARD_TCR_ARE);
  t.write_decar(500);
  t.write_dec(300);
  advance(300);
  t.update();
  EXPECT_TRUE(t.read_tsr() & BOARD_TSR_DIS);
  EXPECT_EQ(t.read_dec(), 500u);
  t.clear_tsr(BOARD_TSR_DIS);
  advance(1100);  // two more expiries, 100 ticks into the next period
  EXPECT_EQ(t.read_dec(), 400u);
  EXPECT_TRUE(t.read_tsr() & BOARD_TSR_DIS);
}

TEST_F(Timers, WatchdogNeedsThreeExpiriesToResetAndAKickRestartsIt) {
  uint32_t tcr = BOARD_TCR_WIE | 0x10000000;  // shortest period, core reset
  t.write_tcr(tcr);
  uint64_t period = TimerFacility::wdt_period(tcr);
  advance(period);
  EXPECT_EQ(t.read_tsr() & (BOARD_TSR_ENW | BOARD_TSR_WIS), BOARD_TSR_ENW);
  advance(period);
  t.update();
  EXPECT_TRUE(t.watchdog_interrupt());
  t.clear_tsr(BOARD_TSR_ENW | BOARD_TSR_WIS);  // the kick
  advance(period);
  EXPECT_FALSE(t.reset_requested());
  advance(period);
  advance(period);
  t.update();
  EXPECT_TRUE(t.reset_requested());
  EXPECT_EQ(t.read_tsr() & BOARD_TSR_WRS, 0x10000000u);
}

TEST_F(Timers, WatchdogResetControlCannotBeChangedOnceSet) {
  t.write_tcr(0x20000000);
  t.write_tcr(0);
  EXPECT_EQ(t.tcr() & BOARD_TCR_WRC, 0x20000000u);
}

TEST_F(Timers, FixedIntervalTimerSetsItsStatusOncePerPeriod) {
  uint32_t tcr = BOARD_TCR_FIE;
  t.write_tcr(tcr);
  uint64_t period = TimerFacility::fit_period(tcr);
  EXPECT_EQ(period, 8192u);
  uint64_t deadline = t.next_deadline();
  ASSERT_NE(deadline, 0u);
  clock.jump_to(deadline - 1);
  EXPECT_FALSE(t.fixed_interval_interrupt());
  t.update();
  EXPECT_FALSE(t.read_tsr() & BOARD_TSR_FIS);
  clock.jump_to(deadline);
  t.update();
  EXPECT_TRUE(t.fixed_interval_interrupt());
}

TEST_F(Timers, TimeBaseWritesKeepTheDecrementerRunning) {
  t.write_tcr(BOARD_TCR_DIE);
  t.write_dec(1000);
  t.write_tbu(0);
  t.write_tbl(0);
  EXPECT_EQ(t.time_base(), 0u);
  advance(250);
  EXPECT_EQ(t.time_base(), 250u);
  EXPECT_EQ(t.read_dec(), 750u);
  t.write_tbu(1);
  EXPECT_EQ(t.time_base(), (1ull << 32) + 250);
}

TEST(EventQueue, RunsDueEventsInOrderAndCancels) {
  EventQueue q;
  std::string order;
  q.add(30, [&] { order += "c"; });
  q.add(10, [&] { order += "a"; });
  auto id = q.add(20, [&] { order += "x"; });
  q.add(20, [&] { order += "b"; });
  q.cancel(id);
  EXPECT_EQ(q.next(), 10u);
  q.run_due(25);
  EXPECT_EQ(order, "ab");
  q.run_due(100);
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(q.next(), 0u);
}

TEST(ClockVirtual, PausedTimeStandsStillAndJumpsOnlyForward) {
  Clock c(ClockMode::Virtual);
  c.pause();
  uint64_t t0 = c.now();
  c.jump_to(t0 + 5000);
  EXPECT_EQ(c.now(), t0 + 5000);
  c.jump_to(t0);  // never backward
  EXPECT_EQ(c.now(), t0 + 5000);
}

// The rate is the PLL's processor clock: a change keeps the count so far, and the host time at
// which a deadline falls follows the new rate.  Paused, so that no host time enters.
TEST(ClockVirtual, TheRateScalesTicksFromTheChangeOn) {
  Clock c(ClockMode::Virtual);
  c.pause();
  uint64_t t0 = c.now() + 1000;
  c.jump_to(t0);
  EXPECT_EQ(c.rate(), Clock::kTicksPerSecond);
  c.set_rate(399999996);
  EXPECT_EQ(c.rate(), 399999996u);
  EXPECT_EQ(c.now(), t0);
  c.jump_to(t0 + 5);
  EXPECT_EQ(c.now(), t0 + 5);
  c.set_rate(0);  // no clock at all is not a rate: the last one stays
  EXPECT_EQ(c.rate(), 399999996u);
  struct Case {
    uint64_t rate, ticks, ns;
  } cases[] = {
      {399999996, 399999996, 1000000000},  // one second
      {399999996, 3999999960, 10000000000},
      {499999995, 499999995 / 60, 16666666},  // one standard tick
      {33333333, 1, 30},
  };
  for (const Case& k : cases) {
    c.set_rate(k.rate);
    auto before = std::chrono::steady_clock::now();
    auto at = c.host_time_at(c.now() + k.ticks);
    auto after = std::chrono::steady_clock::now();
    int64_t lo = std::chrono::duration_cast<std::chrono::nanoseconds>(at - after).count();
    int64_t hi = std::chrono::duration_cast<std::chrono::nanoseconds>(at - before).count();
    EXPECT_LE(lo, int64_t(k.ns) + 1) << k.rate << " " << k.ticks;
    EXPECT_GE(hi, int64_t(k.ns) - 1) << k.rate << " " << k.ticks;
  }
}

// With a processor thread named, virtual time is that thread's running time: a thread that
// sleeps takes (almost) none, one that computes takes what it ran, and handing the processor to
// another process's clock and back never turns time backward.
TEST(ClockVirtual, ANamedProcessorAdvancesTimeOnlyByRunning) {
  Clock c(ClockMode::Virtual);
  c.use_calling_thread_as_processor();
  uint64_t t0 = c.now();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  uint64_t slept = c.now() - t0;
  EXPECT_LT(slept, Clock::kTicksPerSecond / 100) << "60 ms asleep counted as running";

  auto cpu_ns = [] {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  uint64_t t1 = c.now();
  int64_t start = cpu_ns();
  while (cpu_ns() - start < 20000000) {
  }
  uint64_t ran = c.now() - t1;
  EXPECT_GE(ran, uint64_t(20000000 / 2)) << "20 ms of running not counted";

  // This process stands in for an executor: its clock counts while it holds the processor.
  uint64_t before = c.now();
  c.user_begins(getpid());
  uint64_t at_switch = c.now();
  start = cpu_ns();
  while (cpu_ns() - start < 10000000) {
  }
  c.user_ends();
  uint64_t after = c.now();
  EXPECT_GE(at_switch, before);
  EXPECT_GE(after - at_switch, uint64_t(10000000 / 2));
}

// With a processor thread named, updates between timer boundaries skip the clock read; the
// status must still come out as exact updates would give it.  The loops run until the running
// clock has passed the boundaries they need, however long the host takes.
struct RunningTimers : ::testing::Test {
  Clock clock{ClockMode::Virtual};
  TimerFacility t{clock};
  void SetUp() override { clock.use_calling_thread_as_processor(); }
  // Runs (kicking or only looking) until the clock passes `until`.
  void run_until(uint64_t until, bool kick) {
    while (clock.now() < until) {
      if (kick) t.clear_tsr(BOARD_TSR_ENW | BOARD_TSR_WIS);
      else t.read_tsr();
    }
  }
};

TEST_F(RunningTimers, KicksBetweenBoundariesKeepTheWatchdogQuietAndWithoutThemItResets) {
  uint32_t tcr = BOARD_TCR_WIE | 0x10000000;  // the shortest period, core reset
  t.write_tcr(tcr);
  t.clear_tsr(0xFFFFFFFFu);
  uint64_t period = TimerFacility::wdt_period(tcr);
  run_until(clock.now() + 4 * period, true);
  EXPECT_FALSE(t.watchdog_interrupt()) << "kicked all along, yet its interrupt is pending";
  EXPECT_FALSE(t.reset_requested());
  // Without kicks the third expiry requests the reset, whoever only looks at the status.
  run_until(clock.now() + 4 * period, false);
  EXPECT_TRUE(t.reset_requested());
}

TEST_F(RunningTimers, StatusClearedAfterQuietBoundariesIsNotSetAgainByThem) {
  // A fixed-interval period of 2^21 ticks; its status is set once and then stays set while the
  // boundaries pass unseen.
  uint32_t tcr = 0x02000000;
  t.write_tcr(tcr);
  uint64_t period = TimerFacility::fit_period(tcr);
  run_until(clock.now() + 3 * period, false);
  ASSERT_TRUE(t.read_tsr() & BOARD_TSR_FIS);
  for (int round = 0; round < 3; round++) {
    run_until(clock.now() + 2 * period, false);
    uint64_t before = t.time_base();
    t.clear_tsr(BOARD_TSR_FIS);
    uint32_t tsr = t.read_tsr();
    uint64_t after = t.time_base();
    if (before / period == after / period)
      EXPECT_FALSE(tsr & BOARD_TSR_FIS) << "boundaries from before the clear counted after it";
  }
}

}  // namespace
}  // namespace machine
