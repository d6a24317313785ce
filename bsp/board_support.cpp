// Timing, watchdog and idle entries of the board support, written against the board's
// operation table.
#include "kernel/board/bsp.h"
#include "kernel/processor/processor.h"
#include "kernel/hooks/serial_hooks.h"


void BSP_GetTickRate(uint32_t* ticks_per_second, uint32_t* second, uint32_t* length_high,
                     uint32_t* length_low) {
  // 2^64 / 60 as a binary fraction of one second.
  if (ticks_per_second) *ticks_per_second = kStandardTickRate;
  if (second) *second = 0;
  if (length_high) *length_high = 0x04444444;
  if (length_low) *length_low = 0x44444444;
}

// The time-base frequency: the board's nominal rate until the clocks are computed from the PLL.
uint32_t BSP_TimeBaseFrequency = kTimeBaseFrequency;

uint32_t BSP_GetTimeBaseFrequency() { return BSP_TimeBaseFrequency; }

uint32_t BSP_GetDecrementerInterval() { return BSP_TimeBaseFrequency / kStandardTickRate; }

uint64_t BSP_ReadTimeBase() { return BoardOperations->ReadTimeBase(); }

void BSP_KickWatchdog() {
  // Writing ones clears the watchdog's next-expiry and interrupt status.
  BoardOperations->WriteSPR(BOARD_SPR_TSR, BOARD_TSR_ENW | BOARD_TSR_WIS);
}

void BSP_Idle() {
  if (SerialIdlePoll) SerialIdlePoll(1);
  BoardOperations->WaitForInterrupt();
}
