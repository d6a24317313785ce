// ARP input: every frame carries the input's bytes as the payload of an ARP frame.  Datagrams
// to unresolved neighbours are sent now and then so that pending resolutions meet the replies.
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"

std::vector<uint8_t> tffuzz::wrap(const uint8_t* body, size_t n) {
  if (n > 0 && (body[0] & 0x0F) == 0x0F) {
    // Something to resolve: a datagram to the neighbour named by the next byte.
    uint8_t d[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 0xC0, 0, 2, 0x0A, 0xC0, 0, 2, 0};
    d[19] = n > 1 ? body[1] : 1;
    NetPacket* p = tfPacketAlloc(16, sizeof d, 0);
    if (p) {
      std::memcpy(p->data, d, sizeof d);
      p->ipHeaderLength = 20;
      tfIpSend(p, nullptr);
    }
  }
  return ether(0x0806, body, n);
}
