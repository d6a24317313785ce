// Where the scenario's program and its kernel side meet.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x100000, kStackPages = 2;
constexpr uint32_t kResultsVa = 0x200000;
constexpr uint32_t kHeapVa = 0x300000, kHeapPages = 24;

// Mode 0 runs the script and the C library's checks; mode 1 (a second AddressSpace) opens a
// file of its own and ends on a failed assertion.
struct ProgramResults {
  uint32_t Mode;            // written by the kernel before the program starts
  uint32_t Done;
  uint32_t HandlerRan;      // mode 1: an exit handler ran (it must not, after an assertion)
  uint32_t OwnDescriptor;   // mode 1: the descriptor its first open got
  uint32_t ScriptLines[2];  // lines run without a file system and on the fixture file system
  uint32_t Failures;        // checks of the program's own that failed
  char FirstFailure[64];
};
