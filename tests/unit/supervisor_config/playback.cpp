/*
 * Plays the routing socket's part for the queries: opening empties the queue, a request is kept
 * and its type picks the datagrams queued, receives hand these out one at a time, and closing is
 * counted. All of it works on the one global port, so reset() has to come before a test fills
 * port.answers, often from what load() splits out of a recorded file.
 */
#include "tests/unit/supervisor_config/playback.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace playback {

state port;

namespace {

int32_t open_socket(void*) {
  if (port.open_fails) return -1;
  port.opens++;
  port.queued.clear();
  return 5;
}

int32_t send_request(void*, int32_t, const void* message, uint32_t length) {
  const uint8_t* m = static_cast<const uint8_t*>(message);
  port.sent.emplace_back(m, m + length);
  uint16_t type = length >= 6 ? uint16_t(m[4] << 8 | m[5]) : 0;
  // A copy, so the same answers serve a repeated request; a type without answers queues nothing,
  // and the next receive gives 0.
  port.queued = port.answers[type];
  return int32_t(length);
}

int32_t receive_answer(void*, int32_t, void* buffer, uint32_t length) {
  if (port.queued.empty()) return 0;
  datagram d = port.queued.front();
  port.queued.erase(port.queued.begin());
  uint32_t n = d.size() < length ? uint32_t(d.size()) : length;
  memcpy(buffer, d.data(), n);
  return int32_t(n);
}

void close_socket(void*, int32_t) { port.closes++; }
uint32_t process(void*) { return 0x1234; }

}  // namespace

const rtnl_transport transport = {open_socket, send_request, receive_answer, close_socket,
                                  process, nullptr};

void reset() {
  port = state();
  rtnl_set_transport(&transport);
}

std::vector<datagram> load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<datagram> out;
  size_t at = 0;
  while (at + 4 <= all.size()) {
    size_t n = size_t(all[at]) << 24 | size_t(all[at + 1]) << 16 | size_t(all[at + 2]) << 8 |
               all[at + 3];
    at += 4;
    // at has not passed the end here, so the subtraction cannot wrap; a record cut short ends the
    // list.
    if (n > all.size() - at) break;
    out.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
    at += n;
  }
  return out;
}

std::string fixtures() {
  const char* given = getenv("RTNL_FIXTURES");
  return given && *given ? given : RTNL_RECORDED_FIXTURES;
}

std::map<std::string, std::string> expected() {
  std::map<std::string, std::string> out;
  std::ifstream f(fixtures() + "/expected.txt");
  std::string key, value;
  while (f >> key >> value) out[key] = value;
  return out;
}

}  // namespace playback
