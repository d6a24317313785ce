// The health server: one task that keeps the dtrap log for every AddressSpace that reports to
// it, through the request/reply service framework.  It prints nothing in normal operation.
#include <stdint.h>
#include <string.h>

#include "kernel/hooks/service_hooks.h"
#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/request_service.h"
#include "probe/health_server/health_log.h"
#include "probe/lib/pb_board_port.h"
#include "probe/lib/port_firmware/pb_service_frame.h"
#include "probe/lib/port_firmware/pb_service_passwords.h"

namespace {

constexpr Object kListener = 10, kPublished = 12;
constexpr Object kStaticClients[] = {13, 14, 15};  // the supervisor, the xswitch manager, USB
constexpr uint32_t kServiceId = 0xf0206, kEntries = 20, kListenerBuffer = 4096;
constexpr uint32_t kNotImplemented = 146, kIllegalLength = 86;

Service* service;

// Answers with the log's running total as four bytes placed in the client's ReplyBuffer. A
// ReplySize below 4 gets kIllegalLength and no data. The dispatcher has already ruled out a null
// ReplyBuffer.
uint32_t count_request(ServiceClient* client, MessageBuffer* list, const pb_request& r) {
  if (client->ReplySize < 4) return pb_write_reply(list, kEntries, &r, kIllegalLength, nullptr, 0);
  uint32_t total = health_log_total();
  memcpy(client->ReplyBuffer, &total, 4);
  pb_reply_item item = {client->ReplyBuffer, 4};
  return pb_write_reply(list, kEntries, &r, 0, &item, 1);
}

// An absent text comes back as a null pointer with length 0, so the callers need no count checks.
// The index is held against both the count the request states and the PB_FRAME_DATA slots of the
// frame. The length travels with the pointer because no terminator is assumed.
health_text text_of(const pb_request& r, uint32_t n) {
  if (n >= r.data_count || n >= PB_FRAME_DATA) return {nullptr, 0};
  return {reinterpret_cast<const char*>(r.data[n]), r.data_length[n]};
}

uint32_t log_request(MessageBuffer* list, const pb_request& r) {
  char task[32] = "";
  if (r.handle_count > 0 && r.handles[0]) {
    // One byte less than the array is offered, so the last of the 32 bytes stays free for the
    // terminator set below. A failed lookup leaves an empty name and the entry is still logged.
    if (GetTaskName(r.handles[0], uint32_t(uintptr_t(task)), sizeof task - 1) != Success)
      task[0] = 0;
    task[sizeof task - 1] = 0;
    // The handle is done with once the name is read; without this close each log request that
    // carries one would leave it open here.
    CloseObject(r.handles[0]);
  }
  health_log_append(text_of(r, 0), text_of(r, 1), pb_request_word(&r, 0), text_of(r, 2),
                    {task, sizeof task}, pb_port_read_timebase());
  return pb_write_reply(list, kEntries, &r, 0, nullptr, 0);
}

// Reads the log into the client's ReplyBuffer. The index is optional: fewer than four bytes of
// data pass a null pointer to health_log_read instead of index 0.
uint32_t read_request(ServiceClient* client, MessageBuffer* list, const pb_request& r) {
  uint32_t sizes[4];
  for (uint32_t i = 0; i < 4; i++) sizes[i] = pb_request_word(&r, i);
  int32_t index = 0;
  bool with_index = r.data_count > 0 && r.data[0] && r.data_length[0] >= 4;
  if (with_index) memcpy(&index, r.data[0], 4);
  health_item items[HEALTH_READ_ITEMS];
  int count = 0;
  uint32_t status = health_log_read(with_index ? &index : nullptr, sizes,
                                    static_cast<uint8_t*>(client->ReplyBuffer), client->ReplySize,
                                    items, &count);
  pb_reply_item reply[HEALTH_READ_ITEMS];
  // The log gives offsets into ReplyBuffer; the reply needs addresses. An item at offset 16
  // becomes ReplyBuffer + 16.
  for (int i = 0; i < count; i++)
    reply[i] = {static_cast<uint8_t*>(client->ReplyBuffer) + items[i].offset, items[i].length};
  return pb_write_reply(list, kEntries, &r, status, reply, uint32_t(count));
}

// Runs for each event of a client. When pb_service_take_call gives false there is no request to
// answer and its result is returned as it stands. Otherwise each path writes exactly one reply, an
// unknown code included, and word is the client's address.
uint32_t health_dispatch(ReceiveCallback* callback, uint32_t word, uint32_t status, uint32_t) {
  pb_request r;
  uint32_t result = 0;
  if (!pb_service_take_call(callback, word, status, kEntries, &r, &result)) return result;
  auto* client = reinterpret_cast<ServiceClient*>(uintptr_t(word));
  MessageBuffer* list = callback->Buffers;
  // A request before the buffers exist has nowhere to put its reply data.
  bool buffers = client->ReplyBuffer != nullptr;
  switch (r.code) {
    case 0:
      if (buffers) count_request(client, list, r);
      else pb_write_reply(list, kEntries, &r, kIllegalLength, nullptr, 0);
      break;
    case 1:
      // Logging needs no buffer check, since its reply carries no data.
      log_request(list, r);
      break;
    case 2:
      if (buffers) read_request(client, list, r);
      else pb_write_reply(list, kEntries, &r, kIllegalLength, nullptr, 0);
      break;
    default:
      pb_write_reply(list, kEntries, &r, kNotImplemented, nullptr, 0);
      break;
  }
  return 0;
}

const ReceiveCallbackOps kClientHandlers = {ServiceClientClosed, nullptr, pb_service_rearm,
                                            health_dispatch};

}  // namespace

// The log is cleared and the static clients are added before the loop, because requests are
// dispatched only from ProcessCallbackEvent. A failed set-up step goes to CheckSuccess.
int main() {
  uint32_t priority = 0, weight = 0;
  // The weight is read only to be handed back unchanged with the new priority; if the read fails,
  // both are left alone.
  if (GetTaskPriorityAndWeight(CurrentTask(), &priority, &weight) == Success)
    SetTaskPriorityAndWeight(CurrentTask(), 255, weight, 1);
  health_log_clear();
  CallbackService* callbacks = nullptr;
  CheckSuccess(CreateCallbackService(&callbacks, CurrentTask(), 0));
  CheckSuccess(Error(RegisterResourceLink(kPublished, "health_server_connection",
                                          HealthServerConnectionPassword)));
  CheckSuccess(CreateService(&service, &kClientHandlers, kListener, callbacks, kServiceId, kEntries,
                             kListenerBuffer, kListenerBuffer, nullptr, nullptr));
  for (Object connection : kStaticClients) {
    ServiceClient* client = nullptr;
    CheckSuccess(AddServiceClient(service, &client, connection));
  }
  for (;;) ProcessCallbackEvent(callbacks, 1);
}
