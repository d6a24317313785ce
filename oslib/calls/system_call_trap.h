// The AddressSpace's way into the kernel: the system-call trap with an Object, a CallBlock (or
// a MessageBuffer list) and a TrapMode, and the builtin calls of the standard streams.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// The builtin console write: (handle, buffer, length), answering the bytes taken.
constexpr uint32_t kBuiltinConsoleWrite = 0x40001;
constexpr uint32_t kBuiltinConsoleHandle = 0xffffdffd;

extern "C" {
// Traps with r3 = object, r4 = block, r5 = mode and the calling site as r6 and r7; answers the
// trap result.
int32_t SystemCallTrap(Object object, const void* block, uint32_t mode, uint32_t site);
// A builtin call (code 0x000N000M): answers r3 and stores whether CR0.EQ came back set
// (success; otherwise r3 is an errno value).
int32_t BuiltinSystemCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t* ok);
}
