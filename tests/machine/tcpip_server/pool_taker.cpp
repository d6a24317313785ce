// The pool scenario's second client: once the first holds its sockets, it makes sockets until
// the server has no proxy left.  The refusal is errno 23 although this space still has free
// descriptors, and it comes after exactly 320 proxies in all.
#include "oslib/calls/library_calls.h"
#include "oslib/posix/errno_calls.h"
#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in here = Loopback(9002);
  bind(u, reinterpret_cast<sockaddr*>(&here), sizeof here);
  uint32_t held = 0;
  sockaddr_in from = {};
  socklen_t length = sizeof from;
  int32_t n = recvfrom(u, &held, sizeof held, 0, reinterpret_cast<sockaddr*>(&from), &length);
  sendto(u, &held, sizeof held, 0, reinterpret_cast<sockaddr*>(&from), length);
  uint32_t mine = 1;
  int32_t error = 0;
  for (;;) {
    if (socket(AF_INET, SOCK_DGRAM, 0) < 0) {
      error = GetErrno();
      break;
    }
    mine++;
  }
  bool ok = n == int32_t(sizeof held) && error == SOCKET_ENFILE && held + mine == 320;
  Say("tcpip pool taker: %u + %u sockets, then errno %d\n", unsigned(held), unsigned(mine), int(error));
  Say("tcpip pool: %s\n", ok ? "PASS" : "FAIL");
  for (;;) HaltTask(LibraryInitialTask);
}
