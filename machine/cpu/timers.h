// The 440's timer facility: time base, decrementer (with auto-reload), fixed-interval timer and
// watchdog, with their status (TSR, write one to clear) and control (TCR) registers; plus the
// board's queue of timed events for device models.  All times are clock ticks (500 MHz).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "machine/abi/board_abi.h"
#include "machine/cpu/clock.h"

namespace machine {

class TimerFacility {
 public:
  explicit TimerFacility(Clock& clock) : clock_(clock) {}

  uint64_t time_base() const { return clock_.now() + tb_offset_; }
  // What time-base writes added to the clock's count.
  uint64_t offset() const { return tb_offset_; }
  void write_tbl(uint32_t value);
  void write_tbu(uint32_t value);

  uint32_t read_dec();
  void write_dec(uint32_t value);
  void write_decar(uint32_t value) { decar_ = value; }
  uint32_t decar() const { return decar_; }

  uint32_t read_tsr();
  void clear_tsr(uint32_t bits);
  uint32_t tcr() const { return tcr_; }
  void write_tcr(uint32_t value);

  // Brings the status bits up to the current time.  Cheap while nothing can have changed:
  // watchdog kicks and status reads come in long runs (a start-up that clears RAM kicks
  // after every few hundred bytes), and most of them fall between two timer boundaries.
  // Answers the clock reading it took, so that the caller need not take another; 0 when the
  // quiet window held and it took none (the clock is then below quiet_bound()).
  uint64_t update() {
    // The common case is inline: a clock-counter comparison and no call.
    if (quiet_host_ns_ && quiet_epoch_ == clock_.epoch() &&
        (quiet_counter_ ? Clock::counter() < quiet_counter_ : Clock::host_now_ns() < quiet_host_ns_))
      return 0;
    return update_now();
  }
  // While the quiet window holds: a clock tick the clock has not reached.
  uint64_t quiet_bound() const { return quiet_change_; }
  // The next clock tick at which an enabled interrupt or a watchdog reset can arise; 0 = none.
  uint64_t next_deadline() const;

  bool decrementer_interrupt() const { return (tsr_ & BOARD_TSR_DIS) && (tcr_ & BOARD_TCR_DIE); }
  bool fixed_interval_interrupt() const { return (tsr_ & BOARD_TSR_FIS) && (tcr_ & BOARD_TCR_FIE); }
  bool watchdog_interrupt() const { return (tsr_ & BOARD_TSR_WIS) && (tcr_ & BOARD_TCR_WIE); }
  // The watchdog expired a third time with a reset configured; TSR[WRS] says which reset.
  bool reset_requested() const { return reset_requested_; }
  void reset();

  // Periods in time-base ticks of the fixed-interval timer and the watchdog for TCR's settings.
  // The periods are powers of two: boundaries are counted with shifts, never with a 64-bit
  // divide (a library call on i386).
  static unsigned fit_shift(uint32_t tcr) { return 13 + 4 * ((tcr >> 24) & 3); }
  static unsigned wdt_shift(uint32_t tcr) { return 21 + 4 * ((tcr >> 30) & 3); }
  static uint64_t fit_period(uint32_t tcr) { return uint64_t(1) << fit_shift(tcr); }
  static uint64_t wdt_period(uint32_t tcr) { return uint64_t(1) << wdt_shift(tcr); }

 private:
  uint64_t update_now();
  void watchdog_event();
  // The clock tick of the next expiry or boundary that would change the timers' state, from
  // the state at the last update; ~0 when none can.
  uint64_t next_change() const;
  void state_changed() {
    uint64_t change = next_change();
    // A kick mostly leaves the next change where it was, and the window with it.
    if (change == quiet_change_ && quiet_host_ns_ && quiet_epoch_ == clock_.epoch()) return;
    quiet_change_ = change;
    quiet_host_ns_ = clock_.host_ns_below(change);
    quiet_counter_ = quiet_host_ns_ ? clock_.counter_before(change, quiet_host_ns_) : 0;
    quiet_epoch_ = clock_.epoch();
  }
  // An update that reads the clock whatever the quiet time says, for the writes that count
  // boundaries from the time base of the last update.
  void update_exact() {
    quiet_host_ns_ = 0;
    update();
  }
  // Whether the watchdog's next event changes its state.
  bool watchdog_moves() const;
  Clock& clock_;
  uint64_t tb_offset_ = 0;
  // The decrementer counts clock ticks from dec_start_ (clock) down from dec_value_.
  uint64_t dec_start_ = 0;
  uint32_t dec_value_ = 0;
  bool dec_running_ = false;
  uint32_t decar_ = 0;
  uint32_t tsr_ = 0, tcr_ = 0;
  uint64_t last_tb_ = 0;  // time base at the last update, for the interval timers
  uint64_t last_now_ = 0;  // the clock at the last update
  // Until this host time (while the clock's epoch is quiet_epoch_) an update finds nothing to
  // do; 0: look at once.
  int64_t quiet_host_ns_ = 0;
  uint64_t quiet_counter_ = 0;  // the same end as a cycle-counter reading, when known
  uint32_t quiet_epoch_ = 0;
  uint64_t quiet_change_ = 0;  // the clock tick the window was computed for
  bool reset_requested_ = false;
};

// Timed events of device models, run by the board's timer thread or by an idle jump.
class EventQueue {
 public:
  using Id = uint64_t;
  Id add(uint64_t tick, std::function<void()> action);
  void cancel(Id id);
  uint64_t next() const;  // 0 when empty
  // Runs (and removes) every event due at or before tick, in order.
  void run_due(uint64_t tick);
  void clear() { events_.clear(); }

 private:
  std::multimap<uint64_t, std::pair<Id, std::function<void()>>> events_;
  Id next_id_ = 1;
};

}  // namespace machine
