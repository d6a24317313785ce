// The scenario's view of every close its image begins: BeginCloseObject is wrapped at link time.
#include <stdint.h>

#include "kernel/objects/types.h"
#include "tests/machine/resmgr_services/service_checks.h"

extern "C" Error __real__Z16BeginCloseObjectjjj(Object space, uint32_t index, uint32_t refuse);
extern "C" Error __wrap__Z16BeginCloseObjectjjj(Object space, uint32_t index, uint32_t refuse) {
  if (CloseLogOn && CloseLogCount < sizeof CloseLog / sizeof CloseLog[0])
    CloseLog[CloseLogCount++] = index;
  return __real__Z16BeginCloseObjectjjj(space, index, refuse);
}
