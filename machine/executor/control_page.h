// The page shared between the board and one executor process.  The board writes a command and
// bumps command_seq; the executor answers with an exit and bumps exit_seq.  Both sequence words
// are futexes (shared, not private).
//
// Each word that one side polls while the other writes it sits on a cache line of its own, so
// that a side spinning on a sequence word is not disturbed by the other side filling in the
// register file, and the write that ends the wait moves one line only.
#pragma once

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "machine/abi/board_abi.h"
#include "machine/executor/device_access.h"

namespace machine {

struct ExecutorMapOp {
  uint32_t va, size, pa;
  uint32_t prot;  // PROT_* bits; 0 unmaps (the range returns to the reservation)
};

struct ExecutorControl {
  static constexpr uint32_t kMagic = 0x45584543;  // "EXEC"
  static constexpr uint32_t kMaxMaps = 2 * BOARD_TLB_SLOTS;
  static constexpr unsigned kLine = 64;
  enum Command : uint32_t { None = 0, Run = 1, Quit = 2 };

  uint32_t magic;
  // The clock both sides time the hand-over with (HandoverClock below), and in its units: the
  // longest either side spins before sleeping (0: never spin; each side spins for about twice
  // the gap it saw recently between two hand-overs, up to this, and sleeps at once when the
  // gaps are longer), the floor under a spin, and how long a spin goes before it starts
  // yielding the processor.
  uint32_t clock_is_counter;
  uint64_t spin_cap;
  uint64_t spin_slack;
  uint64_t spin_yield_after;
  std::atomic<uint32_t> ready;  // 1 once the executor waits for its first command
  uint32_t command;
  uint32_t run_id;                       // the run that command starts
  std::atomic<uint32_t> preempt_run_id;  // the run a preemption signal is meant for

  // Each sequence word shares its line only with its writer's time stamp of the hand-over
  // (HandoverClock), from which the waiting side learns the gap.
  alignas(kLine) std::atomic<uint32_t> command_seq;  // board -> executor
  uint64_t command_posted;
  // 1 while the host has runnable threads for more than half this board's processors
  // (spinners of many executors, or other work): a spin then yields from its start
  // (spin_until).  The board rewrites it only when it changes, beside the command it posts.
  std::atomic<uint32_t> crowded;
  alignas(kLine) std::atomic<uint32_t> exit_seq;  // executor -> board
  uint64_t exit_posted;
  // Set while a side sleeps on its futex, so that the other side makes the wake-up system call
  // only when someone sleeps (both sides spin first).
  alignas(kLine) std::atomic<uint32_t> executor_sleeping;
  alignas(kLine) std::atomic<uint32_t> board_sleeping;
  // Bumped by the board when a run of this executor is coming soon (a task of its space became
  // ready): a sleeping executor is woken on command_seq and spins again for the run.
  alignas(kLine) std::atomic<uint32_t> wake_ahead;

  alignas(kLine) BoardUserRegisters regs;  // in: the run's registers; out: at the exit
  uint32_t exit_kind;                      // raw exit (ExecutorExit below)
  uint32_t exit_address;
  uint32_t exit_access;
  uint32_t exit_detail;
  // At a data fault: whether its instruction is a device access the board can complete, and
  // what it is.  The board uses it when the address lies in a page of device registers (a
  // TLB entry outside RAM, which the executor leaves unmapped).
  uint32_t device_decoded;
  DeviceAccess device;
  // The task's floating-point state, when the run has a save area (fpu_in_use): loaded into the
  // context at the run, stored back at the exit.  fpu[0..15] is a header whose first word is
  // kFpuValid once the area holds a state; the rest is the kernel's 32-bit signal-frame image of
  // the x87 and FXSR registers (without its software-reserved tail).
  static constexpr uint32_t kFpuValid = 0x46505531;  // "FPU1"
  static constexpr uint32_t kFpuImage = BOARD_FPU_STATE_SIZE - 16;
  // At the exit, fpu_changed says whether the run changed the state: when it did not, fpu still
  // holds what the run was given (the executor does not rewrite it).
  uint32_t fpu_in_use;
  uint32_t fpu_changed;
  alignas(16) uint8_t fpu[BOARD_FPU_STATE_SIZE];
  uint32_t map_count;
  ExecutorMapOp maps[kMaxMaps];
  char error[160];  // the executor's explanation of an ExecutorExit::Failed
};

// What the executor reports; the board turns faults into TLB-miss, storage or machine-check
// exits by looking at its TLB.
enum class ExecutorExit : uint32_t {
  Syscall = 1,
  Fault = 2,       // address, access
  Illegal = 3,     // an illegal instruction other than the trap
  Breakpoint = 4,  // int3; eip already points at it
  Step = 5,
  Preempt = 6,
  Arithmetic = 7,  // divide error
  Failed = 8,      // the executor could not do what it was asked (error says why)
  Alignment = 9,   // a misaligned access while eflags.AC was set; address = the data address
  Privileged = 10, // a privileged instruction, or a software interrupt other than the trap
};

// The clock of the hand-over: the host's cycle counter where the host keeps time with it
// (invariant and the same on every processor), else CLOCK_MONOTONIC in nanoseconds.  Inside a
// virtual machine a read of the monotonic clock costs some forty nanoseconds, against ten for
// the counter, and both sides read it at every hand-over.  The board chooses and says so in
// the page; spins, gaps and time stamps are in the chosen clock's units.
class HandoverClock {
 public:
  static constexpr uint64_t kNsPerUs = 1000;
  // ticks_per_us: the counter's rate (from_ns needs it; the monotonic clock counts 1000).
  void use(bool counter, uint64_t ticks_per_us) {
    counter_ = counter;
    ticks_per_us_ = counter ? ticks_per_us : kNsPerUs;
  }
  bool counter() const { return counter_; }
  uint64_t now() const {
    if (counter_) return __builtin_ia32_rdtsc();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  }
  uint64_t from_ns(uint64_t ns) const {
    return ns / kNsPerUs * ticks_per_us_ + ns % kNsPerUs * ticks_per_us_ / kNsPerUs;
  }

 private:
  bool counter_ = false;
  uint64_t ticks_per_us_ = kNsPerUs;
};

// The spin both sides wait in: until done() or the clock (now()) passes until; answers whether
// done.  Every 64 pauses it reads the clock, and once it has spun for yield_after it yields the
// processor there: with more spinners than processors (many executors, or a host loaded by
// other work) the side that must answer next may be waiting for this one's processor.  A
// yield is a system call (about a microsecond inside a virtual machine), and an answer that
// comes during it waits for it, so on an uncrowded host a wait as short as a few hand-overs
// does not yield; on a crowded one (ExecutorControl::crowded) yield_after is 0.
template <typename Done, typename Now>
bool spin_until(uint64_t until, uint64_t yield_after, Done done, Now now) {
  uint64_t yield_from = 0;
  for (unsigned i = 0;; i++) {
    if (done()) return true;
    __builtin_ia32_pause();
    if ((i & 63) == 63) {
      uint64_t t = now();
      if (t > until) return false;
      if (!yield_from) yield_from = t + yield_after;
      if (t >= yield_from) sched_yield();
    }
  }
}

// The adaptive spin both sides use while waiting for the other: spin for about twice the gap
// seen recently between hand-overs, up to the cap, and sleep at once when the gaps are long
// (several times the cap: the other side is doing long work, or the board is idle), so that a
// board with little to do costs no processor time.  Gaps a little longer than the cap still
// spin the cap: they are what a hand-over costs when the other side had to be woken, and
// sleeping at once there would make every following gap longer still.  The gaps are measured
// from the other side's time stamp of its hand-over, so a wait that slept does not count its
// own wake-up.
class SpinBudget {
 public:
  static constexpr uint32_t kLongGapFactor = 4;
  // A floor under the spin, for the cost of the hand-over itself (in ns; set_cap takes it in
  // the clock's units).
  static constexpr uint32_t kSlackNs = 2000;
  SpinBudget() = default;
  explicit SpinBudget(uint64_t cap, uint64_t slack = kSlackNs) : cap_(cap), slack_(slack) {}
  void set_cap(uint64_t cap, uint64_t slack = kSlackNs) {
    cap_ = cap;
    slack_ = slack;
  }
  uint64_t cap() const { return cap_; }
  // How long the next wait may spin before it sleeps.
  uint64_t next() const {
    if (cap_ == 0 || recent_ > kLongGapFactor * cap_) return 0;
    uint64_t spin = 2 * recent_ + slack_;
    return spin > cap_ ? cap_ : spin;
  }
  // The gap of a wait that ended.  The estimate is the larger of the last gap and a slowly
  // decaying memory of the earlier ones: exchanges repeat in short cycles of unequal steps (a
  // server's receive, wait, resume, wait), and the long step of a cycle is the one a sleep
  // would make longer still, so the short steps between must not make it sleep early.  One
  // long stretch (an idle board) stops the spinning at once; the memory of it is held to a
  // few caps, so that the first quick hand-over after it brings the spinning back.
  void record(uint64_t gap) {
    uint64_t limit = kLongGapFactor * cap_;
    uint64_t base = recent_ > limit ? limit : recent_;
    uint64_t decayed = base - base / 16;
    recent_ = gap > decayed ? gap : decayed;
  }
  uint64_t recent() const { return recent_; }

 private:
  uint64_t cap_ = 0;
  uint64_t slack_ = kSlackNs;
  uint64_t recent_ = 0;
};

}  // namespace machine
