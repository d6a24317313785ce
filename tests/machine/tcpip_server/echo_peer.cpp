// The echo peer of the scenario: a UDP echo on 127.0.0.1:7 in its own AddressSpace, answering
// every datagram to its sender until the board stops, and a TCP echo on 127.0.0.1:7 in a second
// task, serving one connection at a time: what arrives goes back until the peer closes.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/tcpip_server/client_support.h"

namespace {

// Sends all of a buffer; false when the connection broke.
bool SendAll(int d, const uint8_t* data, int32_t length) {
  while (length > 0) {
    int32_t n = send(d, data, uint32_t(length), 0);
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

extern "C" void StreamEchoTask() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here = Loopback(kEchoPort);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      listen(listener, 4) != 0) {
    Say("echo peer: no TCP echo (socket %d)\n", listener);
    for (;;) HaltTask(CurrentTask());
  }
  Say("echo peer: TCP echo on 127.0.0.1:7\n");
  static uint8_t buffer[9216];
  for (;;) {
    int d = accept(listener, nullptr, nullptr);
    if (d < 0) continue;
    for (;;) {
      int32_t n = recv(d, buffer, sizeof buffer, 0);
      if (n <= 0 || !SendAll(d, buffer, n)) break;
    }
    close(d);
  }
}

}  // namespace

int main(int, char**, char**) {
  Object stream = 0;
  if (CreateTaskWithHeapStack(120, uint32_t(uintptr_t(&StreamEchoTask)), 0x4000, "StreamEcho",
                              &stream) != Success ||
      RunTask(stream) != Success)
    Say("echo peer: no TCP echo task\n");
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
