#include "machine/cpu/clock.h"

namespace machine {

Clock::Clock(ClockMode mode) : mode_(mode), origin_ns_(0) { origin_ns_ = host_ns(); }

int64_t Clock::host_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t Clock::now() const {
  int64_t t = (paused_at_ns_ >= 0 ? paused_at_ns_ : host_ns()) - origin_ns_ - excluded_ns_;
  if (t < 0) t = 0;
  return uint64_t(t) / 2 + jumped_;  // 2 ns per tick at 500 MHz
}

std::chrono::steady_clock::time_point Clock::host_time_at(uint64_t ticks) const {
  uint64_t cur = now();
  int64_t delta_ns = ticks > cur ? int64_t((ticks - cur) * 2) : 0;
  if (delta_ns > int64_t(3600) * 1000000000) delta_ns = int64_t(3600) * 1000000000;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(delta_ns);
}

void Clock::jump_to(uint64_t ticks) {
  if (mode_ != ClockMode::Virtual) return;
  uint64_t cur = now();
  if (ticks > cur) jumped_ += ticks - cur;
}

void Clock::pause() {
  if (mode_ == ClockMode::Virtual && paused_at_ns_ < 0) paused_at_ns_ = host_ns();
}

void Clock::resume() {
  if (paused_at_ns_ >= 0) {
    excluded_ns_ += host_ns() - paused_at_ns_;
    paused_at_ns_ = -1;
  }
}

}  // namespace machine
