// Fuzz target: routing-socket answers through the network settings' four queries.  The input
// is a row of datagrams, each a 2-byte big-endian length and its bytes (its first byte picks
// the interface index asked for); every query gets the whole row as its answers.  Besides
// memory safety it checks that each query keeps to its results and its buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "probe/supervisor/net_settings_rtnl.h"

namespace {

std::vector<std::vector<uint8_t>> datagrams;
size_t next_datagram;

int32_t open_socket(void*) {
  next_datagram = 0;
  return 3;
}
int32_t send_request(void*, int32_t, const void*, uint32_t length) { return int32_t(length); }
int32_t receive_answer(void*, int32_t, void* buffer, uint32_t length) {
  if (next_datagram >= datagrams.size()) return 0;
  const std::vector<uint8_t>& d = datagrams[next_datagram++];
  // Each datagram in a block of its own, so that a read past it is seen.
  uint32_t n = d.size() < length ? uint32_t(d.size()) : length;
  if (n) memcpy(buffer, d.data(), n);
  return int32_t(n);
}
void close_socket(void*, int32_t) {}
uint32_t process(void*) { return 1; }
const rtnl_transport kTransport = {open_socket, send_request, receive_answer, close_socket,
                                   process, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtnl_set_transport(&kTransport);
  datagrams.clear();
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    datagrams.emplace_back(data + at, data + at + n);
    at += n;
  }
  int32_t index = datagrams.empty() || datagrams[0].empty() ? 3 : datagrams[0][0];
  // Any index a link claims may come back (a negative one is not taken as found by the
  // settings); the walk itself must stay inside what arrived.
  rtnl_interface_index("et0");
  uint32_t word = 0xA5A5A5A5u;
  for (uint16_t attribute : {uint16_t(1), uint16_t(2), RTNL_NETMASK_ATTRIBUTE}) {
    int32_t r = rtnl_address_attribute(index, attribute, &word);
    if (r != 0 && r != -1) abort();
  }
  uint8_t buffer[8];
  memset(buffer, 0xEE, sizeof buffer);
  uint32_t copied = 99;
  int32_t r = rtnl_link_attribute(index, 1, buffer, 6, &copied);
  if ((r != 0 && r != -1) || copied > 6 || buffer[6] != 0xEE || buffer[7] != 0xEE) abort();
  uint32_t gateway = 1, interface = 1;
  r = rtnl_default_gateway(&gateway, &interface);
  if (r != 0 && r != -1) abort();
  return 0;
}
