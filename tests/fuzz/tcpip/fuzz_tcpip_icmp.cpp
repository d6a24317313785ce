// ICMP input with quoted datagrams: every frame carries the input's bytes as an ICMP message
// from the peer to the node with a right checksum, so that every type, and the quoted headers
// of error reports, are reached.
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"

std::vector<uint8_t> tffuzz::wrap(const uint8_t* body, size_t n) {
  std::vector<uint8_t> d(20);
  d[0] = 0x45;
  d[8] = 64;
  d[9] = 1;
  tfPut32(&d[12], kPeer);
  tfPut32(&d[16], kNode);
  d.insert(d.end(), body, body + n);
  if (n >= 4) {
    tfPut16(&d[22], 0);
    tfPut16(&d[22], sum(d.data() + 20, n));
  }
  tfPut16(&d[2], static_cast<uint16_t>(d.size()));
  tfPut16(&d[10], sum(d.data(), 20));
  return ether(0x0800, d.data(), d.size());
}
