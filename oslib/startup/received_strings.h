// What a child makes of a received record of strings: the entries of its receive list after a
// procure, which another program filled.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// Collects the strings of the n entries of list that received data into buffer (size bytes):
// an entry still of receive-any type ends them, as does the entry that carried the sender's
// last flag.  Each string must lie in the buffer and end (its NUL) within the bytes transferred
// for it; otherwise nothing is stored and the answer is ArgumentError.  On success
// strings[0..*count-1] point at them and strings[*count] is null (strings has n + 1 slots).
Error CollectReceivedStrings(const MessageBuffer* list, uint32_t n, const char* buffer,
                             uint32_t size, char** strings, uint32_t* count);

// A directory path received into a buffer of size bytes, of which transferred were sent: usable
// when it is not empty and its NUL lies within both.
bool ReceivedPathUsable(const char* path, uint32_t size, uint32_t transferred);
