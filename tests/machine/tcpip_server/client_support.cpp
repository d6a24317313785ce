#include "tests/machine/tcpip_server/client_support.h"

#include <stdarg.h>
#include <stdio.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"

void Say(const char* format, ...) {
  char line[240];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  WriteConsoleString(line);
}

bool CheckRow(const char* scenario, const char* name, bool ok, int32_t value) {
  Say("tcpip %s %s: %s (%d)\n", scenario, name, ok ? "ok" : "FAIL", int(value));
  return ok;
}

uint64_t NowMicroseconds() {
  Time now = {0, 0};
  GetClockTime(LibraryClock, &now);
  return uint64_t(uint32_t(now.Seconds)) * 1000000u + ((uint64_t(now.Fraction) * 1000000u) >> 32);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_len = sizeof a;
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001);
  return a;
}
