#include "machine/cpu/cpu.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "machine/executor/board_side/executor_pool.h"
#include "machine/ram/ram.h"

// op_gate.S: set when a ReturnFromInterrupt is refused (defined at the end of this file).
extern "C" volatile uint8_t board_rfi_refused;

extern "C" {
// op_gate.S
extern void* const board_op_gates[];
// The processor's attention word, for the gates that return at once while it is clear.
std::atomic<uint32_t>* board_attention_word;
[[noreturn]] void board_enter_firmware(uint32_t entry, uint32_t stack_top, const BoardOps* ops);
}

namespace machine {

namespace {

Cpu* the_cpu;

enum OpIndex : uint32_t {
  kReadDevice8, kReadDevice16, kReadDevice32, kWriteDevice8, kWriteDevice16, kWriteDevice32,
  kReadDCR, kWriteDCR, kReadSPR, kWriteSPR, kReadMSR, kWriteMSR, kReadTimeBase,
  kWriteTLB, kReadTLB, kSearchTLB, kCacheOp, kWaitForInterrupt, kReturnFromInterrupt,
  kCreateExecutor, kDestroyExecutor, kRunUserTask, kWakeExecutor, kOpCount
};

// Interrupt classes by IVOR, for the save/restore registers and the MSR bits cleared on entry.
enum class Class { NonCritical, Critical, MachineCheck };
Class class_of(int ivor) {
  if (ivor == 0 || ivor == 12 || ivor == 15) return Class::Critical;
  if (ivor == 1) return Class::MachineCheck;
  return Class::NonCritical;
}

constexpr uint32_t kEntryClearNonCritical = BOARD_MSR_WE | BOARD_MSR_EE | BOARD_MSR_PR |
                                            BOARD_MSR_FP | BOARD_MSR_IS | BOARD_MSR_DS;
constexpr uint32_t kEntryClearCritical = kEntryClearNonCritical | BOARD_MSR_CE | BOARD_MSR_DE;
constexpr uint32_t kEntryClearMachineCheck = kEntryClearCritical | BOARD_MSR_ME;

// The boot stack the reset entry starts on: memory of its own, with an inaccessible guard
// region below it, so that a reset entry that uses more than it has meets a storage exception instead
// of overwriting the board's own variables.
constexpr uint32_t kBootStackSize = 16384, kGuardSize = 1 << 20;  // a large frame skips no guard
uint8_t* boot_stack;

uint8_t* make_boot_stack() {
  void* p = mmap(nullptr, kGuardSize + kBootStackSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uint8_t* stack = static_cast<uint8_t*>(p) + kGuardSize;
  if (mprotect(stack, kBootStackSize, PROT_READ | PROT_WRITE) != 0) return nullptr;
  return stack;
}

// Does [address, address + length) lie wholly in memory the firmware owns: RAM, or the boot
// stack (a reset entry may hand the board records of its own frame)?
bool firmware_memory(uint32_t ram_size, uint32_t address, uint32_t length) {
  if (address >= Ram::kFirstMapped && uint64_t(address) + length <= ram_size) return true;
  uint32_t boot = uint32_t(uintptr_t(boot_stack));
  return boot_stack && address >= boot && uint64_t(address) + length <= uint64_t(boot) + kBootStackSize;
}

constexpr uint32_t kTrapFlag = 0x100;  // eflags.TF: the task is being stepped

}  // namespace

Cpu* Cpu::instance() { return the_cpu; }

Cpu::Cpu(Bus& bus, ClockMode mode, uint32_t ram_size, ExecutorPool& executors)
    : bus_(bus), clock_(mode), timers_(clock_), executors_(executors), ram_size_(ram_size) {
  the_cpu = this;
  board_attention_word = &attention_;
  ops_.magic = BOARD_OPS_MAGIC;
  ops_.version = BOARD_OPS_VERSION;
  ops_.size = sizeof(BoardOps);
  ops_.ram_size = ram_size;
  // The table's function slots follow its header, in OpIndex order.
  auto** slots = reinterpret_cast<void**>(&ops_.ReadDevice8);
  for (uint32_t i = 0; i < kOpCount; i++) slots[i] = board_op_gates[i];
}

void Cpu::reset() {
  msr_ = BOARD_MSR_ME;
  srr0_ = srr1_ = csrr0_ = csrr1_ = mcsrr0_ = mcsrr1_ = 0;
  memset(sprg_, 0, sizeof sprg_);
  dear_ = esr_ = ivpr_ = pid_ = mmucr_ = ccr0_ = dbcr0_ = dbsr_ = mcsr_ = 0;
  memset(ivor_, 0, sizeof ivor_);
  machine_check_pending_ = program_pending_ = storage_pending_ = false;
  reset_pending_ = nullptr;
  reset_whole_chip_ = false;
  tlb_.reset();
  timers_.reset();
  state_ = State::Kernel;
  attention_ = 1;
}

void Cpu::set_input_level(int input, bool high) {
  if (input == 0) critical_input_ = high;
  else external_input_ = high;
  kick();
}

void Cpu::kick(bool work) {
  attention_.store(1, std::memory_order_release);
  if (state_ == State::Idle) idle_cv_.notify_all();
  if (state_ == State::User && !preempt_sent_ &&
      (reset_pending_ || pending_vector_locked(user_msr_) >= 0 ||
       (work && (user_msr_ & (BOARD_MSR_EE | BOARD_MSR_CE))))) {
    preempt_sent_ = true;
    executors_.preempt(user_executor_);
  }
}

int Cpu::pending_vector_locked(uint32_t msr) {
  timers_.update();
  check_reset_locked();
  return serviced_pending_vector_locked(msr);
}

int Cpu::serviced_pending_vector_locked(uint32_t msr) {
  if (machine_check_pending_) {
    if (msr & BOARD_MSR_ME) return 1;
    if (on_fatal) on_fatal("checkstop: machine check with MSR[ME] clear");
  }
  if (program_pending_) return 6;
  if (storage_pending_) return 2;
  if (critical_input_ && (msr & BOARD_MSR_CE)) return 0;
  if (timers_.watchdog_interrupt() && (msr & BOARD_MSR_CE)) return 12;
  if (external_input_ && (msr & BOARD_MSR_EE)) return 4;
  if (timers_.decrementer_interrupt() && (msr & BOARD_MSR_EE)) return 10;
  if (timers_.fixed_interval_interrupt() && (msr & BOARD_MSR_EE)) return 11;
  return -1;
}

namespace {
// DBCR0[RST] and TCR[WRC] (the same two bits, recorded in TSR[WRS]): 1 core, 2 chip, 3 system.
constexpr uint32_t kCoreReset = 0x10000000u;
}  // namespace

void Cpu::check_reset_locked() {
  if (timers_.reset_requested() && !reset_pending_) {
    bool core = (timers_.tcr() & BOARD_TCR_WRC) == kCoreReset;
    reset_pending_ = core ? "watchdog core reset" : "watchdog chip reset";
    reset_whole_chip_ = !core;
  }
}

uint32_t Cpu::enter_vector_locked(int ivor, uint32_t return_address) {
  switch (class_of(ivor)) {
    case Class::Critical:
      csrr0_ = return_address;
      csrr1_ = msr_;
      msr_ &= ~kEntryClearCritical;
      break;
    case Class::MachineCheck:
      mcsrr0_ = return_address;
      mcsrr1_ = msr_;
      msr_ &= ~kEntryClearMachineCheck;
      machine_check_pending_ = false;
      break;
    case Class::NonCritical:
      srr0_ = return_address;
      srr1_ = msr_;
      msr_ &= ~kEntryClearNonCritical;
      if (ivor == 6) program_pending_ = false;
      if (ivor == 2) storage_pending_ = false;
      break;
  }
  uint32_t vector = (ivpr_ & 0xffff0000u) + (ivor_[ivor] & ~0xfu);
  if (vector == 0 && on_fatal) {
    char buf[96];
    snprintf(buf, sizeof buf, "interrupt IVOR%d taken at 0x%08x with no vector set", ivor,
             return_address);
    on_fatal(buf);
  }
  return vector;
}

void Cpu::device_input_arrived() {
  input_waiting_ = true;
  kick(true);
}

// The processor thread's own look at the board: device events that are due and host input that
// was queued change device state here, and nowhere else.
void Cpu::service_time_locked() {
  // One clock reading at most per operation: the timers' own, shared with the device events;
  // none while the timers' quiet window holds and no event can fall due inside it.
  uint64_t now = timers_.update();
  if (uint64_t next = events_.next()) {
    if (now || next < timers_.quiet_bound()) events_.run_due(now ? now : clock_.now());
  }
  if (event_kicked_) {
    // The timer thread parked on the event it called for: it watches the next one now.
    event_kicked_ = 0;
    timer_cv_.notify_all();
  }
  if (input_waiting_) {
    input_waiting_ = false;
    if (take_device_input) take_device_input();
  }
  check_reset_locked();
}

uint32_t Cpu::interrupt_on_return(uint32_t return_address) {
  if (!attention_.load(std::memory_order_acquire)) return 0;
  std::unique_lock<std::mutex> lock(board_lock());
  attention_.store(0, std::memory_order_relaxed);
  service_time_locked();
  if (reset_pending_) {
    const char* why = reset_pending_;
    bool whole_chip = reset_whole_chip_;
    lock.unlock();
    on_chip_reset(why, whole_chip);
  }
  int ivor = serviced_pending_vector_locked(msr_);
  if (ivor < 0) return 0;
  // Level-sensitive sources stay pending; look again at the next operation.
  attention_.store(1, std::memory_order_relaxed);
  return enter_vector_locked(ivor, return_address);
}

uint32_t Cpu::return_from_interrupt(uint32_t kind, const BoardInterruptReturn* regs,
                                    uint32_t return_address) {
  std::unique_lock<std::mutex> lock(board_lock());
  // A kind that is no return instruction, or a record that is not the firmware's memory, is
  // what the instruction's own fault would be: a program exception, or a data storage
  // exception at the record, taken at the call's return with the caller's registers.
  uint32_t record = uint32_t(uintptr_t(regs));
  if (kind > BOARD_RETURN_RFMCI) {
    program_pending_ = true;
    esr_ = BOARD_ESR_PIL;
  } else if (!firmware_memory(ram_size_, record, sizeof *regs)) {
    storage_pending_ = true;
    dear_ = record;
    esr_ = 0;
  } else if (!firmware_memory(ram_size_, regs->esp - 8, 8)) {
    // The return goes through the stack it returns to (two words below its pointer), which
    // must be the firmware's too.
    storage_pending_ = true;
    dear_ = regs->esp - 8;
    esr_ = BOARD_ESR_ST;
  }
  if (program_pending_ || storage_pending_) {
    board_rfi_refused = 1;
    return enter_vector_locked(program_pending_ ? 6 : 2, return_address);
  }
  rfi_regs = *regs;
  uint32_t target;
  switch (kind) {
    case BOARD_RETURN_RFCI: msr_ = csrr1_; target = csrr0_; break;
    case BOARD_RETURN_RFMCI: msr_ = mcsrr1_; target = mcsrr0_; break;
    default: msr_ = srr1_; target = srr0_; break;
  }
  msr_ &= ~BOARD_MSR_WE;
  attention_.store(1, std::memory_order_relaxed);
  int ivor = pending_vector_locked(msr_);
  if (ivor >= 0) return enter_vector_locked(ivor, target);
  return target;
}

uint32_t Cpu::firmware_fault(int signal, uint32_t eip, uint32_t address, uint32_t err) {
  std::lock_guard<std::mutex> lock(board_lock());
  int ivor;
  switch (signal) {
    case 11:  // SIGSEGV: a storage exception of the kernel, or a general-protection fault
    case 7:   // SIGBUS
      if (signal == 11 && !(err & 0x04)) {
        // The firmware runs in the host's user mode, so each of its page faults carries the
        // user bit in its error code; a fault without it is a general-protection fault: a
        // software interrupt through a gate closed to it (int $n other than the trap
        // instructions) or a privileged instruction.  Like the same in user code, it is a
        // program exception at the instruction, not a storage exception at address 0.
        ivor = 6;
        esr_ = BOARD_ESR_PPR;
      } else if ((err & 0x10) || address == eip) {
        ivor = 3;
      } else {
        ivor = 2;
        dear_ = address;
        esr_ = (err & 0x02) ? BOARD_ESR_ST : 0;
      }
      break;
    case 5:  // SIGTRAP: int3 in kernel code is a trap instruction
      ivor = 6;
      esr_ = BOARD_ESR_PTR;
      break;
    default:  // SIGILL, SIGFPE, SIGSYS (a host system call)
      ivor = 6;
      esr_ = BOARD_ESR_PIL;
      break;
  }
  return enter_vector_locked(ivor, eip);
}

bool Cpu::on_firmware_stack(uint32_t esp) const {
  if (esp >= Ram::kFirstMapped && esp - Ram::kFirstMapped < ram_size_ - Ram::kFirstMapped)
    return true;
  uint32_t boot = uint32_t(uintptr_t(boot_stack));
  // The guard page counts: a push that overflowed into it is the firmware's fault.
  return boot_stack && esp >= boot - kGuardSize && esp - boot <= kBootStackSize;
}

void Cpu::bus_error(uint32_t address, bool write) {
  std::lock_guard<std::mutex> lock(board_lock());
  machine_check_pending_ = true;
  mcsr_ |= BOARD_MCSR_MCS | (write ? BOARD_MCSR_DWB : BOARD_MCSR_DRB);
  dear_ = address;
  attention_.store(1, std::memory_order_relaxed);
}

bool Cpu::translate_locked(uint32_t address, bool write, uint64_t* real) {
  int slot = tlb_.find_data(address, (msr_ & BOARD_MSR_DS) ? 1 : 0, pid_);
  uint32_t need = write ? BOARD_TLB2_SW : BOARD_TLB2_SR;
  if (slot >= 0 && (tlb_.entry(unsigned(slot)).word2 & need)) {
    *real = tlb_.entry(unsigned(slot)).translate(address);
    return true;
  }
  // Outside every mapped window (or a window without the right): the MMU's data storage
  // exception, taken at the return of the access.
  storage_pending_ = true;
  dear_ = address;
  esr_ = write ? BOARD_ESR_ST : 0;
  attention_.store(1, std::memory_order_relaxed);
  return false;
}

uint32_t Cpu::read_device(uint32_t address, unsigned size, uint32_t) {
  uint32_t value = 0xffffffffu >> (32 - 8 * size);
  bool ok;
  {
    std::lock_guard<std::mutex> lock(board_lock());
    uint64_t real;
    if (!translate_locked(address, false, &real)) return value;
    ok = bus_.read(real, size, value);
  }
  if (!ok) bus_error(address, false);
  return value;
}

void Cpu::write_device(uint32_t address, unsigned size, uint32_t value) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(board_lock());
    uint64_t real;
    if (!translate_locked(address, true, &real)) return;
    ok = bus_.write(real, size, value);
  }
  if (!ok) bus_error(address, true);
}

// The save/restore registers, the SPRGs, PID and MMUCR belong to the CPU thread alone (the
// timer thread and the helpers never touch them) and no interrupt depends on them, so the
// kernel's entry and exit paths and its space switch, which use them on every exception and
// every switch, read and write them without the board lock and without a new look at pending
// interrupts.
uint32_t* Cpu::cpu_thread_register(uint32_t sprn) {
  if (sprn >= BOARD_SPR_SPRG0 && sprn < BOARD_SPR_SPRG0 + 8) return &sprg_[sprn - BOARD_SPR_SPRG0];
  if (sprn == BOARD_SPR_SRR0) return &srr0_;
  if (sprn == BOARD_SPR_SRR1) return &srr1_;
  if (sprn == BOARD_SPR_MMUCR) return &mmucr_;
  return nullptr;
}

uint32_t Cpu::read_spr(uint32_t sprn) {
  if (uint32_t* r = cpu_thread_register(sprn)) return *r;
  if (sprn == BOARD_SPR_PID) return pid_;
  if (sprn >= 260 && sprn < 264) return sprg_[4 + sprn - 260];  // user-readable SPRG4-7
  std::lock_guard<std::mutex> lock(board_lock());
  if (sprn >= BOARD_SPR_IVOR0 && sprn < BOARD_SPR_IVOR0 + 16) return ivor_[sprn - BOARD_SPR_IVOR0];
  switch (sprn) {
    case BOARD_SPR_DEC: return timers_.read_dec();
    case BOARD_SPR_DECAR: return timers_.decar();
    case BOARD_SPR_CSRR0: return csrr0_;
    case BOARD_SPR_CSRR1: return csrr1_;
    case BOARD_SPR_MCSRR0: return mcsrr0_;
    case BOARD_SPR_MCSRR1: return mcsrr1_;
    case BOARD_SPR_MCSR: return mcsr_;
    case BOARD_SPR_DEAR: return dear_;
    case BOARD_SPR_ESR: return esr_;
    case BOARD_SPR_IVPR: return ivpr_;
    case BOARD_SPR_CCR0: return ccr0_;
    case BOARD_SPR_DBCR0: return dbcr0_;
    case BOARD_SPR_DBSR: return dbsr_;
    case BOARD_SPR_PIR: return 0;
    case BOARD_SPR_PVR: return BOARD_PVR_440GX;
    case BOARD_SPR_TBL_READ: return uint32_t(timers_.time_base());
    case BOARD_SPR_TBU_READ: return uint32_t(timers_.time_base() >> 32);
    case BOARD_SPR_TSR: return timers_.read_tsr();
    case BOARD_SPR_TCR: return timers_.tcr();
  }
  program_pending_ = true;
  esr_ = BOARD_ESR_PIL;
  attention_.store(1, std::memory_order_relaxed);
  return 0;
}

void Cpu::write_spr(uint32_t sprn, uint32_t value) {
  if (uint32_t* r = cpu_thread_register(sprn)) {
    *r = value;
    return;
  }
  if (sprn == BOARD_SPR_PID) {
    pid_ = value & 0xff;
    return;
  }
  std::lock_guard<std::mutex> lock(board_lock());
  // Only the timer registers and a reset request can make an interrupt deliverable (or an
  // unknown register, whose write is a program exception); the others need no new look.
  switch (sprn) {
    case BOARD_SPR_DEC: case BOARD_SPR_DECAR: case BOARD_SPR_TCR: case BOARD_SPR_TBL_WRITE:
    case BOARD_SPR_TBU_WRITE: case BOARD_SPR_DBCR0:
      attention_.store(1, std::memory_order_relaxed);
      break;
  }
  if (sprn >= BOARD_SPR_IVOR0 && sprn < BOARD_SPR_IVOR0 + 16) {
    ivor_[sprn - BOARD_SPR_IVOR0] = value;
    return;
  }
  switch (sprn) {
    case BOARD_SPR_DEC: timers_.write_dec(value); timer_cv_.notify_all(); return;
    case BOARD_SPR_DECAR: timers_.write_decar(value); return;
    case BOARD_SPR_CSRR0: csrr0_ = value; return;
    case BOARD_SPR_CSRR1: csrr1_ = value; return;
    case BOARD_SPR_MCSRR0: mcsrr0_ = value; return;
    case BOARD_SPR_MCSRR1: mcsrr1_ = value; return;
    case BOARD_SPR_MCSR: mcsr_ &= ~value; return;
    case BOARD_SPR_DEAR: dear_ = value; return;
    case BOARD_SPR_ESR: esr_ = value; return;
    case BOARD_SPR_IVPR: ivpr_ = value & 0xffff0000u; return;
    case BOARD_SPR_CCR0: ccr0_ = value; return;
    case BOARD_SPR_DBSR: dbsr_ &= ~value; return;
    case BOARD_SPR_DBCR0:
      dbcr0_ = value & ~BOARD_DBCR0_RST_MASK;
      if (value & BOARD_DBCR0_RST_MASK) {
        bool core = (value & BOARD_DBCR0_RST_MASK) == kCoreReset;
        reset_pending_ = core ? "core reset requested through DBCR0"
                              : "chip reset requested through DBCR0";
        reset_whole_chip_ = !core;
      }
      return;
    case BOARD_SPR_TBL_WRITE: timers_.write_tbl(value); timer_cv_.notify_all(); return;
    case BOARD_SPR_TBU_WRITE: timers_.write_tbu(value); timer_cv_.notify_all(); return;
    case BOARD_SPR_TSR: timers_.clear_tsr(value); return;
    case BOARD_SPR_TCR: timers_.write_tcr(value); timer_cv_.notify_all(); return;
  }
  program_pending_ = true;
  esr_ = BOARD_ESR_PIL;
  attention_.store(1, std::memory_order_relaxed);
}

void Cpu::wait_for_interrupt() {
  std::unique_lock<std::mutex> lock(board_lock());
  for (;;) {
    service_time_locked();
    if (reset_pending_ || serviced_pending_vector_locked(msr_) >= 0) break;
    if (!(msr_ & (BOARD_MSR_EE | BOARD_MSR_CE))) {
      if (on_fatal) on_fatal("wait state entered with external and critical interrupts disabled");
    }
    uint64_t deadline = timers_.next_deadline();
    uint64_t ev = events_.next();
    if (ev && (!deadline || ev < deadline)) deadline = ev;
    if (clock_.mode() == ClockMode::Virtual) {
      if (deadline && !(holds_time && holds_time())) {
        clock_.jump_to(deadline);
        continue;
      }
      // Nothing timed is left, or a host peer owes an answer: wait for a helper thread (input,
      // a control line) with time standing still.
      clock_.pause();
      state_ = State::Idle;
      idle_cv_.wait(lock);
      state_ = State::Kernel;
      clock_.resume();
      continue;
    }
    state_ = State::Idle;
    if (deadline) idle_cv_.wait_until(lock, clock_.host_time_at(deadline));
    else idle_cv_.wait(lock);
    state_ = State::Kernel;
  }
  attention_.store(1, std::memory_order_relaxed);
}

uint32_t Cpu::run_user_task(uint32_t executor, BoardUserRegisters* regs, uint32_t msr,
                            BoardUserExit* exit) {
  std::unique_lock<std::mutex> lock(board_lock());
  // Records outside the firmware's memory (NULL, the reserved range, the board's own) are a
  // data storage exception at the operation's return, as the access would be; the run does
  // not start.
  uint32_t bad = 0;
  bool store = false;
  if (!firmware_memory(ram_size_, uint32_t(uintptr_t(regs)), sizeof *regs)) {
    bad = uint32_t(uintptr_t(regs));
  } else if (!firmware_memory(ram_size_, uint32_t(uintptr_t(exit)), sizeof *exit)) {
    bad = uint32_t(uintptr_t(exit));
    store = true;
  }
  if (bad || !regs || !exit) {
    storage_pending_ = true;
    dear_ = bad;
    esr_ = store ? BOARD_ESR_ST : 0;
    attention_.store(1, std::memory_order_relaxed);
    return BOARD_EXIT_LOST;
  }
  *exit = BoardUserExit{};
  if (!executors_.valid(executor)) {
    exit->kind = BOARD_EXIT_LOST;
    return exit->kind;
  }
  for (;;) {
    service_time_locked();
    if (reset_pending_ ||
        ((msr & (BOARD_MSR_EE | BOARD_MSR_CE)) && serviced_pending_vector_locked(msr) >= 0)) {
      exit->kind = BOARD_EXIT_PREEMPT;
      exit->address = regs->eip;
      return exit->kind;
    }
    publish_time_base_locked();
    uint32_t pid = pid_;
    // The executor's mappings change only when the TLB or the PID did.
    uint64_t view_key = (uint64_t(tlb_.generation()) << 8) | (pid & 0xff);
    if (executors_.view_key(executor) == view_key) {
      executors_.prepare(executor, nullptr, view_key, *regs);
    } else {
      std::vector<UserMapping> view = tlb_.user_view(pid, ram_size_);
      executors_.prepare(executor, &view, view_key, *regs);
    }
    state_ = State::User;
    user_msr_ = msr;
    user_executor_ = executor;
    preempt_sent_ = false;
    clock_.user_begins(executors_.pid(executor));
    lock.unlock();

    executors_.execute(executor);

    lock.lock();
    clock_.user_ends();
    state_ = State::Kernel;
    uint32_t address = 0, access = 0, detail = 0;
    std::string error;
    ExecutorExit raw = executors_.finish(executor, regs, &address, &access, &detail, &error);
    exit->address = address;
    exit->access = access;
    exit->detail = detail;
    switch (raw) {
      case ExecutorExit::Syscall: exit->kind = BOARD_EXIT_SYSCALL; break;
      case ExecutorExit::Breakpoint: exit->kind = BOARD_EXIT_BREAKPOINT; break;
      case ExecutorExit::Step: exit->kind = BOARD_EXIT_STEP; break;
      case ExecutorExit::Preempt: exit->kind = BOARD_EXIT_PREEMPT; break;
      case ExecutorExit::Illegal:
        exit->kind = BOARD_EXIT_PROGRAM;
        esr_ = BOARD_ESR_PIL;
        break;
      case ExecutorExit::Privileged:
        exit->kind = BOARD_EXIT_PROGRAM;
        esr_ = BOARD_ESR_PPR;
        break;
      case ExecutorExit::Arithmetic:
        exit->kind = BOARD_EXIT_PROGRAM;
        exit->detail = 1;
        esr_ = 0;
        break;
      case ExecutorExit::Alignment:
        // The 440's alignment interrupt: DEAR holds the data address.
        exit->kind = BOARD_EXIT_ALIGNMENT;
        dear_ = address;
        esr_ = access == BOARD_ACCESS_WRITE ? BOARD_ESR_ST : 0;
        break;
      case ExecutorExit::Fault: {
        // The MMU's view: no entry is a TLB miss, an entry without the right a storage
        // exception.  An entry with the right that points outside RAM maps device registers,
        // which the executor leaves unmapped: the board performs the access with the entry's
        // user rights and the task goes on past the instruction.
        int slot = tlb_.find_user(address, pid);
        bool fetch = access == BOARD_ACCESS_EXECUTE;
        DeviceAccess device;
        bool decoded = !fetch && executors_.device_access(executor, &device) &&
                       device.address == address;
        if (decoded) access = device.write ? BOARD_ACCESS_WRITE : BOARD_ACCESS_READ;
        exit->access = access;
        if (slot < 0) {
          exit->kind = fetch ? BOARD_EXIT_INSTR_TLB_MISS : BOARD_EXIT_DATA_TLB_MISS;
        } else {
          const TlbEntry& entry = tlb_.entry(unsigned(slot));
          uint32_t need = fetch ? BOARD_TLB2_UX
                          : access == BOARD_ACCESS_WRITE ? BOARD_TLB2_UW : BOARD_TLB2_UR;
          if (!(entry.word2 & need)) {
            exit->kind = fetch ? BOARD_EXIT_INSTR_STORAGE : BOARD_EXIT_DATA_STORAGE;
          } else if (fetch || entry.in_ram(ram_size_)) {
            exit->kind = BOARD_EXIT_MACHINE_CHECK;
          } else if (!decoded) {
            fprintf(stderr,
                    "probe-sim: executor %u: the instruction at 0x%08x reaches device registers "
                    "at 0x%08x in a form the board does not perform (mov loads and stores of 8, "
                    "16 and 32 bits, movzx and movsx only): a machine check\n",
                    executor, regs->eip, address);
            exit->kind = BOARD_EXIT_MACHINE_CHECK;
            mcsr_ |= BOARD_MCSR_MCS | (access == BOARD_ACCESS_WRITE ? BOARD_MCSR_DWB
                                                                     : BOARD_MCSR_DRB);
          } else if (user_device_access(entry, device, regs)) {
            // Done: the task goes on, unless it was being stepped through that instruction.
            if (!(regs->eflags & kTrapFlag)) continue;
            exit->kind = BOARD_EXIT_STEP;
            exit->address = regs->eip;
            break;
          } else {
            exit->kind = BOARD_EXIT_MACHINE_CHECK;
          }
        }
        if (!fetch) {
          dear_ = address;
          esr_ = access == BOARD_ACCESS_WRITE ? BOARD_ESR_ST : 0;
        }
        break;
      }
      case ExecutorExit::Failed:
      default:
        fprintf(stderr, "probe-sim: executor %u: %s; the AddressSpace cannot run again\n",
                executor, error.c_str());
        exit->kind = BOARD_EXIT_LOST;
        break;
    }
    break;
  }
  srr0_ = regs->eip;
  srr1_ = msr;
  attention_.store(1, std::memory_order_relaxed);
  return exit->kind;
}

void Cpu::publish_time_base_locked() {
  BoardTimeBasePage* page = executors_.timebase_page();
  if (!page) return;
  BoardTimeBasePage now = {};
  uint64_t ticks = 0;
  now.ticks_per_second = uint32_t(clock_.rate());
  if (clock_.counter_scale(&now.counter_base, &ticks, &now.mult)) {
    now.mode = BOARD_TIMEBASE_COUNTER;
    now.base = ticks + timers_.offset();
  } else {
    // The run's start as of the latest reading: no later than the time base now, and no
    // earlier than any read the kernel made.
    now.mode = BOARD_TIMEBASE_FIXED;
    now.base = clock_.latest() + timers_.offset();
  }
  if (page->mode == now.mode && page->base == now.base && page->mult == now.mult &&
      page->counter_base == now.counter_base && page->ticks_per_second == now.ticks_per_second)
    return;
  // No user code runs while the board writes; the sequence still guards a reader that was
  // preempted half-way through its reads.
  volatile BoardTimeBasePage* p = page;
  uint32_t sequence = p->sequence;
  p->sequence = sequence + 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  p->mode = now.mode;
  p->mult = now.mult;
  p->ticks_per_second = now.ticks_per_second;
  p->counter_base = now.counter_base;
  p->base = now.base;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  p->sequence = sequence + 2;
}

bool Cpu::user_device_access(const TlbEntry& entry, const DeviceAccess& device,
                             BoardUserRegisters* regs) {
  uint64_t real = entry.translate(device.address);
  uint32_t value = device.value;
  bool ok = device.write ? bus_.write(real, device.size, value)
                         : bus_.read(real, device.size, value);
  if (!ok) {
    // Nothing answers: the bus has latched the error (PLB0_BESR/BEAR), and the task takes
    // the machine check kernel code would.
    mcsr_ |= BOARD_MCSR_MCS | (device.write ? BOARD_MCSR_DWB : BOARD_MCSR_DRB);
    return false;
  }
  complete_device_access(device, value, regs);
  return true;
}

uint64_t Cpu::dispatch(uint32_t index, const uint32_t* a) {
  switch (index) {
    case kReadDevice8: return read_device(a[0], 1, 0);
    case kReadDevice16: return read_device(a[0], 2, 0);
    case kReadDevice32: return read_device(a[0], 4, 0);
    case kWriteDevice8: write_device(a[0], 1, a[1] & 0xff); return 0;
    case kWriteDevice16: write_device(a[0], 2, a[1] & 0xffff); return 0;
    case kWriteDevice32: write_device(a[0], 4, a[1]); return 0;
    case kReadDCR: {
      uint32_t v;
      bool ok;
      {
        std::lock_guard<std::mutex> lock(board_lock());
        ok = bus_.read_dcr(a[0], v);
      }
      if (!ok) bus_error(a[0], false);
      return v;
    }
    case kWriteDCR: {
      bool ok;
      {
        std::lock_guard<std::mutex> lock(board_lock());
        ok = bus_.write_dcr(a[0], a[1]);
        attention_.store(1, std::memory_order_relaxed);
      }
      if (!ok) bus_error(a[0], true);
      return 0;
    }
    case kReadSPR: return read_spr(a[0]);
    case kWriteSPR: write_spr(a[0], a[1]); return 0;
    case kReadMSR: return msr_;
    case kWriteMSR: {
      {
        std::lock_guard<std::mutex> lock(board_lock());
        // Clearing enable bits cannot make an interrupt deliverable; setting them (or a machine
        // check waiting, whose checkstop depends on ME) needs a look at the next return.
        uint32_t enabling = a[0] & ~msr_ & (BOARD_MSR_EE | BOARD_MSR_CE | BOARD_MSR_ME |
                                            BOARD_MSR_DE);
        msr_ = a[0] & ~BOARD_MSR_WE;
        if (enabling || machine_check_pending_) attention_.store(1, std::memory_order_relaxed);
      }
      // Setting the wait-state bit waits, with the new MSR in force: enabling interrupts and
      // waiting is one step, so an interrupt that comes in between cannot be missed.
      if (a[0] & BOARD_MSR_WE) wait_for_interrupt();
      return 0;
    }
    case kReadTimeBase: {
      std::lock_guard<std::mutex> lock(board_lock());
      return timers_.time_base();
    }
    case kWriteTLB: {
      std::lock_guard<std::mutex> lock(board_lock());
      tlb_.write(a[0], a[1], a[2], mmucr_);
      return 0;
    }
    case kReadTLB: {
      std::lock_guard<std::mutex> lock(board_lock());
      return tlb_.read(a[0], a[1], &mmucr_);
    }
    case kSearchTLB: {
      std::lock_guard<std::mutex> lock(board_lock());
      return uint32_t(tlb_.search(a[0], mmucr_));
    }
    case kCacheOp: return 0;
    case kWaitForInterrupt: wait_for_interrupt(); return 0;
    case kCreateExecutor: {
      std::string error;
      int id = executors_.create(&error);
      if (id < 0) fprintf(stderr, "probe-sim: %s\n", error.c_str());
      return uint32_t(id);
    }
    case kDestroyExecutor: executors_.destroy(a[0]); return 0;
    case kRunUserTask:
      return run_user_task(a[0], reinterpret_cast<BoardUserRegisters*>(uintptr_t(a[1])), a[2],
                           reinterpret_cast<BoardUserExit*>(uintptr_t(a[3])));
    case kWakeExecutor: executors_.wake_ahead(a[0]); return 0;
  }
  return 0;
}

// Watches the processor's timers and the device events' deadlines while the processor thread
// is busy.  It runs no device event itself: a due one only calls the processor thread (device
// models change state there alone).
void Cpu::timer_thread() {
  std::unique_lock<std::mutex> lock(board_lock());
  for (;;) {
    timers_.update();
    check_reset_locked();
    uint64_t now = clock_.now();
    uint64_t ev = events_.next();
    bool event_due = ev && ev <= now;
    if (reset_pending_ || pending_vector_locked(state_ == State::User ? user_msr_ : msr_) >= 0 ||
        timers_.decrementer_interrupt() || timers_.watchdog_interrupt() ||
        timers_.fixed_interval_interrupt() || event_due)
      kick(event_due);
    uint64_t deadline = timers_.next_deadline();
    if (ev && !(event_due && ev == event_kicked_) && (!deadline || ev < deadline)) deadline = ev;
    if (event_due) event_kicked_ = ev;
    // Status bits already set, or an event the processor thread was called for, need no new
    // wake-up until something changes.
    now = clock_.now();
    if (deadline && deadline <= now) deadline = now + 1000;
    if (deadline) timer_cv_.wait_until(lock, clock_.host_time_at(deadline));
    else timer_cv_.wait(lock);
  }
}

void Cpu::start_timer_thread() {
  timer_thread_ = std::thread([this] { timer_thread(); });
  timer_thread_.detach();
}

void Cpu::enter_firmware(uint32_t entry) {
  if (!boot_stack) boot_stack = make_boot_stack();
  if (!boot_stack && on_fatal) on_fatal("cannot make the boot stack");
  uint32_t top = uint32_t(uintptr_t(boot_stack + kBootStackSize));
  board_enter_firmware(entry, top, &ops_);
}

}  // namespace machine

extern "C" uint64_t board_op_dispatch(uint32_t index, uint32_t* fw_esp) {
  // fw_esp[0] is the firmware's return address, the arguments follow it.
  return machine::the_cpu->dispatch(index, fw_esp + 1);
}

extern "C" uint32_t board_op_vector(uint32_t return_address) {
  return machine::the_cpu->interrupt_on_return(return_address);
}

extern "C" uint32_t board_op_rfi(uint32_t* fw_esp) {
  return machine::the_cpu->return_from_interrupt(
      fw_esp[1], reinterpret_cast<const BoardInterruptReturn*>(uintptr_t(fw_esp[2])), fw_esp[0]);
}

// Set by a refused ReturnFromInterrupt: the gate then enters the vector as an operation's
// return would, keeping the caller's registers, instead of loading the record.
extern "C" {
volatile uint8_t board_rfi_refused = 0;
}

extern "C" BoardInterruptReturn* board_rfi_regs() { return &machine::the_cpu->rfi_regs; }
