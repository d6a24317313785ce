// A loader request as a test program sends it without the loader client: the nine entries on
// the loader's request connection, and the loader's own status (the client library answers
// 138 for every failure).
#pragma once

#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/special_stubs.h"

inline int32_t SendRawLoaderRequest(Object connection, uint32_t code, const char* name,
                                    Object first = 0, Object second = 0) {
  MessageBuffer request[8] = {
      {kBufferValue, code, 0, 0},
      {kBufferValue, 0, 0, 0},
      {kBufferData, uint32_t(uintptr_t(name)), uint32_t(strlen(name)) + 1, 0},
      {kBufferObjectByHandle, 0, 0, 0},
      {kBufferObjectByHandle, first, 0, 0},
      {kBufferObjectByHandle, second, 0, 0},
      {kBufferData | kBufferLastInput, 0, 0, 0},
      {kBufferValue | kBufferLast, 0, 0, 0},
  };
  int32_t sent = SynchronousSend(connection, request);
  return sent ? sent : int32_t(request[7].Address);
}
