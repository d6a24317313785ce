// The board's side of the executors: starting and ending them, and running user code in them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/cpu/tlb.h"
#include "machine/executor/control_page.h"

namespace machine {

// The count of runnable threads in the text of /proc/loadavg, or -1 when it is not there.
int runnable_threads(const char* loadavg);

class ExecutorPool {
 public:
  static constexpr unsigned kMaxExecutors = 64;
  // How long the cycle counter's rate is measured for, before the first executor starts.
  static constexpr int64_t kCounterMeasureNs = 2000000;
  // On an uncrowded host a spin yields the processor only once it has lasted this long:
  // several hand-overs, so a partner that has a processor has answered by then.
  static constexpr uint64_t kYieldAfterNs = 10000;
  // How often the board looks at the host's count of runnable threads while it runs user code.
  static constexpr uint64_t kCrowdCheckNs = 5000000;

  struct Config {
    std::string path;  // the probe-executor program
    int ram_fd = -1;
    uint32_t ram_size = 0;
    // The longest either side spins for the other before sleeping; 0: sleep at once.  A board
    // that may run on one processor only never spins, whatever this says.
    uint32_t spin_ns = 0;
  };
  void configure(const Config& config);
  // The spin cap in force (after the processor count was taken into account).
  uint32_t spin_cap() const { return config_.spin_ns; }

  // Starts an executor; its number (1..64) or -1 with a message.
  int create(std::string* error);
  void destroy(uint32_t id);
  bool valid(uint32_t id) const;
  // The executor's process (0 when there is none).
  pid_t pid(uint32_t id) const { return id >= 1 && id <= kMaxExecutors ? slots_[id].pid : 0; }

  // A run in three steps.  prepare (board lock held): the registers and the mapping changes
  // that bring the executor's view to `view`.  execute (no lock): start and wait for the exit.
  // finish: the raw exit and the registers.
  // view_key names the view (the TLB's generation and the PID): a run whose key is the one the
  // executor was last given needs no mapping changes, and view may then be null.
  uint64_t view_key(uint32_t id) const { return valid(id) ? slots_[id].view_key : 0; }
  void prepare(uint32_t id, const std::vector<UserMapping>* view, uint64_t view_key,
               const BoardUserRegisters& regs);
  void execute(uint32_t id);
  ExecutorExit finish(uint32_t id, BoardUserRegisters* regs, uint32_t* address, uint32_t* access,
                      uint32_t* detail, std::string* error);
  // After a fault exit: the instruction's device access, when the executor could decode one.
  bool device_access(uint32_t id, DeviceAccess* access) const;
  // Asks the running executor to stop for an interrupt (board lock held).
  void preempt(uint32_t id);
  // A run of this executor is coming soon: a sleeping executor is woken so that it spins for
  // it.  Safe without the board lock, from the CPU thread; unknown executors are ignored.
  void wake_ahead(uint32_t id);

  // Ends every executor at once (the board's exit path).
  void kill_all();

  // The time-base page every executor maps read-only for its user code (board_abi.h); the board
  // writes it between runs.  Null until the first executor is started.
  BoardTimeBasePage* timebase_page() const { return timebase_; }

 private:
  struct Slot {
    pid_t pid = 0;
    ExecutorControl* page = nullptr;
    std::vector<UserMapping> view;
    uint64_t view_key = 0;  // 0: none yet
    bool lost = false;
    bool reaped = false;  // the process has ended and been waited for (end_status)
    int end_status = 0;
    uint32_t run_id = 0;
    SpinBudget spin;  // the board's wait for this executor's exits
  };
  Slot* slot(uint32_t id);
  bool make_timebase_page(std::string* error);
  // Chooses the hand-over's clock, once, before the first executor starts.
  void choose_clock();
  // Whether the host is crowded (runnable threads for more than half this board's processors),
  // looked at again once kCrowdCheckNs have passed since the last look; now is the clock's
  // reading.
  bool crowded(uint64_t now);
  Config config_;
  bool clock_chosen_ = false;
  HandoverClock clock_;
  // The spin's limits in the clock's units: the cap, the floor under a spin, and how long a
  // spin goes before it yields.
  uint64_t spin_cap_ = 0, spin_slack_ = 0, spin_yield_after_ = 0;
  int loadavg_fd_ = -1;  // /proc/loadavg, whose fourth field counts the runnable threads
  unsigned cpus_ = 1;
  bool crowded_ = false;
  uint64_t crowd_check_period_ = 0, next_crowd_check_ = 0;
  Slot slots_[kMaxExecutors + 1];
  int timebase_fd_ = -1;
  BoardTimeBasePage* timebase_ = nullptr;
};

}  // namespace machine
