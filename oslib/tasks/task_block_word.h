// The published register-14 word, read inline on every errno and CurrentTask access.
#pragma once

#include <stdint.h>

#include "oslib/tasks/task_data_block.h"

#if FIRMWARE_HOST_TEST
extern TaskDataBlock* HostTaskDataBlock;
inline TaskDataBlock* TaskBlockWord() { return HostTaskDataBlock; }
#elif FIRMWARE_USER
#include "kernel/tasks/task_page.h"
inline TaskDataBlock* TaskBlockWord() {
  return *reinterpret_cast<TaskDataBlock* const volatile*>(uintptr_t(kUserTaskPageAddress));
}
#else
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
// A kernel task's block is its context's register-14 word.
inline TaskDataBlock* TaskBlockWord() {
  TaskRecord* task = CurrentTaskRecord;
  return task ? reinterpret_cast<TaskDataBlock*>(uintptr_t(task->Context.R14)) : nullptr;
}
#endif

extern "C" [[noreturn]] void RaiseIllegalInstruction();
