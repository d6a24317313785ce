// The page shared between the board and one executor process.  The board writes a command and
// bumps command_seq; the executor answers with an exit and bumps exit_seq.  Both sequence words
// are futexes (shared, not private).
#pragma once

#include <atomic>
#include <cstdint>

#include "machine/abi/board_abi.h"

namespace machine {

struct ExecutorMapOp {
  uint32_t va, size, pa;
  uint32_t prot;  // PROT_* bits; 0 unmaps (the range returns to the reservation)
};

struct ExecutorControl {
  static constexpr uint32_t kMagic = 0x45584543;  // "EXEC"
  static constexpr uint32_t kMaxMaps = 2 * BOARD_TLB_SLOTS;
  enum Command : uint32_t { None = 0, Run = 1, Quit = 2 };

  uint32_t magic;
  std::atomic<uint32_t> command_seq;
  std::atomic<uint32_t> exit_seq;
  std::atomic<uint32_t> ready;  // 1 once the executor waits for its first command
  uint32_t command;
  uint32_t run_id;                       // the run that command starts
  std::atomic<uint32_t> preempt_run_id;  // the run a preemption signal is meant for
  uint32_t spin_ns;                      // how long either side spins before sleeping
  // Set while a side sleeps on its futex, so that the other side makes the wake-up system call
  // only when someone sleeps (both sides spin first).
  std::atomic<uint32_t> executor_sleeping;
  std::atomic<uint32_t> board_sleeping;
  BoardUserRegisters regs;               // in: the run's registers; out: at the exit
  uint32_t exit_kind;                    // raw exit (ExecutorExit below)
  uint32_t exit_address;
  uint32_t exit_access;
  uint32_t exit_detail;
  // The task's floating-point state, when the run has a save area (fpu_in_use): loaded into the
  // context at the run, stored back at the exit.  fpu[0..15] is a header whose first word is
  // kFpuValid once the area holds a state; the rest is the kernel's 32-bit signal-frame image of
  // the x87 and FXSR registers (without its software-reserved tail).
  static constexpr uint32_t kFpuValid = 0x46505531;  // "FPU1"
  static constexpr uint32_t kFpuImage = BOARD_FPU_STATE_SIZE - 16;
  uint32_t fpu_in_use;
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
};

}  // namespace machine
