// The recursive task lock: no kernel call while nobody else wants it, a wait in the kernel
// when there is contention.  Also the two atomic word operations it stands on, the standard
// library's locks and its exit-handler list.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct TaskMutex {
  uint32_t Owner;      // 0 free; else the owner's identity; bit 0 is the kernel's waiter flag
  uint32_t Count;      // nesting count, 1 when free or held once
  uint32_t Waiters;    // tasks waiting in the kernel, kept by the kernel
  Object Semaphore;    // binary Semaphore the contenders wait on
};
static_assert(sizeof(TaskMutex) == 16, "TaskMutex is four words");

extern "C" {
// Stores desired when *word holds expected and answers 0; else answers 1 and stores nothing.
uint32_t CompareAndSwap(volatile uint32_t* word, uint32_t expected, uint32_t desired);
// *word = (old AND NOT mask) + addend atomically; old through *old; answers 0.
uint32_t AtomicModify(volatile uint32_t* word, uint32_t* old, uint32_t mask, uint32_t addend);
}

// The identity of the calling task in a TaskMutex's Owner word, 0 without a block.
uint32_t TaskMutexIdentity();

Error CreateTaskMutex(TaskMutex** mutex);
Error InitializeTaskMutex(TaskMutex* mutex);
#if !FIRMWARE_KERNEL
Error DeleteTaskMutex(TaskMutex* mutex);
#endif
Error LockTaskMutex(TaskMutex* mutex);
Error UnlockTaskMutex(TaskMutex* mutex);

void LockCLibrary();
void UnlockCLibrary();
void InitializeCLibraryLock();

// The standard library's stream locks: slot i of the slot array belongs to stream i.
constexpr uint32_t kStreamLockSlots = 20;
extern TaskMutex* StreamLockSlots[kStreamLockSlots];
Error CreateFileLock(TaskMutex** slot);
Error DeleteFileLock(TaskMutex* mutex);
void LockFile(TaskMutex* mutex);
void UnlockFile(TaskMutex* mutex);
