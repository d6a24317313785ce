/*
 * Builds record names on the heap from a prefix and a program name, so that registering and
 * procuring with the same selector and name reach the same record.
 */
#include "oslib/startup/program_name.h"

#include <stdlib.h>
#include <string.h>

namespace {

char* JoinName(const char* prefix, const char* name) {
  size_t a = strlen(prefix), b = strlen(name);
  char* out = static_cast<char*>(malloc(a + b + 1));
  if (!out) return nullptr;
  memcpy(out, prefix, a);
  // Copying b + 1 bytes brings the NUL along: "__args_" and "ls" fill 10 bytes.
  memcpy(out + a, name, b + 1);
  return out;
}

}  // namespace

char* ArgumentRecordName(uint32_t which, const char* name) {
  if (which == kRecordArguments) return JoinName("__args_", name);
  if (which == kRecordEnvironment) return JoinName("__env_", name);
  return nullptr;
}

char* DescriptorRecordName(uint32_t which, const char* name) {
  if (which == kRecordStandardDescriptors) return JoinName("__fds_", name);
  if (which == kRecordAllDescriptors) return JoinName("__fdsall_", name);
  return nullptr;
}
