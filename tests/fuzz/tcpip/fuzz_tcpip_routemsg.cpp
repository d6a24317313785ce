// Requests to the routing socket: every "frame" of the input is written as it is to a routing
// socket (as one batch of messages), and the answers queued on it are read empty after each
// input.  The clock passes between writes run the stack's timers as usual.
#define TFFUZZ_REAL_SOCKETS 1
#include "tests/fuzz/tcpip/fuzz_tcpip_common.h"
#include "tcpip/core/socket/tf_socket.h"

namespace {
int32_t g_socket = -1;
}  // namespace

void tffuzz::prepare() {
  if (g_socket >= 0) return;
  g_socket = tfSocket(31, 2, 0);
  if (g_socket < 0) __builtin_trap();
  uint32_t on = 1;
  tfIoctl(g_socket, 1, &on);
}

void tffuzz::finish() {
  uint8_t buffer[8192];
  while (tfRecv(g_socket, buffer, sizeof buffer, 0x80) >= 0) {
  }
}

std::vector<uint8_t> tffuzz::wrap(const uint8_t* body, size_t n) {
  uint8_t to[12] = {0, 31};
  tfSendTo(g_socket, n ? body : to, static_cast<int32_t>(n), 0, to, 12);
  finish();
  return {};  // nothing goes on the wire: an empty frame is only counted as a runt
}
