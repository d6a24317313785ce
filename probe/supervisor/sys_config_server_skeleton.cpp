// The set-up and dispatch the supervisor's request servers share.  The endpoint's Message
// handler re-arms a completed plain receive; its Error handler takes each call (status 81),
// runs the server's handler and writes the reply behind the request.
#include "probe/supervisor/sys_config_server_skeleton.h"

#include "oslib/calls/library_calls.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/request_service.h"
#include "oslib/services/resource_client.h"
#include "oslib/services/service_calls.h"

namespace {

struct running {
  const server_skeleton* skeleton;
  CallbackService* callbacks;
  ServiceEndpoint* endpoint;
};
// One per server; the supervisor has three at most.
running servers[4];

void prepare(ServiceEndpoint* e) {
  PrepareReceiveBuffers(e->Buffers, uint32_t(e->BufferCount), e->RequestBuffer, e->RequestSize);
}

// The callback's data word is taken as the endpoint's address; a zero word leaves the buffers as
// they are.
uint32_t rearm(ReceiveCallback* callback, uint32_t, uint32_t, uint32_t) {
  uint32_t word = 0;
  if (GetCallbackData(callback, &word) == Success && word)
    prepare(reinterpret_cast<ServiceEndpoint*>(uintptr_t(word)));
  return 0;
}

void write_reply(MessageBuffer* list, uint32_t entries, const pb_request& r, uint32_t status,
                 const server_reply& reply) {
  uint32_t at = r.last + 1;
  if (at >= entries) return;
  uint32_t count = reply.fits() ? reply.count : 0;
  // A reply that overflowed, or whose parts run past the list, shrinks to the status alone, which
  // then carries the last flag itself.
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
  auto* e = reinterpret_cast<ServiceEndpoint*>(uintptr_t(word));
  MessageBuffer* list = nullptr;
  if (!e || GetCallbackBuffers(callback, &list) != Success) return 1;
  pb_request r;
  // Anything but a well-formed call gets no reply: the receive buffers are prepared again and 1 is
  // returned.
  if (Error(status) != WaitingForAReply || !pb_parse_request(list, uint32_t(e->BufferCount), &r)) {
    prepare(e);
    return 1;
  }
  auto* s = reinterpret_cast<const server_skeleton*>(uintptr_t(e->Owner));
  server_reply reply;
  reply.init(e->ReplyBuffer, e->ReplySize);
  uint32_t answer = s->handler(r, reply);
  write_reply(list, uint32_t(e->BufferCount), r, answer, reply);
  return 0;
}

const ReceiveCallbackOps kHandlers = {nullptr, nullptr, rearm, dispatch};

}  // namespace

Error server_skeleton_start(const server_skeleton* s) {
  running* slot = nullptr;
  // A server started again finds its own slot. The slot is filled only after the last step, so a
  // start that fails on a fresh slot leaves it free.
  for (running& r : servers)
    if (!r.skeleton || r.skeleton == s) {
      slot = &r;
      break;
    }
  if (!slot) return ObjectTableIsFull;
  Object first = 0, second = 0;
  Error e = CreateOwnConnection(&first, &second);
  if (e != Success) return e;
  // The result is not looked at, since there may be no older registration to delete.
  DeleteResource(s->name, s->password);
  e = RegisterResourceLink(second, s->name, s->password);
  if (e != Success) return e;
  CallbackService* callbacks = nullptr;
  e = CreateCallbackServiceTask(&callbacks, nullptr, s->task_name, s->priority, s->stack_size, 0);
  if (e != Success) return e;
  ServiceEndpoint* endpoint = nullptr;
  // The skeleton's address becomes the endpoint's owner word, which dispatch turns back into the
  // handler, so the skeleton must live as long as the endpoint.
  e = CreateServiceEndpoint(&endpoint, &kHandlers, callbacks, uint32_t(uintptr_t(s)), first,
                            int32_t(SERVER_ENTRIES), SERVER_BUFFER_SIZE, SERVER_BUFFER_SIZE);
  if (e != Success) return e;
  *slot = {s, callbacks, endpoint};
  return Success;
}

CallbackService* server_skeleton_callbacks(const server_skeleton* s) {
  for (running& r : servers)
    if (r.skeleton == s) return r.callbacks;
  return nullptr;
}
