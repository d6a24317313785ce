// The echo peer of the scenario: a UDP echo on 127.0.0.1:7 in its own AddressSpace, answering
// every datagram to its sender until the board stops.
#include <string.h>

#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in here = Loopback(kEchoPort);
  if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
    Say("echo peer: no UDP echo (socket %d)\n", u);
    return 1;
  }
  Say("echo peer: UDP echo on 127.0.0.1:7\n");
  static uint8_t buffer[9216];
  for (;;) {
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    int32_t n = recvfrom(u, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    sendto(u, buffer, uint32_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}
