/*
 * Formats messages into a stack buffer; log lines are offered to the forward hook and reach the
 * console only when the hook is null or answers 0, while trace lines end in the buffer.
 */
#include "storage/klfs2/klfs_trace.h"

#include <stdarg.h>
#include <stdio.h>

#include "storage/klfs2/klfs_port.h"

namespace {
KlfsLogForward g_forward;
}

void klfs_trace(const char* format, ...) {
  // Formatted so that its arguments are checked and its cost is paid as on the board; dropped.
  char line[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
}

void klfs_set_log_forward(KlfsLogForward forward) { g_forward = forward; }

int klfs_log_forward(const char* text) { return g_forward ? g_forward(text) : 0; }

void klfs_log_print(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  // A longer message is cut to 255 characters and the terminator.
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (!klfs_log_forward(line)) klfs_port_console(line);
}

void klfs_console_print(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  klfs_port_console(line);
}
