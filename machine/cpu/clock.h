// The time base's source.  Real mode follows the host's monotonic clock; virtual mode advances
// with real time while the processor runs and jumps straight to the next deadline when it idles,
// so that long time-outs cost no wall time and stay in order.
#pragma once

#include <chrono>
#include <cstdint>

namespace machine {

enum class ClockMode { Real, Virtual };

class Clock {
 public:
  static constexpr uint64_t kTicksPerSecond = 500000000;  // the 440GX's time base

  explicit Clock(ClockMode mode = ClockMode::Real);
  ClockMode mode() const { return mode_; }

  // Ticks since the board started (before any time-base write offset).
  uint64_t now() const;
  // Host time at which now() reaches ticks, assuming the processor keeps running.
  std::chrono::steady_clock::time_point host_time_at(uint64_t ticks) const;

  // Virtual mode only: the processor idles until ticks (jumps time forward; never backward).
  void jump_to(uint64_t ticks);
  // Virtual mode only: time stands still between pause() and resume() (an idle wait for input).
  void pause();
  void resume();

 private:
  int64_t host_ns() const;
  ClockMode mode_;
  int64_t origin_ns_;
  int64_t excluded_ns_ = 0;  // virtual: host time spent paused
  int64_t paused_at_ns_ = -1;
  uint64_t jumped_ = 0;      // virtual: ticks skipped while idle
};

}  // namespace machine
