// The glue's formatted lines, over the port's plain text writer.
#include <stdarg.h>
#include <stdio.h>

#include "tcpip/glue/glue_port.h"

void gluePrintf(int32_t stream, const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  int n = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (n <= 0) return;
  gluePortWriteText(stream, line);
}
