#pragma once
// The framing of the probe servers' requests on a service connection: entry 0 holds the
// request code and the number of value words, the value words follow two per entry, then the
// data items, moved objects and objects by handle.  The reply goes into the same list behind
// the request's last entry: one status entry, then data items in the client's reply buffer,
// the last flagged as the end of the list.
#include <stdint.h>

#include "kernel/objects/types.h"

struct ReceiveCallback;
struct ServiceClient;

constexpr uint32_t PB_FRAME_VALUES = 8, PB_FRAME_DATA = 4, PB_FRAME_OBJECTS = 2;

struct pb_request {
  int32_t code;
  uint32_t value_count;  // the words that arrived (at most PB_FRAME_VALUES kept)
  uint32_t values[PB_FRAME_VALUES];
  uint32_t data_count;
  const uint8_t* data[PB_FRAME_DATA];  // null for an item that carried nothing
  uint32_t data_length[PB_FRAME_DATA];
  uint32_t object_count;
  Object objects[PB_FRAME_OBJECTS];  // moved objects
  uint32_t handle_count;
  Object handles[PB_FRAME_OBJECTS];  // objects by handle
  uint32_t last;                     // the index of the request's last entry
};

// Takes a received request apart; false when the list holds no request code.
bool pb_parse_request(const MessageBuffer* list, uint32_t entries, pb_request* request);

// The word `n` of the request, 0 when it did not come.
uint32_t pb_request_word(const pb_request* request, uint32_t n);

// A data item as a text: the item's bytes up to its first NUL; null when the item is missing
// or holds no NUL (such a text would be read past what arrived).
const char* pb_request_text(const pb_request* request, uint32_t n);

// One reply item: its bytes in the client's reply buffer.
struct pb_reply_item {
  const void* address;
  uint32_t length;
};

// Writes the status and the items behind the request; when they do not fit the list's
// entries the status becomes 86 alone.  Answers the status written.
uint32_t pb_write_reply(MessageBuffer* list, uint32_t entries, const pb_request* request,
                        uint32_t status, const pb_reply_item* items, uint32_t item_count);

// The two client handlers every probe server shares.  The Message handler: a plain message
// that is no call is dropped and the receive armed again.
uint32_t pb_service_rearm(ReceiveCallback* callback, uint32_t client, uint32_t, uint32_t);
// The start of the Error handler: true when the completion is a request call (not the buffer
// set-up) for the server to answer, taken apart into *request.  Otherwise the handler returns
// *result: a completion that is no call re-arms the receive, the set-up is the framework's.
bool pb_service_take_call(ReceiveCallback* callback, uint32_t client, uint32_t status,
                          uint32_t entries, pb_request* request, uint32_t* result);
