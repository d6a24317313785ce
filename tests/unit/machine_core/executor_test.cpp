// The executor's host mechanisms: the spin policy and clock of both sides of a hand-over, the
// board's look at how crowded the host is, the system-call trap as this host delivers it, and
// the signal return the executor installs.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <vector>

#include "machine/abi/board_abi.h"
#include "machine/abi/user_trap.h"
#include "machine/executor/board_side/executor_pool.h"
#include "machine/executor/control_page.h"
#include "machine/executor/signal_return.h"

namespace machine {
namespace {

constexpr uint32_t kCap = 50000;

TEST(SpinBudget, SpinsTwiceTheRecentGapUpToTheCapAndSleepsAtOnceAfterLongGaps) {
  struct Case {
    const char* what;
    uint32_t cap;
    std::vector<uint64_t> gaps;
    uint32_t spin;
  } cases[] = {
      {"no cap: never spins", 0, {1000, 1000}, 0},
      {"nothing seen yet: the hand-over's own cost", kCap, {}, 2000},
      {"short gaps: twice the gap", kCap, {10000, 10000}, 22000},
      {"gaps near the cap: the cap", kCap, {30000}, kCap},
      {"a little over the cap (a woken side): still the cap", kCap, {120000}, kCap},
      {"a long stretch: sleep at once", kCap, {4000, 10000000000ull}, 0},
      {"the first quick hand-over after a long stretch: spin again", kCap,
       {10000000000ull, 3000}, kCap},
  };
  for (const Case& c : cases) {
    SpinBudget b(c.cap);
    for (uint64_t g : c.gaps) b.record(g);
    EXPECT_EQ(b.next(), c.spin) << c.what;
  }
}

TEST(SpinBudget, ACycleOfShortStepsAndALongOneKeepsSpinningForTheLongOne) {
  // A server's cycle: three quick hand-overs and one that waits for the client.  Every wait of
  // the cycle, the long one included, must spin long enough to cover the long one.
  SpinBudget b(kCap);
  const uint64_t cycle[] = {4000, 4000, 4000, 20000};
  for (int round = 0; round < 3; round++) {
    for (uint64_t g : cycle) {
      if (round > 0) {
        EXPECT_GT(b.next(), 20000u) << "round " << round << " before the gap of " << g;
      }
      b.record(g);
    }
  }
}

TEST(SpinBudget, ShorterGapsBringTheSpinDown) {
  SpinBudget b(kCap);
  b.record(25000);
  EXPECT_EQ(b.next(), kCap);
  for (int i = 0; i < 200; i++) b.record(3000);
  EXPECT_EQ(b.next(), 2 * 3000u + 2000);
}

TEST(HandoverClock, TurnsNanosecondsIntoTheChosenClocksUnits) {
  struct Case {
    bool counter;
    uint64_t ticks_per_us, ns, ticks;
  } cases[] = {
      {false, 2445, 200000, 200000},                  // the monotonic clock counts ns
      {true, 2445, 200000, 489000},                   // a 2.445 GHz counter
      {true, 2445, 1500, 3667},                       // part of a microsecond
      {true, 2445, 10000000000ull, 24450000000ull},   // ten seconds, past 32 bits
  };
  for (const Case& c : cases) {
    HandoverClock clock;
    clock.use(c.counter, c.ticks_per_us);
    EXPECT_EQ(clock.from_ns(c.ns), c.ticks) << c.counter << " " << c.ns;
  }
}

TEST(SpinUntil, EndsWhenDoneOrOnceTheClockPassesTheEnd) {
  // A clock that moves one unit per reading; it is read every 64 pauses.
  for (uint64_t yield_after : {uint64_t(0), uint64_t(1000)}) {
    uint64_t t = 0;
    auto now = [&] { return ++t; };
    EXPECT_FALSE(spin_until(10, yield_after, [] { return false; }, now));
    EXPECT_EQ(t, 11u) << "the first reading past the end gives up";
    unsigned polls = 0;
    t = 0;
    EXPECT_TRUE(spin_until(1000000, yield_after, [&] { return ++polls == 200; }, now));
    EXPECT_EQ(t, 3u) << "three readings in 200 polls";
  }
}

TEST(RunnableThreads, ReadsTheFourthFieldOfTheLoadAverage) {
  struct Case {
    const char* text;
    int runnable;
  } cases[] = {
      {"0.52 0.58 0.59 3/345 12345\n", 3},
      {"12.00 9.51 4.05 17/1234 99", 17},
      {"", -1},
      {"0.10 0.20", -1},
      {"0.10 0.20 0.30 12", -1},        // no total
      {"0.10 0.20 0.30 x/12 5", -1},
      {"0.10 0.20 0.30 /12 5", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(runnable_threads(c.text), c.runnable) << c.text;
}

// The trap as this host delivers it: a general-protection fault with SI_KERNEL and the error
// code of the gate, at the instruction.  The executor tells the trap from everything else by
// exactly this.
volatile uint32_t seen_code, seen_error, seen_eip;

void on_fault(int, siginfo_t* info, void* context) {
  mcontext_t& m = static_cast<ucontext_t*>(context)->uc_mcontext;
  seen_code = uint32_t(info->si_code);
  seen_error = uint32_t(m.gregs[REG_ERR]);
  seen_eip = uint32_t(m.gregs[REG_EIP]);
  m.gregs[REG_EIP] += BOARD_TRAP_LENGTH;
}

class HostSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGSEGV, nullptr, &saved_segv_);
    sigaction(SIGUSR2, nullptr, &saved_usr2_);
  }
  void TearDown() override {
    sigaction(SIGSEGV, &saved_segv_, nullptr);
    sigaction(SIGUSR2, &saved_usr2_, nullptr);
  }
  struct sigaction saved_segv_ {}, saved_usr2_ {};
};

TEST_F(HostSignals, TheTrapIsAGeneralProtectionFaultNamingItsGate) {
  sigset_t none;
  sigemptyset(&none);
  for (SignalReturn how : {SignalReturn::Host, pick_signal_return()}) {
    ASSERT_TRUE(install_signal_handler(SIGSEGV, on_fault, none, how));
    seen_code = 0;
    seen_error = 0;
    seen_eip = 0;
    uint32_t at;
    asm volatile(
        "call 1f\n"
        "1: popl %0\n\t"
        "addl $(2f - 1b), %0\n"
        "2: " USER_SYSCALL_TRAP_ASM
        : "=&r"(at)::"memory");
    EXPECT_EQ(seen_code, uint32_t(SI_KERNEL)) << signal_return_name(how);
    EXPECT_EQ(seen_error, BOARD_TRAP_VECTOR * 8u + 2) << signal_return_name(how);
    EXPECT_EQ(seen_eip, at) << signal_return_name(how);
  }
}

// The signal return keeps every register of the interrupted code: a handler that changes none
// of them returns to the same registers, through each restorer this host offers.
// raise_keeping_registers(pid, out) sends itself SIGUSR2 by the system call with known values
// in edx, esi, edi and ebp, and stores what those registers hold afterwards.
extern "C" void raise_keeping_registers(uint32_t pid, uint32_t* out);
asm(R"(
        .text
        .globl raise_keeping_registers
raise_keeping_registers:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %ebx             /* pid */
        movl $12, %ecx                  /* SIGUSR2 */
        movl $37, %eax                  /* __NR_kill */
        movl $0x55555555, %edx
        movl $0x22222222, %esi
        movl $0x33333333, %edi
        movl $0x44444444, %ebp
        int $0x80
        movl 24(%esp), %eax
        movl %edx, 0(%eax)
        movl %esi, 4(%eax)
        movl %edi, 8(%eax)
        movl %ebp, 12(%eax)
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret
)");

volatile int handled;
void on_usr2(int, siginfo_t*, void*) { handled = handled + 1; }

TEST_F(HostSignals, EachSignalReturnRestoresTheInterruptedRegisters) {
  sigset_t none;
  sigemptyset(&none);
  std::vector<SignalReturn> ways = {SignalReturn::Host};
  if (pick_signal_return() != SignalReturn::Host) ways.push_back(pick_signal_return());
  for (SignalReturn how : ways) {
    ASSERT_TRUE(install_signal_handler(SIGUSR2, on_usr2, none, how));
    handled = 0;
    uint32_t out[4] = {};
    raise_keeping_registers(uint32_t(getpid()), out);
    EXPECT_EQ(handled, 1) << signal_return_name(how);
    EXPECT_EQ(out[0], 0x55555555u) << signal_return_name(how);
    EXPECT_EQ(out[1], 0x22222222u) << signal_return_name(how);
    EXPECT_EQ(out[2], 0x33333333u) << signal_return_name(how);
    EXPECT_EQ(out[3], 0x44444444u) << signal_return_name(how);
  }
}

}  // namespace
}  // namespace machine
