// What the activity files share and no one else uses: the first-come-list flag, the queue an
// activity sits on, taking it off that queue, and the kinds of object an activity waits on.
#pragma once

#include <stdint.h>

#include "kernel/activities/activity.h"
#include "kernel/activities/semaphore.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"

// Queues a waiter on the object: in arrival order, or (arrival_order false) by urgency.
void EnqueueWaiterOrdered(KernelObject* object, KernelObject* activity, bool arrival_order);

namespace activity_detail {

// Internal: queued in a first-come list rather than a heap.
constexpr uint32_t kActivityInWaitList = 0x4000;

inline void** QueueOf(const KernelObject* a) {
  return reinterpret_cast<void**>(uintptr_t(a->ClassWords[kActivityQueueWord]));
}

// A fresh arrival stamp: among equals, the earlier stamp goes first.
void Stamp(KernelObject* a);
// Off whatever heap or list the activity sits on.
void Unqueue(KernelObject* a);

inline int32_t InterruptPriority(const TaskRecord* task) {
  KernelObject* cia = CurrentInterruptActivity(task);
  return cia ? ActivityPriority(cia) : 0;
}

inline bool IsConnection(const KernelObject* o) { return IsClass(o, kClassConnection); }

inline bool IsHighestLocker(const KernelObject* o) {
  return IsClass(o, kClassSemaphore) && o->ClassWords[kSemaphoreKindWord] == kLockSemaphore &&
         o->ClassWords[kSemaphoreCeilingWord] != 0;
}
inline bool IsBinarySemaphore(const KernelObject* o) {
  return IsClass(o, kClassSemaphore) && o->ClassWords[kSemaphoreKindWord] == kLockSemaphore &&
         o->ClassWords[kSemaphoreCeilingWord] == 0;
}

// The receiver found no sender: it waits on the object, in arrival order where a connection
// asks for it.
void WaitForSender(KernelObject* object, KernelObject* receiver);
// The sender found no receiver: it waits on the connection's other end, which now queues
// senders.
void WaitForReceiver(KernelObject* connection, KernelObject* other, KernelObject* sender);

}  // namespace activity_detail
