#include "probe/lib/port_firmware/pb_service_frame.h"

#include <string.h>

#include "oslib/services/request_service.h"

namespace {
uint32_t type_of(const MessageBuffer& e) { return e.Flags & kBufferTypeMask; }
constexpr uint32_t kIllegalLength = 86;
}  // namespace

bool pb_parse_request(const MessageBuffer* list, uint32_t entries, pb_request* r) {
  memset(r, 0, sizeof *r);
  if (entries == 0 || type_of(list[0]) != kBufferValue || !list[0].Transferred) return false;
  r->code = int32_t(list[0].Address);
  uint32_t wanted = list[0].Length;
  // What arrived ends at the first entry the transfer left as it was prepared (receive-any),
  // or at the end of the list.
  uint32_t j = 1;
  uint32_t last = 0;
  auto more = [&]() {
    return j < entries && !(list[j - 1].Flags & kBufferLast) &&
           type_of(list[j]) != kBufferReceiveAny;
  };
  while (more() && type_of(list[j]) == kBufferValue) {
    const uint32_t pair[2] = {list[j].Address, list[j].Length};
    for (uint32_t w : pair)
      if (r->value_count < wanted) {
        if (r->value_count < PB_FRAME_VALUES) r->values[r->value_count] = w;
        r->value_count++;
      }
    last = j++;
  }
  while (more() && type_of(list[j]) == kBufferData) {
    if (r->data_count < PB_FRAME_DATA) {
      bool carried = list[j].Transferred != 0 && list[j].Address != 0;
      r->data[r->data_count] = carried ? reinterpret_cast<const uint8_t*>(uintptr_t(list[j].Address))
                                       : nullptr;
      uint32_t n = list[j].Transferred;
      r->data_length[r->data_count] = carried ? (n < list[j].Length ? n : list[j].Length) : 0;
    }
    r->data_count++;
    last = j++;
  }
  while (more() && type_of(list[j]) == kBufferObjectMoved) {
    if (r->object_count < PB_FRAME_OBJECTS) r->objects[r->object_count] = list[j].Address;
    r->object_count++;
    last = j++;
  }
  while (more() && type_of(list[j]) == kBufferObjectByHandle) {
    if (r->handle_count < PB_FRAME_OBJECTS) r->handles[r->handle_count] = list[j].Address;
    r->handle_count++;
    last = j++;
  }
  r->last = last;
  return true;
}

uint32_t pb_request_word(const pb_request* r, uint32_t n) {
  return n < r->value_count && n < PB_FRAME_VALUES ? r->values[n] : 0;
}

const char* pb_request_text(const pb_request* r, uint32_t n) {
  if (n >= r->data_count || n >= PB_FRAME_DATA || !r->data[n]) return nullptr;
  const void* nul = memchr(r->data[n], 0, r->data_length[n]);
  return nul ? reinterpret_cast<const char*>(r->data[n]) : nullptr;
}

uint32_t pb_write_reply(MessageBuffer* list, uint32_t entries, const pb_request* r,
                        uint32_t status, const pb_reply_item* items, uint32_t item_count) {
  uint32_t at = r->last + 1;
  if (at >= entries) return status;  // no room for a reply at all: the call ends unanswered
  if (at + 1 + item_count > entries) {
    status = kIllegalLength;
    item_count = 0;
  }
  list[at] = MessageBuffer{kBufferValue | (item_count ? 0 : kBufferLast), status, 0, 0};
  for (uint32_t i = 0; i < item_count; i++)
    list[at + 1 + i] = MessageBuffer{kBufferData | (i + 1 == item_count ? kBufferLast : 0),
                                     uint32_t(uintptr_t(items[i].address)), items[i].length, 0};
  return status;
}

uint32_t pb_service_rearm(ReceiveCallback*, uint32_t client, uint32_t, uint32_t) {
  PrepareClientReceive(reinterpret_cast<ServiceClient*>(uintptr_t(client)));
  return 0;
}

bool pb_service_take_call(ReceiveCallback* callback, uint32_t word, uint32_t status,
                          uint32_t entries, pb_request* request, uint32_t* result) {
  auto* client = reinterpret_cast<ServiceClient*>(uintptr_t(word));
  MessageBuffer* list = callback->Buffers;
  if (Error(status) != WaitingForAReply || !pb_parse_request(list, entries, request)) {
    PrepareClientReceive(client);
    *result = 1;
    return false;
  }
  if (request->code == kSetUpBuffersRequest) {
    *result = HandleBufferSetupRequest(list, client);
    return false;
  }
  *result = 0;
  return true;
}
