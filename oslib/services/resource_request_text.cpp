// The text of a Resource Manager request.  Kept apart from the transfers so that the host
// tests build it as the images do.
#include "oslib/services/resource_client.h"

namespace {

// Names may hold blanks (a device's "vesk trace DMA device"); the server's fields run to the
// next white space, so a blank goes with a backslash before it, and so does a backslash.  Every
// other control character (tab, line break, ...) has no place in a name or password.
bool Escaped(char c) { return c == ' ' || c == '\\'; }
bool Refused(char c) { return uint8_t(c) < 0x20 || c == 0x7f; }

// The length of a value as sent (with its escapes), or -1 when it cannot be sent.
int32_t SentLength(const char* text) {
  int32_t n = 0;
  for (; *text; text++) {
    if (Refused(*text)) return -1;
    n += Escaped(*text) ? 2 : 1;
  }
  return n;
}

char* Append(char* at, const char* text) {
  while (*text) *at++ = *text++;
  *at = 0;
  return at;
}

char* AppendEscaped(char* at, const char* text) {
  for (; *text; text++) {
    if (Escaped(*text)) *at++ = '\\';
    *at++ = *text;
  }
  *at = 0;
  return at;
}

constexpr char kPasswordField[] = " passwd=";

}  // namespace

Error FormatResourceRequest(char* buffer, const char* name, const char* password,
                            const char* verb, uint32_t verb_length) {
  if (!buffer || !name || !verb) return MustNotBeNULL;
  int32_t name_length = SentLength(name);
  int32_t password_length = password ? SentLength(password) : 0;
  if (name_length < 0 || password_length < 0) return ArgumentError;
  uint32_t total = verb_length + uint32_t(name_length);
  if (password) total += uint32_t(password_length) + (sizeof kPasswordField - 1);
  if (total > kResourceRequestLimit) return LengthTooLarge;
  char* at = Append(buffer, verb);
  at = AppendEscaped(at, name);
  if (password) {
    at = Append(at, kPasswordField);
    AppendEscaped(at, password);
  }
  return Success;
}
