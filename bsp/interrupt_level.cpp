// The interrupt level that follows the running task: interrupt sources whose level is at or
// below the current one stay masked.  The levels of the sources and the controllers belong to
// the interrupt-controller framework; this is the part the kernel's scheduler drives.
#include "kernel/board/bsp.h"

InterruptLevelState InterruptLevels = {512, 512, 0};

namespace {

constexpr uint32_t kLevelLimit = 511;

uint32_t EffectiveLevel(uint32_t level) {
  if (level == 0 || !InterruptLevelFloor) return 0;
  return InterruptLevelFloor(level);
}

Error Apply(uint32_t effective) {
  InterruptLevels.Applied = effective;
  return ReprogramInterruptControllers ? ReprogramInterruptControllers(effective) : Success;
}

}  // namespace

Error SetInterruptLevel(uint32_t level) {
  if (level > kLevelLimit) return ExceedsMaximumPriority;
  InterruptLevels.Raised = 0;
  InterruptLevels.Requested = level;
  uint32_t effective = EffectiveLevel(level);
  if (effective != InterruptLevels.Applied) return Apply(effective);
  return Success;
}

Error RaiseInterruptLevel(uint32_t priority) {
  if (priority > kLevelLimit) priority = kLevelLimit;
  uint32_t effective = EffectiveLevel(priority);
  InterruptLevels.Raised = effective;
  if (effective > InterruptLevels.Applied) return Apply(effective);
  return Success;
}
