// An image that starts one executor, says so, and then waits for ever with interrupts enabled:
// the board's life-cycle tests stop it from outside.
#include <stdint.h>
#include <stdio.h>

#include "machine/abi/board_abi.h"

namespace {
alignas(16) uint8_t stack[16384];
const BoardOps* ops;
void print(const char* text) {
  for (const char* p = text; *p; p++) ops->WriteDevice8(0xD0000000, uint8_t(*p));
}
}  // namespace

extern "C" void idle_main(const BoardOps* board) {
  ops = board;
  char line[64];
  snprintf(line, sizeof line, "ready %d\n", int(ops->CreateExecutor()));
  print(line);
  ops->WriteMSR(BOARD_MSR_EE | BOARD_MSR_CE | BOARD_MSR_ME);
  for (;;) ops->WaitForInterrupt();
}

extern "C" __attribute__((section(".text.entry"), naked)) void ResetEntry() {
  asm volatile(
      "movl 4(%%esp), %%eax\n"
      "movl %0, %%esp\n"
      "subl $12, %%esp\n"
      "pushl %%eax\n"
      "call idle_main\n" ::"i"(stack + sizeof stack));
}
