// The request servers' skeleton: the published Connection pair, the callback task, the one
// endpoint and the dispatch that lays out each reply.
#include "probe/supervisor/super_server_frame.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/request_service.h"
#include "oslib/services/resource_client.h"
#include "oslib/services/service_calls.h"

namespace {

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// The receive list over the request buffer.  Every entry names the buffer, so that a data
// input behind the request's values still has room to land in.
void prepare_receive(ServiceEndpoint* endpoint) {
  MessageBuffer* list = endpoint->Buffers;
  uint32_t count = uint32_t(endpoint->BufferCount);
  PrepareReceiveBuffers(list, count, endpoint->RequestBuffer, endpoint->RequestSize);
  for (uint32_t i = 1; i < count; i++) {
    list[i].Address = uint32_t(uintptr_t(endpoint->RequestBuffer));
    list[i].Length = endpoint->RequestSize;
  }
}

uint32_t rearm(ReceiveCallback*, uint32_t word, uint32_t, uint32_t) {
  prepare_receive(reinterpret_cast<ServiceEndpoint*>(uintptr_t(word)));
  return 0;
}

// The reply behind the request's last entry: the status, then the parts, the last flagged.
void write_reply(MessageBuffer* list, uint32_t entries, uint32_t at, uint32_t status,
                 const super_reply& reply) {
  uint32_t count = reply.count;
  if (reply.overflow || at + 1 + count > entries) {
    status = kStatusIllegalLength;
    count = 0;
  }
  list[at] = MessageBuffer{kBufferValue | (count ? 0 : kBufferLast), status, 0, 0};
  for (uint32_t i = 0; i < count; i++) {
    MessageBuffer part = reply.parts[i];
    if (i + 1 == count) part.Flags |= kBufferLast;
    list[at + 1 + i] = part;
  }
}

uint32_t dispatch(ReceiveCallback* callback, uint32_t word, uint32_t status, uint32_t) {
  auto* endpoint = reinterpret_cast<ServiceEndpoint*>(uintptr_t(word));
  MessageBuffer* list = nullptr;
  if (!endpoint || GetCallbackBuffers(callback, &list) != Success) return 1;
  const auto* def = reinterpret_cast<const super_server_def*>(uintptr_t(endpoint->Owner));
  uint32_t entries = uint32_t(endpoint->BufferCount);
  pb_request request;
  if (Error(status) != WaitingForAReply || !pb_parse_request(list, entries, &request) ||
      request.last + 1 >= entries) {
    // No call, or one with no room even for a status: ended rather than answered.
    prepare_receive(endpoint);
    return 1;
  }
  super_reply reply = {};
  reply.buffer = static_cast<uint8_t*>(endpoint->ReplyBuffer);
  uint32_t code = uint32_t(request.code);
  super_handler handler = code <= def->last_code ? def->handlers[code] : nullptr;
  uint32_t result = handler ? handler(&request, &reply) : kStatusNotImplemented;
  write_reply(list, entries, request.last + 1, result, reply);
  return 0;
}

const ReceiveCallbackOps kHandlers = {nullptr, nullptr, rearm, dispatch};

}  // namespace

uint8_t* super_reply_part(super_reply* reply, uint32_t length) {
  if (reply->overflow || reply->count >= kSuperFrameParts || !reply->buffer ||
      length > kSuperFrameBufferBytes || round4(length) > kSuperFrameBufferBytes - reply->used) {
    reply->overflow = true;
    return nullptr;
  }
  uint8_t* at = reply->buffer + reply->used;
  memset(at, 0, round4(length));
  reply->parts[reply->count++] = MessageBuffer{kBufferData, uint32_t(uintptr_t(at)), length, 0};
  reply->used += round4(length);
  return at;
}

void super_reply_object(super_reply* reply, uint32_t type, Object object) {
  if (reply->overflow || reply->count >= kSuperFrameParts) {
    reply->overflow = true;
    return;
  }
  reply->parts[reply->count++] = MessageBuffer{type, object, 0, 0};
}

void super_reply_trim(super_reply* reply, uint32_t n, uint32_t length) {
  if (n < reply->count && length < reply->parts[n].Length) reply->parts[n].Length = length;
}

int32_t super_server_frame_start(const super_server_def* def) {
  Object first = 0, second = 0;
  Error e = CreateOwnConnection(&first, &second);
  if (e != Success) return e;
  CallbackService* service = nullptr;
  e = CreateCallbackServiceTask(&service, nullptr, def->task_name, def->priority,
                                def->stack_bytes, 0);
  if (e != Success) return e;
  ServiceEndpoint* endpoint = nullptr;
  e = CreateServiceEndpoint(&endpoint, &kHandlers, service, uint32_t(uintptr_t(def)), first,
                            int32_t(kSuperFrameEntries), kSuperFrameBufferBytes,
                            kSuperFrameBufferBytes);
  if (e != Success) return e;
  // The endpoint armed its receive over the plain list: every entry gets the buffer before
  // the name is published, so no call can meet the plain list.
  prepare_receive(endpoint);
  // Only the supervisor may publish or delete the name (its access rows); an older
  // registration, from a server started before, goes first.
  DeleteResource(def->name, def->password);
  return RegisterResourceLink(second, def->name, def->password);
}
