// The client AddressSpace that ends: it holds sockets of its own and a stream to the checker in
// the supervisor's place, then its socket space ends as when the AddressSpace goes (its token
// completes the server's wait on it, here by a release), and it does nothing more.
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/time/waiting.h"
#include "tests/machine/tcpip_server/client_support.h"

int main(int, char**, char**) {
  int held = 0;
  for (int i = 0; i < kSpaceEndHeldSockets; i++) held += socket(AF_INET, SOCK_DGRAM, 0) >= 0;
  int t = -1;
  // The checker's listener may not be there yet: a refused connect is tried again later.
  for (int attempt = 0; attempt < 50 && t < 0; attempt++) {
    t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Loopback(kSpaceEndPort);
    if (connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(t);
      t = -1;
      Time moment = {0, 0x10000000};
      Sleep(&moment);
    }
  }
  int32_t n = t >= 0 ? send(t, "hi", 2, 0) : -1;
  Say("space end victim: %d sockets held, stream %s\n", held, n == 2 ? "sent" : "failed");
  ReleaseSemaphore(Object(SocketSpaceToken()));
  for (;;) HaltTask(LibraryInitialTask);
}
