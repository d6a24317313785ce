// Semaphores: counting semaphores (a count of resources, negative while activities wait),
// binary semaphores (a lock with an owner that may take it again, whose waiters lend their
// priority to the owner) and highest-locker semaphores (a lock whose owner runs at its ceiling
// and which nobody may wait for).  Interrupt handlers never touch a semaphore: they post a
// release through a SemaphoreInterruptRelease, whose routine on the main loop applies every
// release that arrived since it last ran.
#pragma once

#include <stdint.h>

#include "kernel/scheduling/callback.h"
#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

struct KernelObject;
struct TaskRecord;

// Class words of a Semaphore.
constexpr unsigned kSemaphoreKindWord = 0;     // 0 counting, 1 binary or highest-locker
constexpr unsigned kSemaphoreCountWord = 1;    // resources (signed), or the owner's holds
constexpr unsigned kSemaphoreOwnerWord = 2;    // the owning TaskRecord (kind 1)
constexpr unsigned kSemaphoreCeilingWord = 3;  // a highest-locker's ceiling; 0 for binary
constexpr unsigned kSemaphoreHolderParentWord = 4;
constexpr unsigned kSemaphoreHolderLeftWord = 5;
constexpr unsigned kSemaphoreHolderRightWord = 6;

constexpr uint32_t kCountingSemaphore = 0;
constexpr uint32_t kLockSemaphore = 1;

Error CreateCountingSemaphore(KernelObject* space_object, uint32_t initial_value, Object* semaphore);
Error CreateBinarySemaphore(KernelObject* space_object, Object* semaphore);
Error CreateHighestLockerSemaphore(KernelObject* space_object, uint32_t priority, Object* semaphore);

Error TryObtainSemaphore(KernelObject* semaphore);
// The release of the kernel side (the call's operation and the interrupt routine's).
Error KernelReleaseSemaphore(KernelObject* semaphore);
Error GetSemaphoreValue(KernelObject* semaphore, uint32_t* value);
Error ClearSemaphore(KernelObject* semaphore, uint32_t* value);

// The class's methods.
int32_t ConsumeSemaphore(KernelObject* semaphore, int32_t delta);
Error CloseSemaphore(KernelObject* semaphore, Object* output);
Error MoveSemaphore(KernelObject* source, KernelObject* destination);

// The waiting side calls this when a waiter of a binary semaphore queued, left or was
// re-stamped: the semaphore is re-sorted in its owner's holder heap and the owner's priority
// recomputed, so that priority is lent along chains of waiting tasks.
void SemaphoreWaitersChanged(KernelObject* semaphore);

// A task's scheduling priority from its base priority, its held highest-locker ceilings and the
// waiters of its held binary semaphores, limited to its maximum priority.
void UpdateTaskPriority(TaskRecord* task, int at_head);

// The contended path of a task mutex whose owner word and waiter count lie in the caller's
// memory: the obtain answers as the trap result (Preempted while the caller waits).
int32_t ObtainMutexSemaphore(KernelObject* semaphore, uint32_t owner_word, uint32_t waiter_count);
Error ReleaseMutexSemaphore(KernelObject* semaphore, uint32_t owner_word, uint32_t waiter_count);

// A closing task's held semaphores go to their best waiters, which become the owners.
void HandOverHeldSemaphores(TaskRecord* task);

// One per releasing driver.  Pending counts the releases posted since the routine last ran, so
// releases that arrive before the main loop gets to them are all applied, not merged into one.
struct SemaphoreInterruptRelease {
  KernelCallback Callback;  // "ReleaseSemaphoreInterruptHandler"
  volatile uint32_t Pending;
  KernelObject* volatile Semaphore;
};

void InitializeSemaphoreInterruptRelease(SemaphoreInterruptRelease* release);
// Callable from an interrupt handler.
void ReleaseSemaphoreFromInterrupt(SemaphoreInterruptRelease* release, KernelObject* semaphore);

// Hooks of the waiting side, bound weakly (the activities provide them): the stamped priority
// of the best waiter (answers 0 when none waits) and that waiter's task.
int BestWaiterPriority(KernelObject* object, uint32_t* priority) __attribute__((weak));
TaskRecord* BestWaiterTask(KernelObject* object) __attribute__((weak));
