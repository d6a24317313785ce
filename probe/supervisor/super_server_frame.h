#pragma once
// The skeleton of the supervisor's request servers: a Connection pair whose second end is
// published under a name (an older registration deleted first), a callback-service task and
// one service endpoint of 20 entries with 4000-byte request and reply buffers.  A reply is a
// status word followed by data parts laid out from the start of the reply buffer, each at the
// next 4-byte boundary; 86 alone when the parts do not fit, 146 for a code without handler.
#include <stdint.h>

#include "kernel/objects/types.h"
#include "probe/lib/port_firmware/pb_service_frame.h"

struct ServiceEndpoint;

constexpr uint32_t kSuperFrameEntries = 20, kSuperFrameBufferBytes = 4000;
constexpr uint32_t kSuperFrameParts = 8;
constexpr uint32_t kStatusIllegalLength = 86, kStatusNotImplemented = 146;

// The reply under construction: its parts in the endpoint's reply buffer.
struct super_reply {
  uint8_t* buffer;
  uint32_t used;  // bytes of the buffer the parts take, each rounded up to 4
  uint32_t count;
  bool overflow;  // a part did not fit: the reply is 86 alone
  MessageBuffer parts[kSuperFrameParts];
};

// A data part of `length` bytes, cleared, so that nothing the buffer held before goes out; null
// when it does not fit (the reply then becomes 86).
uint8_t* super_reply_part(super_reply* reply, uint32_t length);
// An object part (entry type 2, moved, or 3, by handle).
void super_reply_object(super_reply* reply, uint32_t type, Object object);
// Cuts the length of data part n (a text shorter than its room).
void super_reply_trim(super_reply* reply, uint32_t n, uint32_t length);

// A server's handler: takes the request apart as it likes, fills the reply's parts, and answers
// the status.  Parts are reserved before the operation runs; a reply that overflowed is not
// performed (the handler checks `overflow` before it acts).
typedef uint32_t (*super_handler)(const pb_request* request, super_reply* reply);

struct super_server_def {
  const char* name;       // the published name
  const char* password;
  const char* task_name;
  uint32_t priority;
  uint32_t stack_bytes;
  uint32_t last_code;     // codes above it answer 146
  const super_handler* handlers;  // last_code + 1 entries; a null one answers 146
};

// Sets the server up and starts its task; any failure is returned and the server is absent.
int32_t super_server_frame_start(const super_server_def* def);
