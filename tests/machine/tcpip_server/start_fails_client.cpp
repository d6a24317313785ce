// The client of a server whose stack never started: the first call waits for the listener's
// name about 10 s of the board's time and fails with errno 50.
#include "oslib/calls/library_calls.h"
#include "oslib/posix/errno_calls.h"
#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  uint64_t before = NowMicroseconds();
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  int32_t error = GetErrno();
  uint64_t waited = NowMicroseconds() - before;
  bool ok = u == -1 && error == SOCKET_ECOMM && waited >= 9000000 && waited <= 12000000;
  Say("tcpip start fails: socket %d errno %d after %u ms\n", u, int(error), unsigned(waited / 1000));
  Say("tcpip no server: %s\n", ok ? "PASS" : "FAIL");
  for (;;) HaltTask(LibraryInitialTask);
}
