// The text of a Resource Manager request.  Kept apart from the transfers so that the host
// tests build it as the images do.
#include "oslib/services/resource_client.h"

namespace {

bool IsFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of a text that carries no field separator, or -1.
int32_t PlainLength(const char* text) {
  int32_t n = 0;
  for (; text[n]; n++)
    if (IsFieldSeparator(text[n])) return -1;
  return n;
}

char* Append(char* at, const char* text) {
  while (*text) *at++ = *text++;
  *at = 0;
  return at;
}

constexpr char kPasswordField[] = " passwd=";

}  // namespace

Error FormatResourceRequest(char* buffer, const char* name, const char* password,
                            const char* verb, uint32_t verb_length) {
  if (!buffer || !name || !verb) return MustNotBeNULL;
  int32_t name_length = PlainLength(name);
  int32_t password_length = password ? PlainLength(password) : 0;
  if (name_length < 0 || password_length < 0) return ArgumentError;
  uint32_t total = verb_length + uint32_t(name_length);
  if (password) total += uint32_t(password_length) + (sizeof kPasswordField - 1);
  if (total > kResourceRequestLimit) return LengthTooLarge;
  char* at = Append(buffer, verb);
  at = Append(at, name);
  if (password) {
    at = Append(at, kPasswordField);
    Append(at, password);
  }
  return Success;
}
