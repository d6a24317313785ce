// probe-executor: the process in which one virtual AddressSpace runs.
//
// The range 0x10000-0xBFFFFFFF belongs to the AddressSpace; this program lives above it (linked
// at 0xC0000000, static, so no shared library can land below).  RAM pages are mapped there as the
// board's TLB model says.  User code runs until something stops it: a trap, a fault, a
// breakpoint, a single step or a preemption signal.  Each of those arrives as a signal; the
// handler reports the exit on the control page, waits for the next command and resumes user code
// by rewriting the interrupted context, so the executor lives entirely in its signal handler.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "machine/abi/user_trap.h"
#include "machine/executor/control_page.h"
#include "machine/executor/fpu_image.h"
#include "machine/executor/device_access.h"
#include "machine/executor/signal_return.h"

using machine::ExecutorControl;
using machine::ExecutorExit;

namespace {

constexpr uint32_t kUserFirst = BOARD_USER_FIRST;
constexpr uint32_t kUserEnd = 0xC0000000;
constexpr int kPreemptSignal = SIGUSR1;
constexpr int kStartSignal = SIGUSR2;

ExecutorControl* page;
int ram_fd = -1;
uint32_t ram_size;
uint32_t seen_command;
uint32_t current_run;
machine::SpinBudget spin_budget;
uint32_t seen_wake_ahead;
int saved_gs, saved_fs;

struct Mapped {
  uint32_t va, size, prot;
};
Mapped mapped[ExecutorControl::kMaxMaps];
unsigned mapped_count;

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t value) {
  struct timespec ts = {1, 0};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, value, &ts, nullptr, 0);
}

machine::HandoverClock handover_clock;
uint64_t handover_now() { return handover_clock.now(); }

[[noreturn]] void die_orphaned() { _exit(3); }

bool command_arrived() {
  return page->command_seq.load(std::memory_order_acquire) != seen_command;
}

// Spins from began until a command comes or spin has passed (the hand-over clock's units);
// answers whether one came.
bool spin_for_command(uint64_t began, uint64_t spin) {
  if (!spin) return command_arrived();
  uint64_t yield_after =
      page->crowded.load(std::memory_order_relaxed) ? 0 : page->spin_yield_after;
  return machine::spin_until(began + spin, yield_after, command_arrived, handover_now);
}

// Waits for the board's next command: spins as long as the recent gaps between runs suggest,
// then sleeps on the futex.  A wake-ahead from the board (a task of this space became ready)
// ends the sleep and spins once more for the run that follows it.
void wait_for_command() {
  uint64_t began = handover_now();
  if (!spin_for_command(began, spin_budget.next())) {
    for (;;) {
      page->executor_sleeping.store(1, std::memory_order_seq_cst);
      uint32_t ahead = page->wake_ahead.load(std::memory_order_seq_cst);
      if (command_arrived() || ahead != seen_wake_ahead) {
        page->executor_sleeping.store(0, std::memory_order_relaxed);
      } else {
        futex_wait(&page->command_seq, seen_command);
        page->executor_sleeping.store(0, std::memory_order_relaxed);
        if (getppid() == 1) die_orphaned();
        ahead = page->wake_ahead.load(std::memory_order_acquire);
      }
      if (command_arrived()) break;
      if (ahead != seen_wake_ahead) {
        seen_wake_ahead = ahead;
        if (spin_for_command(handover_now(), spin_budget.cap())) break;
      }
    }
  }
  seen_wake_ahead = page->wake_ahead.load(std::memory_order_relaxed);
  uint64_t posted = page->command_posted;
  spin_budget.record(posted > began ? posted - began : 0);
}

bool is_mapped(uint32_t address) {
  for (unsigned i = 0; i < mapped_count; i++)
    if (address >= mapped[i].va && address - mapped[i].va < mapped[i].size) return true;
  return false;
}

bool apply_maps() {
  for (uint32_t i = 0; i < page->map_count && i < ExecutorControl::kMaxMaps; i++) {
    const machine::ExecutorMapOp& op = page->maps[i];
    if (op.va < kUserFirst || op.size == 0 || uint64_t(op.va) + op.size > kUserEnd ||
        (op.prot && uint64_t(op.pa) + op.size > ram_size)) {
      snprintf(page->error, sizeof page->error, "bad mapping 0x%x+0x%x", op.va, op.size);
      return false;
    }
    void* want = reinterpret_cast<void*>(uintptr_t(op.va));
    void* p;
    if (op.prot)
      p = mmap(want, op.size, int(op.prot), MAP_SHARED | MAP_FIXED, ram_fd, op.pa);
    else
      p = mmap(want, op.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
               -1, 0);
    if (p != want) {
      snprintf(page->error, sizeof page->error, "mmap 0x%x+0x%x: %s", op.va, op.size,
               strerror(errno));
      return false;
    }
    // Keep a list of what is mapped, to read the bytes after an illegal instruction safely.
    unsigned j = 0;
    for (unsigned k = 0; k < mapped_count; k++)
      if (!(mapped[k].va == op.va)) mapped[j++] = mapped[k];
    mapped_count = j;
    if (op.prot && mapped_count < ExecutorControl::kMaxMaps)
      mapped[mapped_count++] = {op.va, op.size, op.prot};
  }
  return true;
}

// The data address of a misaligned access.  The processor's alignment check reports no address,
// so it is worked out from the faulting instruction: its ModRM operand (with SIB and
// displacement), a direct address (moffs), the string registers, or the stack for pushes and
// pops.  Answers false when the instruction cannot be read or has no memory operand it knows.
bool fetch_user_byte(const void*, uint32_t address, uint8_t* out) {
  if (!is_mapped(address)) return false;
  *out = *reinterpret_cast<const uint8_t*>(uintptr_t(address));
  return true;
}

BoardUserRegisters registers_of(const mcontext_t& m) {
  BoardUserRegisters r = {};
  r.eax = m.gregs[REG_EAX];
  r.ecx = m.gregs[REG_ECX];
  r.edx = m.gregs[REG_EDX];
  r.ebx = m.gregs[REG_EBX];
  r.esp = m.gregs[REG_ESP];
  r.ebp = m.gregs[REG_EBP];
  r.esi = m.gregs[REG_ESI];
  r.edi = m.gregs[REG_EDI];
  r.eip = m.gregs[REG_EIP];
  r.eflags = m.gregs[REG_EFL];
  return r;
}

bool misaligned_address(const mcontext_t& m, uint32_t* address, uint32_t* access) {
  BoardUserRegisters r = registers_of(m);
  machine::CodeReader code(r.eip, fetch_user_byte, nullptr);
  uint8_t op;
  for (;;) {
    if (!code.byte(&op)) return false;
    if (op == 0x67) return false;  // 16-bit addressing: not used by this system's code
    bool prefix = op == 0x66 || op == 0xf0 || op == 0xf2 || op == 0xf3 || op == 0x26 ||
                  op == 0x2e || op == 0x36 || op == 0x3e || op == 0x64 || op == 0x65;
    if (!prefix) break;
  }
  *access = BOARD_ACCESS_READ;
  uint32_t esp = r.esp;
  bool two_byte = op == 0x0f;
  if (two_byte) {
    if (!code.byte(&op)) return false;
    if (op == 0x38 || op == 0x3a) {
      uint8_t third;
      if (!code.byte(&third)) return false;
    }
  } else {
    switch (op) {
      case 0xa0: case 0xa1: return code.word(4, address);
      case 0xa2: case 0xa3: *access = BOARD_ACCESS_WRITE; return code.word(4, address);
      case 0xa4: case 0xa5: case 0xa6: case 0xa7: case 0xac: case 0xad:
        *address = r.esi;
        return true;
      case 0xaa: case 0xab: *access = BOARD_ACCESS_WRITE; [[fallthrough]];
      case 0xae: case 0xaf:
        *address = r.edi;
        return true;
      case 0x06: case 0x0e: case 0x16: case 0x1e: case 0x60: case 0x68: case 0x6a:
      case 0x9c: case 0xe8: case 0xc8:
        *access = BOARD_ACCESS_WRITE;
        *address = esp - 4;
        return true;
      case 0x07: case 0x17: case 0x1f: case 0x61: case 0x9d: case 0xc2: case 0xc3:
      case 0xca: case 0xcb: case 0xcf:
        *address = esp;
        return true;
      case 0xc9: *address = r.ebp; return true;  // leave pops at the frame pointer
      default:
        if (op >= 0x50 && op <= 0x57) {
          *access = BOARD_ACCESS_WRITE;
          *address = esp - 4;
          return true;
        }
        if (op >= 0x58 && op <= 0x5f) {
          *address = esp;
          return true;
        }
        break;
    }
  }
  // Everything else that touches memory names it with a ModRM byte.
  uint32_t ext;
  if (!machine::modrm_address(code, r, address, &ext)) return false;
  // Stores to the operand: mov, the read-modify-write arithmetic forms (not cmp or test),
  // inc, dec, not, neg, shifts, xchg, pop to memory, setcc, cmpxchg and xadd.
  bool write;
  if (two_byte)
    write = (op >= 0x90 && op <= 0x9f) || op == 0xb0 || op == 0xb1 || op == 0xc0 || op == 0xc1;
  else
    write = op == 0x88 || op == 0x89 || op == 0xc6 || op == 0xc7 || op == 0x86 || op == 0x87 ||
            op == 0x8f || (op < 0x40 && (op & 7) < 2 && (op & 0x38) != 0x38) ||
            ((op == 0x80 || op == 0x81 || op == 0x83) && ext != 7) ||
            ((op == 0xfe || op == 0xff) && ext < 2) || ((op == 0xf6 || op == 0xf7) &&
            (ext == 2 || ext == 3)) || (op >= 0xd0 && op <= 0xd3) || op == 0xc0 || op == 0xc1;
  if (write) *access = BOARD_ACCESS_WRITE;
  return true;
}

// The floating-point state a new task starts with: this process's own at start.
uint8_t initial_fpu[ExecutorControl::kFpuImage];
bool have_initial_fpu;

void save_fpu(const mcontext_t& m) {
  page->fpu_changed = 0;
  if (!page->fpu_in_use || !m.fpregs) return;
  // A task that did not touch its floating-point registers hands back what it was given: the
  // page keeps it, and the board need not copy it back.
  if (!memcmp(page->fpu + 16, m.fpregs, ExecutorControl::kFpuImage)) return;
  page->fpu_changed = 1;
  memcpy(page->fpu + 16, m.fpregs, ExecutorControl::kFpuImage);
  uint32_t valid = ExecutorControl::kFpuValid;
  memcpy(page->fpu, &valid, 4);
}

void load_fpu(mcontext_t& m) {
  if (!page->fpu_in_use || !m.fpregs) return;
  uint32_t valid;
  memcpy(&valid, page->fpu, 4);
  if (valid == ExecutorControl::kFpuValid)
    memcpy(m.fpregs, page->fpu + 16, ExecutorControl::kFpuImage);
  else if (have_initial_fpu)
    memcpy(m.fpregs, initial_fpu, ExecutorControl::kFpuImage);
}

void save_registers(const mcontext_t& m) {
  uint32_t fpu_state = page->regs.fpu_state;
  page->regs = registers_of(m);
  page->regs.fpu_state = fpu_state;
}

void load_registers(mcontext_t& m) {
  const BoardUserRegisters& r = page->regs;
  m.gregs[REG_EAX] = int(r.eax);
  m.gregs[REG_ECX] = int(r.ecx);
  m.gregs[REG_EDX] = int(r.edx);
  m.gregs[REG_EBX] = int(r.ebx);
  m.gregs[REG_ESP] = int(r.esp);
  m.gregs[REG_UESP] = int(r.esp);
  m.gregs[REG_EBP] = int(r.ebp);
  m.gregs[REG_ESI] = int(r.esi);
  m.gregs[REG_EDI] = int(r.edi);
  m.gregs[REG_EIP] = int(r.eip);
  // Only the arithmetic flags, direction, the trap flag and the alignment check belong to the
  // task.
  const uint32_t task_flags = 0x00000dd5u | 0x00000100u | 0x00040000u;
  m.gregs[REG_EFL] = int((uint32_t(m.gregs[REG_EFL]) & ~task_flags) | (r.eflags & task_flags));
  m.gregs[REG_GS] = saved_gs;
  m.gregs[REG_FS] = saved_fs;
}

// The system-call trap at eip: the error code of the fault names its gate (vector * 8, plus 2
// for "an interrupt gate"), and the instruction there is the two-byte software interrupt.  A
// host whose fault report carries no error code for software interrupts is answered from the
// instruction alone.
bool is_system_call_trap(uint32_t eip, uint32_t error_code) {
  constexpr uint32_t kTrapError = BOARD_TRAP_VECTOR * 8 + 2;
  if (error_code != kTrapError && error_code != 0) return false;
  if (!is_mapped(eip) || !is_mapped(eip + 1)) return false;
  const uint8_t* code = reinterpret_cast<const uint8_t*>(uintptr_t(eip));
  return code[0] == BOARD_TRAP_OPCODE && code[1] == BOARD_TRAP_VECTOR;
}

// Hands an exit that is filled in over to the board.
void post_exit() {
  page->exit_posted = handover_now();
  page->exit_seq.fetch_add(1, std::memory_order_seq_cst);
  if (page->board_sleeping.load(std::memory_order_seq_cst)) futex_wake(&page->exit_seq);
}

// Waits until the board's next command is a run whose mappings are in place.
void await_run() {
  for (;;) {
    wait_for_command();
    seen_command = page->command_seq.load(std::memory_order_acquire);
    if (page->command == ExecutorControl::Quit) _exit(0);
    if (page->command != ExecutorControl::Run) continue;
    if (apply_maps()) return;
    page->exit_kind = uint32_t(ExecutorExit::Failed);
    post_exit();
  }
}

// Reports an exit (when kind is set), waits for the next run and rewrites the context so that
// returning from the handler continues in user code.
void exit_and_resume(ucontext_t* uc, ExecutorExit kind, uint32_t address, uint32_t access,
                     uint32_t detail) {
  if (kind != ExecutorExit(0)) {
    save_registers(uc->uc_mcontext);
    save_fpu(uc->uc_mcontext);
    page->exit_kind = uint32_t(kind);
    page->exit_address = address;
    page->exit_access = access;
    page->exit_detail = detail;
    post_exit();
  }
  await_run();
  current_run = page->run_id;
  load_registers(uc->uc_mcontext);
  load_fpu(uc->uc_mcontext);
}

// The call gate.  User code calls through the word at BOARD_GATE_PAGE into a copy of the code
// between gate_template_begin and gate_template_end (below), which saves the task's registers
// into gate_frame, moves to a stack of the executor's own, saves the floating-point state and
// calls gate_service: it posts the system-call exit and waits for the next run on the control
// page, as the signal path does, without a signal.  Back in the gate, the next run's registers
// are loaded from gate_frame and the task goes on where that run says.
//
// Signals can still come while the gate runs (a preemption), and the handler tells what they
// mean from where they interrupted and from gate_phase:
//   - before the exit is posted (the gate's entry code, gate_service before it posts) and
//     while waiting: a preemption is for the run that the system call is ending, or for a run
//     that has not begun; it is noted in pending_preempt and a run it is meant for ends at
//     once with the preemption exit, before any of the task's code runs;
//   - while the next run's registers are being loaded (Resuming): a preemption of that run
//     ends it there, as if it had come at the run's first instruction: the handler takes the
//     run's registers from the control page and leaves by the signal path.
// A run in which the task is single-stepped goes back to user code by the signal path (the
// gate's code would be stepped itself); so does a task that steps into the gate, which the
// handler turns into the system call the trap would have been.
enum GatePhase : uint32_t { GateIdle = 0, GateWaiting = 1, GateResuming = 2 };
volatile uint32_t pending_preempt;
// PROBE_EXECUTOR_GATE_HOLD=N (tests only): every Nth call through the gate waits, before it
// posts its exit, until a preemption signal has come, and the run after it waits for one
// before it loads the task's registers, so that a test sees preemptions land in both places.
// The waits end by state: a run whose task can be interrupted is always preempted in time.
uint32_t gate_hold;
uint32_t gate_calls;
uint32_t mxcsr_mask = 0xffbf;

}  // namespace

// Named by the gate's code, so of C linkage and outside the file's own namespace.
struct GateFrame {
  uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi, eip, eflags;
};
extern "C" {
volatile uint32_t gate_phase;  // GatePhase; waiting from the gate's entry, idle at its end
GateFrame gate_frame;
alignas(16) uint8_t gate_fx[machine::kFxsaveSize];
alignas(16) uint8_t gate_stack[32 * 1024];
[[gnu::used]] uint32_t gate_service();
extern const uint8_t gate_template_begin[], gate_template_entry[], gate_template_return[],
    gate_template_end[];
}

namespace {

uint32_t gate_entry_va, gate_return_va, gate_end_va;

// The gate's code, copied to the gate page: absolute references only (it runs at another
// address), and only aligned accesses until the alignment check is off (the task may have
// it on).  Its first word is the entry's address.
asm(R"(
        .text
        .p2align 6
        .globl gate_template_begin, gate_template_entry, gate_template_return, gate_template_end
gate_template_begin:
        .long 0
        .p2align 6
gate_template_entry:
        movl %esp, gate_frame + 16
        movl $gate_stack + 32768, %esp
        pushfl
        popl gate_frame + 36
        pushl $2                        /* trap flag, alignment check and direction off */
        popfl
        movl %eax, gate_frame + 0
        movl %ecx, gate_frame + 4
        movl %edx, gate_frame + 8
        movl %ebx, gate_frame + 12
        movl %ebp, gate_frame + 20
        movl %esi, gate_frame + 24
        movl %edi, gate_frame + 28
        movl $1, gate_phase             /* GateWaiting */
        fxsave gate_fx
        movl $gate_service, %eax
        call *%eax
gate_template_return:
        testl %eax, %eax
        jnz 1f
        fxrstor gate_fx
        movl gate_frame + 4, %ecx
        movl gate_frame + 8, %edx
        movl gate_frame + 12, %ebx
        movl gate_frame + 20, %ebp
        movl gate_frame + 24, %esi
        movl gate_frame + 28, %edi
        movl gate_frame + 0, %eax
        movl $0, gate_phase             /* GateIdle: what follows the jump is the task's */
        pushl gate_frame + 36
        popfl
        movl gate_frame + 16, %esp
        jmp *gate_frame + 32
1:      int3                            /* back by the signal path */
        hlt
gate_template_end:
)");

// The run that the control page holds, as the gate loads it.  Answers whether the task goes
// back by the signal path instead.
bool gate_load_run() {
  const BoardUserRegisters& r = page->regs;
  gate_frame = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi, r.eip, 0};
  // As load_registers: only the task's own flags come from the run.
  const uint32_t task_flags = 0x00000dd5u | 0x00000100u | 0x00040000u;
  gate_frame.eflags = 0x00000202u | (r.eflags & task_flags);
  if (page->fpu_in_use) {
    uint32_t valid;
    memcpy(&valid, page->fpu, 4);
    if (valid == ExecutorControl::kFpuValid)
      machine::fxsave_from_image(page->fpu + 16, mxcsr_mask, gate_fx);
    else if (have_initial_fpu)
      machine::fxsave_from_image(initial_fpu, mxcsr_mask, gate_fx);
  }
  return r.eflags & 0x100u;
}

}  // namespace

extern "C" uint32_t gate_service() {
  // What the trap would have reported: the program counter past the call, the stack pointer
  // above the return address the call pushed.
  uint32_t at = gate_frame.esp;
  BoardUserRegisters r = {gate_frame.eax, gate_frame.ecx, gate_frame.edx, gate_frame.ebx,
                          at + 4, gate_frame.ebp, gate_frame.esi, gate_frame.edi,
                          *reinterpret_cast<const uint32_t*>(uintptr_t(at)), gate_frame.eflags,
                          page->regs.fpu_state};
  page->regs = r;
  page->fpu_changed = 0;
  if (page->fpu_in_use) {
    uint32_t valid;
    memcpy(&valid, page->fpu, 4);
    uint8_t given[machine::kFxsaveSize];
    bool same = false;
    if (valid == ExecutorControl::kFpuValid) {
      memcpy(given, page->fpu + 16 + machine::kFpuLegacySize, machine::kFpuFxsrPart);
      same = machine::same_fpu_state(given, gate_fx);
    }
    if (!same) {
      machine::image_from_fxsave(gate_fx, page->fpu + 16);
      valid = ExecutorControl::kFpuValid;
      memcpy(page->fpu, &valid, 4);
      page->fpu_changed = 1;
    }
  }
  page->exit_kind = uint32_t(ExecutorExit::Syscall);
  page->exit_address = r.eip - BOARD_GATE_CALL_LENGTH;
  page->exit_access = 0;
  page->exit_detail = 0;
  bool hold = gate_hold && ++gate_calls % gate_hold == 0;
  if (hold)
    while (pending_preempt != current_run) __builtin_ia32_pause();
  post_exit();
  for (;;) {
    await_run();
    current_run = page->run_id;
    gate_phase = GateResuming;
    if (hold) {
      // The preemption of this run ends it in the handler, which does not come back here.
      for (;;) __builtin_ia32_pause();
    }
    if (pending_preempt != current_run) break;
    // Preempted before it began: the run ends where it would have started.
    gate_phase = GateWaiting;
    page->fpu_changed = 0;
    page->exit_kind = uint32_t(ExecutorExit::Preempt);
    page->exit_address = page->regs.eip;
    page->exit_access = 0;
    page->exit_detail = 0;
    post_exit();
  }
  return gate_load_run() ? 1 : 0;
}

namespace {

bool in_gate_page(uint32_t eip) { return eip >= gate_entry_va && eip < gate_end_va; }

// Leaves the gate by the signal path: the context becomes the run's registers, as the control
// page holds them.
void gate_resume_by_signal(mcontext_t& m) {
  gate_phase = GateIdle;
  load_registers(m);
  load_fpu(m);
}

// A signal that interrupted the gate or the executor's own code.
void on_gate_signal(int sig, siginfo_t* info, ucontext_t* uc) {
  mcontext_t& m = uc->uc_mcontext;
  uint32_t eip = uint32_t(m.gregs[REG_EIP]);
  bool in_page = in_gate_page(eip);
  if (sig == kPreemptSignal) {
    uint32_t meant = page->preempt_run_id.load(std::memory_order_acquire);
    bool resuming = in_page ? eip >= gate_return_va : gate_phase == GateResuming;
    if (resuming && meant == current_run) {
      gate_resume_by_signal(m);
      exit_and_resume(uc, ExecutorExit::Preempt, page->regs.eip, 0, 0);
    } else {
      pending_preempt = meant;
    }
    return;
  }
  if (sig == SIGTRAP && in_page && eip == gate_entry_va && info->si_code == TRAP_TRACE) {
    // Stepped into the gate: the call is the system call, reported as the trap reports it.
    uint32_t esp = uint32_t(m.gregs[REG_ESP]);
    m.gregs[REG_EIP] = int(*reinterpret_cast<const uint32_t*>(uintptr_t(esp)));
    m.gregs[REG_ESP] = int(esp + 4);
    m.gregs[REG_UESP] = int(esp + 4);
    exit_and_resume(uc, ExecutorExit::Syscall, uint32_t(m.gregs[REG_EIP]) - BOARD_GATE_CALL_LENGTH,
                    0, 0);
    return;
  }
  if (sig == SIGTRAP && in_page && eip > gate_return_va && info->si_code != TRAP_TRACE) {
    gate_resume_by_signal(m);  // the int3 at the gate's end: a stepped run
    return;
  }
  snprintf(page->error, sizeof page->error, "signal %d in the executor's own code at 0x%08x",
           sig, eip);
  fprintf(stderr, "probe-executor: %s\n", page->error);
  _exit(5);
}

// The gate call at eip (ff 15 and the address of the gate's entry word), whose push of the
// return address failed: the system call, as the trap would have been.
bool is_gate_call(uint32_t eip) {
  for (uint32_t i = 0; i < BOARD_GATE_CALL_LENGTH; i++)
    if (!is_mapped(eip + i)) return false;
  const uint8_t* code = reinterpret_cast<const uint8_t*>(uintptr_t(eip));
  uint32_t word;
  memcpy(&word, code + 2, 4);
  return code[0] == 0xff && code[1] == 0x15 && word == BOARD_GATE_PAGE;
}

// Maps the gate page: the template's code, its entry word filled in, then read-only.
bool map_gate_page() {
  void* want = reinterpret_cast<void*>(uintptr_t(BOARD_GATE_PAGE));
  if (mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
      want)
    return false;
  size_t size = size_t(gate_template_end - gate_template_begin);
  memcpy(want, gate_template_begin, size);
  uint32_t entry = BOARD_GATE_PAGE + uint32_t(gate_template_entry - gate_template_begin);
  memcpy(want, &entry, 4);
  gate_entry_va = entry;
  gate_return_va = BOARD_GATE_PAGE + uint32_t(gate_template_return - gate_template_begin);
  gate_end_va = BOARD_GATE_PAGE + uint32_t(size);
  // The processor's mask of the control and status register's writable bits, for loads.
  alignas(16) uint8_t fx[machine::kFxsaveSize] = {};
  asm volatile("fxsave %0" : "=m"(fx));
  uint32_t mask;
  memcpy(&mask, fx + 28, 4);
  if (mask) mxcsr_mask = mask;
  return mprotect(want, 4096, PROT_READ | PROT_EXEC) == 0;
}

void on_signal(int sig, siginfo_t* info, void* context) {
  // The alignment check stays on in a signal handler when user code had it on; the executor's
  // own code does not keep to it.  The task's flag is in the saved context.
  asm volatile("pushfl; andl $~0x40000, (%%esp); popfl" ::: "memory", "cc");
  ucontext_t* uc = static_cast<ucontext_t*>(context);
  mcontext_t& m = uc->uc_mcontext;
  uint32_t eip = uint32_t(m.gregs[REG_EIP]);
  // The gate's code, and the executor's while a gate call is in it.  A task that jumps above
  // its range on its own is the task's fault, handled below like any other.
  if (sig != kStartSignal &&
      (in_gate_page(eip) || (gate_phase != GateIdle && eip >= kUserEnd))) {
    on_gate_signal(sig, info, uc);
    return;
  }
  switch (sig) {
    case kStartSignal:
      if (m.fpregs) {
        memcpy(initial_fpu, m.fpregs, sizeof initial_fpu);
        have_initial_fpu = true;
      }
      exit_and_resume(uc, ExecutorExit(0), 0, 0, 0);
      return;
    case kPreemptSignal:
      // A signal meant for an earlier run arrives late: nothing to do, keep running.
      if (page->preempt_run_id.load(std::memory_order_acquire) != current_run) return;
      exit_and_resume(uc, ExecutorExit::Preempt, eip, 0, 0);
      return;
    case SIGILL:
      exit_and_resume(uc, ExecutorExit::Illegal, eip, BOARD_ACCESS_EXECUTE, uint32_t(info->si_code));
      return;
    case SIGBUS:
      if (info->si_code == BUS_ADRALN && is_gate_call(eip)) {
        // A gate call from a misaligned stack with the alignment check on.
        m.gregs[REG_EIP] = int(eip + BOARD_GATE_CALL_LENGTH);
        exit_and_resume(uc, ExecutorExit::Syscall, eip, 0, 0);
        return;
      }
      if (info->si_code == BUS_ADRALN) {
        uint32_t address = 0, access = BOARD_ACCESS_READ;
        misaligned_address(m, &address, &access);
        exit_and_resume(uc, ExecutorExit::Alignment, address, access, uint32_t(sig));
        return;
      }
      [[fallthrough]];
    case SIGSEGV: {
      // A general-protection fault: the system-call trap (a software interrupt through a gate
      // closed to user code, whose error code names the vector), or a privileged instruction
      // or another software interrupt, which is a program exception.  A fault on a user page
      // has another si_code and is a storage fault below.
      if (sig == SIGSEGV && info->si_code == SI_KERNEL) {
        if (is_system_call_trap(eip, uint32_t(m.gregs[REG_ERR]))) {
          m.gregs[REG_EIP] = int(eip + BOARD_TRAP_LENGTH);
          exit_and_resume(uc, ExecutorExit::Syscall, eip, 0, 0);
        } else {
          exit_and_resume(uc, ExecutorExit::Privileged, eip, BOARD_ACCESS_EXECUTE,
                          uint32_t(m.gregs[REG_ERR]));
        }
        return;
      }
      uint32_t address = uint32_t(uintptr_t(info->si_addr));
      if (address != eip && is_gate_call(eip)) {
        // A gate call whose stack pointer points nowhere: the system call all the same.
        m.gregs[REG_EIP] = int(eip + BOARD_GATE_CALL_LENGTH);
        exit_and_resume(uc, ExecutorExit::Syscall, eip, 0, 0);
        return;
      }
      uint32_t err = uint32_t(m.gregs[REG_ERR]);
      uint32_t access = (err & 0x10) || address == eip ? BOARD_ACCESS_EXECUTE
                        : (err & 0x02)                  ? BOARD_ACCESS_WRITE
                                                        : BOARD_ACCESS_READ;
      // A data fault may be an access of device registers, which the board completes: say
      // what the instruction does, as the alignment exit says where it went.
      page->device_decoded = 0;
      if (access != BOARD_ACCESS_EXECUTE) {
        BoardUserRegisters r = registers_of(m);
        machine::CodeReader code(eip, fetch_user_byte, nullptr);
        page->device_decoded = machine::decode_device_access(code, r, &page->device);
      }
      exit_and_resume(uc, ExecutorExit::Fault, address, access, uint32_t(sig));
      return;
    }
    case SIGTRAP:
      if (info->si_code == TRAP_TRACE) {
        exit_and_resume(uc, ExecutorExit::Step, eip, 0, 0);
      } else {
        // int3 has run: point back at it, as the breakpoint's address.
        m.gregs[REG_EIP] = int(eip - 1);
        exit_and_resume(uc, ExecutorExit::Breakpoint, eip - 1, 0, uint32_t(info->si_code));
      }
      return;
    case SIGFPE:
      exit_and_resume(uc, ExecutorExit::Arithmetic, eip, 0, uint32_t(info->si_code));
      return;
    case SIGSYS:
      // A refused system call: eip is past the two-byte instruction; point back at it.
      m.gregs[REG_EIP] = int(eip - 2);
      exit_and_resume(uc, ExecutorExit::Illegal, eip - 2, BOARD_ACCESS_EXECUTE, uint32_t(SIGSYS));
      return;
  }
}

// The processors this process may run on.  With only one, the other side of a hand-over cannot
// run while this one spins, so spinning only delays it.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(CPU_COUNT(&set));
}

// User code must not reach Linux: a system call made from below 0xC0000000 (the AddressSpace's
// range) is refused with SIGSYS and reported as an illegal instruction; only the executor's own
// code (and the vDSO above it) may make system calls.
void confine_user_code() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, instruction_pointer)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kUserEnd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
    fprintf(stderr, "probe-executor: user code is not confined (%s)\n", strerror(errno));
}

int usage() {
  fprintf(stderr,
          "usage: probe-executor --ram-fd N --control-fd N --ram-size BYTES --board-pid PID "
          "[--timebase-fd N]\n"
          "Runs one virtual AddressSpace of the board; started by probe-sim, not by hand.\n");
  return 2;
}

int refuse(const char* what) {
  fprintf(stderr, "probe-executor: %s (started by probe-sim, not by hand)\n", what);
  return 2;
}

// Plain decimal digits only, up to max.
bool parse_number(const char* text, uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  if (!*text) return false;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// What the board hands over must be what it says: a file shorter than the control page
// or the RAM would end this process with SIGBUS at its first touch beyond the end.
const char* check_descriptor(int fd, uint64_t need, const char* name) {
  static char why[160];
  struct stat st;
  if (fstat(fd, &st) != 0) {
    snprintf(why, sizeof why, "%s (descriptor %d): %s", name, fd, strerror(errno));
    return why;
  }
  if (!S_ISREG(st.st_mode)) {
    snprintf(why, sizeof why, "%s (descriptor %d) is not a memory file", name, fd);
    return why;
  }
  if (uint64_t(st.st_size) < need) {
    snprintf(why, sizeof why, "%s (descriptor %d) holds %llu bytes, %llu needed", name, fd,
             static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(need));
    return why;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int control_fd = -1, timebase_fd = -1;
  long board_pid = -1;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--help")) {
      usage();
      return 0;
    }
    if (i + 1 >= argc) return usage();
    const char* name = argv[i];
    uint64_t v;
    bool is_fd = !strcmp(name, "--ram-fd") || !strcmp(name, "--control-fd") ||
                 !strcmp(name, "--timebase-fd");
    bool is_size = !strcmp(name, "--ram-size");
    bool is_pid = !strcmp(name, "--board-pid");
    if (!is_fd && !is_size && !is_pid) return usage();
    if (!parse_number(argv[++i], is_fd ? 1u << 20 : is_size ? kUserEnd : 0x7fffffff, &v)) {
      fprintf(stderr, "probe-executor: %s %s: not a number in range\n", name, argv[i]);
      return 2;
    }
    if (!strcmp(name, "--ram-fd")) ram_fd = int(v);
    else if (!strcmp(name, "--control-fd")) control_fd = int(v);
    else if (!strcmp(name, "--timebase-fd")) timebase_fd = int(v);
    else if (is_size) ram_size = uint32_t(v);
    else board_pid = long(v);
  }
  if (ram_fd < 0 || control_fd < 0 || ram_size == 0 || board_pid <= 0) return usage();
  if (ram_size % 4096) return refuse("--ram-size is not a whole number of pages");
  if (const char* why = check_descriptor(control_fd, sizeof(ExecutorControl), "the control page"))
    return refuse(why);
  if (const char* why = check_descriptor(ram_fd, ram_size, "the RAM")) return refuse(why);
  if (timebase_fd >= 0)
    if (const char* why = check_descriptor(timebase_fd, 4096, "the time-base page"))
      return refuse(why);

  // End with the board, whatever happens to it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != board_pid) return refuse("--board-pid is not this process's parent");

  void* want = reinterpret_cast<void*>(uintptr_t(kUserFirst));
  if (mmap(want, kUserEnd - kUserFirst, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0) != want) {
    fprintf(stderr, "probe-executor: cannot reserve the AddressSpace range: %s\n", strerror(errno));
    return 4;
  }
  // The board's time-base page, read only, where user code finds it (the board always gives
  // one; without it the page stays unmapped).
  void* tb = reinterpret_cast<void*>(uintptr_t(BOARD_TIMEBASE_PAGE));
  if (timebase_fd >= 0) {
    if (mmap(tb, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, timebase_fd, 0) != tb) {
      fprintf(stderr, "probe-executor: cannot map the time-base page: %s\n", strerror(errno));
      return 4;
    }
    close(timebase_fd);
  }
  void* p = mmap(nullptr, sizeof(ExecutorControl), PROT_READ | PROT_WRITE, MAP_SHARED, control_fd, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "probe-executor: cannot map the control page: %s\n", strerror(errno));
    return 4;
  }
  page = static_cast<ExecutorControl*>(p);
  if (page->magic != ExecutorControl::kMagic) return refuse("the control page is not the board's");
  if (!map_gate_page()) {
    fprintf(stderr, "probe-executor: cannot map the call gate: %s\n", strerror(errno));
    return 4;
  }

  asm volatile("movl %%gs, %0" : "=r"(saved_gs));
  asm volatile("movl %%fs, %0" : "=r"(saved_fs));

  static char alt_stack[64 * 1024];
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);

  const int handled[] = {SIGILL, SIGSEGV, SIGBUS, SIGTRAP, SIGFPE, SIGSYS, kPreemptSignal,
                         kStartSignal};
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : handled) sigaddset(&mask, s);
  // PROBE_EXECUTOR_HOST_RETURN=1 keeps the host's own (slow) signal return, to compare and to
  // test that path on a host whose processor has a fast one.
  machine::SignalReturn how = getenv("PROBE_EXECUTOR_HOST_RETURN") ? machine::SignalReturn::Host
                                                                   : machine::pick_signal_return();
  for (int s : handled) {
    if (!machine::install_signal_handler(s, on_signal, mask, how)) {
      fprintf(stderr, "probe-executor: cannot handle signal %d: %s\n", s, strerror(errno));
      return 4;
    }
  }
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int s : handled) sigaddset(&unblock, s);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

  if (const char* hold = getenv("PROBE_EXECUTOR_GATE_HOLD")) gate_hold = uint32_t(atoi(hold));
  handover_clock.use(page->clock_is_counter, 0);
  spin_budget.set_cap(usable_cpus() > 1 ? page->spin_cap : 0, page->spin_slack);
  confine_user_code();
  seen_command = page->command_seq.load();
  seen_wake_ahead = page->wake_ahead.load();
  page->ready.store(1, std::memory_order_release);
  futex_wake(&page->ready);
  raise(kStartSignal);  // continues in user code, never here
  return 0;
}
