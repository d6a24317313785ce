#include "probe/lib/port_firmware/pb_health_client.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/request_service.h"
#include "probe/lib/pb_os_vantorius.h"

namespace {

constexpr uint32_t kLogRequest = 1, kSmallReply = 256, kLargeReply = 1024, kRequestBuffer = 256;
constexpr uint32_t kListEntries = 16;
constexpr uint32_t kProgramMax = 31, kFileMax = 63, kMessageMax = 127;

const char* client_name = "??";
PbMutex buffer_mutex;
ServiceConnection* connection;
// The request's texts and the reply share one buffer, taken under the mutex for the call.
alignas(8) uint8_t shared_buffer[4096];

// Copies at most `max` characters of the text with a NUL to `at`; the bytes used.
uint32_t put_text(uint8_t* at, const char* text, uint32_t max) {
  uint32_t n = 0;
  if (text)
    while (n < max && text[n]) n++;
  memcpy(at, text ? text : "", n);
  at[n] = 0;
  return n + 1;
}

}  // namespace

Error health_client_connect(Object object, const char* name) {
  return health_client_connect_ex(object, name, 0);
}

Error health_client_connect_ex(Object object, const char* name, uint32_t large) {
  // Without a name the caller is broken: it waits here until someone looks at it.
  if (!name) HaltTask(CurrentTask());
  if (name) client_name = name;
  if (!buffer_mutex) CheckSuccess(Error(PbMutexCreate(&buffer_mutex)));
  return OpenServiceConnection(&connection, object, large == 1 ? kLargeReply : kSmallReply,
                               kRequestBuffer);
}

const char* health_client_name(void) { return client_name; }
ServiceConnection* health_client_service(void) { return connection; }

int32_t health_client_log(const char* program, const char* file, int line, const char* message,
                          Object task) {
  if (!buffer_mutex || !connection) return int32_t(MustNotBeNULL);
  int32_t locked = PbMutexGet(buffer_mutex);
  if (locked != 0) return locked;
  uint8_t* at = shared_buffer;
  uint32_t program_length = put_text(at, program, kProgramMax);
  uint8_t* file_at = at + program_length;
  uint32_t file_length = put_text(file_at, file, kFileMax);
  uint8_t* message_at = file_at + file_length;
  uint32_t message_length = put_text(message_at, message, kMessageMax);
  uint8_t* reply = message_at + message_length;
  uint32_t reply_size = uint32_t(sizeof shared_buffer - (reply - shared_buffer));

  MessageBuffer list[kListEntries] = {};
  list[0] = {kBufferValue, kLogRequest, 1, 0};
  list[1] = {kBufferValue, uint32_t(line), 0, 0};
  list[2] = {kBufferData, uint32_t(uintptr_t(at)), program ? program_length : 0, 0};
  list[3] = {kBufferData, uint32_t(uintptr_t(file_at)), file ? file_length : 0, 0};
  list[4] = {kBufferData, uint32_t(uintptr_t(message_at)), message ? message_length : 0, 0};
  list[5] = {kBufferObjectByHandle | kBufferLastInput, task, 1, 0};
  list[6] = {kBufferValue, 0, 0, 0};
  for (uint32_t i = 7; i < kListEntries; i++)
    list[i] = {kBufferReceiveAny, uint32_t(uintptr_t(reply)), reply_size, 0};
  list[kListEntries - 1].Flags |= kBufferLast;
  Error e = CallService(connection, list, nullptr);
  int32_t result = e != Success ? int32_t(e) : int32_t(list[6].Address);
  PbMutexPut(buffer_mutex);
  return result;
}
