// The board-support entries the kernel core calls: timing, the watchdog, the idle wait and the
// interrupt level that follows the running task.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

// The standard tick: its rate and its length as a 64-bit binary fraction of a second.
void BSP_GetTickRate(uint32_t* ticks_per_second, uint32_t* second, uint32_t* length_high,
                     uint32_t* length_low);
// Time-base ticks per standard tick; 0 on a board without a decrementer tick.
uint32_t BSP_GetDecrementerInterval();
// Time-base ticks per second (BSP_TimeBaseFrequency).
uint32_t BSP_GetTimeBaseFrequency();
uint64_t BSP_ReadTimeBase();
void BSP_KickWatchdog();
// One pass of the Idle task: the serial idle poll, then the wait state until an interrupt.
void BSP_Idle();

// The interrupt level (0 to 511) that the controllers are programmed for.
Error SetInterruptLevel(uint32_t level);
Error RaiseInterruptLevel(uint32_t priority);

// The interrupt-controller framework's side of the level, bound weakly: the greatest level in
// use by a source that is not above level (0 when none), and the re-programming of every
// registered controller.  Without the framework no source has a level.
uint32_t InterruptLevelFloor(uint32_t level) __attribute__((weak));
Error ReprogramInterruptControllers(uint32_t level) __attribute__((weak));
// The words of the level state, for inspection.
struct InterruptLevelState {
  uint32_t Requested;  // the level last set
  uint32_t Applied;    // the level the controllers are programmed for
  uint32_t Raised;     // a pending raise, dropped by the next SetInterruptLevel
};
extern InterruptLevelState InterruptLevels;

constexpr uint32_t kTimeBaseFrequency = 500000000;
// Time-base ticks per second: kTimeBaseFrequency until the board computes its clocks.
extern uint32_t BSP_TimeBaseFrequency;
constexpr uint32_t kStandardTickRate = 60;
