// TaskMutex: the fast paths use only the caller's atomic word operations; every transition
// that involves a waiting task goes through the kernel's mutex calls, which read and write the
// Owner and Waiters words in the caller's memory.
#include "oslib/locks/task_mutex.h"

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"

TaskMutex* StreamLockSlots[kStreamLockSlots];

namespace {

TaskMutex CLibraryLock = {0, 1, 0, 0};
TaskMutex StreamLocks[kStreamLockSlots];

inline uint32_t WordAddress(uint32_t* word) { return uint32_t(uintptr_t(word)); }

}  // namespace

uint32_t TaskMutexIdentity() {
  Object task = CurrentTask();
#if FIRMWARE_KERNEL
  return task;  // a KernelSpace address: bit 0 is clear
#else
  return task << 1;
#endif
}

Error InitializeTaskMutex(TaskMutex* mutex) {
  if (!mutex) return MustNotBeNULL;
  mutex->Owner = 0;
  mutex->Count = 1;
  mutex->Waiters = 0;
  mutex->Semaphore = 0;
  return CreateBinarySemaphore(&mutex->Semaphore);
}

Error CreateTaskMutex(TaskMutex** out) {
  if (!out) return MustNotBeNULL;
  *out = nullptr;
  auto* mutex = static_cast<TaskMutex*>(malloc(sizeof(TaskMutex)));
  if (!mutex) return MemoryAllocationFailed;
  Error e = InitializeTaskMutex(mutex);
  if (e != Success) {
    free(mutex);
    return e;
  }
  *out = mutex;
  return Success;
}

#if !FIRMWARE_KERNEL
Error DeleteTaskMutex(TaskMutex* mutex) {
  if (!mutex) return MustNotBeNULL;
  mutex->Owner = 0;
  mutex->Count = 0;
  Error e = CloseObject(mutex->Semaphore);
  free(mutex);
  return e;
}
#endif

Error LockTaskMutex(TaskMutex* mutex) {
  if (!mutex) return MustNotBeNULL;
  uint32_t me = TaskMutexIdentity();
  // A caller without an identity could only ever match a free mutex: it cannot own one.
  if (me == 0) return Failure;
  if ((mutex->Owner | 1) == (me | 1)) {
    mutex->Count++;
    return Success;
  }
  if (CompareAndSwap(&mutex->Owner, 0, me) == 0) return Success;
  return ObtainMutexSemaphore(mutex->Semaphore, WordAddress(&mutex->Owner),
                              WordAddress(&mutex->Waiters));
}

Error UnlockTaskMutex(TaskMutex* mutex) {
  if (!mutex) return MustNotBeNULL;
  uint32_t me = TaskMutexIdentity();
  if (me == 0 || (mutex->Owner | 1) != (me | 1)) return CallerDoesntOwnTheSemaphore;
  if (mutex->Count > 1) {
    mutex->Count--;
    return Success;
  }
  if (mutex->Waiters == 0 && CompareAndSwap(&mutex->Owner, me, 0) == 0) return Success;
  return ReleaseMutexSemaphore(mutex->Semaphore, WordAddress(&mutex->Owner),
                               WordAddress(&mutex->Waiters));
}

void LockCLibrary() {
#if FIRMWARE_KERNEL
  // Kernel code that runs for no task (the main loop, callbacks) is never interleaved with
  // tasks on this one processor; it takes the heap as it stands.
  if (TaskMutexIdentity() == 0) return;
#endif
  if (LockTaskMutex(&CLibraryLock) != Success) RaiseIllegalInstruction();
}

void UnlockCLibrary() {
#if FIRMWARE_KERNEL
  if (TaskMutexIdentity() == 0) return;
#endif
  if (UnlockTaskMutex(&CLibraryLock) != Success) RaiseIllegalInstruction();
}

void InitializeCLibraryLock() { CheckSuccess(InitializeTaskMutex(&CLibraryLock)); }

Error CreateFileLock(TaskMutex** slot) {
  uint32_t i = uint32_t(slot - StreamLockSlots);
  if (i >= kStreamLockSlots) return ArgumentError;
  Error e = InitializeTaskMutex(&StreamLocks[i]);
  StreamLockSlots[i] = &StreamLocks[i];
  return e;
}

Error DeleteFileLock(TaskMutex* mutex) { return CloseObject(mutex->Semaphore); }

void LockFile(TaskMutex* mutex) { CheckSuccess(LockTaskMutex(mutex)); }
void UnlockFile(TaskMutex* mutex) { CheckSuccess(UnlockTaskMutex(mutex)); }
