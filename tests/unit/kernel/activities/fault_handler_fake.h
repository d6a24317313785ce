// A fault handler for the transfer tests: it keeps the last fault offered to it and answers as
// the test says (the faulting activity's status when it took the fault, or why it could not).
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/objects/object.h"

struct FaultOffer {
  int offers;
  KernelObject* space_object;
  uint32_t address;
  uint32_t access;
  KernelObject* activity;
  bool stop;
  Error error;
};
extern FaultOffer LastFault;
extern int32_t FaultAnswer;
