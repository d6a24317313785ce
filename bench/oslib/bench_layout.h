// The words the OS library benchmark's program and its kernel side share.
#pragma once

#include <stdint.h>

constexpr uint32_t kBenchProgramVa = 0x10000;
constexpr uint32_t kBenchStackVa = 0x100000, kBenchStackPages = 2;
constexpr uint32_t kBenchResultsVa = 0x200000;
constexpr uint32_t kBenchHeapVa = 0x300000, kBenchHeapPages = 4;

enum BenchFigure : uint32_t {
  kMutexUncontended,   // one lock and one unlock of a free TaskMutex
  kMutexHandOver,      // one hand-over of a contended TaskMutex between two tasks
  kStubRoundTrip,      // one stub call (GetTaskUniqueId through the trap)
  kErrnoCall,          // one call that writes errno (register 14 through the task page)
  kStaticCall,         // the same call writing a plain static
  kFigureCount
};

struct BenchResults {
  uint32_t Done;
  uint32_t Failed;
  uint32_t Stage;                  // the figure being measured
  uint32_t Count[kFigureCount];
  int32_t Seconds[kFigureCount];   // elapsed library-clock time of the whole loop
  uint32_t Fraction[kFigureCount];
};
