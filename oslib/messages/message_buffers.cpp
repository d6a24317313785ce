// MessageBuffer list routines.  A received request is entry 0 {code, argument word count}
// followed by its arguments in the order value words, data, moved objects, objects by handle.
#include "oslib/messages/message_buffers.h"

#include "oslib/messages/receive_callback.h"

namespace {

inline uint32_t TypeOf(const MessageBuffer& e) { return e.Flags & kBufferTypeMask; }
// Neither the last entry of the list nor the last input of a call.
inline bool Plain(const MessageBuffer& e) { return (e.Flags & (kBufferLast | kBufferLastInput)) == 0; }
inline bool PlainOf(const MessageBuffer& e, uint32_t type) { return Plain(e) && TypeOf(e) == type; }

void ClearWords(uint32_t* words, int32_t count) {
  for (int32_t i = 0; i < count; i++) words[i] = 0;
}

}  // namespace

MessageBuffer* ClearMessageBuffers(MessageBuffer* list) {
  for (uint32_t i = 0; i < kEmptyListEntries; i++) list[i] = MessageBuffer{0, 0, 0, 0};
  list[kEmptyListEntries - 1].Flags = kBufferLast | kBufferValue;
  return list;
}

MessageBuffer* PrepareReceiveBuffers(MessageBuffer* list, uint32_t count, void* data,
                                     uint32_t size) {
  if (!data) return ClearMessageBuffers(list);
  if (count == 0) count = 1;
  list[0].Address = uint32_t(uintptr_t(data));
  list[0].Length = size;
  // The later entries take their place in the buffer from the kernel, which hands it on only
  // to an entry whose length is 0: an address and length left from the last request would
  // send the next one's data there.
  for (uint32_t i = 0; i < count; i++) {
    if (i > 0) list[i].Address = list[i].Length = 0;
    list[i].Transferred = 0;
    list[i].Flags = kBufferReceiveAny;
  }
  list[count - 1].Flags |= kBufferLast;
  return list;
}

MessageBuffer* ParseMessageBuffers(MessageBuffer* list, uint32_t* last_index, uint32_t* values,
                                   int32_t value_count, uint32_t* data, int32_t data_count,
                                   uint32_t* objects, int32_t object_count, uint32_t* handles,
                                   int32_t handle_count) {
  uint32_t wanted = list[0].Length;
  if (value_count >= 0 && uint32_t(value_count) < wanted) wanted = uint32_t(value_count);
  ClearWords(values, value_count);
  ClearWords(data, data_count);
  ClearWords(objects, object_count);
  ClearWords(handles, handle_count);

  // The walk never looks past the entry that ends the list.
  uint32_t j = 1;
  bool ended = (list[0].Flags & kBufferLast) != 0;
  auto step = [&]() {
    if (list[j].Flags & kBufferLast) ended = true;
    j++;
  };

  uint32_t taken = 0;
  while (!ended && taken < wanted && list[j].Transferred != 0 && PlainOf(list[j], kBufferValue)) {
    values[taken++] = list[j].Address;
    if (taken < wanted) values[taken++] = list[j].Length;
    step();
  }
  while (!ended && PlainOf(list[j], kBufferValue)) step();

  for (int32_t k = 0; !ended && k < data_count && PlainOf(list[j], kBufferData); k++) {
    data[k] = list[j].Transferred ? list[j].Address : 0;
    step();
  }
  while (!ended && PlainOf(list[j], kBufferData)) step();

  for (int32_t k = 0; !ended && k < object_count && list[j].Transferred != 0 &&
                      PlainOf(list[j], kBufferObjectMoved);
       k++) {
    objects[k] = list[j].Address;
    step();
  }
  while (!ended && PlainOf(list[j], kBufferObjectMoved)) step();

  for (int32_t k = 0; !ended && k < handle_count; k++) {
    if (list[j].Transferred == 0) {
      *last_index = j - 1;
      return list;
    }
    if (!PlainOf(list[j], kBufferObjectByHandle)) {
      step();
      break;
    }
    handles[k] = list[j].Address;
    step();
  }

  while (!ended && list[j].Transferred != 0) step();
  *last_index = j - 1;
  return list;
}

MessageBuffer* SetNotImplementedReply(MessageBuffer* list) {
  uint32_t n = 0;
  ParseMessageBuffers(list, &n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (list[n].Flags & kBufferLast) return nullptr;
  MessageBuffer& reply = list[n + 1];
  reply.Flags = kBufferLast | kBufferValue;
  reply.Address = uint32_t(OperationNotImplemented);
  reply.Transferred = 0;
  return list;
}

uint32_t ResetMessageBuffers(ReceiveCallback* callback) {
  MessageBuffer* entry = callback ? callback->Buffers : nullptr;
  while (entry) {
    entry->Transferred = 0;
    if (entry->Flags & kBufferLast) break;
    if ((entry->Flags & kBufferTypeMask) == kBufferContinuation)
      entry = reinterpret_cast<MessageBuffer*>(uintptr_t(entry->Address));
    else
      entry++;
  }
  return 0;
}
