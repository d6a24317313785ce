// Where the procure benchmark's program and its measurer meet.
#pragma once

#include <stdint.h>

constexpr uint32_t kBenchVa = 0x10000;
constexpr uint32_t kBenchStackVa = 0x100000, kBenchStackPages = 2;
constexpr uint32_t kBenchResultsVa = 0x200000;
constexpr uint32_t kBenchHeapVa = 0x300000, kBenchHeapPages = 4;
constexpr char kBenchName[] = "BenchLink";

struct BenchResults {
  uint32_t Rounds;  // set by the measurer
  uint32_t Warm;    // the program made its first procure and halted
  uint32_t Done;    // the program made its rounds
  int32_t Failure;  // the first status that was not Success
  int32_t Seconds;  // the rounds' time on the space's library clock (the HighResTimer)
  uint32_t Fraction;
};
