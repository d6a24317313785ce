// The library's calls that are not one CallBlock each: the synchronous message transfers, the
// index-to-handle mapping and the clock read in seconds and microseconds.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

#if !FIRMWARE_KERNEL
// A synchronous send (mode 0) or receive (mode 1) of a MessageBuffer list: repeated while the
// kernel answers a negative value; answers the transfer's status.
int32_t SynchronousSend(Object object, MessageBuffer* list);
int32_t SynchronousReceive(Object object, MessageBuffer* list);
// In an AddressSpace an index is already the handle.
Object ObjectFromIndex(uint32_t index);
uint32_t IndexOfObject(Object object);
#endif
// The library clock as seconds and microseconds; both 0 when it cannot be read.  Answers 0.
int32_t GetClockTimeMicroseconds(uint32_t* words);
