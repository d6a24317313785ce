// Copies frames between two taps with the TAP node's driver loop (poll, non-blocking reads,
// one write per frame), so that Linux-to-Linux through it is the reference for the node's
// round trip: the same kernel crossings, without the stack.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "tests/e2e/tcpip/tap_driver.h"

static volatile sig_atomic_t g_stop;

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: tcpip_tap_relay TAP_A TAP_B\nCopies every frame between the two taps (made beforehand)\n"
                "until SIGINT or SIGTERM; prints 'ready' once both are attached.\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: tcpip_tap_relay TAP_A TAP_B (see --help)\n");
    return 2;
  }
  int fd[2] = {tapOpen(argv[1]), tapOpen(argv[2])};
  if (fd[0] < 0 || fd[1] < 0) {
    std::perror("tcpip_tap_relay: cannot attach to the taps");
    return 1;
  }
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::printf("ready\n");
  std::fflush(stdout);
  static uint8_t frame[65536];
  unsigned long long copied = 0, oversized = 0;
  while (!g_stop) {
    pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
    if (poll(fds, 2, 10) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      ssize_t n;
      while ((n = read(fd[side], frame, sizeof frame)) >= 0) {
        if (n > 1514) {
          ++oversized;
          continue;
        }
        if (write(fd[1 - side], frame, static_cast<size_t>(n)) == n) ++copied;
      }
    }
  }
  std::fprintf(stderr, "tcpip_tap_relay: %llu frames copied, %llu oversized dropped\n", copied, oversized);
  return 0;
}
