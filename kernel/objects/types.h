// Types shared by every part of the kernel's call interface: handles, times and the message
// descriptor in which calls and messages are written.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"

// A kernel object's handle: in a virtual AddressSpace the 1-based index of its slot in that
// space's table, in KernelSpace the slot's address; 0 names nothing.
typedef uint32_t Object;

// Signed seconds and a fraction in units of 2^-32 s, ordered as one signed 64-bit number.
struct Time {
  int32_t Seconds;
  uint32_t Fraction;
};
static_assert(sizeof(Time) == 8, "Time layout is fixed");

// One part of a message or of a kernel call.  In-memory records of this machine are native
// (little-endian) words.
struct MessageBuffer {
  uint32_t Flags;
  uint32_t Address;      // or the first value word
  uint32_t Length;       // or the second value word
  uint32_t Transferred;  // written by the kernel
};
static_assert(sizeof(MessageBuffer) == 16, "MessageBuffer layout is fixed");

constexpr uint32_t kBufferTypeMask = 0x0f;
constexpr uint32_t kBufferValue = 0, kBufferData = 1, kBufferObjectMoved = 2,
                   kBufferObjectByHandle = 3, kBufferReceiveAny = 4, kBufferContinuation = 5,
                   kBufferRegionMapping = 6;
constexpr uint32_t kBufferMayTruncate = 0x10;
constexpr uint32_t kBufferUserErrorWait = 0x20;
constexpr uint32_t kBufferLastInput = 0x40;
constexpr uint32_t kBufferLast = 0x80;

// A CallBlock is at most ten entries on the caller's stack.
constexpr uint32_t kCallBlockEntries = 10;
constexpr uint32_t kCallBlockBytes = kCallBlockEntries * sizeof(MessageBuffer);

// Second argument of an object trap.
enum TrapMode : uint32_t { kTrapExecute = 0, kTrapReceive = 1, kTrapSendIfWaiting = 2 };

// The size of the pages the kernel maps and hands out.
constexpr uint32_t kPageShift = 14;
constexpr uint32_t kPageSize = 1u << kPageShift;
constexpr uint32_t kPageMask = kPageSize - 1;
