#pragma once
// The shape the supervisor's request servers share: a Connection pair whose second end is
// published by name (an older registration deleted first), a callback-service task, and one
// service endpoint of 20 entries with 4000-byte request and reply buffers.  A reply is the
// status word followed by its parts, laid out from the start of the reply buffer each at the
// next 4-byte boundary; parts that do not fit give 86 alone and the request is not performed.
//
// The reply builder (server_reply) is plain code, built for the host tests as well; the set-up
// and dispatch (server_skeleton_start) are the firmware's.
#include <stdint.h>

#include "kernel/objects/types.h"
#include "probe/lib/port_firmware/pb_service_frame.h"

constexpr uint32_t SERVER_ENTRIES = 20;
constexpr uint32_t SERVER_BUFFER_SIZE = 4000;
constexpr uint32_t SERVER_MAX_PARTS = 12;
constexpr uint32_t SERVER_ILLEGAL_LENGTH = 86;
constexpr uint32_t SERVER_NOT_IMPLEMENTED = 146;
constexpr uint32_t SERVER_MUST_NOT_BE_NULL = 142;

struct server_part {
  uint32_t kind;  // kBufferData, kBufferObjectMoved or kBufferObjectByHandle
  uint32_t first;  // a data part's address in the reply buffer, or the object
  uint32_t length;
};

// The parts of one reply.  Every data part is zeroed when it is reserved, so that a part the
// operation leaves unwritten never carries what an earlier reply left in the buffer.
struct server_reply {
  uint8_t* buffer;
  uint32_t size;
  uint32_t used;
  uint32_t count;
  bool overflow;
  server_part parts[SERVER_MAX_PARTS];

  void init(void* reply_buffer, uint32_t reply_size);
  // A data part of `length` bytes at the next 4-byte boundary; null once the parts do not fit
  // (the reply then is 86 alone).
  void* data(uint32_t length);
  // A 4-byte part holding the word.
  void word(uint32_t value);
  void object(Object object, bool moved);
  bool fits() const { return !overflow; }
};

// The request's value word `n`, 0 when it did not come (fewer words read as 0).
inline uint32_t server_word(const pb_request& r, uint32_t n) {
  return n < r.value_count && n < PB_FRAME_VALUES ? r.values[n] : 0;
}

// A data item as a text: its bytes up to the first NUL; null when it did not come or holds no
// NUL within what arrived (it would be read past its end).
const char* server_text(const pb_request& r, uint32_t n);
// The number of bytes data item `n` brought (0 when it did not come).
inline uint32_t server_data_length(const pb_request& r, uint32_t n) {
  return n < r.data_count && n < PB_FRAME_DATA && r.data[n] ? r.data_length[n] : 0;
}

// A server's handler: the status word of the reply to the parsed request.
typedef uint32_t (*server_handler)(const pb_request& request, server_reply& reply);

// The set-up steps of one server: the pair, the name (deleted first, then registered with the
// password), the callback-service task and the endpoint whose Error handler dispatches every
// call to `handler`.  Answers the first failure; the server is then absent.
struct server_skeleton {
  const char* name;
  const char* password;
  const char* task_name;
  uint32_t priority;
  uint32_t stack_size;
  server_handler handler;
};
Error server_skeleton_start(const server_skeleton* skeleton);

// The CallbackService of a started server (for watch callbacks added on its task); null before.
struct CallbackService;
CallbackService* server_skeleton_callbacks(const server_skeleton* skeleton);
