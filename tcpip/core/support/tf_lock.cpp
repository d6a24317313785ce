// The stack lock (a count with a compare-and-swap fast path and a semaphore slow path), wait
// queues that release a lock while their callers wait, and the pool of semaphore slots both
// draw on.  Slots are never destroyed: they circulate between locks, queues and the pool.
#include "tcpip/core/tf_core.h"

namespace {
constexpr uint32_t kSlotsPerChunk = 16;
// The mutex guards the free list and also the slow paths of locks and wait queues, which attach
// and detach slots under it.
struct SlotPool {
  uint32_t mutex;
  TfSemaphoreSlot* freeList;
  TfSemaphoreSlot* chunk;
  uint32_t chunkUsed;
};
SlotPool g_pool;
}  // namespace

// Can be called again, since each part is created only if it is still absent.
void tfLockInitPool(void) {
  if (g_pool.mutex == 0 && tfPortMutexCreate(&g_pool.mutex) != 0) {
    tfOsFatal("tfLockInitPool", "Unable to create the lock pool mutex");
  }
  if (!g_pool.chunk) {
    g_pool.chunk = static_cast<TfSemaphoreSlot*>(tfOsHeapAlloc(kSlotsPerChunk * sizeof(TfSemaphoreSlot)));
    if (!g_pool.chunk) tfOsFatal("tfLockInitPool", "No memory for semaphore slots");
    g_pool.chunkUsed = 0;
  }
}

// A new slot with its semaphore, put on the pool's free list (called without the mutex).
static void tfLockGrowPool(void) {
  // The pointer to a full chunk can be dropped: its slots stay reachable through the free list, or
  // through the lock or queue using them.
  if (!g_pool.chunk || g_pool.chunkUsed == kSlotsPerChunk) {
    auto* chunk = static_cast<TfSemaphoreSlot*>(tfOsHeapAlloc(kSlotsPerChunk * sizeof(TfSemaphoreSlot)));
    if (!chunk) tfOsFatal("tfLockWait", "No memory for semaphore slots");
    g_pool.chunk = chunk;
    g_pool.chunkUsed = 0;
  }
  TfSemaphoreSlot* slot = &g_pool.chunk[g_pool.chunkUsed++];
  if (tfKernelCreateEvent(&slot->semaphore) != 0) tfOsFatal("tfLockWait", "Unable to create a semaphore");
  tfPortMutexLock(g_pool.mutex);
  slot->next = g_pool.freeList;
  g_pool.freeList = slot;
  tfPortMutexUnlock(g_pool.mutex);
}

// The caller holds the pool mutex. On null it must drop the mutex, grow the pool and start over.
static TfSemaphoreSlot* tfSlotTake(void) {
  TfSemaphoreSlot* slot = g_pool.freeList;
  if (slot) {
    g_pool.freeList = slot->next;
    slot->next = nullptr;
  }
  return slot;
}

static void tfSlotGive(TfSemaphoreSlot* slot) {
  slot->next = g_pool.freeList;
  g_pool.freeList = slot;
}

static void tfPend(uint32_t semaphore) {
  if (tfKernelPendEvent(semaphore) != 0) tfOsFatal("tfLockWait", "Semaphore wait failed");
}

// An uncontended lock costs one swap from 0 to 1. The lock is not recursive: a holder that calls
// again would wait for itself.
void tfLock(TfLock* lock) {
  if (!tfSettings.locking) return;
  if (!tfPortCompareAndSwap(&lock->count, 0, 1)) tfLockWait(lock, 1);
}

void tfUnlock(TfLock* lock) {
  if (!tfSettings.locking) return;
  if (!tfPortCompareAndSwap(&lock->count, 1, 0)) tfLockRelease(lock);
}

// The count is the holder, plus the waiters, plus one for an attached semaphore. A holds (1), B
// arrives and attaches a slot (3), C arrives (4). Returns 0 with the lock taken, or 1 if it is
// busy and block is 0.
int32_t tfLockWait(TfLock* lock, int32_t block) {
  for (;;) {
    tfPortMutexLock(g_pool.mutex);
    // The holder may have let go since the swap in tfLock failed; then the lock is ours without
    // waiting.
    if (tfPortAtomicModify(&lock->count, 1) == 1) {
      tfPortMutexUnlock(g_pool.mutex);
      return 0;
    }
    if (!block) {
      tfPortAtomicModify(&lock->count, -1);
      tfPortMutexUnlock(g_pool.mutex);
      return 1;
    }
    if (lock->hasSemaphore) {
      uint32_t semaphore = lock->slot->semaphore;
      tfPortMutexUnlock(g_pool.mutex);
      tfPend(semaphore);  // the releaser hands the lock straight to us
      return 0;
    }
    TfSemaphoreSlot* slot = tfSlotTake();
    if (slot) {
      lock->slot = slot;
      lock->hasSemaphore = 1;
      tfPortAtomicModify(&lock->count, 1);  // the attached semaphore is counted
      tfPortMutexUnlock(g_pool.mutex);
      tfPend(slot->semaphore);
      return 0;
    }
    // Growing happens without the mutex, so this waiter takes itself out of the count first and
    // begins again afterwards.
    tfPortAtomicModify(&lock->count, -1);
    tfPortMutexUnlock(g_pool.mutex);
    tfLockGrowPool();
  }
}

void tfLockRelease(TfLock* lock) {
  tfPortMutexLock(g_pool.mutex);
  uint32_t n = tfPortAtomicModify(&lock->count, -1);
  // With B holding and C waiting the count is 3; B's release leaves 2 and wakes C, and C's leaves
  // 1, the semaphore alone, so the slot is returned and the count goes to 0. Zero without a
  // semaphore arises when a contender withdrew.
  if (n == 0 || (n == 1 && lock->hasSemaphore)) {
    if (lock->hasSemaphore) {
      tfSlotGive(lock->slot);
      lock->slot = nullptr;
      lock->hasSemaphore = 0;
      if (n != 0) tfPortAtomicModify(&lock->count, -1);
    }
    tfPortMutexUnlock(g_pool.mutex);
    return;
  }
  // The count stays above zero during the handover, so no newcomer can take the lock before the
  // woken waiter.
  uint32_t semaphore = lock->slot->semaphore;
  tfPortMutexUnlock(g_pool.mutex);
  if (tfKernelTaskPostEvent(semaphore) != 0) tfOsFatal("tfLockRelease", "Semaphore post failed");
}

// The caller holds the lock and holds it again on a return after waiting, but guarded state may
// have changed in between and must be checked anew.
uint16_t tfWaitQueueWait(TfWaitQueue* queue, TfLock* lock) {
  if (!tfGlobals.running) return TF_EWOULDBLOCK;
  for (;;) {
    tfPortMutexLock(g_pool.mutex);
    if (queue->slot) break;
    TfSemaphoreSlot* slot = tfSlotTake();
    if (slot) {
      queue->slot = slot;
      queue->pending = 0;
      queue->waiters = 0;
      queue->result = 0;
      break;
    }
    tfPortMutexUnlock(g_pool.mutex);
    tfLockGrowPool();
  }
  // Counted before the lock is released, so a post made before this task pends still includes it.
  queue->waiters++;
  uint32_t semaphore = queue->slot->semaphore;
  tfPortMutexUnlock(g_pool.mutex);
  tfUnlock(lock);
  tfPend(semaphore);
  tfPortMutexLock(g_pool.mutex);
  if (queue->pending > 0) queue->pending--;
  uint16_t result = queue->result;
  // The last waiter to leave returns the slot. Doing so with a post outstanding would let that
  // post wake the slot's next user.
  if (queue->waiters == 0 && queue->pending == 0) {
    tfSlotGive(queue->slot);
    queue->slot = nullptr;
  }
  tfPortMutexUnlock(g_pool.mutex);
  tfLock(lock);
  return result;
}

// Wakes the current waiters with one value. Without a slot nothing is stored, so a later waiter
// does not see this post. The caller's lock is released around each wakeup.
void tfWaitQueuePost(TfWaitQueue* queue, TfLock* lock, uint16_t value) {
  tfPortMutexLock(g_pool.mutex);
  if (queue->slot) {
    queue->result = value;
    while (queue->waiters != 0) {
      queue->pending++;
      queue->waiters--;
      uint32_t semaphore = queue->slot->semaphore;
      tfPortMutexUnlock(g_pool.mutex);
      tfUnlock(lock);
      if (tfKernelTaskPostEvent(semaphore) != 0) tfOsFatal("tfWaitQueuePost", "Semaphore post failed");
      tfLock(lock);
      tfPortMutexLock(g_pool.mutex);
      // The woken tasks may have finished and returned the slot while the mutex was free.
      if (!queue->slot) break;
    }
  }
  tfPortMutexUnlock(g_pool.mutex);
}
