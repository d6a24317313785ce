#include "machine/cpu/timers.h"

#include "machine/abi/board_abi.h"

namespace machine {

void TimerFacility::write_tbl(uint32_t value) {
  update_exact();
  uint64_t tb = last_tb_;
  uint64_t want = (tb & 0xffffffff00000000ull) | value;
  tb_offset_ += want - tb;
  last_tb_ = want;
  state_changed();
}

void TimerFacility::write_tbu(uint32_t value) {
  update_exact();
  uint64_t tb = last_tb_;
  uint64_t want = (uint64_t(value) << 32) | (tb & 0xffffffffull);
  tb_offset_ += want - tb;
  last_tb_ = want;
  state_changed();
}

uint32_t TimerFacility::read_dec() {
  update();
  if (!dec_running_) return dec_value_;
  uint64_t elapsed = clock_.now() - dec_start_;
  return elapsed >= dec_value_ ? 0 : uint32_t(dec_value_ - elapsed);
}

void TimerFacility::write_dec(uint32_t value) {
  update_exact();
  dec_value_ = value;
  dec_start_ = clock_.now();
  dec_running_ = value != 0;
  state_changed();
}

uint32_t TimerFacility::read_tsr() {
  update();
  return tsr_;
}

void TimerFacility::clear_tsr(uint32_t bits) {
  // The quiet time may have passed boundaries that changed nothing only because their status
  // was already set; clearing that status needs the time base they were counted to.
  if (((bits & BOARD_TSR_FIS) && (tsr_ & BOARD_TSR_FIS)) ||
      ((bits & (BOARD_TSR_ENW | BOARD_TSR_WIS)) && !watchdog_moves()))
    quiet_host_ns_ = 0;
  update();
  tsr_ &= ~bits;
  state_changed();
}

void TimerFacility::write_tcr(uint32_t value) {
  update_exact();
  // The watchdog reset control can be set once and then holds until the next reset.
  if (tcr_ & BOARD_TCR_WRC) value = (value & ~BOARD_TCR_WRC) | (tcr_ & BOARD_TCR_WRC);
  tcr_ = value;
  state_changed();
}

void TimerFacility::watchdog_event() {
  if (!(tsr_ & BOARD_TSR_ENW)) {
    tsr_ |= BOARD_TSR_ENW;
  } else if (!(tsr_ & BOARD_TSR_WIS)) {
    tsr_ |= BOARD_TSR_WIS;
  } else if (tcr_ & BOARD_TCR_WRC) {
    tsr_ = (tsr_ & ~BOARD_TSR_WRS) | (tcr_ & BOARD_TCR_WRC);
    reset_requested_ = true;
  }
}

uint64_t TimerFacility::update_now() {
  uint64_t now = clock_.now();
  // Decrementer: expiries up to now, reloading from DECAR when auto-reload is on.
  while (dec_running_ && now - dec_start_ >= dec_value_) {
    tsr_ |= BOARD_TSR_DIS;
    uint64_t expiry = dec_start_ + dec_value_;
    if ((tcr_ & BOARD_TCR_ARE) && decar_ != 0) {
      dec_start_ = expiry;
      dec_value_ = decar_;
    } else {
      dec_running_ = false;
      dec_value_ = 0;
    }
  }
  uint64_t tb = now + tb_offset_;
  if (tb > last_tb_) {
    unsigned fs = fit_shift(tcr_);
    if ((tb >> fs) != (last_tb_ >> fs)) tsr_ |= BOARD_TSR_FIS;
    unsigned ws = wdt_shift(tcr_);
    uint64_t events = (tb >> ws) - (last_tb_ >> ws);
    for (uint64_t i = 0; i < events && i < 3; i++) watchdog_event();
  }
  last_tb_ = tb;
  last_now_ = now;
  // The clock was read just now: the window starts again from that reading.
  quiet_host_ns_ = 0;
  state_changed();
  return now;
}

bool TimerFacility::watchdog_moves() const {
  return !(tsr_ & BOARD_TSR_ENW) || !(tsr_ & BOARD_TSR_WIS) ||
         ((tcr_ & BOARD_TCR_WRC) && !reset_requested_);
}

uint64_t TimerFacility::next_change() const {
  uint64_t best = ~uint64_t(0);
  auto consider = [&best](uint64_t t) {
    if (t < best) best = t;
  };
  if (dec_running_) consider(dec_start_ + dec_value_);
  // A boundary of the fixed-interval timer matters while its status is clear; the watchdog's
  // while its next event changes something (the third one only with a reset configured).
  if (!(tsr_ & BOARD_TSR_FIS)) {
    uint64_t fp = fit_period(tcr_);
    consider(last_now_ + (fp - (last_tb_ & (fp - 1))));  // the periods are powers of two
  }
  if (watchdog_moves()) {
    uint64_t wp = wdt_period(tcr_);
    consider(last_now_ + (wp - (last_tb_ & (wp - 1))));
  }
  return best;
}

uint64_t TimerFacility::next_deadline() const {
  uint64_t best = 0;
  auto consider = [&best](uint64_t t) {
    if (t && (best == 0 || t < best)) best = t;
  };
  if (dec_running_ && (tcr_ & BOARD_TCR_DIE)) consider(dec_start_ + dec_value_);
  uint64_t tb = last_tb_;
  if (tcr_ & BOARD_TCR_FIE) {
    unsigned fs = fit_shift(tcr_);
    consider((((tb >> fs) + 1) << fs) - tb_offset_);
  }
  if (tcr_ & (BOARD_TCR_WIE | BOARD_TCR_WRC)) {
    unsigned ws = wdt_shift(tcr_);
    consider((((tb >> ws) + 1) << ws) - tb_offset_);
  }
  return best;
}


void TimerFacility::reset() {
  // A core reset keeps the time base running; TSR keeps the reset status it records.
  uint32_t wrs = tsr_ & BOARD_TSR_WRS;
  update_exact();
  dec_running_ = false;
  dec_value_ = 0;
  decar_ = 0;
  tsr_ = wrs;
  tcr_ = 0;
  reset_requested_ = false;
  state_changed();
}

EventQueue::Id EventQueue::add(uint64_t tick, std::function<void()> action) {
  Id id = next_id_++;
  events_.emplace(tick, std::make_pair(id, std::move(action)));
  return id;
}

void EventQueue::cancel(Id id) {
  for (auto it = events_.begin(); it != events_.end(); ++it)
    if (it->second.first == id) {
      events_.erase(it);
      return;
    }
}

uint64_t EventQueue::next() const { return events_.empty() ? 0 : events_.begin()->first; }

void EventQueue::run_due(uint64_t tick) {
  while (!events_.empty() && events_.begin()->first <= tick) {
    auto action = std::move(events_.begin()->second.second);
    events_.erase(events_.begin());
    action();
  }
}

}  // namespace machine
