// Shared interrupt vectors: per vector, the drivers' handlers in groups of equal priority,
// offered from the most urgent group down, taking turns within a group.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/processor/exception_frame.h"

struct ForwardedInterruptHandler {
  // Answers 0 when it claimed the interrupt.
  int (*Routine)(ExceptionFrame* frame, ForwardedInterruptHandler* handler);
  uint32_t Argument;
  uint32_t Vector;
  ForwardedInterruptHandler* Next;       // ring of the handlers of one priority
  int32_t Priority;                      // larger is offered first
  ForwardedInterruptHandler* Turn;       // in a group's first record: offered first next time
  ForwardedInterruptHandler* NextGroup;  // first record of the next lower group
};

Error InstallForwardedInterruptHandler(ForwardedInterruptHandler* handler);
Error SetForwardedInterruptEnabled(ForwardedInterruptHandler* handler, uint32_t on);
