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
#include "kernel/memory/address_space.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
// The kernel's own block: the static block of its initial task.
extern TaskDataBlock InitialTaskDataBlock;
// A kernel task's block is its context's register-14 word.  The current task record stays set
// while the main loop runs callbacks and while exceptions and traps are served, and there it
// may be a task of a virtual AddressSpace, whose register 14 is an address of that space:
// kernel library code (errno, CurrentTask, the heap's lock, CheckSuccess) would write low RAM
// through it.  Outside a kernel task the kernel's own block serves.
inline TaskDataBlock* TaskBlockWord() {
  TaskRecord* task = CurrentTaskRecord;
  if (task && task->Space == KernelSpace)
    return reinterpret_cast<TaskDataBlock*>(uintptr_t(task->Context.R14));
  return &InitialTaskDataBlock;
}
#endif

extern "C" [[noreturn]] void RaiseIllegalInstruction();
