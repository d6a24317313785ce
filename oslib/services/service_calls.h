// The few kernel calls of the services whose argument lists differ between the kernel-space
// forms and the trap stubs, under one name for both flavours.
#pragma once

#include <stdint.h>

#include "oslib/calls/library_calls.h"
#include "oslib/tasks/tasks.h"

// The highest-priority completed Activity of the calling task: waiting for one, or only
// looking.  Either gives the Activity's user word and status.
inline Error WaitForOwnActivity(uint32_t* user_word, uint32_t* status) {
#if FIRMWARE_KERNEL
  return WaitForActivity(CurrentTask(), user_word, status);
#else
  return WaitForActivity(user_word, status);
#endif
}
inline Error CheckForOwnActivity(uint32_t* user_word, uint32_t* status) {
#if FIRMWARE_KERNEL
  return CheckForActivity(CurrentTask(), user_word, status);
#else
  return CheckForActivity(user_word, status);
#endif
}
// A connection pair in the caller's own AddressSpace.
inline Error CreateOwnConnection(Object* first, Object* second) {
#if FIRMWARE_KERNEL
  return CreateConnection(OwnAddressSpace(), 0, 0, first, second);
#else
  return CreateConnection(first, second);
#endif
}
