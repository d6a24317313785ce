// Where the scenario's program and its kernel side meet.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x100000, kStackPages = 2;
constexpr uint32_t kResultsVa = 0x200000;
constexpr uint32_t kHeapVa = 0x300000, kHeapPages = 24;

struct ProgramResults {
  uint32_t Done;
  uint32_t ScriptLines[2];  // lines run without a file system and on the fixture file system
  uint32_t Failures;        // checks of the program's own that failed
  char FirstFailure[64];
};
