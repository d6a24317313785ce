// The checks of the heap-growth scenario, in the order of the program's results.
#pragma once

enum HeapCheck : uint32_t {
  kPoolStarted,
  kFirstGrowth,
  kFirstGrowthSize,
  kFirstGrowthPages,
  kFirstGrowthWritable,
  kSecondGrowth,
  kSecondGrowthPages,
  kTooLargeRefused,
  kTooLargeLeavesPagesAndPool,
  kWithinTheBreak,
  kCheckCount
};
