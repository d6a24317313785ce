// Per-task values: a key holds one value per task slot, and an optional destructor that runs
// for a task's non-zero value when the task ends.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/tasks/task_data_block.h"

struct TaskKey {
  uint32_t* Values;   // indexed by slot number
  int32_t Count;
  void (*Destructor)(uint32_t value);
  TaskKey* Next;
  TaskKey* Previous;
};
static_assert(sizeof(TaskKey) == 20, "TaskKey is 20 bytes");

Error AllocateTaskKey(TaskKey** key, void (*destructor)(uint32_t value));
Error SetTaskKey(TaskKey* key, uint32_t value);
Error GetTaskKey(TaskKey* key, uint32_t* value);
Error SetTaskKeyForTask(Object task, TaskKey* key, uint32_t value);
Error GetTaskKeyForTask(Object task, TaskKey* key, uint32_t* value);
void RegisterTaskKeySlot(TaskSlot* slot);
void ReleaseTaskKeySlot(TaskSlot* slot);
void InitializeTaskKeyLock();
