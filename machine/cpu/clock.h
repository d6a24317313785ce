// The time base's source.  Real mode follows the host's monotonic clock; virtual mode advances
// with real time while the processor runs and jumps straight to the next deadline when it idles,
// so that long time-outs cost no wall time and stay in order.
//
// Once the board names its processor thread, "while the processor runs" is measured as the
// processor's own running time: the CPU time of that thread, and of the executor process while
// it holds the processor for user code.  A host that descheduled the board then takes no time
// from the firmware's point of view, so a loaded host cannot make a tick come early.  Before that
// (and in unit tests, which never name one) virtual time follows the host's monotonic clock.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace machine {

enum class ClockMode { Real, Virtual };

class Clock {
 public:
  // The time base's rate until the board sets the one its PLL gives (the 440GX's nominal).
  static constexpr uint64_t kTicksPerSecond = 500000000;

  explicit Clock(ClockMode mode = ClockMode::Real);
  ClockMode mode() const { return mode_; }

  // Time-base ticks per second: the processor clock, which the board computes from its PLL
  // set-up.  Set before the processor starts; the count so far is kept.
  void set_rate(uint64_t ticks_per_second);
  uint64_t rate() const { return rate_; }
  // Nanoseconds that ticks of the time base last at the current rate.
  uint64_t to_ns(uint64_t ticks) const;

  // Ticks since the board started (before any time-base write offset).
  uint64_t now() const;
  // A host time (steady_clock, ns) before which now() stays below ticks, at a fraction of
  // now()'s cost to check: with a named processor now() reads a CPU-time clock through a system
  // call, while this needs only the host's monotonic clock (read without one).  A thread or a
  // single-threaded process runs no faster than real time, so the real time since the last
  // exact reading (with a margin for the two clocks' rates) bounds what it ran.  The answer
  // holds while epoch() stays the same (jumps, pauses and rate changes move it); 0 when no
  // such time can be given.
  int64_t host_ns_below(uint64_t ticks) const;
  uint32_t epoch() const { return epoch_; }
  static int64_t host_now_ns();
  // The host's cycle counter, and a reading of it below which now() stays below ticks: exact
  // where the time base counts with it, else from host_ns_below's answer `until` with a
  // margin for the counter rate's estimate.  0 when it cannot be given (the host does not keep
  // time with the counter, or too little time has passed to measure its rate).  Cheaper to
  // compare than the host's clock is to read.
  static uint64_t counter() { return __builtin_ia32_rdtsc(); }
  // The cycle counter's rate in Hz, measured against the host's clock over over_ns (busy);
  // 0 when the host does not keep time with the counter.  The readings that ended the
  // measurement go to the two outputs when they are given.
  static uint64_t measure_counter_hz(int64_t over_ns, uint64_t* counter_at_end = nullptr,
                                     int64_t* host_at_end = nullptr);
  // now() as of its latest exact reading (at most now(), at least every reading made before),
  // without a new one where that costs a system call.
  uint64_t latest() const;
  uint64_t counter_before(uint64_t ticks, int64_t until) const;

  // Real mode on a host whose cycle counter is its clock source: the time base counts with
  // that counter, so that user code can read it exactly as the board does (board_abi.h's time
  // page).  Answers the counter reading, the ticks then and the scale; false in other modes.
  bool counter_scale(uint64_t* counter_base, uint64_t* ticks_at_base, uint32_t* mult) const;
  // Host time at which now() reaches ticks, assuming the processor keeps running.
  std::chrono::steady_clock::time_point host_time_at(uint64_t ticks) const;

  // Virtual mode only: the processor idles until ticks (jumps time forward; never backward).
  void jump_to(uint64_t ticks);
  // Virtual mode only: time stands still between pause() and resume() (an idle wait for input).
  void pause();
  void resume();

  // Virtual mode only: the calling thread is the processor; from now on its running time (and
  // an executor's while user code runs) is what advances the time base.
  void use_calling_thread_as_processor();
  // Virtual mode only: the executor process pid holds the processor until user_ends().
  void user_begins(pid_t pid);
  void user_ends();

 private:
  int64_t host_ns() const;
  // Nanoseconds the processor has run since the board started (paused time included).
  int64_t elapsed_ns() const;
  // The ticks counted when the running time was elapsed.
  uint64_t ticks_at(int64_t elapsed) const;
  int64_t source_ns_locked() const;
  void switch_source_locked(clockid_t source);
  ClockMode mode_;
  uint64_t rate_ = kTicksPerSecond;
  uint64_t rate_base_ticks_ = 0;  // ticks counted at the last rate change
  int64_t rate_base_ns_ = 0;      // running time at the last rate change
  int64_t origin_ns_;
  int64_t excluded_ns_ = 0;  // virtual: time spent paused
  int64_t paused_at_ns_ = -1;
  uint64_t jumped_ = 0;      // virtual: ticks skipped while idle
  // Virtual mode with a named processor: the running time is base_ns_ plus what the current
  // source (the processor thread's or an executor's CPU clock) ran since source_start_ns_.
  mutable std::mutex source_lock_;
  bool processor_named_ = false;
  clockid_t processor_clock_ = 0;
  clockid_t source_ = 0;
  int64_t base_ns_ = 0;
  int64_t source_start_ns_ = 0;
  mutable int64_t source_last_ns_ = 0;  // the last reading, kept when a clock is gone
  // The last exact reading of the running time and the host time just before it (-1: none
  // yet), from which host_ns_below() bounds the running time.
  mutable int64_t exact_elapsed_ns_ = 0;
  mutable int64_t exact_host_ns_ = -1;
  uint32_t epoch_ = 1;
  // Real mode with the cycle counter: ticks = rate_base_ticks_ + scale(counter - counter_base_).
  bool counter_ = false;
  bool counter_usable_ = false;          // the host keeps time with the cycle counter
  uint64_t start_counter_ = 0;           // the counter and the host time at start, for its rate
  int64_t start_host_ns_ = 0;
  mutable uint64_t counter_hz_ = 0;      // 0 until measured
  uint64_t counter_base_ = 0;
  uint32_t counter_mult_ = 0;
  void calibrate_counter();
};

}  // namespace machine
