// Task keys and the dense list of task slots they are indexed by.  One TaskMutex guards the key
// list, every value array and the slot list; destructors run without it.
#include "oslib/tasks/task_keys.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/tasks/tasks.h"

namespace {

TaskMutex TaskKeyLock = {0, 1, 0, 0};
// Head of a circular list that starts linked to itself, so insertion needs no null tests. Scans
// start after the head and stop on reaching it.
TaskKey KeyList = {nullptr, 0, nullptr, &KeyList, &KeyList};
// The head's number 0 makes the first registered slot 1, and its Previous names the slot with the
// highest number.
TaskSlot SlotList = {0, &SlotList, &SlotList};

struct KeyLock {
  KeyLock() { LockTaskMutex(&TaskKeyLock); }
  ~KeyLock() { UnlockTaskMutex(&TaskKeyLock); }
};

// Makes the array reach the task's slot before storing. With Count 2 and slot 3, need is 4: two
// values are copied, entries 2 and 3 become 0, and then entry 3 is set. If growth fails, the old
// array and its values stay in use.
Error StoreValue(TaskKey* key, TaskDataBlock* block, uint32_t value) {
  if (!key) return MustNotBeNULL;
  if (!block) return Failure;
  KeyLock lock;
  // Read under the lock, because ReleaseTaskKeySlot may renumber another task's slot.
  uint32_t slot = block->Slot.Number;
  uint32_t need = slot + 1;
  if (!key->Values) {
    key->Values = static_cast<uint32_t*>(calloc(need, sizeof(uint32_t)));
    if (!key->Values) return MemoryAllocationFailed;
    key->Count = int32_t(need);
  } else if (uint32_t(key->Count) < need) {
    auto* grown = static_cast<uint32_t*>(malloc(need * sizeof(uint32_t)));
    if (!grown) return MemoryAllocationFailed;
    memcpy(grown, key->Values, uint32_t(key->Count) * sizeof(uint32_t));
    memset(grown + key->Count, 0, (need - uint32_t(key->Count)) * sizeof(uint32_t));
    free(key->Values);
    key->Values = grown;
    key->Count = int32_t(need);
  }
  key->Values[slot] = value;
  return Success;
}

Error LoadValue(TaskKey* key, TaskDataBlock* block, uint32_t* value) {
  if (!key || !value) return MustNotBeNULL;
  if (!block) return Failure;
  KeyLock lock;
  // A slot past Count has had no value stored, so it reads as 0. A new key has Count 0, which
  // keeps its null Values from being read.
  uint32_t slot = block->Slot.Number;
  *value = slot < uint32_t(key->Count) ? key->Values[slot] : 0;
  return Success;
}

}  // namespace

void InitializeTaskKeyLock() { CheckSuccess(InitializeTaskMutex(&TaskKeyLock)); }

Error AllocateTaskKey(TaskKey** key, void (*destructor)(uint32_t)) {
  if (!key) return MustNotBeNULL;
  KeyLock lock;
  // The caller's key variable must start null. Testing it under the lock lets only one of several
  // competing tasks create the key.
  if (*key) return OperationAlreadyPerformed;
  auto* k = static_cast<TaskKey*>(calloc(1, sizeof(TaskKey)));
  if (!k) return MemoryAllocationFailed;
  k->Destructor = destructor;
  k->Previous = KeyList.Previous;
  k->Next = &KeyList;
  KeyList.Previous->Next = k;
  KeyList.Previous = k;
  *key = k;
  return Success;
}

Error SetTaskKey(TaskKey* key, uint32_t value) {
  return StoreValue(key, CurrentTaskDataBlock(), value);
}

Error GetTaskKey(TaskKey* key, uint32_t* value) {
  return LoadValue(key, CurrentTaskDataBlock(), value);
}

Error SetTaskKeyForTask(Object task, TaskKey* key, uint32_t value) {
  if (!key) return MustNotBeNULL;
  return StoreValue(key, GetTaskDataBlock(task), value);
}

Error GetTaskKeyForTask(Object task, TaskKey* key, uint32_t* value) {
  if (!key || !value) return MustNotBeNULL;
  return LoadValue(key, GetTaskDataBlock(task), value);
}

void RegisterTaskKeySlot(TaskSlot* slot) {
  KeyLock lock;
  slot->Number = SlotList.Previous->Number + 1;
  slot->Previous = SlotList.Previous;
  slot->Next = &SlotList;
  SlotList.Previous->Next = slot;
  SlotList.Previous = slot;
}

void ReleaseTaskKeySlot(TaskSlot* slot) {
  // A zeroed slot was never registered or is already released, so a repeated call does nothing.
  if (slot->Number == 0 && !slot->Next && !slot->Previous) return;
  // Each value is taken out under the lock; a destructor runs without it, and the scan starts
  // over from the head afterwards, since the list may have changed meanwhile.
  for (;;) {
    void (*destructor)(uint32_t) = nullptr;
    uint32_t value = 0;
    {
      KeyLock lock;
      for (TaskKey* k = KeyList.Next; k != &KeyList; k = k->Next) {
        if (uint32_t(k->Count) <= slot->Number) continue;
        uint32_t v = k->Values[slot->Number];
        // Cleared before the destructor runs, or the next scan would find the same value again and
        // never finish.
        k->Values[slot->Number] = 0;
        if (k->Destructor && v) {
          destructor = k->Destructor;
          value = v;
          break;
        }
      }
    }
    if (!destructor) break;
    destructor(value);
  }

  KeyLock lock;
  // The last slot is unlinked first, so that the links copied below are right even when the two
  // are neighbours. Releasing 2 from 1, 2, 3 leaves 2 pointing at the head; 3 then becomes number
  // 2 between 1 and the head.
  TaskSlot* last = SlotList.Previous;
  last->Previous->Next = &SlotList;
  SlotList.Previous = last->Previous;
  if (last != slot) {
    // The last slot takes the released one's place and number; its values move along.
    uint32_t from = last->Number, to = slot->Number;
    last->Number = to;
    last->Next = slot->Next;
    last->Previous = slot->Previous;
    slot->Previous->Next = last;
    slot->Next->Previous = last;
    for (TaskKey* k = KeyList.Next; k != &KeyList; k = k->Next) {
      uint32_t count = uint32_t(k->Count);
      // The released number is the lower one, so an array that reaches the last slot holds both
      // entries. A shorter array has no value to move, and the freed entry must read 0 for its new
      // owner.
      if (from < count) {
        k->Values[to] = k->Values[from];
        k->Values[from] = 0;
      } else if (to < count) {
        k->Values[to] = 0;
      }
    }
  }
  slot->Number = 0;
  slot->Next = nullptr;
  slot->Previous = nullptr;
}
