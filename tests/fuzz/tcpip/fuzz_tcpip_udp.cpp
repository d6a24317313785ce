// UDP input to bound sockets: every frame carries the input's bytes (after one control byte)
// as a UDP datagram from the peer, to the node or to the subnet broadcast, with its length and
// checksum made right or left as they came.  Sockets: one on port 7, two sharing port 9 with
// reuse-address, one connected to the peer's port 53, and one on every other port; their
// queues are read empty after each input.
#define TFFUZZ_REAL_SOCKETS 1
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"
#include "tcpip/core/socket/tf_socket.h"

namespace {
int32_t g_sockets[5] = {-1, -1, -1, -1, -1};

int32_t open_udp(uint16_t port, bool reuse, uint32_t connect_to) {
  int32_t d = tfSocket(2, 2, 0);
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
  if (reuse) tfSetSockOpt(d, 0xFFFF, 0x0004, &on, 4);
  uint8_t a[16];
  tfSocketAddressPut(a, port, 0);
  if (tfBind(d, a, 16) != 0) __builtin_trap();
  if (connect_to) {
    tfSocketAddressPut(a, 53, connect_to);
    tfConnect(d, a, 16);
  }
  return d;
}
}  // namespace

void tffuzz::prepare() {
  if (g_sockets[0] >= 0) return;
  g_sockets[0] = open_udp(7, false, 0);
  g_sockets[1] = open_udp(9, true, 0);
  g_sockets[2] = open_udp(9, true, 0);
  g_sockets[3] = open_udp(11, false, kPeer);
  g_sockets[4] = open_udp(0xFFFF, false, 0);
}

void tffuzz::finish() {
  uint8_t buffer[2048];
  for (int32_t d : g_sockets) {
    while (tfRecv(d, buffer, sizeof buffer, 0x80) >= 0 ||
           tfRecvFrom(d, buffer, sizeof buffer, 0x80, nullptr, nullptr) >= 0) {
    }
  }
}

std::vector<uint8_t> tffuzz::wrap(const uint8_t* body, size_t n) {
  uint8_t control = n ? body[0] : 0;
  if (n) {
    ++body;
    --n;
  }
  uint32_t destination = (control & 1) ? 0xC00002FF : kNode;
  std::vector<uint8_t> d(20);
  d[0] = 0x45;
  d[8] = 64;
  d[9] = 17;
  tfPut32(&d[12], kPeer);
  tfPut32(&d[16], destination);
  d.insert(d.end(), body, body + n);
  if (n >= 8) {
    if (control & 4) tfPut16(&d[24], static_cast<uint16_t>(n));
    if (control & 2) {
      std::vector<uint8_t> pseudo(12);
      tfPut32(&pseudo[0], kPeer);
      tfPut32(&pseudo[4], destination);
      pseudo[9] = 17;
      tfPut16(&pseudo[10], static_cast<uint16_t>(n));
      pseudo.insert(pseudo.end(), d.begin() + 20, d.end());
      pseudo[12 + 6] = pseudo[12 + 7] = 0;
      tfPut16(&d[26], sum(pseudo.data(), pseudo.size()));
    }
  }
  tfPut16(&d[2], static_cast<uint16_t>(d.size()));
  tfPut16(&d[10], sum(d.data(), 20));
  std::vector<uint8_t> f = ether(0x0800, d.data(), d.size());
  if (control & 1) std::memset(f.data(), 0xFF, 6);
  return f;
}
