// The interrupt-controller framework.  All of its state changes with external interrupts off:
// at start-up, inside the dispatcher (which lets interrupts in only around the handler), and
// from kernel code that runs with interrupts off.
#include "bsp/interrupts/interrupt_controller.h"

#include "kernel/board/bsp.h"
#include "bsp/interrupts/level_tree.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"

uint32_t InterruptVectorLevels[kInterruptVectorLimit];
uint8_t InterruptVectorEnabled[kInterruptVectorLimit];
uint32_t InterruptNestingLimit = kNestingFrames - 1;

namespace {

constexpr uint32_t kCascadeLevel = 511;

InterruptController* controllers;  // the root first, each child right after its parent
bool started;

bool InRange(uint32_t vector) {
  return vector >= kFirstInterruptVector && vector < kInterruptVectorLimit;
}

bool Owns(const InterruptController* c, uint32_t vector) {
  return vector >= c->FirstVector && vector - c->FirstVector < c->VectorCount;
}

// Index in the sorted table of the greatest level not above level; -1 when there is none.
int32_t FloorEntry(const InterruptController* c, uint32_t level) {
  int32_t low = 0, high = int32_t(c->DistinctLevels) - 1, found = -1;
  while (low <= high) {
    int32_t mid = (low + high) / 2;
    if (c->Vectors[mid].SortedLevel <= level) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return found;
}

bool LevelUsedByOther(const InterruptController* c, uint32_t level, uint32_t except) {
  for (uint32_t i = 0; i < c->VectorCount; i++)
    if (i != except && c->Vectors[i].Level == level) return true;
  return false;
}

// The slot a controller is programmed with while the processor runs at level.
uint32_t SlotFor(const InterruptController* c, uint32_t level) {
  if (c->DistinctLevels == 0 || level < c->LowestLevel) return 0;
  if (level > c->HighestLevel) return c->VectorCount - 1;
  int32_t k = FloorEntry(c, level);
  return k < 0 ? 0 : c->Vectors[k].SortedSlot;
}

void RemoveSortedLevel(InterruptController* c, uint32_t level) {
  int32_t k = FloorEntry(c, level);
  if (k < 0 || c->Vectors[k].SortedLevel != level) return;
  for (uint32_t j = uint32_t(k); j + 1 < c->DistinctLevels; j++) {
    c->Vectors[j].SortedLevel = c->Vectors[j + 1].SortedLevel;
    c->Vectors[j].SortedSlot = c->Vectors[j + 1].SortedSlot;
  }
  c->DistinctLevels--;
  c->Vectors[c->DistinctLevels].SortedLevel = kNoLevel;
  c->Vectors[c->DistinctLevels].SortedSlot = kNoLevel;
}

void InsertSortedLevel(InterruptController* c, uint32_t level) {
  int32_t k = FloorEntry(c, level);
  if (k >= 0 && c->Vectors[k].SortedLevel == level) return;
  uint32_t at = uint32_t(k + 1);
  for (uint32_t j = c->DistinctLevels; j > at; j--) {
    c->Vectors[j].SortedLevel = c->Vectors[j - 1].SortedLevel;
    c->Vectors[j].SortedSlot = c->Vectors[j - 1].SortedSlot;
  }
  c->Vectors[at].SortedLevel = level;
  c->DistinctLevels++;
}

// Moves source index of c to a new level (kNoLevel: none); the caller has checked the limit.
void MoveSourceLevel(InterruptController* c, uint32_t index, uint32_t level) {
  InterruptVector& v = c->Vectors[index];
  uint32_t old = v.Level;
  if (old != kNoLevel) {
    if (!LevelUsedByOther(c, old, index)) RemoveSortedLevel(c, old);
    level_tree::Remove(old);
  }
  v.Level = level;
  v.Slot = kNoLevel;
  if (level != kNoLevel) {
    InsertSortedLevel(c, level);
    level_tree::Add(level);
  }
  for (uint32_t k = 0; k < c->DistinctLevels; k++)
    c->Vectors[k].SortedSlot = k + 1 < c->LevelLimit ? k + 1 : c->LevelLimit;
  // The bounds follow the table, so that a level that went out of use no longer counts.
  c->LowestLevel = c->DistinctLevels ? c->Vectors[0].SortedLevel : kNoLevel;
  c->HighestLevel = c->DistinctLevels ? c->Vectors[c->DistinctLevels - 1].SortedLevel : kNoLevel;
  for (uint32_t i = 0; i < c->VectorCount; i++) {
    InterruptVector& s = c->Vectors[i];
    if (s.Level == kNoLevel) continue;
    int32_t k = FloorEntry(c, s.Level);
    uint32_t slot = c->Vectors[k].SortedSlot;
    if (slot != s.Slot) {
      s.Slot = slot;
      c->ApplyVectorLevel(c, i);
    }
  }
  // Slot numbers shift when a level enters or leaves the table, so the slot the controller was
  // programmed with may now stand for another level: program it again for the applied level.
  if (InterruptLevels.Applied <= kMaximumInterruptLevel)
    c->SetLevel(c, SlotFor(c, InterruptLevels.Applied));
}

uint32_t DistinctLevelsAfter(const InterruptController* c, uint32_t index, uint32_t level) {
  uint32_t old = c->Vectors[index].Level;
  if (old == level) return c->DistinctLevels;
  uint32_t n = c->DistinctLevels;
  if (old != kNoLevel && !LevelUsedByOther(c, old, index)) n--;
  if (level != kNoLevel && !LevelUsedByOther(c, level, index)) n++;
  return n;
}

// Programs every controller for level.
Error ProgramControllers(uint32_t level) {
  for (InterruptController* c = controllers; c; c = c->Next) {
    Error e = c->SetLevel(c, SlotFor(c, level));
    if (e != Success) return e;
  }
  return Success;
}

Error ApplyLevel(uint32_t level) {
  InterruptLevels.Applied = level;
  return ProgramControllers(level);
}

}  // namespace

// The level hooks of the kernel's SetInterruptLevel and RaiseInterruptLevel.
uint32_t InterruptLevelFloor(uint32_t level) { return level_tree::Floor(level); }
Error ReprogramInterruptControllers(uint32_t level) { return ProgramControllers(level); }

InterruptController* FindInterruptController(uint32_t vector) {
  for (InterruptController* c = controllers; c; c = c->Next)
    if (Owns(c, vector)) return c;
  return nullptr;
}

uint32_t IsCascadeVector(uint32_t vector) {
  InterruptController* c = FindInterruptController(vector);
  return c && c->Vectors[vector - c->FirstVector].Child ? 1 : 0;
}

uint32_t GetInterruptVectorLimit() { return kInterruptVectorLimit; }

Error RegisterInterruptController(InterruptController* controller, uint32_t parent_vector) {
  if (parent_vector == 0) {
    level_tree::Clear();
    controller->Parent = nullptr;
    controller->ParentIndex = kNoLevel;
    controller->Next = controllers;
    controllers = controller;
  } else {
    InterruptController* parent = FindInterruptController(parent_vector);
    if (!parent) return NotRegistered;
    EnableInterrupt(parent_vector);
    controller->Parent = parent;
    controller->ParentIndex = parent_vector - parent->FirstVector;
    controller->Next = parent->Next;
    parent->Next = controller;
    parent->Vectors[controller->ParentIndex].Child = controller;
    parent->Leaf = 0;
    MoveSourceLevel(parent, controller->ParentIndex, kCascadeLevel);
  }
  controller->Leaf = 1;
  controller->LowestLevel = controller->HighestLevel = kNoLevel;
  controller->DistinctLevels = 0;
  for (uint32_t i = 0; i < controller->VectorCount; i++) {
    InterruptVector& v = controller->Vectors[i];
    v = {controller->FirstVector + i, kNoLevel, 1, nullptr, kNoLevel, kNoLevel};
  }
  for (uint32_t i = 0; i < controller->VectorCount; i++) {
    controller->ApplyVectorLevel(controller, i);
    controller->Disable(controller, i);
  }
  // Before the kernel set any level the request is still the initial 512: nothing to apply.
  if (parent_vector == 0 && InterruptLevels.Requested <= kMaximumInterruptLevel)
    return SetInterruptLevel(InterruptLevels.Requested);
  return Success;
}

Error StartInterruptControllers() {
  started = true;
  for (uint32_t v = kFirstInterruptVector; v < kInterruptVectorLimit; v++) {
    if (IsCascadeVector(v)) continue;
    if (InterruptVectorLevels[v]) return Failure;
    Error e = InterruptVectorEnabled[v] ? EnableInterrupt(v) : DisableInterrupt(v);
    if (e != Success) return e;
  }
  SetInterruptLevel(0);
  InterruptNestingLimit = kNestingFrames - 1;
  return Success;
}

Error SetInterruptVectorLevel(uint32_t vector, uint32_t level) {
  if (!InRange(vector)) return ArgumentError;
  if (level > kMaximumInterruptLevel) return ExceedsMaximumPriority;
  if (level == 0 || IsCascadeVector(vector)) return IllegalPriority;
  InterruptController* c = FindInterruptController(vector);
  if (c) {
    uint32_t index = vector - c->FirstVector;
    // A refused change must leave the old level in force everywhere, the per-vector word too.
    if (DistinctLevelsAfter(c, index, level) > c->LevelLimit) return Failure;
    MoveSourceLevel(c, index, level);
  }
  InterruptVectorLevels[vector] = level;
  return Success;
}

Error EnableInterrupt(uint32_t vector) {
  if (vector >= kInterruptVectorLimit) return ArgumentError;
  InterruptVectorEnabled[vector] = 1;
  InterruptController* c = started ? FindInterruptController(vector) : nullptr;
  return c ? c->Enable(c, vector - c->FirstVector) : Success;
}

Error DisableInterrupt(uint32_t vector) {
  if (vector >= kInterruptVectorLimit) return ArgumentError;
  InterruptVectorEnabled[vector] = 0;
  InterruptController* c = started ? FindInterruptController(vector) : nullptr;
  return c ? c->Disable(c, vector - c->FirstVector) : Success;
}

Error SetInterruptEnabled(uint32_t vector, uint32_t on) {
  return on ? EnableInterrupt(vector) : DisableInterrupt(vector);
}

namespace {

void AcknowledgeUpward(InterruptController* c, uint32_t index) {
  for (;;) {
    if (c->Acknowledge) c->Acknowledge(c, index);
    if (!c->Parent) return;
    index = c->ParentIndex;
    c = c->Parent;
  }
}

}  // namespace

extern "C" void DispatchExternalInterrupt(ExceptionFrame* frame, uint32_t argument) {
  InterruptController* c = controllers;
  if (!c) return;
  uint32_t index;
  for (;;) {
    int32_t pending = c->GetPending(c);
    if (pending < 0) {
      // Nothing behind this stage: the cascade input that led here is acknowledged.
      if (c->Parent) AcknowledgeUpward(c->Parent, c->ParentIndex);
      return;
    }
    index = uint32_t(pending);
    InterruptVector& v = c->Vectors[index];
    if (c->Leaf || !v.Child) break;
    c = v.Child;
  }
  uint32_t vector = c->FirstVector + index;
  uint32_t remembered = InterruptLevels.Applied;
  uint32_t level = vector < kInterruptVectorLimit ? InterruptVectorLevels[vector] : 0;
  bool masked_alone = false;
  if (level) {
    ApplyLevel(level);
  } else {
    c->Disable(c, index);
    masked_alone = true;
  }
  if (frame->Depth < InterruptNestingLimit)
    BoardOperations->WriteMSR(BoardOperations->ReadMSR() | BOARD_MSR_EE);
  DispatchException(frame, argument, vector);
  AcknowledgeUpward(c, index);
  BoardOperations->WriteMSR(BoardOperations->ReadMSR() & ~BOARD_MSR_EE);
  uint32_t raised = InterruptLevels.Raised;
  ApplyLevel(raised > remembered ? raised : remembered);
  if (masked_alone && vector < kInterruptVectorLimit && InterruptVectorEnabled[vector])
    EnableInterrupt(vector);
}

// The kernel's external and critical entries come here.
extern "C" void DispatchControllerInterrupt(ExceptionFrame* frame, uint32_t argument) {
  DispatchExternalInterrupt(frame, argument);
}
