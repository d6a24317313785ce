// The machine self-test: checks, from firmware's side, what the board promises — the polled
// serial port, decrementer interrupts gated by MSR[EE], machine checks on a bus error, storage and
// program exceptions of kernel code, external interrupts through the interrupt controllers, and a
// user program in an executor with every kind of exit.
#include <stdint.h>
#include <string.h>

#include "machine/abi/board_abi.h"

extern "C" {
const BoardOps* board_ops;
extern const uint8_t user_program_image[], user_program_image_end[];
void vector_0(), vector_1(), vector_2(), vector_3(), vector_4(), vector_6(), vector_10(),
    vector_11(), vector_12();
}

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
constexpr uint32_t kUart0 = 0xE0000200;
constexpr uint32_t kKernelMsr = BOARD_MSR_CE | BOARD_MSR_EE | BOARD_MSR_ME;
constexpr uint32_t kUserMsr = kKernelMsr | BOARD_MSR_PR | BOARD_MSR_IS | BOARD_MSR_DS;
constexpr uint32_t kUic2 = 0x210, kUicb = 0x200;

const BoardOps* ops;
int failures;

// Counters of the vectors.
volatile uint32_t taken[16];
volatile uint32_t last_srr0, last_dear, last_esr, last_mcsr, uicb_masked, uic2_masked;
volatile uint32_t watchdog_msr, watchdog_csrr1, watchdog_tsr_after;
// Where the program-exception handler goes on, when set (else past the 2-byte instruction).
volatile uint32_t resume_at;
volatile uint32_t device_access_faults;  // set while a device access is expected to fault

void test_putc(char c) { ops->WriteDevice8(kTestDevice, uint8_t(c)); }

void uart_putc(char c) {
  while (!(ops->ReadDevice8(kUart0 + 5) & 0x20)) {
  }
  ops->WriteDevice8(kUart0, uint8_t(c));
}

void say(const char* text) {
  for (const char* p = text; *p; p++) {
    uart_putc(*p);
    test_putc(*p);
  }
}

void say_hex(uint32_t v) {
  char buf[11] = "0x";
  for (int i = 0; i < 8; i++) buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
  buf[10] = 0;
  say(buf);
}

void check(bool ok, const char* what, uint32_t a = 0, uint32_t b = 0) {
  say(ok ? "ok   " : "FAIL ");
  say(what);
  if (!ok) {
    failures++;
    say(" (");
    say_hex(a);
    say(" ");
    say_hex(b);
    say(")");
  }
  say("\n");
}

void uart_init() {
  ops->WriteDevice8(kUart0 + 3, 0x83);  // divisor latch
  ops->WriteDevice8(kUart0 + 0, 18);    // 115200 baud on the board's clock
  ops->WriteDevice8(kUart0 + 1, 0);
  ops->WriteDevice8(kUart0 + 3, 0x03);  // 8N1
  ops->WriteDevice8(kUart0 + 2, 0x07);  // FIFOs on and cleared
  ops->WriteDevice8(kUart0 + 1, 0);     // polled
}

void set_vectors() {
  ops->WriteSPR(BOARD_SPR_IVPR, 0);
  void (*vectors[16])() = {vector_0, vector_1, vector_2, vector_3, vector_4, nullptr, vector_6,
                           nullptr, nullptr, nullptr, vector_10, vector_11, vector_12};
  for (int i = 0; i < 16; i++)
    ops->WriteSPR(BOARD_SPR_IVOR0 + i, uint32_t(uintptr_t(vectors[i])));
}

uint64_t tb() { return ops->ReadTimeBase(); }

void test_decrementer() {
  ops->WriteMSR(BOARD_MSR_ME);
  ops->WriteSPR(BOARD_SPR_TCR, BOARD_TCR_DIE);
  ops->WriteSPR(BOARD_SPR_DEC, 1000);
  uint64_t until = tb() + 100000;
  while (tb() < until) {
  }
  check(taken[10] == 0, "decrementer is not taken with MSR[EE] off", taken[10]);
  check(ops->ReadSPR(BOARD_SPR_TSR) & BOARD_TSR_DIS, "decrementer status is set");
  ops->WriteMSR(kKernelMsr);
  check(taken[10] == 1, "decrementer is taken as soon as MSR[EE] is on", taken[10]);
  check(!(ops->ReadSPR(BOARD_SPR_TSR) & BOARD_TSR_DIS), "the handler cleared its status");
}

// The fixed-interval timer and the watchdog: status bits that count whatever the MSR says, and
// interrupts only when enabled in TCR and allowed by the MSR (EE for the fixed-interval timer,
// CE for the watchdog, a critical interrupt).  Each handler switches its timer off again.
void test_timer_interrupts() {
  ops->WriteMSR(BOARD_MSR_ME);
  ops->WriteSPR(BOARD_SPR_TSR, BOARD_TSR_FIS);
  ops->WriteSPR(BOARD_SPR_TCR, BOARD_TCR_FIE);  // period 2^13 ticks
  // The status is waited for rather than a fixed time: the board sets it when its timer thread
  // runs, which a loaded host may delay.  The bound (about a second) only stops a hang.
  const uint64_t patience = uint64_t(1) << 29;
  uint64_t until = tb() + patience;
  while (!(ops->ReadSPR(BOARD_SPR_TSR) & BOARD_TSR_FIS) && tb() < until) {
  }
  check(taken[11] == 0, "the fixed-interval timer is not taken with MSR[EE] off", taken[11]);
  check(ops->ReadSPR(BOARD_SPR_TSR) & BOARD_TSR_FIS, "its status is set");
  ops->WriteMSR(kKernelMsr);
  check(taken[11] == 1, "it is taken as soon as MSR[EE] is on", taken[11]);

  // The watchdog (period 2^21 ticks, no reset): the first expiry sets ENW, the next WIS.
  ops->WriteMSR(BOARD_MSR_ME | BOARD_MSR_EE);
  ops->WriteSPR(BOARD_SPR_TSR, BOARD_TSR_ENW | BOARD_TSR_WIS);
  ops->WriteSPR(BOARD_SPR_TCR, BOARD_TCR_WIE);
  until = tb() + patience;
  while (!(ops->ReadSPR(BOARD_SPR_TSR) & BOARD_TSR_WIS) && tb() < until) {
  }
  uint32_t tsr = ops->ReadSPR(BOARD_SPR_TSR);
  check((tsr & (BOARD_TSR_ENW | BOARD_TSR_WIS)) == (BOARD_TSR_ENW | BOARD_TSR_WIS),
        "the watchdog's expiries set ENW, then WIS", tsr);
  check(taken[12] == 0, "the watchdog interrupt is not taken with MSR[CE] off", taken[12]);
  ops->WriteMSR(kKernelMsr);
  check(taken[12] == 1, "it is taken as soon as MSR[CE] is on", taken[12]);
  check(!(watchdog_msr & (BOARD_MSR_CE | BOARD_MSR_EE)) && (watchdog_csrr1 & BOARD_MSR_CE),
        "as a critical interrupt: CE and EE off, CSRR1 holds the MSR", watchdog_msr,
        watchdog_csrr1);
  // The watchdog never stops counting, so its status is read in the handler, right after the
  // clear, before a later pair of expiries can set it again.
  check(!(watchdog_tsr_after & BOARD_TSR_WIS), "the handler cleared its status",
        watchdog_tsr_after);
}

// Device accesses go through the boot ROM's TLB: the FPGA window (0xB0000000) is mapped but
// nothing is fitted there.
void test_machine_check() {
  uint32_t v = ops->ReadDevice32(0xB0DEAD00);
  check(taken[1] == 1, "a read that reaches no device is a machine check", taken[1]);
  check(v == 0xffffffffu, "and answers all ones", v);
  check(last_mcsr & BOARD_MCSR_DRB, "MCSR shows a read bus error", last_mcsr);
  ops->WriteDevice16(0xB0DEAD02, 0x1234);
  check(taken[1] == 2, "a write that reaches no device is a machine check", taken[1]);
  check((last_mcsr & (BOARD_MCSR_DWB | BOARD_MCSR_DRB)) == BOARD_MCSR_DWB,
        "MCSR shows a write bus error, the handler having cleared the read", last_mcsr);
  check(ops->ReadSPR(BOARD_SPR_DEAR) == 0xB0DEAD02u, "DEAR holds its address");
  // Outside every window the TLB maps: a data storage exception, not a bus cycle.
  uint32_t storage = taken[2];
  device_access_faults = 1;
  v = ops->ReadDevice32(0xDEAD0000);
  check(taken[2] == storage + 1 && taken[1] == 2 && last_dear == 0xDEAD0000u &&
            !(last_esr & BOARD_ESR_ST) && v == 0xffffffffu,
        "a read outside every mapped window is a data storage exception", taken[2], last_dear);
  device_access_faults = 1;
  ops->WriteDevice8(0xDEAD0001, 1);
  check(taken[2] == storage + 2 && taken[1] == 2 && last_dear == 0xDEAD0001u &&
            (last_esr & BOARD_ESR_ST),
        "a write there too, with ESR[ST]", taken[2], last_esr);
}

void test_kernel_exceptions() {
  uint32_t dummy;
  uint32_t storage_before = taken[2];
  // A 5-byte load from an address outside RAM; the handler steps over it.
  asm volatile("movl 0xB8000000, %0" : "=a"(dummy));
  check(taken[2] == storage_before + 1, "a kernel load outside RAM is a data storage exception",
        taken[2]);
  check(last_dear == 0xB8000000u, "DEAR holds its address", last_dear);
  asm volatile("ud2");
  check(taken[6] == 1, "an illegal instruction is a program exception", taken[6]);
  check(last_esr & BOARD_ESR_PIL, "ESR says illegal instruction", last_esr);

  // Calls to where no code is: a null function pointer, the unmappable page above it, and the
  // reserved range above RAM.  Each is an instruction storage exception at the target; the
  // handler returns to the caller.
  const uint32_t targets[] = {0x00000000u, 0x00000ff0u, 0xB0000000u};
  for (uint32_t target : targets) {
    uint32_t before = taken[3];
    auto fn = reinterpret_cast<void (*)()>(uintptr_t(target));
    asm volatile("call *%0" : : "r"(fn) : "eax", "ecx", "edx", "memory");
    check(taken[3] == before + 1 && last_srr0 == target,
          "a call to where no code is: instruction storage exception at its target", target,
          last_srr0);
  }

  // A host system call from firmware (exit_group, which would end the board) never reaches
  // Linux: it is a program exception at the instruction.
  uint32_t programs = taken[6];
  uint32_t at = 0;
  asm volatile("movl $1f, %0\n\t"
               "1: int $0x80"
               : "=&r"(at)
               : "a"(252), "b"(77)
               : "memory");
  check(taken[6] == programs + 1 && last_srr0 == at,
        "a host system call (int $0x80) is a program exception at it", taken[6], last_srr0);
  check(last_esr & BOARD_ESR_PIL, "ESR says illegal instruction", last_esr);

  // The fast system-call instructions enter the host through its vDSO's return path, so the
  // host keeps no address of them: the exception's SRR0 cannot name them, and the handler goes
  // on at the label after each.  A processor without the instruction in 32-bit code makes it
  // an illegal instruction, the same program exception.
  programs = taken[6];
  asm volatile("pushl %%ebp\n\t"
               "movl $1f, %0\n\t"
               "movl %%esp, %%ebp\n\t"
               "syscall\n"
               "1:\tpopl %%ebp"
               : "=m"(resume_at)
               : "a"(252), "b"(78)
               : "ecx", "edx", "memory");
  check(taken[6] == programs + 1 && (last_esr & BOARD_ESR_PIL),
        "a host system call (syscall) is a program exception", taken[6], last_esr);
  programs = taken[6];
  asm volatile("pushl %%ebp\n\t"
               "movl $1f, %0\n\t"
               "movl %%esp, %%ebp\n\t"
               "sysenter\n"
               "1:\tpopl %%ebp"
               : "=m"(resume_at)
               : "a"(252), "b"(79)
               : "ecx", "edx", "memory");
  check(taken[6] == programs + 1 && (last_esr & BOARD_ESR_PIL),
        "a host system call (sysenter) is a program exception", taken[6], last_esr);

  // Another software interrupt from kernel code reaches a gate the host closes to it: a
  // program exception at the instruction, as in user code, and no storage exception at 0.
  // Each row is one 2-byte instruction the handler steps over.
  struct SoftwareInterrupt {
    const char* name;
    void (*raise)(uint32_t* at);
  };
  const SoftwareInterrupt interrupts[] = {
      {"int $0x81 in kernel code is a program exception at it",
       [](uint32_t* at) { asm volatile("movl $1f, %0\n1: int $0x81" : "=&r"(*at) : : "memory"); }},
      {"int $0x21 in kernel code is a program exception at it",
       [](uint32_t* at) { asm volatile("movl $1f, %0\n1: int $0x21" : "=&r"(*at) : : "memory"); }},
      {"int $0xff in kernel code is a program exception at it",
       [](uint32_t* at) { asm volatile("movl $1f, %0\n1: int $0xff" : "=&r"(*at) : : "memory"); }},
  };
  for (const SoftwareInterrupt& row : interrupts) {
    programs = taken[6];
    uint32_t storage = taken[2];
    last_esr = 0;
    row.raise(&at);
    check(taken[6] == programs + 1 && last_srr0 == at && taken[2] == storage,
          row.name, taken[6], last_srr0);
    check(last_esr & BOARD_ESR_PPR, "ESR says privileged instruction", last_esr);
  }
}

void test_external_interrupt() {
  ops->WriteDCR(kUic2 + 4, 0xFFFF83FF);  // polarity
  ops->WriteDCR(kUic2 + 5, 0x000F83C0);  // trigger
  ops->WriteDCR(kUicb + 4, 0xFC000000);
  ops->WriteDCR(kUicb + 5, 0);
  ops->WriteDCR(kUic2 + 0, 0xFFFFFFFF);
  ops->WriteDCR(kUicb + 0, 0xFFFFFFFF);
  ops->WriteDCR(kUic2 + 2, 0x00000001);  // the test device's input
  ops->WriteDCR(kUicb + 2, 0x04000000);  // UIC2's non-critical output
  ops->WriteDevice32(kTestDevice + 8, 1);
  check(taken[4] == 1, "a raised line is an external interrupt at once", taken[4]);
  check(uicb_masked == 0x04000000u && uic2_masked == 1, "through UICB and UIC2", uicb_masked,
        uic2_masked);
  // Arm with interrupts off and wait with them on in one step, so that the line cannot come
  // before the wait.
  ops->WriteMSR(BOARD_MSR_ME);
  uint64_t before = tb();
  ops->WriteDevice32(kTestDevice + 0x0C, 50000);
  ops->WriteMSR(kKernelMsr | BOARD_MSR_WE);
  check(taken[4] == 2, "a wait ends with the delayed line", taken[4]);
  check(tb() - before >= 50000, "not before its time", uint32_t(tb() - before));
}

// Physical pages of the user program.
constexpr uint32_t kCodePa = 0x00400000, kStackPa = 0x00404000, kDataPa = 0x00408000,
                   kLatePa = 0x0040C000;
constexpr uint32_t kCodeVa = 0x00010000, kStackVa = 0x00080000, kDataVa = 0x00090000,
                   kLateVa = 0x00200000;
constexpr uint32_t kUserId = 1;

void map_user(unsigned slot, uint32_t va, uint32_t pa, uint32_t rights) {
  ops->WriteSPR(BOARD_SPR_MMUCR, kUserId);
  ops->WriteTLB(slot, 1, pa);
  ops->WriteTLB(slot, 2, rights);
  ops->WriteTLB(slot, 0, va | BOARD_TLB0_V | BOARD_TLB0_TS | 0x20);  // 16 KB
}

uint8_t* user_to_kernel(uint32_t va) {
  if (va >= kCodeVa && va < kCodeVa + 0x4000) return (uint8_t*)uintptr_t(kCodePa + va - kCodeVa);
  return nullptr;
}

BoardUserRegisters regs;
BoardUserExit ex;
int executor;

// Runs until an exit other than a preemption (those just continue).
uint32_t run() {
  for (;;) {
    uint32_t kind = ops->RunUserTask(uint32_t(executor), &regs, kUserMsr, &ex);
    if (kind != BOARD_EXIT_PREEMPT) return kind;
  }
}

alignas(16) uint8_t fpu_area[2][BOARD_FPU_STATE_SIZE];

// Two tasks of one AddressSpace, each with its own floating-point save area, interleaved: each
// must find its own x87 register again.
void test_fpu_per_task() {
  BoardUserRegisters task[2] = {};
  const uint32_t numbers[2] = {111, 222};
  for (int i = 0; i < 2; i++) {
    task[i].eip = kCodeVa + 0x800;
    task[i].esp = kStackVa + 0x2000 + 0x800 * uint32_t(i) - 16;
    task[i].eflags = 0x202;
    task[i].ebx = numbers[i];
    task[i].fpu_state = uint32_t(uintptr_t(fpu_area[i]));
  }
  uint32_t kinds[2], results[2];
  // Three rounds: each task loads its number; gives it back; and then, run again from the
  // load with the two save areas exchanged by the kernel in between, gives back the other's.
  for (int round = 0; round < 3; round++) {
    if (round == 2) {
      for (int i = 0; i < 2; i++) {
        task[i].eip = kCodeVa + 0x800;
        task[i].ebx = numbers[i];
        do {
          kinds[i] = ops->RunUserTask(uint32_t(executor), &task[i], kUserMsr, &ex);
        } while (kinds[i] == BOARD_EXIT_PREEMPT);
      }
      uint8_t swap[BOARD_FPU_STATE_SIZE];
      memcpy(swap, fpu_area[0], sizeof swap);
      memcpy(fpu_area[0], fpu_area[1], sizeof swap);
      memcpy(fpu_area[1], swap, sizeof swap);
    }
    for (int i = 0; i < 2; i++) {
      do {
        kinds[i] = ops->RunUserTask(uint32_t(executor), &task[i], kUserMsr, &ex);
      } while (kinds[i] == BOARD_EXIT_PREEMPT);
      results[i] = task[i].ebx;
      if (round == 0)
        check(kinds[i] == BOARD_EXIT_SYSCALL && task[i].eax == 6, "an FPU task loads its number",
              kinds[i], task[i].eax);
    }
    if (round == 1)
      check(kinds[0] == BOARD_EXIT_SYSCALL && results[0] == 111 &&
                kinds[1] == BOARD_EXIT_SYSCALL && results[1] == 222,
            "each task of an AddressSpace keeps its own floating-point registers", results[0],
            results[1]);
    if (round == 2)
      check(kinds[0] == BOARD_EXIT_SYSCALL && results[0] == 222 &&
                kinds[1] == BOARD_EXIT_SYSCALL && results[1] == 111,
            "a save area the kernel rewrote between runs is the state the task runs with",
            results[0], results[1]);
  }
}

void test_user_space() {
  executor = ops->CreateExecutor();
  check(executor >= 1, "an executor starts", uint32_t(executor));
  uint32_t size = uint32_t(user_program_image_end - user_program_image);
  check(size <= 0x4000, "the user program fits its page", size);
  memcpy((void*)uintptr_t(kCodePa), user_program_image, size);
  memset((void*)uintptr_t(kStackPa), 0, 0x4000);
  *(volatile uint32_t*)uintptr_t(kLatePa) = 0x5EED1234;
  map_user(20, kCodeVa, kCodePa, BOARD_TLB2_UR | BOARD_TLB2_UX);
  map_user(21, kStackVa, kStackPa, BOARD_TLB2_UR | BOARD_TLB2_UW);
  map_user(22, kDataVa, kDataPa, BOARD_TLB2_UR);
  ops->WriteSPR(BOARD_SPR_PID, kUserId);
  regs = BoardUserRegisters{};
  regs.eip = kCodeVa;
  regs.esp = kStackVa + 0x4000 - 16;
  regs.eflags = 0x202;

  // A wake-ahead changes nothing the firmware sees, whatever number it names.
  const uint32_t wake[] = {uint32_t(executor), 0, 65, 0xffffffffu};
  for (uint32_t n : wake) ops->WakeExecutor(n);
  uint32_t kind = run();
  const char* text = (const char*)user_to_kernel(regs.ebx);
  check(kind == BOARD_EXIT_SYSCALL && regs.eax == 1, "the program traps to print", kind, regs.eax);
  check(text && regs.ecx == 21 && !memcmp(text, "hello from user space", 21),
        "its trap arguments name the text", regs.ebx, regs.ecx);
  if (text) {
    say(text ? "user says: " : "");
    for (uint32_t i = 0; i < regs.ecx && i < 64; i++) {
      uart_putc(text[i]);
      test_putc(text[i]);
    }
    say("\n");
  }

  // The busy loop: it ends only by preemption, which the decrementer brings.  Each of a few runs
  // must come back after the decrementer expired and within two of its periods, measured with
  // the board's own time base.  The time base is read on both sides of the decrementer write, so
  // that a pause of the host between the two operations can only widen the interval used for the
  // lower bound and only narrow the one used for the upper bound.  The period is long (100 ms)
  // so that the second period leaves a wide margin for the host to deliver the signal and switch
  // back, even on a loaded machine; an exit that waited for some later event than this
  // decrementer expiry would miss it.
  const uint32_t period = 50000000;  // 100 ms of the 500 MHz time base
  ops->WriteSPR(BOARD_SPR_TCR, BOARD_TCR_DIE | BOARD_TCR_ARE);
  ops->WriteSPR(BOARD_SPR_DECAR, period);
  regs.eax = 0x600d;
  for (int round = 0; round < 3; round++) {
    uint32_t ticks_before = taken[10];
    uint32_t spins_before = regs.esi;
    uint64_t before_write = tb();
    ops->WriteSPR(BOARD_SPR_DEC, period);
    uint64_t after_write = tb();
    kind = ops->RunUserTask(uint32_t(executor), &regs, kUserMsr, &ex);
    uint64_t end = tb();
    check(kind == BOARD_EXIT_PREEMPT, "a user busy loop is preempted", kind);
    check(end - before_write >= period, "not before the decrementer expired",
          uint32_t(end - before_write));
    check(end - after_write <= 2 * uint64_t(period), "and within two decrementer periods",
          uint32_t(end - after_write), 2 * period);
    check(taken[10] > ticks_before, "and the decrementer interrupt follows the exit", taken[10]);
    check(regs.eip >= kCodeVa && regs.eip < kCodeVa + size, "inside the program", regs.eip);
    check(regs.esi != spins_before, "which was looping all along", regs.esi);
  }
  *(volatile uint32_t*)uintptr_t(kStackPa + 0x3000) = 1;  // lets the loop end

  kind = run();
  check(kind == BOARD_EXIT_DATA_TLB_MISS && ex.address == kLateVa && ex.access == BOARD_ACCESS_READ,
        "an unmapped read is a data TLB miss with its address", kind, ex.address);
  check(ops->ReadSPR(BOARD_SPR_DEAR) == kLateVa, "DEAR holds it");
  map_user(23, kLateVa, kLatePa, BOARD_TLB2_UR);
  kind = run();
  check(kind == BOARD_EXIT_SYSCALL && regs.eax == 3 && regs.ebx == 0x5EED1234,
        "after the refill the read sees the page", kind, regs.ebx);

  kind = run();
  check(kind == BOARD_EXIT_DATA_STORAGE && ex.address == kDataVa && ex.access == BOARD_ACCESS_WRITE,
        "a write to a read-only page is a data storage exception", kind, ex.address);
  check(ops->ReadSPR(BOARD_SPR_ESR) & BOARD_ESR_ST, "ESR says store");
  map_user(22, kDataVa, kDataPa, BOARD_TLB2_UR | BOARD_TLB2_UW);
  kind = run();
  check(*(volatile uint32_t*)uintptr_t(kDataPa) == 0x77, "the granted write reaches RAM");
  check(kind == BOARD_EXIT_SYSCALL && regs.eax == 4, "the program asks to be stepped", kind);
  check(regs.ebx == 0x1234 && regs.edi == 0xabcd, "its registers are readable", regs.ebx, regs.edi);

  uint32_t eip = regs.eip;
  regs.eax = 10;
  regs.eflags |= 0x100;
  kind = run();
  check(kind == BOARD_EXIT_STEP && regs.eip == eip + 1 && regs.eax == 11, "first step: inc",
        regs.eip, regs.eax);
  kind = run();
  check(kind == BOARD_EXIT_STEP && regs.eip == eip + 4 && regs.eax == 16, "second step: add",
        regs.eip, regs.eax);
  regs.eflags &= ~0x100u;
  kind = run();
  check(kind == BOARD_EXIT_BREAKPOINT && regs.eip == eip + 4, "int3 stops at its address", kind,
        regs.eip);
  regs.eip += 1;
  kind = run();
  check(kind == BOARD_EXIT_PROGRAM && regs.eip == eip + 5, "ud2 is a program exception", kind,
        regs.eip);
  check(ops->ReadSPR(BOARD_SPR_ESR) == BOARD_ESR_PIL, "ESR says illegal instruction",
        ops->ReadSPR(BOARD_SPR_ESR));
  regs.eip += 2;
  kind = run();
  check(kind == BOARD_EXIT_PROGRAM && regs.eip == eip + 12 && regs.eax == 20,
        "a Linux system call from user code is a program exception", kind, regs.eip);
  regs.eip += 2;
  // Each of these faults in the processor the way the system-call trap does (a general
  // protection fault), but is not the trap: a program exception at the instruction, with ESR
  // saying "privileged", and the task's registers as they were.
  struct Privileged {
    const char* what;
    uint32_t length;
  };
  const Privileged privileged[] = {
      {"hlt in user code is a privileged-instruction program exception", 1},
      {"cli in user code is a privileged-instruction program exception", 1},
      {"a software interrupt other than the trap is a program exception", 2},
      {"port input in user code is a privileged-instruction program exception", 2},
      {"a software interrupt to an exception vector is a program exception", 2},
  };
  uint32_t at = eip + 14;
  for (const Privileged& p : privileged) {
    ops->WriteSPR(BOARD_SPR_ESR, 0);
    kind = run();
    check(kind == BOARD_EXIT_PROGRAM && regs.eip == at && regs.eax == 20, p.what, kind, regs.eip);
    check(ops->ReadSPR(BOARD_SPR_ESR) == BOARD_ESR_PPR, "ESR says privileged instruction",
          ops->ReadSPR(BOARD_SPR_ESR));
    at += p.length;
    regs.eip = at;
  }
  kind = run();
  check(kind == BOARD_EXIT_SYSCALL && regs.eax == 5, "the program ends", kind, regs.eax);
  test_fpu_per_task();
  ops->DestroyExecutor(uint32_t(executor));
  kind = ops->RunUserTask(uint32_t(executor), &regs, kUserMsr, &ex);
  check(kind == BOARD_EXIT_LOST, "a destroyed executor cannot run", kind);
  ops->WakeExecutor(uint32_t(executor));
  check(ops->ReadSPR(BOARD_SPR_PVR) == BOARD_PVR_440GX, "and a wake-ahead of it is ignored");
  ops->WriteSPR(BOARD_SPR_TCR, 0);
}

}  // namespace

extern "C" void selftest_vector(uint32_t ivor, BoardInterruptReturn* frame) {
  taken[ivor] = taken[ivor] + 1;
  switch (ivor) {
    case 1:
      last_mcsr = ops->ReadSPR(BOARD_SPR_MCSR);
      ops->WriteSPR(BOARD_SPR_MCSR, last_mcsr);
      break;
    case 2:
      last_dear = ops->ReadSPR(BOARD_SPR_DEAR);
      last_esr = ops->ReadSPR(BOARD_SPR_ESR);
      // A device access the TLB does not translate is taken at the operation's return: the
      // access is over, nothing to step over.
      if (device_access_faults) device_access_faults = 0;
      else ops->WriteSPR(BOARD_SPR_SRR0, ops->ReadSPR(BOARD_SPR_SRR0) + 5);
      break;
    case 3: {
      // A call to nowhere: back to its caller, past the return address it pushed.
      last_srr0 = ops->ReadSPR(BOARD_SPR_SRR0);
      uint32_t* sp = reinterpret_cast<uint32_t*>(uintptr_t(frame->esp));
      ops->WriteSPR(BOARD_SPR_SRR0, sp[0]);
      frame->esp += 4;
      break;
    }
    case 6:
      last_srr0 = ops->ReadSPR(BOARD_SPR_SRR0);
      last_esr = ops->ReadSPR(BOARD_SPR_ESR);
      if (resume_at) {
        ops->WriteSPR(BOARD_SPR_SRR0, resume_at);
        resume_at = 0;
      } else {
        ops->WriteSPR(BOARD_SPR_SRR0, ops->ReadSPR(BOARD_SPR_SRR0) + 2);
      }
      break;
    case 4:
      uicb_masked = ops->ReadDCR(kUicb + 6);
      uic2_masked = ops->ReadDCR(kUic2 + 6);
      ops->WriteDevice32(kTestDevice + 8, 0);
      ops->WriteDCR(kUic2 + 0, 0x00000001);
      ops->WriteDCR(kUicb + 0, 0x04000000);
      break;
    case 10:
      ops->WriteSPR(BOARD_SPR_TSR, BOARD_TSR_DIS);
      break;
    case 11:
      ops->WriteSPR(BOARD_SPR_TCR, 0);
      ops->WriteSPR(BOARD_SPR_TSR, BOARD_TSR_FIS);
      break;
    case 12:
      watchdog_msr = ops->ReadMSR();
      watchdog_csrr1 = ops->ReadSPR(BOARD_SPR_CSRR1);
      ops->WriteSPR(BOARD_SPR_TCR, 0);
      ops->WriteSPR(BOARD_SPR_TSR, BOARD_TSR_ENW | BOARD_TSR_WIS);
      watchdog_tsr_after = ops->ReadSPR(BOARD_SPR_TSR);
      break;
    default:
      break;
  }
}

extern "C" void selftest_main(const BoardOps* board) {
  ops = board;
  if (ops->magic != BOARD_OPS_MAGIC || ops->version != BOARD_OPS_VERSION) {
    ops->WriteDevice32(kTestDevice + 4, 2);
  }
  uart_init();
  say("machine self-test\n");
  set_vectors();
  check(ops->ReadSPR(BOARD_SPR_PVR) == BOARD_PVR_440GX, "PVR reads the 440GX");
  test_decrementer();
  test_timer_interrupts();
  test_machine_check();
  test_kernel_exceptions();
  test_external_interrupt();
  test_user_space();
  say(failures ? "FAIL selftest\n" : "PASS selftest\n");
  ops->WriteDevice32(kTestDevice + 4, failures ? 1 : 0);
}
