/*
 * Wraps kernel and library calls so that their callers get simpler results. The transfer-unit
 * query keeps its answer in two file-level words, the sleep turns a count into a relative Time for
 * Sleep, task control copies its words back after a success, and the mutex functions hand each
 * status to CheckSuccess.
 */
#include "oslib/support/server_support.h"

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/time/time_arithmetic.h"
#include "oslib/time/waiting.h"

#if FIRMWARE_KERNEL
#include "kernel/memory/address_space.h"
#include "kernel/tasks/task_info.h"
#endif

namespace {

uint32_t MaximumTransferUnitAsked;
uint32_t MaximumTransferUnitValue = kDefaultMaximumTransferUnit;

Error AskKernelMaximumTransferUnit(uint32_t* value) {
#if FIRMWARE_KERNEL
  return GetKernelMaximumTransferUnit(reinterpret_cast<KernelObject*>(uintptr_t(OwnAddressSpace())),
                                      value);
#else
  return GetKernelMaximumTransferUnit(OwnAddressSpace(), value);
#endif
}

}  // namespace

uint32_t QueryMaximumTransferUnit() {
  if (!MaximumTransferUnitAsked) {
    MaximumTransferUnitAsked = 1;
    // The answer arrives in a local, so a failing call cannot disturb the default.
    uint32_t value = 0;
    if (AskKernelMaximumTransferUnit(&value) == Success) MaximumTransferUnitValue = value;
  }
  return MaximumTransferUnitValue;
}

int32_t SleepMicroseconds(uint32_t microseconds) {
  // The remainder in microseconds times 2^32 / 10^6 is the fraction of a second.
  Time rest = {int32_t(microseconds % 1000000), 0};
  // 4294 + 0xF7A0B5ED / 2^32 is 4294.967296. For 1,250,000 microseconds the remainder 250,000
  // scales to about 0x40000000, a quarter of 2^32, which joins the 1 whole second as its fraction.
  const Time factor = {4294, 0xF7A0B5EDu};
  ScaleTime(&rest, &factor);
  Time relative = {int32_t(microseconds / 1000000), uint32_t(rest.Seconds)};
  Sleep(&relative);
  return 0;
}

Error TaskControl(Object task, uint32_t code, uint32_t* word1, uint32_t* word2) {
  uint32_t out1 = 0, out2 = 0;
  Error e = ReservedTaskCallA(task, code, word1 ? *word1 : 0, word2 ? *word2 : 0, &out1, &out2);
  if (e != Success) return e;
  if (word1) *word1 = out1;
  if (word2) *word2 = out2;
  return Success;
}

Error TaskControlCode5(Object task, uint32_t* word1, uint32_t* word2) {
  return TaskControl(task, 5, word1, word2);
}

int32_t trfs_mutex_init(TaskMutex* mutex) {
  CheckSuccess(InitializeTaskMutex(mutex));
  return 0;
}

int32_t trfs_mutex_lock(TaskMutex* mutex) {
  CheckSuccess(LockTaskMutex(mutex));
  return 0;
}

int32_t trfs_mutex_unlock(TaskMutex* mutex) {
  CheckSuccess(UnlockTaskMutex(mutex));
  return 0;
}
