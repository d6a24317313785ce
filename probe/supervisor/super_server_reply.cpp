// The reply parts of the supervisor's request servers, laid out in the endpoint's reply buffer.
#include <string.h>

#include "probe/supervisor/super_server_frame.h"

void server_reply::init(void* reply_buffer, uint32_t reply_size) {
  buffer = static_cast<uint8_t*>(reply_buffer);
  // Without a buffer the size is 0, so any part with bytes overflows instead of being written.
  size = reply_buffer ? reply_size : 0;
  used = 0;
  count = 0;
  overflow = false;
}

uint8_t* server_reply::data(uint32_t length) {
  uint32_t at = (used + 3) & ~3u;
  uint32_t padded = (length + 3) & ~3u;
  // Testing at before size - at keeps the subtraction from wrapping. A length of 5 takes 8 bytes
  // of room but is recorded as 5.
  if (overflow || count >= SERVER_MAX_PARTS || length > size || padded < length ||
      at > size || padded > size - at) {
    // Overflow stays set until init, so a later, smaller part cannot slip into a reply already
    // refused.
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
  if (uint8_t* part = data(4)) memcpy(part, &value, 4);
}

void server_reply::object(Object object, bool moved) {
  // An object takes no buffer bytes, but it does take one of the nine parts.
  if (overflow || count >= SERVER_MAX_PARTS) {
    overflow = true;
    return;
  }
  parts[count++] = {moved ? kBufferObjectMoved : kBufferObjectByHandle, object, 0};
}

void server_reply::trim(uint32_t n, uint32_t length) {
  // Later parts keep their addresses; only the recorded length shrinks, and a longer one is
  // ignored.
  if (n < count && parts[n].kind == kBufferData && length < parts[n].length)
    parts[n].length = length;
}

void server_reply::text(uint32_t n, const char* text) {
  if (n >= count || parts[n].kind != kBufferData || parts[n].length == 0) return;
  char* out = reinterpret_cast<char*>(uintptr_t(parts[n].first));
  // One byte is kept for the NUL; a null text becomes a lone NUL.
  uint32_t length = text ? uint32_t(strnlen(text, parts[n].length - 1)) : 0;
  if (length) memcpy(out, text, length);
  out[length] = 0;
  parts[n].length = length + 1;
}

const char* server_text(const pb_request& r, uint32_t n) {
  uint32_t length = server_data_length(r, n);
  if (!length || !memchr(r.data[n], 0, length)) return nullptr;
  return reinterpret_cast<const char*>(r.data[n]);
}
