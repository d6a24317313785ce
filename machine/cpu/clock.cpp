#include "machine/cpu/clock.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "machine/abi/board_abi.h"

namespace machine {

namespace {
// ns x rate / 10^9 without overflow for any running time (no 128-bit arithmetic on i386).
uint64_t ns_to_ticks(uint64_t ns, uint64_t rate) {
  return (ns / 1000000000) * rate + (ns % 1000000000) * rate / 1000000000;
}
uint64_t ticks_to_ns(uint64_t ticks, uint64_t rate) {
  return (ticks / rate) * 1000000000 + (ticks % rate) * 1000000000 / rate;
}
}  // namespace


namespace {

bool read_clock(clockid_t id, int64_t* ns) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return false;
  *ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

}  // namespace

namespace {
uint64_t read_counter() { return __builtin_ia32_rdtsc(); }

// The host keeps time with the processor's cycle counter only when that counter is invariant
// and the same on every processor; its clock source says so.
bool host_counts_cycles() {
  FILE* f = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (!f) return false;
  char name[32] = {};
  bool tsc = fgets(name, sizeof name, f) && !strncmp(name, "tsc", 3);
  fclose(f);
  return tsc;
}
}  // namespace

namespace {
// A host time and a counter reading taken together: the counter read on both sides of the
// clock, close enough (a thread preempted in between would skew any rate taken from it).
bool paired_sample(int64_t* host, uint64_t* counter) {
  for (int attempt = 0; attempt < 20; attempt++) {
    uint64_t before = read_counter();
    int64_t h = Clock::host_now_ns();
    uint64_t after = read_counter();
    if (after - before < 4000) {
      *host = h;
      *counter = before + (after - before) / 2;
      return true;
    }
  }
  return false;
}
}  // namespace

Clock::Clock(ClockMode mode) : mode_(mode), origin_ns_(0) {
  origin_ns_ = host_ns();
  counter_usable_ = host_counts_cycles() && paired_sample(&start_host_ns_, &start_counter_);
  if (mode_ == ClockMode::Real && counter_usable_) calibrate_counter();
}

uint64_t Clock::latest() const {
  if (mode_ == ClockMode::Virtual && paused_at_ns_ < 0) {
    int64_t elapsed = -1;
    {
      std::lock_guard<std::mutex> guard(source_lock_);
      if (processor_named_ && exact_host_ns_ >= 0) elapsed = exact_elapsed_ns_;
    }
    if (elapsed >= 0) return ticks_at(elapsed);
  }
  return now();
}

uint64_t Clock::counter_before(uint64_t ticks, int64_t until) const {
  if (counter_) {
    // The time base counts with the counter: the exact reading at which it reaches ticks.
    if (ticks <= rate_base_ticks_) return 0;
    uint64_t q = ticks - rate_base_ticks_;
    if (q > rate_ * 86400) q = rate_ * 86400;  // a day at most, in range
    uint64_t cycles = (q / counter_mult_ << 32) + ((q % counter_mult_) << 32) / counter_mult_;
    return cycles ? counter_base_ + cycles - 1 : 0;
  }
  if (!counter_usable_) return 0;
  int64_t h;
  uint64_t c;
  if (!paired_sample(&h, &c)) return 0;
  if (!counter_hz_) {
    // Measured once, over the board's own start (at least 50 ms).
    if (h - start_host_ns_ < 50000000) return 0;
    counter_hz_ = (c - start_counter_) * 1000000000ull / uint64_t(h - start_host_ns_);
  }
  if (until <= h) return 0;
  uint64_t d = uint64_t(until - h);
  uint64_t cycles = (d / 1000000000) * counter_hz_ + (d % 1000000000) * counter_hz_ / 1000000000;
  return c + cycles - cycles / 1024;
}


// The counter's rate against the host's clock, over a few milliseconds at start (tens of parts
// per million).
uint64_t Clock::measure_counter_hz(int64_t over_ns, uint64_t* counter_at_end,
                                  int64_t* host_at_end) {
  if (!host_counts_cycles()) return 0;
  int64_t h0, h1;
  uint64_t c0, c1;
  if (!paired_sample(&h0, &c0)) return 0;
  do {
    h1 = host_now_ns();
  } while (h1 - h0 < over_ns);
  if (!paired_sample(&h1, &c1)) return 0;
  if (counter_at_end) *counter_at_end = c1;
  if (host_at_end) *host_at_end = h1;
  return (c1 - c0) * 1000000000ull / uint64_t(h1 - h0);
}

void Clock::calibrate_counter() {
  uint64_t c1;
  int64_t h1;
  uint64_t hz = measure_counter_hz(5000000, &c1, &h1);
  if (hz <= rate_) return;  // a counter slower than the time base cannot carry it
  counter_hz_ = hz;
  counter_mult_ = uint32_t((rate_ << 32) / hz);
  counter_base_ = c1;
  rate_base_ticks_ = ns_to_ticks(uint64_t(h1 - origin_ns_), rate_);
  counter_ = true;
}

bool Clock::counter_scale(uint64_t* counter_base, uint64_t* ticks_at_base, uint32_t* mult) const {
  if (!counter_) return false;
  *counter_base = counter_base_;
  *ticks_at_base = rate_base_ticks_;
  *mult = counter_mult_;
  return true;
}

int64_t Clock::host_ns() const { return host_now_ns(); }

int64_t Clock::source_ns_locked() const {
  int64_t ns;
  // A clock that is gone (an executor that ended in its run) stands at its last reading.
  if (read_clock(source_, &ns)) source_last_ns_ = ns;
  return source_last_ns_;
}

int64_t Clock::elapsed_ns() const {
  if (mode_ == ClockMode::Virtual) {
    std::lock_guard<std::mutex> guard(source_lock_);
    if (processor_named_) {
      // The host time is taken first, so that the real time from here on is never shorter
      // than the running time from the reading on.
      int64_t host = host_ns();
      exact_elapsed_ns_ = base_ns_ + (source_ns_locked() - source_start_ns_);
      exact_host_ns_ = host;
      return exact_elapsed_ns_;
    }
  }
  return host_ns() - origin_ns_;
}


uint64_t Clock::ticks_at(int64_t elapsed) const {
  int64_t t = elapsed - excluded_ns_ - rate_base_ns_;
  if (t < 0) t = 0;
  return rate_base_ticks_ + ns_to_ticks(uint64_t(t), rate_) + jumped_;
}

uint64_t Clock::now() const {
  if (counter_) return rate_base_ticks_ + board_timebase_scale(read_counter() - counter_base_, counter_mult_);
  return ticks_at(paused_at_ns_ >= 0 ? paused_at_ns_ : elapsed_ns()); }

int64_t Clock::host_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t Clock::host_ns_below(uint64_t ticks) const {
  constexpr int64_t kForever = INT64_MAX;
  if (counter_) {
    // The counter's rate is known to some parts per million: the same margin as below.
    uint64_t cur = now();
    if (ticks <= cur) return 0;
    if (ticks - cur > rate_ * 86400) ticks = cur + rate_ * 86400;
    int64_t room = int64_t(ticks_to_ns(ticks - cur, rate_)) - 20000;
    if (room <= 0) return 0;
    return host_ns() + room - room / 1024;
  }
  uint64_t base = rate_base_ticks_ + jumped_;
  if (ticks <= base) return 0;
  // Further than a day away (or never): a day, which keeps the arithmetic in range.
  if (ticks - base > rate_ * 86400) ticks = base + rate_ * 86400;
  // The running time at which the count would reach ticks, less a little for the rounding.
  int64_t reach = int64_t(ticks_to_ns(ticks - base, rate_)) - 2 + excluded_ns_ + rate_base_ns_;
  if (paused_at_ns_ >= 0) return paused_at_ns_ < reach ? kForever : 0;
  if (mode_ == ClockMode::Virtual) {
    std::lock_guard<std::mutex> guard(source_lock_);
    if (processor_named_) {
      if (exact_host_ns_ < 0) return 0;
      // The host's monotonic clock may be slewed against the CPU-time clocks (by at most a
      // few hundred parts per million), and the CPU-time clocks advance in steps: a margin of
      // one part in 1024 and 20 us covers both.
      int64_t room = reach - exact_elapsed_ns_ - 20000;
      if (room <= 0) return 0;
      return exact_host_ns_ + room - room / 1024 - 1;
    }
  }
  // The running time is the host's time since the start.
  return origin_ns_ + reach - 1000;
}

uint64_t Clock::to_ns(uint64_t ticks) const { return ticks_to_ns(ticks, rate_); }

void Clock::set_rate(uint64_t ticks_per_second) {
  if (!ticks_per_second || ticks_per_second == rate_) return;
  if (counter_) {
    uint64_t c = read_counter();
    rate_base_ticks_ += board_timebase_scale(c - counter_base_, counter_mult_);
    counter_base_ = c;
    if (ticks_per_second < counter_hz_) {
      rate_ = ticks_per_second;
      counter_mult_ = uint32_t((rate_ << 32) / counter_hz_);
      epoch_++;
      return;
    }
    // Faster than the counter: back to the host's clock from here on.
    counter_ = false;
    rate_base_ns_ = host_ns() - origin_ns_;
    rate_ = ticks_per_second;
    epoch_++;
    return;
  }
  uint64_t ticks = now() - jumped_;
  int64_t t = (paused_at_ns_ >= 0 ? paused_at_ns_ : elapsed_ns()) - excluded_ns_;
  rate_base_ticks_ = ticks;
  rate_base_ns_ = t < 0 ? 0 : t;
  rate_ = ticks_per_second;
  epoch_++;
}

void Clock::switch_source_locked(clockid_t source) {
  if (processor_named_) base_ns_ += source_ns_locked() - source_start_ns_;
  source_ = source;
  source_last_ns_ = 0;
  source_start_ns_ = source_ns_locked();
}

void Clock::use_calling_thread_as_processor() {
  if (mode_ != ClockMode::Virtual) return;
  clockid_t id;
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) return;
  int64_t before = host_ns() - origin_ns_;
  std::lock_guard<std::mutex> guard(source_lock_);
  if (processor_named_) return;
  base_ns_ = before;
  processor_clock_ = id;
  switch_source_locked(id);
  processor_named_ = true;
}

void Clock::user_begins(pid_t pid) {
  if (mode_ != ClockMode::Virtual) return;
  std::lock_guard<std::mutex> guard(source_lock_);
  clockid_t id;
  if (!processor_named_ || clock_getcpuclockid(pid, &id) != 0) return;
  switch_source_locked(id);
}

void Clock::user_ends() {
  if (mode_ != ClockMode::Virtual) return;
  std::lock_guard<std::mutex> guard(source_lock_);
  if (!processor_named_ || source_ == processor_clock_) return;
  switch_source_locked(processor_clock_);
}

std::chrono::steady_clock::time_point Clock::host_time_at(uint64_t ticks) const {
  uint64_t cur = now();
  uint64_t delta = ticks > cur ? ticks - cur : 0;
  if (delta > 3600 * rate_) delta = 3600 * rate_;
  int64_t delta_ns = int64_t(ticks_to_ns(delta, rate_));
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(delta_ns);
}

void Clock::jump_to(uint64_t ticks) {
  if (mode_ != ClockMode::Virtual) return;
  uint64_t cur = now();
  if (ticks > cur) jumped_ += ticks - cur;
  epoch_++;
}

void Clock::pause() {
  if (mode_ == ClockMode::Virtual && paused_at_ns_ < 0) paused_at_ns_ = elapsed_ns();
  epoch_++;
}

void Clock::resume() {
  if (paused_at_ns_ >= 0) {
    excluded_ns_ += elapsed_ns() - paused_at_ns_;
    paused_at_ns_ = -1;
  }
  epoch_++;
}

}  // namespace machine
