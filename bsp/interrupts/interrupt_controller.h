// The interrupt-controller framework: cascaded controllers, per-source interrupt levels, the
// level tree that turns a task level into the level the controllers are programmed for, and
// the external-interrupt dispatcher.
//
// Levels run from 0 to 511, larger being more urgent.  While the processor runs at level L the
// controllers enable exactly the sources whose level is above L.  Vector numbers below 32 are
// processor exceptions; sources are vectors 32 up to the vector limit.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/processor/exception_frame.h"

struct InterruptController;

// One source of a controller.  The last two words are entry k of the controller's table of the
// distinct levels in use, sorted ascending (k counts over the controller's vector array).
struct InterruptVector {
  uint32_t Vector;
  uint32_t Level;  // 0xFFFFFFFF: none set
  uint32_t Slot;
  InterruptController* Child;
  uint32_t SortedLevel;
  uint32_t SortedSlot;
};
static_assert(sizeof(InterruptVector) == 24, "InterruptVector layout is fixed");

struct InterruptController {
  Error (*SetLevel)(InterruptController* c, uint32_t slot);
  Error (*ApplyVectorLevel)(InterruptController* c, uint32_t index);
  int32_t (*GetPending)(InterruptController* c);
  Error (*Acknowledge)(InterruptController* c, uint32_t index);  // optional
  Error (*RemoveFromLevel)(InterruptController* c, uint32_t index, uint32_t slot);
  Error (*AddToLevel)(InterruptController* c, uint32_t index, uint32_t slot);
  Error (*Disable)(InterruptController* c, uint32_t index);
  Error (*Enable)(InterruptController* c, uint32_t index);
  Error (*SetTrigger)(InterruptController* c, uint32_t index, uint32_t edge);
  Error (*SetPolarity)(InterruptController* c, uint32_t index, uint32_t high);
  uint32_t LevelLimit;
  uint32_t FirstVector;
  uint32_t VectorCount;
  InterruptVector* Vectors;
  uint32_t Leaf;
  uint32_t ParentIndex;
  uint32_t LowestLevel;
  uint32_t HighestLevel;
  uint32_t DistinctLevels;
  InterruptController* Parent;
  InterruptController* Next;
};

constexpr uint32_t kInterruptVectorLimit = 134;
constexpr uint32_t kFirstInterruptVector = 32;
constexpr uint32_t kMaximumInterruptLevel = 511;
constexpr uint32_t kNoLevel = 0xFFFFFFFFu;

Error RegisterInterruptController(InterruptController* controller, uint32_t parent_vector);
Error StartInterruptControllers();
Error SetInterruptVectorLevel(uint32_t vector, uint32_t level);
Error EnableInterrupt(uint32_t vector);
Error DisableInterrupt(uint32_t vector);
Error SetInterruptEnabled(uint32_t vector, uint32_t on);
InterruptController* FindInterruptController(uint32_t vector);
uint32_t IsCascadeVector(uint32_t vector);
uint32_t GetInterruptVectorLimit();
// Entered from the external, critical and debug interrupt vectors.
extern "C" void DispatchExternalInterrupt(ExceptionFrame* frame, uint32_t argument);

// The framework's words, for inspection: the level each vector was given (0 none) and its
// software-enabled flag.
extern uint32_t InterruptVectorLevels[kInterruptVectorLimit];
extern uint8_t InterruptVectorEnabled[kInterruptVectorLimit];
extern uint32_t InterruptNestingLimit;
