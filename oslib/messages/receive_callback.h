// One asynchronous receive of a callback service, as the list routines and the task's
// interrupt vector see it.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct ReceiveCallbackOps;

struct ReceiveCallback {
  uint32_t UserData;
  uint32_t (*Completion)(uint32_t user_word, uint32_t* a, uint32_t* b, uint32_t* c);
  Object Connection;
  MessageBuffer* Buffers;
  Object Activity;
  const ReceiveCallbackOps* Ops;
  ReceiveCallback* Next;
  ReceiveCallback* Previous;
};
static_assert(sizeof(ReceiveCallback) == 32, "ReceiveCallback is eight words");
