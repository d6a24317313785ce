// What the distribution's static zlib asks of the C library beyond the POSIX layer: it was
// built with fortified formatting (the checked snprintf forms) and with 64-bit file offsets
// (lseek64).  The checks need no help here: the formatting core never writes past the size.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "oslib/posix/descriptor_calls.h"

extern "C" {

int __vsnprintf_chk(char* s, size_t n, int, size_t, const char* format, va_list arguments) {
  return vsnprintf(s, n, format, arguments);
}

int __snprintf_chk(char* s, size_t n, int, size_t, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int r = vsnprintf(s, n, format, arguments);
  va_end(arguments);
  return r;
}

long long lseek64(int fd, long long offset, int whence) { return lseek(fd, offset, whence); }

}  // extern "C"
