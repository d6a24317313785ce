/*
 * Turns the receive list of a procure into an array of C strings that point into the receive
 * buffer, without copying. Both entry points rest on one bounded NUL search.
 * CollectReceivedStrings checks every entry it will use before storing the first pointer.
 */
#include "oslib/startup/received_strings.h"

namespace {

bool HasNul(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (text[i] == 0) return true;
  return false;
}

// The string lies in the buffer and has its NUL within the bytes transferred for it.
bool StringWithin(const MessageBuffer& e, const char* buffer, uint32_t size) {
  uintptr_t start = uintptr_t(buffer), at = e.Address;
  // The offset is taken only once at is known not to lie below start, so no subtraction wraps.
  // With size 16 and offset 12, 5 transferred bytes exceed the 4 left and are refused.
  if (e.Transferred == 0 || at < start || at - start >= size || e.Transferred > size - (at - start))
    return false;
  return HasNul(reinterpret_cast<const char*>(at), e.Transferred);
}

}  // namespace

Error CollectReceivedStrings(const MessageBuffer* list, uint32_t n, const char* buffer,
                             uint32_t size, char** strings, uint32_t* count) {
  uint32_t found = 0;
  for (uint32_t i = 0; i < n; i++) {
    if ((list[i].Flags & kBufferTypeMask) == kBufferReceiveAny) break;
    if (!StringWithin(list[i], buffer, size)) return ArgumentError;
    found++;
    if ((list[i].Flags & ~kBufferTypeMask) == kBufferLast) break;
  }
  for (uint32_t i = 0; i < found; i++) strings[i] = reinterpret_cast<char*>(uintptr_t(list[i].Address));
  strings[found] = nullptr;
  *count = found;
  return Success;
}

bool ReceivedPathUsable(const char* path, uint32_t size, uint32_t transferred) {
  uint32_t sent = transferred < size ? transferred : size;
  return path[0] != 0 && HasNul(path, sent);
}
