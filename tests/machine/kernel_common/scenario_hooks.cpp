// The test hooks of scenario images, linked only into them: the deterministic preemption
// source.  The kernel's own RescheduleDue is weak; this counting form takes its place.
#include "kernel/scheduling/scheduler.h"

volatile uint32_t RescheduleTestCountdown;

bool RescheduleDue() { return CountedRescheduleDue(); }
