// What every generated stub shares: writing one entry of its CallBlock and the trap that
// repeats while the kernel answers Preempted.  A stub keeps nothing outside its own frame.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/calls/system_call_trap.h"
#include "oslib/calls/stubs.h"

// The caller's own AddressSpace in its own table.
constexpr Object kOwnAddressSpace = 1;

Object CurrentTask();

__attribute__((always_inline)) inline void StubEntry(MessageBuffer* e, uint32_t flags,
                                                     uint32_t first, uint32_t second) {
  e->Flags = flags;
  e->Address = first;
  e->Length = second;
  e->Transferred = 0;
}
__attribute__((always_inline)) inline void StubEntry(MessageBuffer* e, uint32_t flags,
                                                     uint32_t first) {
  e->Flags = flags;
  e->Address = first;
  e->Transferred = 0;
}

// The kernel may have advanced progress words in the block between two attempts; the same
// block goes in again each time.  Inlined, so that the calling site recorded is the stub's.
__attribute__((always_inline)) inline int32_t StubTrap(Object object, MessageBuffer* block) {
  uint32_t site = uint32_t(uintptr_t(__builtin_return_address(0)));
  int32_t result;
  do {
    result = SystemCallTrap(object, block, kTrapExecute, site);
  } while (result < 0);
  return result;
}
