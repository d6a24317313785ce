// The socket figures of a client AddressSpace through the TCP/IP server (real clock mode): a
// 1-byte UDP echo round trip with the echo peer in another AddressSpace, a getsockopt answered
// by the server itself, and 64 MiB over TCP to the echo peer's sink.  Prints one line per
// figure, then halts.
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/time/waiting.h"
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

// 64 MiB over TCP to the echo peer's sink in another AddressSpace, from the connect to the
// sink's count of what arrived (it answers once it has read the end).
void StreamTo64MiB() {
  constexpr uint64_t kBytes = 64ull << 20;
  static uint8_t block[65536];
  for (uint32_t i = 0; i < sizeof block; i++) block[i] = uint8_t(i);
  int t = -1;
  uint64_t t0 = 0;
  // The sink's listener starts in its own task: a refused connect is tried again a little later.
  for (int attempt = 0; attempt < 200 && t < 0; attempt++) {
    t0 = Nanoseconds();
    t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Loopback(kSinkPort);
    if (connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(t);
      t = -1;
      Time moment = {0, 0x0CCCCCCC};  // 50 ms
      Sleep(&moment);
    }
  }
  if (t < 0) {
    Say("tcpip_tcp_64mib not measured: no sink\n");
    return;
  }
  uint64_t left = kBytes;
  while (left > 0) {
    int32_t n = send(t, block, uint32_t(left < sizeof block ? left : sizeof block), 0);
    if (n <= 0) break;
    left -= uint32_t(n);
  }
  shutdown(t, SHUT_WR);
  uint64_t arrived = 0;
  uint32_t got = 0;
  while (got < sizeof arrived) {
    int32_t n = recv(t, reinterpret_cast<uint8_t*>(&arrived) + got, sizeof arrived - got, 0);
    if (n <= 0) break;
    got += uint32_t(n);
  }
  uint64_t elapsed = Nanoseconds() - t0;
  close(t);
  if (left != 0 || arrived != kBytes) {
    Say("tcpip_tcp_64mib not measured: the transfer broke\n");
    return;
  }
  Say("tcpip_tcp_64mib %llu ns\n", (unsigned long long)elapsed);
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
  close(u);
  StreamTo64MiB();
  for (;;) HaltTask(LibraryInitialTask);
}
