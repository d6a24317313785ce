// The kernel calls as library code makes them, one name per call in both flavours: in an
// AddressSpace the generated trap stubs, in the kernel the kernel-space forms (with the
// library's shorter forms of the calls on the caller's own AddressSpace).
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/calls/special_stubs.h"

#if FIRMWARE_KERNEL
#include "kernel/activities/activity.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/clocks/clock.h"
#include "kernel/memory/address_space.h"
#include "kernel/tasks/task_info.h"

inline Object OwnAddressSpace() { return Object(uintptr_t(KernelSpace->Object)); }
inline Error CreateBinarySemaphore(Object* semaphore) {
  return CreateBinarySemaphore(OwnAddressSpace(), semaphore);
}
inline Error CreateCountingSemaphore(uint32_t initial, Object* semaphore) {
  return CreateCountingSemaphore(OwnAddressSpace(), initial, semaphore);
}
inline int32_t SynchronousSend(Object object, MessageBuffer* list) {
  return SynchronousSend(object, uint32_t(uintptr_t(list)), 0);
}
inline int32_t SynchronousReceive(Object object, MessageBuffer* list) {
  return SynchronousReceive(object, uint32_t(uintptr_t(list)));
}
inline uint32_t IndexOfObject(Object object) {
  return IndexOfObject(reinterpret_cast<KernelObject*>(uintptr_t(object)));
}
#else
#include "oslib/calls/stub_support.h"
inline Object OwnAddressSpace() { return kOwnAddressSpace; }
#endif

// The objects every image's library keeps (InitializeOsLibrary fills them in).
extern Object LibraryInitialTask;
extern Object LibraryClock;          // HighResTimer when readable, else StandardTick
extern Object StandardTickClock;
extern Object HighResTimerClock;     // 0 when it cannot be read
extern Object ResourceManagerConnection;

Object CurrentTask();
