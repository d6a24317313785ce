// What the kernel side of the memory-and-queue scenarios and their library program share: the
// program's private ranges in its AddressSpace, the objects it finds there, and the results page
// through which it reports and through which the two sides take turns.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x800000, kStackPages = 2;
constexpr uint32_t kResultsVa = 0x900000;
constexpr uint32_t kHeapVa = 0xA00000, kHeapPages = 8;
constexpr uint32_t kPoolVa = 0x1000000, kPoolLength = 0x100000;  // 64 pages, unmapped
constexpr uint32_t kSpacePage = 0x4000;

// Objects of the program's table beside the library's standard ones.
constexpr uint32_t kPoolRegionIndex = 11;   // the virtual region that opens the pool
constexpr uint32_t kExtraObjectIndex = 12;  // the scenario's own object (a physical region, ...)
constexpr uint32_t kExtraObjectIndex2 = 13;
constexpr uint32_t kExtraObjectIndex3 = 14;

constexpr uint32_t kResultChecks = 64;

struct ProgramResults {
  uint32_t Mode;        // set by the kernel before the start: which part of the program runs
  uint32_t Done;        // 1 when the program finished
  uint32_t Pause;       // the program's pause number while it waits halted for the kernel
  uint32_t PauseSeen;   // the last pause the kernel looked at
  uint32_t Checks[kResultChecks];  // 1 passed, 2 failed, 0 not reached
  uint32_t Values[kResultChecks];  // a value shown with a failure
  uint32_t Words[64];   // free-form words the kernel looks at
  char Console[512];    // nothing here: the console goes to the board
};
