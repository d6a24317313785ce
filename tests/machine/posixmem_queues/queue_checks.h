// The checks of the queue program and the words the two sides exchange.
#pragma once

#include <stdint.h>

enum QueueCheck : uint32_t {
  kPoolStarted,
  kSeventeenthRefused,
  kAllBlocksOwned,
  kFreedBlockAgain,
  kSharedTooLarge,
  kBadFlagsRefused,
  kEarlyMessagesTaken,
  kFifoUnderReceivers,
  kEveryReceiverTook,
  kSharedCreated,
  kViewAttached,
  kViewElsewhere,
  kBlocksArrive,
  kBlockContents,
  kCheckCount
};

enum QueueWord : uint32_t {
  kWordRegion,      // the shared queue's region (the creator's handle, then the viewer's)
  kWordAvailable,   // its counting semaphore
  kWordLock,        // its binary semaphore
  kWordMapping,     // where the creator mapped the region
  kWordViewMapping, // where the viewer mapped it
  kWordBlockOffset, // first of three: the offsets of the sent blocks from the mapping
};

constexpr uint32_t kModeCreator = 1, kModeViewer = 2;
constexpr uint32_t kPauseQueueMade = 1, kPauseViewReady = 2, kPauseSent = 3;
constexpr uint32_t kSharedBlocks = 3;
