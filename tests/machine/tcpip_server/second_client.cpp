// The client beside two TCP/IP servers on one listener: whichever server takes its connection
// must serve it, so a datagram sent to its own port over lo0 comes back whole.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/errno_calls.h"
#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self = Loopback(2200);
  bool ok = CheckRow("second stack", "socket", u >= 0, u >= 0 ? u : GetErrno());
  ok = ok && CheckRow("second stack", "bind", bind(u, (sockaddr*)&self, sizeof self) == 0, GetErrno());
  static const char kText[] = "one datagram through whichever stack took the client";
  ok = ok && CheckRow("second stack", "sendto",
                      sendto(u, kText, sizeof kText, 0, (sockaddr*)&self, sizeof self) == int(sizeof kText),
                      GetErrno());
  char back[sizeof kText + 8] = {};
  int got = ok ? recvfrom(u, back, sizeof back, 0, nullptr, nullptr) : -1;
  ok = ok && CheckRow("second stack", "recvfrom", got == int(sizeof kText) && !memcmp(back, kText, got), got);
  Say("tcpip second stack: %s\n", ok ? "PASS" : "FAIL");
  for (;;) HaltTask(LibraryInitialTask);
}
