/*
 * Passes the result through after allowing preemption; a pending reschedule is counted, cleared
 * and followed by a new countdown.
 */
#include "tests/unit/kernel/support/form_preemption_point.h"

#include "kernel/scheduling/scheduler.h"

uint32_t form_parks;
uint32_t form_rearm;

extern "C" int32_t PreemptionPoint(int32_t result) {
  PreemptionAllowed = 1;
  if (RescheduleRequested) {
    form_parks++;
    RescheduleRequested = 0;
    RescheduleTestCountdown = form_rearm;
  }
  return result;
}
