#pragma once
// One TRFS call on the server's connection: the header built from the call's fields, the two
// paths, the outgoing data, then the reply and the incoming data, as one synchronous send.  The
// client file system makes every request this way; test programs use the overrides to send
// what a client never would (short headers, paths without their NUL, rooms the buffer lacks).
#include <stdint.h>

#include "kernel/objects/types.h"
#include "storage/trfs/trfs_protocol.h"

struct TrfsCall {
  uint32_t code = 0;
  const char* path1 = nullptr;
  uint32_t path1Bytes = 0;  // 0: the path's length with its NUL
  const char* path2 = nullptr;
  uint16_t handle = TRFS_NO_HANDLE;  // used when there is no first path
  uint64_t offset = 0;
  uint32_t argument = 0;
  uint32_t entrySize = 0;
  const void* out = nullptr;
  uint32_t outBytes = 0;
  void* in = nullptr;
  uint32_t room = 0;         // the reply data the header asks for
  uint32_t inBytes = 0;      // the room of `in` (0: room)
  uint32_t headerBytes = 0;  // 0: the whole header
};

struct TrfsCallResult {
  int32_t status;  // 0: the call went through; else the kernel's status
  int64_t value;
  uint32_t error;
  uint32_t length;  // reply data received
};

TrfsCallResult trfs_call_send(Object connection, const TrfsCall& call);
