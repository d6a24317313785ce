#pragma once
// A routing transport for host tests: each dump request is answered by the datagrams queued
// for its type (recorded dumps from tests/unit/supervisor_config/fixtures or made by hand),
// and every request sent is kept.
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "probe/supervisor/net_settings_rtnl.h"

namespace playback {

using datagram = std::vector<uint8_t>;

struct state {
  std::map<uint16_t, std::vector<datagram>> answers;  // by request type
  std::vector<datagram> sent;
  std::vector<datagram> queued;  // what the open socket has still to give
  int opens = 0, closes = 0;
  bool open_fails = false;
};

extern state port;
extern const rtnl_transport transport;

// Starts from nothing queued and the transport installed.
void reset();
// The datagrams of a dump file (each a 4-byte big-endian length and its bytes).
std::vector<datagram> load(const std::string& path);
// The directory of the recorded dumps: RTNL_FIXTURES from the environment, else the committed.
std::string fixtures();
// expected.txt of that directory as key -> value text.
std::map<std::string, std::string> expected();

}  // namespace playback
