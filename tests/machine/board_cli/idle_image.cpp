// An image that starts two executors, says so, and then waits for ever with interrupts enabled:
// the board's life-cycle tests stop it from outside, with a signal or through the console: "d"
// destroys the first executor and says so; "r" runs user code in the first executor (nothing
// is mapped, so a sound executor comes back at once with an instruction TLB miss) and says how
// the run ended; any other byte asks the test device for exit status 7 while the executors
// still run.
#include <stdint.h>
#include <stdio.h>

#include "machine/abi/board_abi.h"

namespace {
alignas(16) uint8_t stack[16384];
const BoardOps* ops;
constexpr uint32_t kTestDevice = 0xD0000000;
constexpr uint32_t kUart0 = 0xE0000200;
constexpr uint32_t kUic0 = 0x0C0, kUicb = 0x200;

void print(const char* text) {
  for (const char* p = text; *p; p++) ops->WriteDevice8(kTestDevice, uint8_t(*p));
}

// The console's receive interrupt, through UIC0 and the root controller.
void route_console_input() {
  ops->WriteDevice8(kUart0 + 3, 0x03);  // 8N1
  ops->WriteDevice8(kUart0 + 2, 0x00);  // no FIFO: every byte interrupts
  ops->WriteDevice8(kUart0 + 1, 0x01);  // received data available
  ops->WriteDCR(kUic0 + 4, 0xFFFFFE00);  // polarity as the board wires the inputs
  ops->WriteDCR(kUic0 + 5, 0);
  ops->WriteDCR(kUicb + 4, 0xFC000000);
  ops->WriteDCR(kUicb + 5, 0);
  ops->WriteDCR(kUic0 + 0, 0xFFFFFFFF);
  ops->WriteDCR(kUicb + 0, 0xFFFFFFFF);
  ops->WriteDCR(kUic0 + 2, 0x80000000);  // UART0
  ops->WriteDCR(kUicb + 2, 0x40000000);  // UIC0's non-critical output
}

void wait_for_ever() {
  ops->WriteMSR(BOARD_MSR_EE | BOARD_MSR_CE | BOARD_MSR_ME);
  for (;;) ops->WaitForInterrupt();
}
}  // namespace

// Entered from the external-input vector; it never returns, and the next byte enters it again
// on the stack below.
extern "C" void console_input() {
  uint8_t c = ops->ReadDevice8(kUart0);  // reading it ends the interrupt
  ops->WriteDCR(kUic0 + 0, 0x80000000);
  ops->WriteDCR(kUicb + 0, 0x40000000);
  if (c == 'd') {
    ops->DestroyExecutor(1);
    print("destroyed 1\n");
    wait_for_ever();
  }
  if (c == 'r') {
    static BoardUserRegisters regs;
    static BoardUserExit exit;
    regs = BoardUserRegisters{};
    regs.eip = 0x10000;
    regs.esp = 0x20000;
    uint32_t kind = ops->RunUserTask(1, &regs, 0, &exit);
    char line[32];
    snprintf(line, sizeof line, "ran 1: exit %u\n", unsigned(kind));
    print(line);
    wait_for_ever();
  }
  ops->WriteDevice32(kTestDevice + 4, 7);
  for (;;) {
  }
}

// Vectors start on a 16-byte boundary.
extern "C" __attribute__((naked, aligned(16))) void external_vector() {
  asm volatile(
      "andl $-16, %esp\n"
      "call console_input\n");
}

extern "C" void idle_main(const BoardOps* board) {
  ops = board;
  char line[64];
  int first = ops->CreateExecutor();
  int second = ops->CreateExecutor();
  snprintf(line, sizeof line, "ready %d %d\n", first, second);
  ops->WriteSPR(BOARD_SPR_IVPR, 0);
  ops->WriteSPR(BOARD_SPR_IVOR0 + 4, uint32_t(uintptr_t(external_vector)));
  route_console_input();
  print(line);
  wait_for_ever();
}

extern "C" __attribute__((section(".text.entry"), naked)) void ResetEntry() {
  asm volatile(
      "movl 4(%%esp), %%eax\n"
      "movl %0, %%esp\n"
      "subl $12, %%esp\n"
      "pushl %%eax\n"
      "call idle_main\n" ::"i"(stack + sizeof stack));
}
