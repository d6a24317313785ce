/*
 * Finds a program's base name inside its path, without copying, and copies strings into fixed
 * buffers without using the heap.
 */
#include "oslib/startup/program_name.h"


void CopyStringBounded(char* destination, const char* source, size_t size) {
  size_t i = 0;
  for (; i < size; i++) {
    destination[i] = source[i];
    if (source[i] == 0) return;
  }
  destination[size - 1] = 0;
}

const char* ProgramBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  return base;
}
