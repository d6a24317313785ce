// Where the calling task's TaskDataBlock address is found.  Register 14 is a word of the
// task's saved context that no x86 register stands for; the kernel keeps it with the task and
// publishes it for the task that runs: for a task of a virtual AddressSpace in the first word
// of the AddressSpace's read-only task page, for a kernel task in its own task record.  Code
// that runs for no task (the kernel's main loop, callbacks, trap service) sees 0.
#include "oslib/tasks/task_data_block.h"

#include "oslib/calls/library_calls.h"
#include "oslib/tasks/task_block_word.h"

#if FIRMWARE_HOST_TEST
TaskDataBlock* HostTaskDataBlock;
#endif

TaskDataBlock* CurrentTaskDataBlock() { return TaskBlockWord(); }

// The C library's errno: word 0 of the calling task's block.
extern "C" int* TaskErrnoWord() {
  TaskDataBlock* block = TaskBlockWord();
  return block ? &block->Errno : nullptr;
}

void SetOwnTaskDataBlock(Object task, TaskDataBlock* block) {
#if FIRMWARE_HOST_TEST
  (void)task;
  HostTaskDataBlock = block;
#else
  // The caller's own register 14 is the one register it may write while it runs.
  Error e = WriteTaskRegister(task, kTaskDataBlockRegister, uint32_t(uintptr_t(block)), 1);
  if (e != Success) RaiseIllegalInstruction();
#endif
}
