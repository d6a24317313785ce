// References for the board's user-mode path, measured on this host in the same run as the
// board's own figures:
//   trap     the system-call trap of user code and the executor's way back from it, in one
//            process with nothing else: the trap instruction, a handler that steps over it,
//            and the signal return the executor uses.  No executor round trip can cost less.
//   handoff  a round trip between two processes that hand over by a shared word, spinning a
//            while and then sleeping on the futex, as the board and an executor do.
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "machine/abi/board_abi.h"
#include "machine/abi/user_trap.h"
#include "machine/cpu/clock.h"
#include "machine/executor/board_side/executor_pool.h"
#include "machine/executor/control_page.h"
#include "machine/executor/signal_return.h"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

volatile uint32_t wrong_traps;

void on_trap(int, siginfo_t* info, void* context) {
  mcontext_t& m = static_cast<ucontext_t*>(context)->uc_mcontext;
  if (info->si_code != SI_KERNEL || uint32_t(m.gregs[REG_ERR]) != BOARD_TRAP_VECTOR * 8 + 2)
    wrong_traps = wrong_traps + 1;
  m.gregs[REG_EIP] += BOARD_TRAP_LENGTH;
}

int trap_floor(long n, bool host_return) {
  static char alt_stack[64 * 1024];
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  machine::SignalReturn how = host_return ? machine::SignalReturn::Host
                                          : machine::pick_signal_return();
  if (!machine::install_signal_handler(SIGSEGV, on_trap, mask, how)) return 1;
  for (int i = 0; i < 1000; i++) asm volatile(USER_SYSCALL_TRAP_ASM ::: "memory");
  uint64_t t0 = now_ns();
  for (long i = 0; i < n; i++) asm volatile(USER_SYSCALL_TRAP_ASM ::: "memory");
  uint64_t t1 = now_ns();
  if (wrong_traps) {
    std::fprintf(stderr, "bench_trap_floor: the trap did not fault as expected\n");
    return 1;
  }
  std::printf("%s %.3f ns (signal return: %s)\n",
              host_return ? "trap_host_return_round_trip" : "trap_floor_round_trip",
              double(t1 - t0) / double(n), machine::signal_return_name(how));
  return 0;
}

struct alignas(64) Word {
  std::atomic<uint32_t> value;
  std::atomic<uint32_t> sleeping;
};
struct Shared {
  Word there, back;
};

void futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
  timespec ts = {1, 0};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, op == FUTEX_WAIT ? &ts : nullptr,
          nullptr, 0);
}

// The board's hand-over clock and spin limits (executor_pool.h), in the clock's units.
machine::HandoverClock handover_clock;
uint64_t spin_yield_after;

// Waits until w differs from seen: spins up to spin (the clock's units) with the board's spin,
// then sleeps.
void wait_change(Word& w, uint32_t seen, uint64_t spin) {
  auto changed = [&] { return w.value.load(std::memory_order_acquire) != seen; };
  if (spin && machine::spin_until(handover_clock.now() + spin, spin_yield_after, changed,
                                  [] { return handover_clock.now(); }))
    return;
  while (!changed()) {
    w.sleeping.store(1, std::memory_order_seq_cst);
    if (w.value.load(std::memory_order_seq_cst) == seen) futex(&w.value, FUTEX_WAIT, seen);
    w.sleeping.store(0, std::memory_order_relaxed);
  }
}

void post(Word& w) {
  w.value.fetch_add(1, std::memory_order_seq_cst);
  if (w.sleeping.load(std::memory_order_seq_cst)) futex(&w.value, FUTEX_WAKE, 1);
}

int handoff(long n) {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return 1;
  Shared* s = new (p) Shared{};
  cpu_set_t set;
  bool spin = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  uint64_t hz = machine::Clock::measure_counter_hz(machine::ExecutorPool::kCounterMeasureNs);
  handover_clock.use(hz >= 1000000, hz / 1000000);
  spin_yield_after = handover_clock.from_ns(machine::ExecutorPool::kYieldAfterNs);
  const uint64_t spin_ns = spin ? handover_clock.from_ns(50000) : 0;
  long total = n + 1000;
  pid_t child = fork();
  if (child == 0) {
    for (long i = 0; i < total; i++) {
      wait_change(s->there, uint32_t(i), spin_ns);
      post(s->back);
    }
    _exit(0);
  }
  uint64_t t0 = 0;
  for (long i = 0; i < total; i++) {
    if (i == 1000) t0 = now_ns();
    post(s->there);
    wait_change(s->back, uint32_t(i), spin_ns);
  }
  uint64_t t1 = now_ns();
  waitpid(child, nullptr, 0);
  std::printf("spin_futex_handoff_round_trip %.3f ns\n", double(t1 - t0) / double(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--help" || (mode != "trap" && mode != "trap-host-return" && mode != "handoff")) {
    std::puts(
        "usage: bench_trap_floor trap|trap-host-return|handoff [ROUND_TRIPS]\n"
        "trap: the user system-call trap, its handler and the executor's signal return, in one\n"
        "process (trap-host-return: with the host's own signal return instead).\n"
        "handoff: a round trip between two processes through a shared word, spinning and then\n"
        "sleeping on the futex.");
    return mode == "--help" ? 0 : 2;
  }
  long n = argc > 2 ? std::atol(argv[2]) : 100000;
  if (n <= 0) {
    std::fprintf(stderr, "bench_trap_floor: ROUND_TRIPS must be a positive number\n");
    return 2;
  }
  if (mode == "handoff") return handoff(n);
  return trap_floor(n, mode == "trap-host-return");
}
