// The results page of the service checks' AddressSpace program.
#pragma once

#include <stdint.h>

#include "tests/machine/resmgr_services/service_checks.h"

constexpr uint32_t kProgramVa = 0x10000;
constexpr uint32_t kStackVa = 0x100000, kStackPages = 2;
constexpr uint32_t kResultsVa = 0x200000;
constexpr uint32_t kHeapVa = 0x300000, kHeapPages = 4;

struct ProgramResults {
  uint32_t Done;
  uint32_t Checks[kServiceCheckCount];  // 1 passed, 2 failed, 0 not reached
  uint32_t A[kServiceCheckCount], B[kServiceCheckCount];
};
