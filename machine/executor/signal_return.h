// How the executor's signal handlers return.  Every exit of user code is a signal, and each one
// ends in rt_sigreturn; the C library's restorer and the vDSO's make it with int $0x80, which on
// a host under a hypervisor costs an exit of its own, about as much as the trap.  The executor
// returns instead through a restorer of its own that uses the fast 32-bit system-call
// instruction the host set up: the one its vDSO entry uses (SYSCALL on some processors,
// SYSENTER on others).  Both enter the host's fast 32-bit path, which takes the stack pointer
// (and reads a saved ebp at it) as the vDSO's entry leaves them; rt_sigreturn then replaces
// every register and returns by the slow path, so nothing else of the vDSO's convention
// matters.  When the vDSO shows neither, the host's own restorer is used.
//
// Header-only, so that the benchmark of the same mechanism in one process uses this very code.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace machine {

enum class SignalReturn { Host, Syscall, Sysenter };

// The restorers: entered by the handler's return with esp at the signal frame.
[[gnu::naked]] inline void signal_return_syscall() {
  asm volatile(
      "movl $173, %eax\n\t"  // __NR_rt_sigreturn
      "syscall\n\t"
      "hlt");
}
[[gnu::naked]] inline void signal_return_sysenter() {
  asm volatile(
      "movl $173, %eax\n\t"
      "movl %esp, %ebp\n\t"  // the fast path takes the stack pointer from ebp
      "sysenter\n\t"
      "hlt");
}

// Which fast instruction the host's 32-bit system-call entry uses, read from its code.
inline SignalReturn pick_signal_return() {
  const uint8_t* entry = reinterpret_cast<const uint8_t*>(getauxval(AT_SYSINFO));
  if (!entry) return SignalReturn::Host;
  for (int i = 0; i < 48; i++) {
    if (entry[i] == 0xcd && entry[i + 1] == 0x80) break;  // the slow form comes first
    if (entry[i] == 0x0f && entry[i + 1] == 0x05) return SignalReturn::Syscall;
    if (entry[i] == 0x0f && entry[i + 1] == 0x34) return SignalReturn::Sysenter;
    if (entry[i] == 0xc3) break;
  }
  return SignalReturn::Host;
}

inline const char* signal_return_name(SignalReturn how) {
  return how == SignalReturn::Syscall ? "syscall" : how == SignalReturn::Sysenter ? "sysenter"
                                                                                   : "host";
}

// Installs a SA_SIGINFO | SA_ONSTACK handler that returns the chosen way, blocking `mask` while
// it runs.  The C library's sigaction always puts its own restorer in, so this is the system
// call itself, with the host's record for 32-bit processes.
inline bool install_signal_handler(int sig, void (*handler)(int, siginfo_t*, void*),
                                   const sigset_t& mask, SignalReturn how) {
  struct HostSigaction {
    void (*handler)(int, siginfo_t*, void*);
    unsigned long flags;
    void (*restorer)();
    uint32_t mask[2];
  } act = {};
  constexpr unsigned long kSaRestorer = 0x04000000;
  act.handler = handler;
  act.flags = SA_SIGINFO | SA_ONSTACK;
  if (how != SignalReturn::Host) {
    act.flags |= kSaRestorer;
    act.restorer = how == SignalReturn::Syscall ? signal_return_syscall : signal_return_sysenter;
  }
  for (int s = 1; s <= 64; s++)
    if (sigismember(&mask, s) == 1) act.mask[(s - 1) / 32] |= 1u << ((s - 1) % 32);
  return syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask) == 0;
}

}  // namespace machine
