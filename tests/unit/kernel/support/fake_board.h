// A board for host tests of the kernel core: special-purpose registers and the MSR as plain
// words, a time base that counts calls, and the cache, TLB and wait operations as no-ops.
#pragma once

#include <stdint.h>

#include "machine/abi/board_abi.h"

struct FakeBoard {
  uint32_t spr[1024];
  uint32_t msr;
  uint64_t time_base;
  uint32_t time_step;  // added at every read of the lower half
  uint32_t watchdog_kicks;
  uint32_t waits;
};

extern FakeBoard fake_board;
// Installs the fake table as the kernel's board operations and clears its state.
void InstallFakeBoard();
