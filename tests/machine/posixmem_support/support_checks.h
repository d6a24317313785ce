// The checks of the servers' routines program.
#pragma once

#include <stdint.h>

enum SupportCheck : uint32_t {
  kMtuAfterFailure,
  kMtuAskedOnce,
  kSleepZero,
  kSleepHalfSecond,
  kSleepOneSecond,
  kTaskControlRefused,
  kTaskControlWordsKept,
  kTrfsLocksNest,
  kTrfsFailureHalts,
  kPoolStarted,
  kTraceStartsAsEachCaseSays,
  kFillOffLeavesMemory,
  kCheckCount
};
