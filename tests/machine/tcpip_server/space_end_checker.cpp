// The checker of a client AddressSpace's end, in the supervisor's place: the other space's
// stream reads its end once that space's sockets are closed, and the proxies it held are free
// again (this space can make more sockets than the server would have left without them).
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "tests/machine/tcpip_server/client_support.h"

namespace {

bool Check(const char* name, bool ok, int32_t value) { return CheckRow("space end", name, ok, value); }

}  // namespace

int main(int, char**, char**) {
  bool all = true;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here = Loopback(kSpaceEndPort);
  int r = bind(l, reinterpret_cast<sockaddr*>(&here), sizeof here);
  if (r == 0) r = listen(l, 2);
  all &= Check("listener", r == 0, r);
  int a = accept(l, nullptr, nullptr);
  all &= Check("accept", a >= 0, a);
  // Bounded: a space whose sockets stay open would leave this receive waiting.
  timeval patience = {10, 0};
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char b[4] = {};
  int32_t n = recv(a, b, 2, 0);
  all &= Check("bytes_before_the_end", n == 2 && memcmp(b, "hi", 2) == 0, n);
  n = recv(a, b, sizeof b, 0);
  all &= Check("stream_reads_its_end", n == 0, n == 0 ? 0 : GetErrno());
  close(a);
  // The ending space held most of the server's proxies: were they still held, this space
  // would run out of them long before its own descriptors.
  uint32_t made = 0;
  while (made < socket_protocol::kServerProxies && socket(AF_INET, SOCK_DGRAM, 0) >= 0) made++;
  all &= Check("proxies_freed", made > socket_protocol::kServerProxies - kSpaceEndHeldSockets,
               int32_t(made));
  Say("tcpip space end: %s\n", all ? "PASS" : "FAIL");
  for (;;) HaltTask(LibraryInitialTask);
}
