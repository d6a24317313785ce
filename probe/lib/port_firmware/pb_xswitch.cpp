#include "probe/lib/port_firmware/pb_xswitch.h"

#include <stdlib.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/error_names.h"
#include "oslib/services/request_service.h"
#include "probe/lib/pb_ind_debug.h"
#include "probe/lib/pb_os_port.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/port_firmware/pb_task_buffer.h"

Object pb_event_connection;

namespace {

constexpr uint32_t kReplyBuffer = 4096, kListEntries = 16, kStaticBuffers = 256;
constexpr uint32_t kOpenRequest = 2, kOwnerRequest = 3, kTextRequest = 5, kButtonRequest = 6;

ServiceConnection* xswitch_connection;
uint32_t region_base;

// Each task's reply buffer, under a task key of its own.
uint32_t reply_key;

uint8_t* task_reply_buffer() { return pb_task_buffer(&reply_key, kReplyBuffer); }

// The reply part of a request list from entry `at` on: the status entry, then receive-any
// entries over the task's buffer up to the list's end.
void reply_part(MessageBuffer* list, uint32_t at, uint8_t* buffer) {
  list[at] = {kBufferValue, 0, 0, 0};
  for (uint32_t i = at + 1; i < kListEntries; i++)
    list[i] = {kBufferReceiveAny, uint32_t(uintptr_t(buffer)), kReplyBuffer, 0};
  list[kListEntries - 1].Flags |= kBufferLast;
}

// The 4-byte reply item `n` that follows the status entry at `at`, 0 when absent.
uint32_t reply_word(const MessageBuffer* list, uint32_t at, uint32_t n) {
  uint32_t j = at + 1 + n;
  if (j >= kListEntries || (list[j].Flags & kBufferTypeMask) != kBufferData || list[j].Transferred < 4)
    return 0;
  uint32_t w;
  memcpy(&w, reinterpret_cast<const void*>(uintptr_t(list[j].Address)), 4);
  return w;
}

uint32_t data_length(const char* text) { return text ? uint32_t(strlen(text)) + 1 : 0; }

}  // namespace

ServiceConnection* xswitch_client_service(void) { return xswitch_connection; }
uint32_t xswitch_client_region_base(void) { return region_base; }

Error xswitch_server_connect_static(Object connection) {
  return OpenServiceConnection(&xswitch_connection, connection, kStaticBuffers, kStaticBuffers);
}

Error setup_static_region(Object region) {
  uint32_t first = 0;
  Error e = GetMemoryRegionAddresses(region, &first, nullptr);
  if (e == Success) region_base = first;
  return e;
}

uint32_t xswitch_send_owner_name(const char* name, uint32_t word) {
  if (!name) return 0;
  uint8_t* buffer = task_reply_buffer();
  if (!buffer) return uint32_t(PB_OS_MEMORY_ALLOCATION_FAILED);
  MessageBuffer list[kListEntries];
  list[0] = {kBufferValue, kOwnerRequest, 1, 0};
  list[1] = {kBufferValue, word, 0, 0};
  list[2] = {kBufferData | kBufferLastInput, uint32_t(uintptr_t(name)), data_length(name), 0};
  reply_part(list, 3, buffer);
  Error e = CallService(xswitch_connection, list, nullptr);
  return e != Success ? uint32_t(e) : list[3].Address;
}

uint32_t xswitch_open_request(const char* name, uint8_t requested, uint32_t flags,
                              uint32_t* value_index, uint32_t* open_result,
                              uint32_t* import_status) {
  uint8_t* buffer = task_reply_buffer();
  if (!buffer) return uint32_t(PB_OS_MEMORY_ALLOCATION_FAILED);
  MessageBuffer list[kListEntries];
  list[0] = {kBufferValue, kOpenRequest, 2, 0};
  list[1] = {kBufferValue, requested, flags, 0};
  list[2] = {kBufferData | kBufferLastInput, uint32_t(uintptr_t(name)), data_length(name), 0};
  reply_part(list, 3, buffer);
  Error e = CallService(xswitch_connection, list, nullptr);
  if (e != Success) return uint32_t(e);
  if (value_index) *value_index = reply_word(list, 3, 0);
  if (open_result) *open_result = reply_word(list, 3, 1);
  if (import_status) *import_status = reply_word(list, 3, 2);
  return list[3].Address;
}

uint32_t xswitch_register_list(xswitch_desc* const* list) {
  for (; list && *list; list++) {
    xswitch_desc* d = *list;
    uint32_t index = 0;
    uint32_t status = xswitch_open_request(d->name, d->requested, d->flags, &index, nullptr, nullptr);
    if (status == 0 && region_base)
      d->value = reinterpret_cast<volatile const uint8_t*>(uintptr_t(region_base + index));
    else
      dtrap_printf("pb_xswitch.c", 61, "Failed to register xswitch %s\n", d->name);
  }
  return 0;
}

uint32_t pb_xswitch_init(Object connection, Object region, const char* owner,
                         xswitch_desc* const* list) {
  Error e = xswitch_server_connect_static(connection);
  if (e != Success) {
    dtrap_printf("pb_xswitch.c", 143, "%s returned %s", "xswitch_server_connect_static(conn)",
                 LookupEnumName(&ErrorNameTable, int32_t(e)));
    return 1;
  }
  xswitch_send_owner_name(owner, 0);
  e = setup_static_region(region);
  if (e != Success) {
    dtrap_printf("pb_xswitch.c", 145, "%s returned %s", "setup_static_region(region)", LookupEnumName(&ErrorNameTable, int32_t(e)));
    return 1;
  }
  xswitch_register_list(list);
  return 0;
}

Error event_client_text(Object connection, uint32_t word1, uint32_t word2, const char* text,
                        uint32_t word3, uint32_t* out) {
  uint8_t* buffer = task_reply_buffer();
  if (!buffer) return Error(PB_OS_MEMORY_ALLOCATION_FAILED);
  MessageBuffer list[kListEntries];
  list[0] = {kBufferValue, kTextRequest, 3, 0};
  list[1] = {kBufferValue, word1, word2, 0};
  list[2] = {kBufferValue, word3, 0, 0};
  list[3] = {kBufferData | kBufferLastInput, uint32_t(uintptr_t(text)), data_length(text), 0};
  reply_part(list, 4, buffer);
  Error e = Error(SynchronousSend(connection, list));
  if (e != Success) return e;
  if (out) *out = reply_word(list, 4, 0);
  return Error(list[4].Address);
}

Error event_client_button(Object connection, uint32_t state) {
  uint8_t* buffer = task_reply_buffer();
  if (!buffer) return Error(PB_OS_MEMORY_ALLOCATION_FAILED);
  MessageBuffer list[kListEntries];
  list[0] = {kBufferValue, kButtonRequest, 1, 0};
  list[1] = {kBufferValue | kBufferLastInput, state, 0, 0};
  reply_part(list, 2, buffer);
  Error e = Error(SynchronousSend(connection, list));
  return e != Success ? e : Error(list[2].Address);
}

// The debug trace's texts go out on the event connection with their class and time.
void pb_ind_debug_send(uint32_t mask, uint32_t time_ms, const char* text) {
  event_client_text(pb_event_connection, mask, time_ms, text, 0, nullptr);
}
