// TCP input: every frame carries the input's bytes (after one control byte) as a TCP segment
// from the peer to the node, its checksum made right unless the control byte's low bit is
// set, so that header lengths, flags and options are reached; time steps run between frames.
#define TFFUZZ_REAL_SOCKETS 1
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"
#include "tcpip/core/tf_socket.h"

void tffuzz::prepare() {}
void tffuzz::finish() {}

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
