// Clocks: the drivers that supply time ("StandardTick", "HighResTimer"), Clock objects with
// their alarms and overrun counts, and the kernel's tick routines.
#pragma once

#include <stdint.h>

#include "kernel/error.h"
#include "kernel/types.h"

struct KernelObject;

// The Clock class's methods.
int IsClockResource(KernelObject* clock);
Error CloseClock(KernelObject* clock, Object* output);
Error MoveClock(KernelObject* source, KernelObject* destination);
int32_t ConsumeClock(KernelObject* clock, int32_t delta);
