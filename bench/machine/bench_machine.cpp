// Measures, on the board, what firmware pays for the board's operations: a device register
// read and a time-base read from the kernel image, a user trap round trip through an executor,
// and a time-base read in user code (one run of many reads, ended by one trap).  Times come from
// the time base (2 ns per tick in real clock mode) and are printed through the test device.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bench/bench_line.h"
#include "machine/abi/board_abi.h"

extern "C" const uint8_t user_program_image[], user_program_image_end[];

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
const BoardOps* ops;

void print(const char* text) {
  for (const char* p = text; *p; p++) ops->WriteDevice8(kTestDevice, uint8_t(*p));
}

void report(const char* name, uint64_t ticks, uint32_t count) {
  char line[96];
  FormatBenchLine(line, sizeof line, name, ticks, count);
  print(line);
}

}  // namespace

extern "C" void bench_main(const BoardOps* board) {
  ops = board;
  if (ops->ReadDevice32(kTestDevice + 0x14) != 0) print("note: virtual clock; figures are not host time\n");

  const uint32_t reads = 200000;
  uint64_t t0 = ops->ReadTimeBase();
  for (uint32_t i = 0; i < reads; i++) (void)ops->ReadDevice32(kTestDevice + 0x10);
  report("device_register_read", ops->ReadTimeBase() - t0, reads);

  // The kernel's time-base read (an operation of the board).
  const uint32_t tb_reads = 200000;
  t0 = ops->ReadTimeBase();
  for (uint32_t i = 0; i < tb_reads; i++) (void)ops->ReadTimeBase();
  report("kernel_timebase_read", ops->ReadTimeBase() - t0, tb_reads);

  int executor = ops->CreateExecutor();
  if (executor < 1) {
    print("FAIL no executor\n");
    ops->WriteDevice32(kTestDevice + 4, 1);
  }
  const uint32_t code_pa = 0x00400000, stack_pa = 0x00404000;
  memcpy((void*)uintptr_t(code_pa), user_program_image,
         size_t(user_program_image_end - user_program_image));
  ops->WriteSPR(BOARD_SPR_MMUCR, 1);
  ops->WriteTLB(20, 1, code_pa);
  ops->WriteTLB(20, 2, BOARD_TLB2_UR | BOARD_TLB2_UX);
  ops->WriteTLB(20, 0, 0x00010000 | BOARD_TLB0_V | BOARD_TLB0_TS | 0x20);
  ops->WriteTLB(21, 1, stack_pa);
  ops->WriteTLB(21, 2, BOARD_TLB2_UR | BOARD_TLB2_UW);
  ops->WriteTLB(21, 0, 0x00080000 | BOARD_TLB0_V | BOARD_TLB0_TS | 0x20);
  ops->WriteSPR(BOARD_SPR_PID, 1);

  BoardUserRegisters regs = {};
  regs.eip = 0x00010000;
  regs.esp = 0x00083ff0;
  regs.eflags = 0x202;
  BoardUserExit ex;
  const uint32_t msr = BOARD_MSR_PR | BOARD_MSR_EE | BOARD_MSR_CE | BOARD_MSR_ME;
  for (int i = 0; i < 1000; i++) ops->RunUserTask(uint32_t(executor), &regs, msr, &ex);  // warm up
  const uint32_t traps = 50000;
  uint32_t done = 0;
  t0 = ops->ReadTimeBase();
  while (done < traps)
    if (ops->RunUserTask(uint32_t(executor), &regs, msr, &ex) == BOARD_EXIT_SYSCALL) done++;
  report("user_trap_round_trip", ops->ReadTimeBase() - t0, traps);

  // The same time-base reads from user code, in one run that ends in a trap.
  BoardUserRegisters reader = {};
  reader.eip = 0x00010000;
  reader.esp = 0x00083ff0;
  reader.eflags = 0x202;
  reader.eax = 2;
  reader.ecx = tb_reads * 10;
  t0 = ops->ReadTimeBase();
  uint32_t kind;
  while ((kind = ops->RunUserTask(uint32_t(executor), &reader, msr, &ex)) == BOARD_EXIT_PREEMPT) {
  }
  uint64_t spent = ops->ReadTimeBase() - t0;
  if (kind == BOARD_EXIT_SYSCALL) report("user_timebase_read", spent, tb_reads * 10);
  else {
    char line[96];
    snprintf(line, sizeof line, "user_timebase_read: the reading run ended in exit %u at 0x%x\n",
             kind, ex.address);
    print(line);
  }
  ops->DestroyExecutor(uint32_t(executor));
  ops->WriteDevice32(kTestDevice + 4, 0);
}
