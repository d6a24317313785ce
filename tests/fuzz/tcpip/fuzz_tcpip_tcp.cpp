// TCP as a stateful target: every frame carries the input's bytes (after one control byte) as
// a TCP segment from the peer to the node, against a listener on port 80 and a connection the
// node opens to the peer's port 7000; time steps run between frames.  Control byte: bit 0
// leaves the checksum wrong; bit 1 sends the segment to the opening connection's port; bit 2
// makes the acknowledgement relative to the initial sequence of the connection it reaches, so
// that handshakes complete and data, window, SACK and FIN paths are reached.  Each input starts
// from a fresh listener and connection, and everything is aborted at its end.
#define TFFUZZ_REAL_SOCKETS 1
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/transport/tf_tcp.h"

namespace {
int32_t g_listener = -1, g_connection = -1;
uint16_t g_connection_port;

void nonblocking_abortive(int32_t d) {
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
  uint32_t linger[2] = {1, 0};
  tfSetSockOpt(d, 0xFFFF, 0x0080, linger, 8);
}

// The initial send sequence of the node's connection with this peer port at `port`.
uint32_t iss_of(uint16_t port, uint16_t peer_port) {
  StackSocket* s = tfSocketLookup(6, tffuzz::kNode, port, tffuzz::kPeer, peer_port, 0x1000 | 0x4000);
  if (!s) return 0;
  uint32_t iss = s->protocol == 6 ? reinterpret_cast<TcpControlBlock*>(s)->iss : 0;
  tfSocketRelease(s);
  return iss;
}
}  // namespace

void tffuzz::prepare() {
  // The peer answers for itself, so that the node's segments go out rather than wait for ARP.
  static bool announced = false;
  if (!announced) {
    std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 2};
    arp.insert(arp.end(), kPeerMac, kPeerMac + 6);
    for (int i = 3; i >= 0; --i) arp.push_back(static_cast<uint8_t>(kPeer >> (8 * i)));
    arp.insert(arp.end(), kNodeMac, kNodeMac + 6);
    for (int i = 3; i >= 0; --i) arp.push_back(static_cast<uint8_t>(kNode >> (8 * i)));
    deliver(ether(0x0806, arp.data(), arp.size()));
    announced = true;
  }
  uint8_t a[16];
  g_listener = tfSocket(2, 1, 6);
  nonblocking_abortive(g_listener);
  tfSocketAddressPut(a, 80, 0);
  tfBind(g_listener, a, 16);
  tfListen(g_listener, 5);
  g_connection = tfSocket(2, 1, 6);
  nonblocking_abortive(g_connection);
  tfSocketAddressPut(a, 7000, kPeer);
  tfConnect(g_connection, a, 16);
  int32_t length = 16;
  g_connection_port = tfGetSockName(g_connection, a, &length) == 0 ? tfGet16(a + 2) : 0;
  static const char data[] = "data from the node";
  tfSend(g_connection, data, sizeof data, 0x80);
}

void tffuzz::finish() {
  uint8_t buffer[512];
  for (int32_t d; (d = tfAccept(g_listener, nullptr, nullptr)) >= 0;) {
    nonblocking_abortive(d);
    while (tfRecv(d, buffer, sizeof buffer, 0x80) > 0) {}
    tfSend(d, buffer, 100, 0x80);
    tfClose(d);
  }
  while (tfRecv(g_connection, buffer, sizeof buffer, 0x80) > 0) {}
  tfClose(g_connection);
  tfClose(g_listener);
  for (int t = 0; t < 4; ++t) {
    tfTimerTick();
    tfTimerRunDue();
  }
}

std::vector<uint8_t> tffuzz::wrap(const uint8_t* body, size_t n) {
  uint8_t control = n ? body[0] : 0;
  if (n) {
    ++body;
    --n;
  }
  std::vector<uint8_t> d(20);
  d[0] = 0x45;
  d[8] = 64;
  d[9] = 6;
  tfPut32(&d[12], kPeer);
  tfPut32(&d[16], kNode);
  d.insert(d.end(), body, body + n);
  if (n >= 20) {
    uint8_t* t = &d[20];
    if (control & 2) tfPut16(t + 2, g_connection_port);
    if (control & 4) tfPut32(t + 8, tfGet32(t + 8) + iss_of(tfGet16(t + 2), tfGet16(t)));
  }
  if (n >= 20 && !(control & 1)) {
    std::vector<uint8_t> pseudo(12);
    tfPut32(&pseudo[0], kPeer);
    tfPut32(&pseudo[4], kNode);
    pseudo[9] = 6;
    tfPut16(&pseudo[10], static_cast<uint16_t>(n));
    pseudo.insert(pseudo.end(), d.begin() + 20, d.end());
    pseudo[12 + 16] = pseudo[12 + 17] = 0;
    tfPut16(&d[36], sum(pseudo.data(), pseudo.size()));
  }
  tfPut16(&d[2], static_cast<uint16_t>(d.size()));
  tfPut16(&d[10], sum(d.data(), 20));
  return ether(0x0800, d.data(), d.size());
}
