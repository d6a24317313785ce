// The kernel-space forms of the kernel calls: what kernel tasks call instead of trapping.  Each
// bears the call's name and takes the call's arguments in layout order (an output as a pointer,
// 0 where the output is not wanted), checks its object itself, runs the same operation as the
// call's dispatcher and passes the scheduler's preemption point, repeating while the operation
// answers Preempted.  In KernelSpace an Object is the address of its KernelObject.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

struct KernelObject;

Error EndCloseObject(Object space, uint32_t index, uint32_t want_output, Object* resource);
Error MoveObjectToIndex(Object space, uint32_t index, Object object);
Error GetObjectTableSize(Object space, uint32_t* size);
Error SetObjectTableSize(Object space, uint32_t size);
Error BeginCloseObject(Object space, uint32_t index, uint32_t refuse_resources);
Error GetPhysicalAddress(Object space, uint32_t address, uint32_t length, uint32_t* physical,
                         uint32_t done);
Error GetAddressSpaceUniqueId(Object space, uint32_t* id);
Error GetFreePageCount(Object space, uint32_t* count);
Error WriteAddressSpaceMemory(Object space, uint32_t address, uint32_t buffer, uint32_t length);
Error GetUnusedObjectIndex(Object space, uint32_t* index);
Error CreateLink(Object space, Object object, Object* link);
Error CompareObjects(Object space, Object first, Object second);
Error CreateCountingSemaphore(Object space, uint32_t initial_value, Object* semaphore);
Error CreateBinarySemaphore(Object space, Object* semaphore);
Error CreateHighestLockerSemaphore(Object space, uint32_t priority, Object* semaphore);
Error TryObtainSemaphore(Object semaphore);
Error ReleaseSemaphore(Object semaphore);
Error GetSemaphoreValue(Object semaphore, uint32_t* value);
Error ClearSemaphore(Object semaphore, uint32_t* value);
// The contended path of a task mutex whose two words lie in KernelSpace: the obtain waits
// until the lock is handed over and answers the outcome.
Error ObtainMutexSemaphore(Object semaphore, uint32_t owner_word, uint32_t waiter_count);
Error ReleaseMutexSemaphore(Object semaphore, uint32_t owner_word, uint32_t waiter_count);
// The KernelObject of an index of the caller's own table, 0 when out of range.
KernelObject* ObjectFromIndex(uint32_t index);
// The Index word of an object, 0 for none.
uint32_t IndexOfObject(KernelObject* object);
