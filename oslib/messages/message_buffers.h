// The MessageBuffer list routines with which servers prepare receives, take received requests
// apart and answer requests that no handler serves.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

struct ReceiveCallback;

// The empty list: three cleared entries and a fourth that ends it.
constexpr uint32_t kEmptyListEntries = 4;

MessageBuffer* ClearMessageBuffers(MessageBuffer* list);
MessageBuffer* PrepareReceiveBuffers(MessageBuffer* list, uint32_t count, void* data,
                                     uint32_t size);
MessageBuffer* ParseMessageBuffers(MessageBuffer* list, uint32_t* last_index, uint32_t* values,
                                   int32_t value_count, uint32_t* data, int32_t data_count,
                                   uint32_t* objects, int32_t object_count, uint32_t* handles,
                                   int32_t handle_count);
// Writes the "not implemented" status entry behind the last filled entry and answers the list;
// when the last filled entry already ends the list there is no room for it, nothing is written
// and the answer is 0, so that the caller ends the call with a status instead.
MessageBuffer* SetNotImplementedReply(MessageBuffer* list);
uint32_t ResetMessageBuffers(ReceiveCallback* callback);
