// The set-up and dispatch the supervisor's request servers share.  The endpoint's Message
// handler re-arms a completed plain receive; its Error handler takes each call (status 81),
// runs the server's handler and writes the reply behind the request.
#include "probe/supervisor/super_server_frame.h"

#include "oslib/calls/library_calls.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/request_service.h"
#include "oslib/services/resource_client.h"
#include "oslib/services/service_calls.h"

namespace {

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
  if (word) prepare_receive(reinterpret_cast<ServiceEndpoint*>(uintptr_t(word)));
  return 0;
}

// The reply behind the request's last entry: the status, then the parts, the last flagged.
void write_reply(MessageBuffer* list, uint32_t entries, uint32_t at, uint32_t status,
                 const server_reply& reply) {
  uint32_t count = reply.fits() ? reply.count : 0;
  if (!reply.fits() || at + 1 + count > entries) {
    status = SERVER_ILLEGAL_LENGTH;
    count = 0;
  }
  list[at] = MessageBuffer{kBufferValue | (count ? 0 : kBufferLast), status, 0, 0};
  for (uint32_t i = 0; i < count; i++) {
    const server_part& p = reply.parts[i];
    uint32_t last = i + 1 == count ? kBufferLast : 0;
    list[at + 1 + i] = MessageBuffer{p.kind | last, p.first, p.length, 0};
  }
}

uint32_t dispatch(ReceiveCallback* callback, uint32_t word, uint32_t status, uint32_t) {
  auto* endpoint = reinterpret_cast<ServiceEndpoint*>(uintptr_t(word));
  MessageBuffer* list = nullptr;
  if (!endpoint || GetCallbackBuffers(callback, &list) != Success) return 1;
  uint32_t entries = uint32_t(endpoint->BufferCount);
  pb_request request;
  if (Error(status) != WaitingForAReply || !pb_parse_request(list, entries, &request) ||
      request.last + 1 >= entries) {
    // No call, or one with no room even for a status: ended rather than answered.
    prepare_receive(endpoint);
    return 1;
  }
  const auto* server = reinterpret_cast<const server_skeleton*>(uintptr_t(endpoint->Owner));
  server_reply reply;
  reply.init(endpoint->ReplyBuffer, endpoint->ReplySize);
  uint32_t answer = server->handler(request, reply);
  write_reply(list, entries, request.last + 1, answer, reply);
  return 0;
}

const ReceiveCallbackOps kHandlers = {nullptr, nullptr, rearm, dispatch};

}  // namespace

Error server_skeleton_start(const server_skeleton* server, CallbackService** callbacks) {
  Object first = 0, second = 0;
  Error e = CreateOwnConnection(&first, &second);
  if (e != Success) return e;
  CallbackService* service = nullptr;
  e = CreateCallbackServiceTask(&service, nullptr, server->task_name, server->priority,
                                server->stack_size, 0);
  if (e != Success) return e;
  ServiceEndpoint* endpoint = nullptr;
  e = CreateServiceEndpoint(&endpoint, &kHandlers, service, uint32_t(uintptr_t(server)), first,
                            int32_t(SERVER_ENTRIES), SERVER_BUFFER_SIZE, SERVER_BUFFER_SIZE);
  if (e != Success) return e;
  // The endpoint armed its receive over the plain list: every entry gets the buffer before
  // the name is published, so no call can meet the plain list.
  prepare_receive(endpoint);
  if (callbacks) *callbacks = service;
  // Only the supervisor may publish or delete the name (its access rows); an older
  // registration, from a server started before, goes first.
  DeleteResource(server->name, server->password);
  return RegisterResourceLink(second, server->name, server->password);
}
