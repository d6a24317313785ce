// The reply parts of the supervisor's request servers, laid out in the endpoint's reply buffer.
#include <string.h>

#include "probe/supervisor/sys_config_server_skeleton.h"

void server_reply::init(void* reply_buffer, uint32_t reply_size) {
  buffer = static_cast<uint8_t*>(reply_buffer);
  size = reply_buffer ? reply_size : 0;
  used = 0;
  count = 0;
  overflow = false;
}

void* server_reply::data(uint32_t length) {
  // The start is rounded up to a multiple of 4, so used 5 would give 8.
  uint32_t at = (used + 3) & ~3u;
  uint32_t padded = (length + 3) & ~3u;
  // The padded length is subtracted from the size rather than added to the start, so a huge length
  // cannot wrap round. With size 4000, used 3992 and length 10, padded is 12 and the limit 3988,
  // so the part is refused.
  if (overflow || count >= SERVER_MAX_PARTS || length > size || at > size - padded ||
      padded < length) {
    overflow = true;
    return nullptr;
  }
  uint8_t* part = buffer + at;
  memset(part, 0, padded);
  parts[count++] = {kBufferData, uint32_t(uintptr_t(part)), length};
  used = at + padded;
  return part;
}

void server_reply::word(uint32_t value) {
  if (void* part = data(4)) memcpy(part, &value, 4);
}

void server_reply::object(Object object, bool moved) {
  // An object takes one of the part slots but no buffer bytes, so used stays as it is.
  if (overflow || count >= SERVER_MAX_PARTS) {
    overflow = true;
    return;
  }
  parts[count++] = {moved ? kBufferObjectMoved : kBufferObjectByHandle, object, 0};
}

const char* server_text(const pb_request& r, uint32_t n) {
  uint32_t length = server_data_length(r, n);
  if (!length || !memchr(r.data[n], 0, length)) return nullptr;
  return reinterpret_cast<const char*>(r.data[n]);
}
