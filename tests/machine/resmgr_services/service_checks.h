// The callback service and the request/reply framework checked the same way in the kernel and
// in an AddressSpace: the image's initial task serves, a client task of the same image calls.
#pragma once

#include <stdint.h>

enum ServiceCheck : uint32_t {
  kNoErrorHandler,
  kNoErrorHandlerNoActivity,
  kPollNothing,
  kCallAnswered,
  kMessageRemoves,
  kPeerClosedRemoves,
  kPeerClosedClosedOnce,
  kNotifyRuns,
  kOwnTaskStartHook,
  kOwnTaskServes,
  kConnectWithSizes,
  kConnectBuffersSet,
  kSetupAgain208,
  kOpenConnection208,
  kConnectWithoutSizes,
  kSetupSizeZero,
  kSetupThenWorks,
  kListenerMinusOne,
  kCloseUnknown,
  kCloseWithoutObject,
  kCloseKnown,
  kCloseClosesOnce,
  kClientGoneRemoved,
  kNumbersNotReused,
  kShortReplyBuffer,
  kNoRoomForReply,
  kStillServes,
  kServiceCheckCount
};

extern const char* const kServiceCheckNames[kServiceCheckCount];

typedef void (*ServiceReport)(uint32_t check, bool ok, uint32_t a, uint32_t b);
// Runs every check once in the calling task, which must be a library task.
void RunServiceChecks(ServiceReport report);

// Every index the image's CloseObject begins to close while the log is on (the scenario wraps
// BeginCloseObject to fill it).
extern uint32_t CloseLog[32];
extern uint32_t CloseLogCount;
extern bool CloseLogOn;
