// Where the scenario's library program and the kernel side meet: the addresses of the
// program's private pages in each space, and its result record.
#pragma once

#include <stdint.h>

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x100000, kStackPages = 2;
constexpr uint32_t kResultsVa = 0x200000;
constexpr uint32_t kHeapVa = 0x300000, kHeapPages = 4;

enum ProgramCheck : uint32_t {
  kLibraryStarted,
  kNoTrapUncontended,
  kMutexFreeAgain,
  kHeapTasksMade,
  kFirstTakesMutex,
  kForeignUnlock140,
  kWaiterFlagAndWaiters,
  kHandedInTurn,
  kOwnErrnoAndKeys,
  kMutexFreeAtEnd,
  kSlotCompaction,
  kDestructorOnce,
  kNoDestructorForZero,
  kCheckSuccessHalts,
  kCheckSuccessReturns,
  kSleepHundred,
  kSleepNegative,
  kTimeTable,
  kNotifyEntersVector,
  kRegistersIntact,
  kEntryReturnExits,
  kCheckCount
};

struct ProgramResults {
  uint32_t Done;
  uint32_t Checks[kCheckCount];  // 1 passed, 2 failed, 0 not reached
  uint32_t Values[kCheckCount];  // a value shown with a failure
  uint32_t Started;              // the program's own counter of started workers
  uint32_t KeyValueOfSlot1;
  uint32_t ExitOrder[4];         // the exit handlers in the order they ran
  uint32_t ExitRuns;
};
