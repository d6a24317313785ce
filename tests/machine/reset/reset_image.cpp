// Resets of the board: a core reset requested through DBCR0, then a watchdog that is never
// kicked (a core reset too), then a chip reset through DBCR0, which ends the board with its
// restart status.  RAM survives a core reset, so a word outside the image counts the boots.
#include <stdint.h>

#include "machine/abi/board_abi.h"

namespace {
alignas(16) uint8_t stack[16384];
const BoardOps* ops;
volatile uint32_t* const boots = (volatile uint32_t*)0x00800000;
constexpr uint32_t kMagic = 0x5EB00700;

void print(const char* text) {
  for (const char* p = text; *p; p++) ops->WriteDevice8(0xD0000000, uint8_t(*p));
}
void finish(bool ok, const char* text) {
  print(ok ? "PASS " : "FAIL ");
  print(text);
  print("\n");
  ops->WriteDevice32(0xD0000004, ok ? 0 : 1);
}
}  // namespace

extern "C" void reset_main(const BoardOps* board) {
  ops = board;
  uint32_t boot = (*boots & 0xFFFFFF00u) == kMagic ? (*boots & 0xFF) + 1 : 1;
  *boots = kMagic | boot;
  uint32_t tsr = ops->ReadSPR(BOARD_SPR_TSR);
  if (boot == 1) {
    print("boot 1: core reset through DBCR0\n");
    ops->WriteSPR(BOARD_SPR_DBCR0, 0x10000000);
    finish(false, "reset: DBCR0 did not reset");
  } else if (boot == 2) {
    print("boot 2: the watchdog is left to expire\n");
    ops->WriteSPR(BOARD_SPR_TSR, 0xFFFFFFFF);
    // Shortest period, core reset on the third expiry, no watchdog interrupt.
    ops->WriteSPR(BOARD_SPR_TCR, 0x10000000);
    ops->WriteMSR(BOARD_MSR_EE | BOARD_MSR_CE | BOARD_MSR_ME);
    for (int i = 0; i < 1000; i++) ops->WaitForInterrupt();
    finish(false, "reset: the watchdog did not reset");
  } else {
    bool recorded = (tsr & BOARD_TSR_WRS) == 0x10000000;
    bool ok = boot == 3 && recorded && ops->ReadSPR(BOARD_SPR_TCR) == 0;
    print(ok ? "ok three boots, the last after a watchdog core reset\n"
             : "FAIL reset: three boots, the last after a watchdog core reset\n");
    // The chip reset ends the board: its runner sees the restart status.
    ops->WriteSPR(BOARD_SPR_DBCR0, 0x20000000);
    finish(false, "reset: a chip reset through DBCR0 did not end the board");
  }
}

extern "C" __attribute__((section(".text.entry"), naked)) void ResetEntry() {
  asm volatile(
      "movl 4(%%esp), %%eax\n"
      "movl %0, %%esp\n"
      "subl $12, %%esp\n"
      "pushl %%eax\n"
      "call reset_main\n" ::"i"(stack + sizeof stack));
}
