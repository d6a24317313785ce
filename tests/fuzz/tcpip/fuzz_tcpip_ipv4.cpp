// IPv4 input with options and reassembly: every frame carries the input's bytes as an IPv4
// datagram whose total length and header checksum are made right, so that options,
// classification and reassembly see arbitrary headers.
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"

std::vector<uint8_t> tffuzz::wrap(const uint8_t* body, size_t n) {
  std::vector<uint8_t> d(body, body + n);
  if (d.size() >= 20) {
    d[0] = static_cast<uint8_t>(0x40 | (d[0] & 0x0F));
    size_t hl = (d[0] & 0x0F) * 4u;
    tfPut16(&d[2], static_cast<uint16_t>(d.size()));
    if (hl >= 20 && hl <= d.size()) {
      tfPut16(&d[10], 0);
      tfPut16(&d[10], sum(d.data(), hl));
    }
  }
  return ether(0x0800, d.data(), d.size());
}
