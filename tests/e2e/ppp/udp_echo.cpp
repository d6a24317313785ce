// The PPP images' test service, in the supervisor's place: a UDP echo on port 7 that sends
// every datagram back to where it came from and says "udp-echo 7 echoed N from A" for each.
#include <stdint.h>
#include <stdio.h>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/time/waiting.h"
#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in here = {};
  here.sin_family = AF_INET;
  here.sin_port = htons(kEchoPort);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
    Say("udp-echo: no socket on port 7\n");
  } else {
    Say("udp-echo 7 open\n");
    for (;;) {
      uint8_t data[2048];
      sockaddr_in from = {};
      socklen_t length = sizeof from;
      int n = recvfrom(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      sendto(s, data, uint32_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
      uint32_t a = ntohl(from.sin_addr.s_addr);
      Say("udp-echo 7 echoed %d from %u.%u.%u.%u\n", n, unsigned(a >> 24), unsigned(a >> 16 & 255),
          unsigned(a >> 8 & 255), unsigned(a & 255));
    }
  }
  for (;;) {
    Time second = {1, 0};
    Sleep(&second);
  }
}
