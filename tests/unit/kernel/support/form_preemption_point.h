// The preemption point of host test binaries that run kernel-space forms: it plays the main
// loop's pass for a form that parks (counting the parks) and arms the next forced reschedule.
#pragma once

#include <stdint.h>

extern uint32_t form_parks;
extern uint32_t form_rearm;  // the countdown a parked form finds when it runs again
