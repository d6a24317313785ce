// An idle board: the kernel image runs a user task through a burst of traps (so that both the
// board and the executor have learnt to spin), then waits for a decrementer alarm 10 s away.
// bench/run samples the processor time of the board and its executor while it waits.
#include <stdint.h>
#include <string.h>

#include "machine/abi/board_abi.h"

extern "C" const uint8_t user_program_image[], user_program_image_end[];

namespace {

constexpr uint32_t kTestDevice = 0xD0000000;
const BoardOps* ops;

void print(const char* text) {
  for (const char* p = text; *p; p++) ops->WriteDevice8(kTestDevice, uint8_t(*p));
}

}  // namespace

constexpr uint32_t kHalfWait = 5u * 500000000u;  // 5 s of the 500 MHz time base
volatile int alarms;

// The decrementer's vector: the alarm is two decrementer periods of 5 s (the 32-bit
// decrementer holds at most 8.6 s); after the second the board stops.
extern "C" __attribute__((aligned(16), used)) void idle_alarm() {
  ops->WriteSPR(BOARD_SPR_TSR, BOARD_TSR_DIS);
  alarms = alarms + 1;
  if (alarms == 2) {
    print("idle_alarm\n");
    ops->WriteDevice32(kTestDevice + 4, 0);
  }
  ops->WriteSPR(BOARD_SPR_DEC, kHalfWait);
  ops->WriteMSR(BOARD_MSR_EE | BOARD_MSR_CE | BOARD_MSR_ME | BOARD_MSR_WE);
  for (;;) {
  }
}

extern "C" void bench_main(const BoardOps* board) {
  ops = board;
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
  for (int i = 0; i < 20000; i++) ops->RunUserTask(uint32_t(executor), &regs, msr, &ex);
  ops->WakeExecutor(uint32_t(executor));  // and a wake-ahead that no run follows

  ops->WriteSPR(BOARD_SPR_IVPR, 0);
  ops->WriteSPR(BOARD_SPR_IVOR0 + 10, uint32_t(uintptr_t(&idle_alarm)));
  ops->WriteSPR(BOARD_SPR_TCR, BOARD_TCR_DIE);
  ops->WriteSPR(BOARD_SPR_DEC, kHalfWait);
  print("idle_begins\n");
  ops->WriteMSR(BOARD_MSR_EE | BOARD_MSR_CE | BOARD_MSR_ME | BOARD_MSR_WE);
  print("FAIL the wait ended without the alarm\n");
  ops->WriteDevice32(kTestDevice + 4, 1);
}
