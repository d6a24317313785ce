// The TaskDataBlock: 0x140 bytes at the top of every library task's stack memory, the task's
// own words (errno first).  Register 14 of the task names it for the task's whole life; a task
// whose register 14 is 0 has no errno, no CurrentTask and no task keys.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernel/objects/types.h"

// One member of the image's list of library tasks; slot numbers run 1 to N without gaps and
// index the value arrays of the task keys.
struct TaskSlot {
  uint32_t Number;
  TaskSlot* Next;
  TaskSlot* Previous;
};

struct JumpBuffer;

struct TaskDataBlock {
  int32_t Errno;
  uint32_t Reserved1[45];
  uint32_t BrokenDownTime[9];
  uint32_t Reserved2[2];
  Object Task;
  uint32_t Reserved3[2];
  Object PrimaryActivity;
  Object SleepAlarm;
  uint32_t UniqueId;
  uint32_t Reserved4[2];
  uint32_t ExitRoutine;  // where the kernel continues a task that executes the exit trap word
  uint32_t Reserved5;
  Object TimeoutActivity;
  JumpBuffer* TimeoutJumpBuffer;           // these two words are the time-out Activity's
  uint32_t TimeoutCompletionRoutine;       // user-word record
  uint32_t StackBase;
  uint32_t Reserved6[4];
  TaskSlot Slot;
  uint32_t StartupAllocation;
  uint32_t Reserved7;
};

constexpr uint32_t kTaskDataBlockSize = 0x140;
static_assert(sizeof(TaskDataBlock) == kTaskDataBlockSize, "TaskDataBlock is 0x140 bytes");
static_assert(offsetof(TaskDataBlock, Errno) == 0x000 &&
                  offsetof(TaskDataBlock, BrokenDownTime) == 0x0b8 &&
                  offsetof(TaskDataBlock, Task) == 0x0e4 &&
                  offsetof(TaskDataBlock, PrimaryActivity) == 0x0f0 &&
                  offsetof(TaskDataBlock, SleepAlarm) == 0x0f4 &&
                  offsetof(TaskDataBlock, UniqueId) == 0x0f8 &&
                  offsetof(TaskDataBlock, ExitRoutine) == 0x104 &&
                  offsetof(TaskDataBlock, TimeoutActivity) == 0x10c &&
                  offsetof(TaskDataBlock, TimeoutJumpBuffer) == 0x110 &&
                  offsetof(TaskDataBlock, TimeoutCompletionRoutine) == 0x114 &&
                  offsetof(TaskDataBlock, StackBase) == 0x118 &&
                  offsetof(TaskDataBlock, Slot) == 0x12c &&
                  offsetof(TaskDataBlock, StartupAllocation) == 0x138,
              "TaskDataBlock field offsets are fixed");

// The register that holds the block, in the kernel's register numbering.
constexpr uint32_t kTaskDataBlockRegister = 14;

// The calling task's block, 0 for code that runs for no library task.
TaskDataBlock* CurrentTaskDataBlock();
// Binds the calling task's own block (its register 14).
void SetOwnTaskDataBlock(Object task, TaskDataBlock* block);
