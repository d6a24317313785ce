#pragma once
// The one skeleton of the supervisor's three request servers (the supervisor server, the
// system-configuration server and the target-server manager): a Connection pair whose second
// end is published under a name (an older registration deleted first), a callback-service task
// and one service endpoint of 20 entries with 4000-byte request and reply buffers.  A reply is
// the status word followed by its parts, laid out from the start of the reply buffer each at
// the next 4-byte boundary; parts that do not fit give 86 alone and the request is not
// performed.  Each server has one handler; codes it does not know it answers 146.
//
// The reply builder (server_reply, super_server_reply.cpp) is plain code, built for the host
// tests as well; the set-up and dispatch (server_skeleton_start, super_server_frame.cpp) are
// the firmware's.
#include <stdint.h>

#include "kernel/objects/types.h"
#include "probe/lib/port_firmware/pb_service_frame.h"

struct CallbackService;

constexpr uint32_t SERVER_ENTRIES = 20;
constexpr uint32_t SERVER_BUFFER_SIZE = 4000;
// The most parts any reply has: the target-server manager's next target (three texts and six
// words and bypass bytes).
constexpr uint32_t SERVER_MAX_PARTS = 9;
constexpr uint32_t SERVER_ILLEGAL_LENGTH = 86;
constexpr uint32_t SERVER_NOT_IMPLEMENTED = 146;
constexpr uint32_t SERVER_MUST_NOT_BE_NULL = 142;

struct server_part {
  uint32_t kind;   // kBufferData, kBufferObjectMoved or kBufferObjectByHandle
  uint32_t first;  // a data part's address in the reply buffer, or the object
  uint32_t length;
};

// The parts of one reply.  Every data part is zeroed when it is reserved, so that a part the
// operation leaves unwritten never carries what an earlier reply left in the buffer.  Parts
// are reserved before the operation runs: a reply that no longer fits is not performed (the
// handler checks fits() before it acts).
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
  uint8_t* data(uint32_t length);
  // A 4-byte part holding the word.
  void word(uint32_t value);
  void object(Object object, bool moved);
  // Shortens data part n to `length` bytes (a text shorter than its room).
  void trim(uint32_t n, uint32_t length);
  // Fills data part n with the text cut to the part's room less its NUL, and shortens the part
  // to the text with its NUL; a part of no bytes stays empty.
  void text(uint32_t n, const char* text);
  bool fits() const { return !overflow; }
};

// The request's value word `n`, 0 when it did not come (fewer words read as 0).
inline uint32_t server_word(const pb_request& r, uint32_t n) {
  return n < r.value_count && n < PB_FRAME_VALUES ? r.values[n] : 0;
}

// The number of bytes data item `n` brought (0 when it did not come).
inline uint32_t server_data_length(const pb_request& r, uint32_t n) {
  return n < r.data_count && n < PB_FRAME_DATA && r.data[n] ? r.data_length[n] : 0;
}

// Data item `n` and the bytes it brought; null (and 0) when it did not come.
inline const uint8_t* server_data(const pb_request& r, uint32_t n, uint32_t* length) {
  *length = server_data_length(r, n);
  return n < r.data_count && n < PB_FRAME_DATA ? r.data[n] : nullptr;
}

// A data item as a text: its bytes up to the first NUL; null when it did not come or holds no
// NUL within what arrived (it would be read past its end).
const char* server_text(const pb_request& r, uint32_t n);

// A server's handler: the status word of the reply to the parsed request.
typedef uint32_t (*server_handler)(const pb_request& request, server_reply& reply);

// One server: its published name and password, its task and its handler.
struct server_skeleton {
  const char* name;
  const char* password;
  const char* task_name;
  uint32_t priority;
  uint32_t stack_size;
  server_handler handler;
};

// Sets the server up: the pair, the callback-service task, the endpoint whose Error handler
// dispatches every call to the handler, and then the name (deleted first, registered with the
// password).  *callbacks (when given) receives the task's CallbackService, on which a server
// adds callbacks of its own.  Answers the first failure; the server is then absent.
Error server_skeleton_start(const server_skeleton* skeleton, CallbackService** callbacks);
