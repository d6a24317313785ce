// The socket round trips of a client AddressSpace through the TCP/IP server (real clock mode):
// a 1-byte UDP echo with the echo peer in another AddressSpace, and a getsockopt answered by
// the server itself.  Prints one line per figure, then halts.
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "tests/machine/tcpip_server/client_support.h"

namespace {

constexpr uint32_t kEchoes = 2000, kOptions = 5000;

void Report(const char* name, uint64_t microseconds_x1000, uint32_t count) {
  uint64_t ps = microseconds_x1000 * 1000 / count;
  Say("%s %u.%03u ns\n", name, unsigned(ps / 1000), unsigned(ps % 1000));
}

uint64_t Nanoseconds() {
  Time now = {0, 0};
  GetClockTime(LibraryClock, &now);
  return uint64_t(uint32_t(now.Seconds)) * 1000000000u + ((uint64_t(now.Fraction) * 1000000000u) >> 32);
}

}  // namespace

int main(int, char**, char**) {
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(kEchoPort);
  connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval t = {0, 200000};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  char b[4];
  // The echo peer starts at its own pace.
  bool up = false;
  for (int attempt = 0; attempt < 200 && !up; attempt++) {
    send(u, "?", 1, 0);
    up = recv(u, b, sizeof b, 0) == 1;
  }
  if (!up) {
    Say("tcpip_udp_echo_round_trip not measured: no echo peer\n");
  } else {
    for (int i = 0; i < 100; i++) {
      send(u, "x", 1, 0);
      recv(u, b, sizeof b, 0);
    }
    uint64_t t0 = Nanoseconds();
    for (uint32_t i = 0; i < kEchoes; i++) {
      send(u, "x", 1, 0);
      recv(u, b, sizeof b, 0);
    }
    Report("tcpip_udp_echo_round_trip", Nanoseconds() - t0, kEchoes);
  }
  int32_t v = 0;
  uint64_t t0 = Nanoseconds();
  for (uint32_t i = 0; i < kOptions; i++) {
    socklen_t length = sizeof v;
    getsockopt(u, SOL_SOCKET, SO_TYPE, &v, &length);
  }
  Report("tcpip_getsockopt_round_trip", Nanoseconds() - t0, kOptions);
  Say("tcpip_tcp_64mib not measured: TCP over lo0 waits for the stack's loopback delivery\n");
  close(u);
  for (;;) HaltTask(LibraryInitialTask);
}
