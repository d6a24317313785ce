// Releases of counting semaphores on behalf of interrupt handlers.  The handler only counts the
// release and posts the callback; a post that finds the callback already posted is refused, but
// the count it left is applied all the same when the routine runs.
#include "kernel/board/bsp.h"
#include "kernel/objects/object.h"
#include "kernel/activities/semaphore.h"

namespace {

void ReleaseFromInterruptRoutine(uint32_t argument) {
  auto* release = reinterpret_cast<SemaphoreInterruptRelease*>(uintptr_t(argument));
  uint32_t releases = __atomic_exchange_n(&release->Pending, 0u, __ATOMIC_SEQ_CST);
  KernelObject* s = release->Semaphore;
  if (!s) return;
  if (IsClass(s, kClassLink)) s = LinkTarget(s);
  for (; releases; releases--) {
    // Closed, moved or not a counting semaphore: the release is dropped.
    if ((s->StateFlags & kObjectStateErrorBits) || !IsClass(s, kClassSemaphore) ||
        s->ClassWords[kSemaphoreKindWord] != kCountingSemaphore)
      return;
    KernelReleaseSemaphore(s);
  }
}

}  // namespace

void InitializeSemaphoreInterruptRelease(SemaphoreInterruptRelease* release) {
  InitializeKernelCallback(&release->Callback, ReleaseFromInterruptRoutine,
                           "ReleaseSemaphoreInterruptHandler");
  release->Pending = 0;
  release->Semaphore = nullptr;
}

void ReleaseSemaphoreFromInterrupt(SemaphoreInterruptRelease* release, KernelObject* semaphore) {
  release->Semaphore = semaphore;
  __atomic_add_fetch(&release->Pending, 1u, __ATOMIC_SEQ_CST);
  PostKernelCallback(&release->Callback, uint32_t(uintptr_t(release)));
  KernelObject* s = IsClass(semaphore, kClassLink) ? LinkTarget(semaphore) : semaphore;
  if (s->StateFlags & (kObjectBeingClosed | kObjectUseless)) return;
  uint32_t priority;
  if (s->Waiters && BestWaiterPriority && BestWaiterPriority(s, &priority))
    RaiseInterruptLevel(priority);
}
