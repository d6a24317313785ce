// The xswitch manager: the registry of every module's switches served to the other
// AddressSpaces, the identity channel on which the supervisor names the next client, and the
// switch file read at start.
#include <stdio.h>
#include <string.h>

#include "kernel/hooks/service_hooks.h"
#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/request_service.h"
#include "oslib/services/resource_client.h"
#include "probe/lib/pb_memory.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/port_firmware/pb_health_client.h"
#include "probe/lib/port_firmware/pb_service_frame.h"
#include "probe/lib/port_firmware/pb_service_passwords.h"
#include "probe/xswitch_manager/xswitch_registry.h"

namespace {

constexpr Object kWritableRegion = 10, kSharedRegion = 11, kIdentityChannel = 12,
                 kClientConnected = 13, kHealthServer = 14, kStaticClient = 15;
constexpr uint32_t kServiceId = 0x435aa51, kEntries = 8, kListenerRequest = 256,
                   kListenerReply = 128, kIdentityPriority = 200, kIdentityName = 128;
constexpr uint32_t kNoOwner = 1, kNameTaken = 1, kIllegalLength = 86, kArgumentError = 133,
                   kNoReplyBuffer = 142, kNotImplemented = 146, kNoMemory = 210;
constexpr char kConnectionName[] = "xswitch_manager_connection";

CallbackService* callbacks;
Service* service;
dynamic_array owners;  // xswitch_owner pointers in connection order

// The identity the supervisor sent last, for the next client that connects.
struct {
  char* name;
  uint32_t word1, word2;
} pending;

MessageBuffer identity_list[2];
char identity_name[kIdentityName];

void arm_identity_list() {
  identity_list[0] = {kBufferValue, 0, 0, 0};
  identity_list[1] = {kBufferData | kBufferMayTruncate | kBufferLast,
                      uint32_t(uintptr_t(identity_name)), kIdentityName, 0};
}

void clear_pending() {
  global_free(pending.name);
  pending.name = nullptr;
  pending.word1 = pending.word2 = 0;
}

bool name_held(const char* name, const xswitch_owner* except) {
  for (uint32_t i = 0; i < owners.count; i++) {
    auto* o = static_cast<const xswitch_owner*>(owners.items[i]);
    if (o != except && o->name && strcmp(o->name, name) == 0) return true;
  }
  return false;
}

uint32_t identity_message(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  clear_pending();
  pending.word1 = identity_list[0].Address;
  pending.word2 = identity_list[0].Length;
  if (identity_list[1].Transferred > 0 && identity_name[0]) {
    identity_name[kIdentityName - 1] = 0;
    // A name that is not a plain word would be written into the switch file as an attribute
    // name of its own making: the identity stays nameless.
    if (xswitch_owner_name_ok(identity_name)) pending.name = pb_strdup(identity_name);
  }
  arm_identity_list();
  return 0;
}

uint32_t identity_error(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  arm_identity_list();
  return 1;
}

const ReceiveCallbackOps kIdentityHandlers = {nullptr, nullptr, identity_message, identity_error};

xswitch_owner* owner_of(const ServiceClient* client) {
  return reinterpret_cast<xswitch_owner*>(uintptr_t(client->UserData));
}

Error xswitch_client_connect(ServiceClient* client) {
  auto* owner = static_cast<xswitch_owner*>(global_alloc(sizeof(xswitch_owner)));
  if (!owner) return Error(kNoMemory);
  memset(owner, 0, sizeof *owner);
  client->UserData = uint32_t(uintptr_t(owner));
  owner->name = pending.name;
  owner->identity1 = pending.word1;
  owner->identity2 = pending.word2;
  pending.name = nullptr;
  clear_pending();
  ReleaseSemaphore(kClientConnected);
  dynamic_array_init(&owner->instances);
  if (owner->name && name_held(owner->name, owner)) {
    global_free(owner->name);
    owner->name = nullptr;
  }
  dynamic_array_insert(&owners, owner, -1);
  owner->client = client->ClientNumber + 1;
  return Success;
}

Error xswitch_client_shutdown(ServiceClient* client) {
  xswitch_owner* owner = owner_of(client);
  if (!owner) return Success;
  if (owner->piece) CloseObject(owner->piece);
  int at = -1;
  for (uint32_t i = 0; i < owners.count && at < 0; i++)
    if (owners.items[i] == owner) at = int(i);
  if (at < 0)
    pb_printf("Unknown XSwitch Client Shutdown\n");
  else
    dynamic_array_remove(&owners, at);
  xswitch_release_owner(owner);
  dynamic_array_free(&owner->instances);
  global_free(owner->name);
  global_free(owner);
  client->UserData = 0;
  return Success;
}

// ---- requests ----

struct reply {
  MessageBuffer* list;
  const pb_request* request;
  ServiceClient* client;

  uint32_t status(uint32_t s) { return pb_write_reply(list, kEntries, request, s, nullptr, 0); }
  // Words (each 4 bytes, a byte item 1) copied into the client's reply buffer as items.
  uint32_t items(const uint32_t* values, const uint32_t* sizes, uint32_t count, uint32_t counted) {
    if (!client->ReplyBuffer || counted > client->ReplySize) return status(kIllegalLength);
    auto* at = static_cast<uint8_t*>(client->ReplyBuffer);
    pb_reply_item out[4];
    for (uint32_t i = 0; i < count; i++) {
      memcpy(at, &values[i], sizes[i]);
      out[i] = {at, sizes[i]};
      at += sizes[i];
    }
    return pb_write_reply(list, kEntries, request, 0, out, count);
  }
  uint32_t word(uint32_t value) {
    const uint32_t size = 4;
    return items(&value, &size, 1, 4);
  }
};

uint32_t map_region(reply& out, xswitch_owner* owner) {
  const pb_request& r = *out.request;
  if (!owner) {
    if (r.object_count > 0) CloseObject(r.objects[0]);
    return out.status(kNoOwner);
  }
  uint32_t first = 0;
  if (r.object_count == 0 || !r.objects[0]) {
    Error e = GetMemoryRegionAddresses(owner->piece ? owner->piece : kSharedRegion, &first, nullptr);
    if (e != Success) return out.status(uint32_t(e));
    return out.word(first);
  }
  Object region = r.objects[0], piece = 0;
  Error e = SplitMemoryRegion(region, xswitch_region_size(), &piece);
  if (e == Success) e = GetMemoryRegionAddresses(piece, &first, nullptr);
  if (e == Success) e = SetMemoryRegionAttributes(piece, 1, 0);
  if (e == Success) e = MapMemoryRegion(piece, kSharedRegion);
  CloseObject(region);
  if (e != Success) {
    if (piece) CloseObject(piece);
    return out.status(uint32_t(e));
  }
  if (owner->piece) CloseObject(owner->piece);
  owner->piece = piece;
  return out.word(first);
}

uint32_t open_switch(reply& out, xswitch_owner* owner) {
  const pb_request& r = *out.request;
  if (!owner) return out.status(kNoOwner);
  const char* name = pb_request_text(&r, 0);
  if (!name) return out.status(kArgumentError);
  if (!owner->name) {
    char made[24];
    snprintf(made, sizeof made, "module_%u", owner->client);
    owner->name = pb_strdup(made);
    if (!owner->name) return out.status(kNoMemory);
  }
  uint32_t index = 0, import = 0;
  uint32_t result = xswitch_open(name, owner, uint8_t(pb_request_word(&r, 0)),
                                 pb_request_word(&r, 1), &index, &import);
  if (result != XSWITCH_OK) index = import = 0;
  const uint32_t values[] = {index, result, import}, sizes[] = {4, 4, 4};
  return out.items(values, sizes, 3, 12);
}

uint32_t name_owner(reply& out, xswitch_owner* owner) {
  const pb_request& r = *out.request;
  if (!owner) return out.status(kNoOwner);
  const char* name = pb_request_text(&r, 0);
  // Only a plain word may become an owner name: it is written as an attribute name.
  if (!name || !xswitch_owner_name_ok(name)) return out.status(kArgumentError);
  if (owner->name) return out.status(0);
  if (name_held(name, owner)) return out.status(kNameTaken);
  owner->name = pb_strdup(name);
  if (!owner->name) return out.status(kNoMemory);
  owner->identity2 = pb_request_word(&r, 0);
  return out.status(0);
}

uint32_t list_switches(reply& out, bool changed_only) {
  const pb_request& r = *out.request;
  if (!out.client->ReplyBuffer) return out.status(kNoReplyBuffer);
  const char* previous = nullptr;
  if (r.data_count > 0 && r.data[0]) {
    previous = pb_request_text(&r, 0);
    if (!previous) return out.status(kArgumentError);
  }
  uint32_t length = pb_request_word(&r, 0);
  if ((uint64_t(length) + 3) / 4 * 4 > out.client->ReplySize) return out.status(kIllegalLength);
  bool collapse = changed_only ? false : pb_request_word(&r, 1) == 0;
  auto* buffer = static_cast<char*>(out.client->ReplyBuffer);
  // The previous name may lie in the request buffer, never in the reply buffer: no overlap.
  xswitch_enumerate(previous, buffer, length, changed_only, collapse);
  uint32_t carried = length ? uint32_t(strlen(buffer)) + 1 : 0;
  if (carried > length) carried = length;
  pb_reply_item item = {buffer, carried};
  return pb_write_reply(out.list, kEntries, &r, 0, &item, 1);
}

uint32_t named(reply& out, uint32_t (*op)(const char*, const pb_request&)) {
  const char* name = pb_request_text(out.request, 0);
  if (!name) return out.status(kArgumentError);
  return out.word(op(name, *out.request));
}

uint32_t get_switch(reply& out) {
  const char* name = pb_request_text(out.request, 0);
  if (!name) return out.status(kArgumentError);
  uint8_t value = 0;
  uint32_t at_default = 0;
  uint32_t result = xswitch_get(name, &value, &at_default);
  if (result != XSWITCH_OK) value = 0, at_default = 0;
  const uint32_t values[] = {result, value, at_default}, sizes[] = {4, 1, 4};
  return out.items(values, sizes, 3, 12);
}

uint32_t xswitch_dispatch(ReceiveCallback* callback, uint32_t word, uint32_t status, uint32_t) {
  pb_request r;
  uint32_t result = 0;
  if (!pb_service_take_call(callback, word, status, kEntries, &r, &result)) return result;
  auto* client = reinterpret_cast<ServiceClient*>(uintptr_t(word));
  MessageBuffer* list = callback->Buffers;
  reply out = {list, &r, client};
  xswitch_owner* owner = owner_of(client);
  switch (r.code) {
    case 0:
      out.word(xswitch_region_size());
      break;
    case 1:
      map_region(out, owner);
      break;
    case 2:
      open_switch(out, owner);
      break;
    case 3:
      name_owner(out, owner);
      break;
    case 10:
      list_switches(out, false);
      break;
    case 11:
      list_switches(out, true);
      break;
    case 20:
      named(out, [](const char* n, const pb_request& q) {
        return xswitch_set(n, uint8_t(pb_request_word(&q, 0)), pb_request_word(&q, 1));
      });
      break;
    case 21:
      get_switch(out);
      break;
    case 30:
      named(out, [](const char* n, const pb_request& q) {
        return xswitch_reset(n, pb_request_word(&q, 0));
      });
      break;
    case 31:
      out.word(xswitch_reset_all(pb_request_word(&r, 0)));
      break;
    default:
      out.status(kNotImplemented);
      break;
  }
  return 0;
}

const ReceiveCallbackOps kClientHandlers = {ServiceClientClosed, nullptr, pb_service_rearm,
                                            xswitch_dispatch};

Object listener_end;

Error xswitch_service_setup() {
  static bool done;
  if (done) return Success;
  done = true;
  dynamic_array_init(&owners);
  Error e = CreateCallbackService(&callbacks, CurrentTask(), 0);
  if (e != Success) return e;
  arm_identity_list();
  ReceiveCallback* identity = nullptr;
  e = AddReceiveCallbackWithPriority(callbacks, &identity, &kIdentityHandlers, kIdentityChannel,
                                     identity_list, 0, kIdentityPriority);
  if (e != Success) return e;
  Object client_end = 0;
  e = CreateConnection(&listener_end, &client_end);
  if (e != Success) return e;
  DeleteResource(kConnectionName, XswitchManagerConnectionPassword);
  return RegisterResourceLink(client_end, kConnectionName, XswitchManagerConnectionPassword);
}

void xswitch_region_init() {
  uint32_t first = 0, last = 0;
  CheckSuccess(GetMemoryRegionAddresses(kWritableRegion, &first, &last));
  xswitch_registry_init(reinterpret_cast<uint8_t*>(uintptr_t(first)), last - first + 1);
}

}  // namespace

int main() {
  uint32_t priority = 0, weight = 0;
  if (GetTaskPriorityAndWeight(CurrentTask(), &priority, &weight) == Success)
    SetTaskPriorityAndWeight(CurrentTask(), 255, weight, 1);
  CheckSuccess(health_client_connect(kHealthServer, "xswitch"));
  xswitch_service_setup();
  xswitch_region_init();
  xswitch_ini_open();
  CheckSuccess(CreateService(&service, &kClientHandlers, listener_end, callbacks, kServiceId,
                             kEntries, kListenerRequest, kListenerReply, xswitch_client_connect,
                             xswitch_client_shutdown));
  ServiceClient* static_client = nullptr;
  CheckSuccess(AddServiceClient(service, &static_client, kStaticClient));
  if (GetTaskPriorityAndWeight(CurrentTask(), &priority, &weight) == Success)
    SetTaskPriorityAndWeight(CurrentTask(), 220, weight, 1);
  for (;;) ProcessCallbackEvent(callbacks, 1);
}
