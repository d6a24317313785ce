/*
 * Answers the Clock class's methods with constants, reading and changing no object.
 */
#include "kernel/clock.h"

int IsClockResource(KernelObject*) { return 0; }
Error CloseClock(KernelObject*, Object*) { return Success; }
Error MoveClock(KernelObject*, KernelObject*) { return Success; }
int32_t ConsumeClock(KernelObject*, int32_t) { return 1; }
