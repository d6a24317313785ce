#include "oslib/posix/errno_calls.h"

#include "oslib/tasks/task_block_word.h"

#if FIRMWARE_KERNEL
#include "kernel/calls/call_interface.h"
#else
#include "oslib/calls/system_call_trap.h"
#endif

#if FIRMWARE_HOST_TEST
// The host tests' heap is the host's own, reached through the test's allocator.
void* HostTestAllocate(size_t size);
void HostTestRelease(void* memory);
#else
#include "oslib/memory/heap.h"
#endif

POSIX_BEGIN

int32_t* ErrnoLocation() {
  TaskDataBlock* block = TaskBlockWord();
  return block ? &block->Errno : nullptr;
}

void SetErrno(int32_t value) {
  if (int32_t* word = ErrnoLocation()) *word = value;
}

int32_t GetErrno() {
  int32_t* word = ErrnoLocation();
  return word ? *word : 0;
}

namespace {
// The trap itself: the kernel's answer and whether it reported success.
int32_t BuiltinTrap(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t* ok) {
#if FIRMWARE_KERNEL
  // Kernel code reaches the builtin path directly (no trap, so no completion into a task's
  // registers); its result record holds the answer.
  int32_t value = DirectBuiltinCall(code, a1, a2, a3);
  if (BuiltinCallResult.Errno != 0) {
    *ok = 0;
    return BuiltinCallResult.Errno;
  }
  *ok = 1;
  return value;
#else
  return ::BuiltinSystemCall(code, a1, a2, a3, ok);
#endif
}
}  // namespace

int32_t BuiltinSystemCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  uint32_t ok = 0;
  int32_t result = BuiltinTrap(code, a1, a2, a3, &ok);
  if (!ok) {
    SetErrno(result);
    return -1;
  }
  return result;
}

void* PosixAllocate(size_t size) {
#if FIRMWARE_HOST_TEST
  return HostTestAllocate(size);
#else
  return malloc(size);
#endif
}

void PosixRelease(void* memory) {
#if FIRMWARE_HOST_TEST
  HostTestRelease(memory);
#else
  free(memory);
#endif
}

POSIX_END
