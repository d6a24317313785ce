// The time base held still while the debug agent holds the system: what the time base and the
// decrementer read at the freeze is written back at the thaw, so the tasks, the clocks and
// their alarms find no time passed while the host debugger looked at a halted target.
#include "kernel/clocks/clock.h"

#include "kernel/board/bsp.h"
#include "kernel/processor/processor.h"

namespace {

uint64_t FrozenTimeBase;
uint32_t FrozenDecrementer;

}  // namespace

void FreezeTimeBase() {
  FrozenTimeBase = ReadTimeBase();
  uint32_t decrementer = GetDecrementer();
  if (int32_t(decrementer) < 0) {
    // Already run out: it is due at once after the thaw, and the tick it stands for keeps
    // coming meanwhile, a whole interval from now.
    decrementer = 1;
    if (uint32_t interval = BSP_GetDecrementerInterval()) SetDecrementer(interval + 1);
  }
  FrozenDecrementer = decrementer;
}

void ThawTimeBase() {
  const uint32_t lower_upper[2] = {uint32_t(FrozenTimeBase), uint32_t(FrozenTimeBase >> 32)};
  WriteTimeBase(lower_upper);
  SetDecrementer(FrozenDecrementer);
}
