// The configuration scenario's client, in the supervisor's place: the host name the TCP/IP
// server took from the configuration device, and the device's name-server register through
// the server's configuration word (code 24).  Its last line says whether both were as the
// image's scenario table has them.
#include <string.h>

#include "kernel/objects/types.h"
#include "tcpip/server/socket_protocol.h"
#include "tests/machine/tcpip_server/client_support.h"

using namespace socket_protocol;

int main(int, char**, char**) {
  char name[300];
  memset(name, 'x', sizeof name);
  int r = gethostname(name, sizeof name);
  bool ok = true;
#if CONFIG_SCENARIO == 1
  // 256 characters without a NUL: the name keeps 255 of them.
  size_t n = r == 0 ? strnlen(name, sizeof name) : 0;
  bool all = n == 255;
  for (size_t i = 0; all && i < n; i++) all = name[i] == 'h';
  ok &= CheckRow("config", "host_name_cut_to_255", all, int32_t(n));
  const int32_t kNameServer = 24;
#else
  ok &= CheckRow("config", "host_name", r == 0 && strcmp(name, "cfgprobe") == 0, r);
  const int32_t kNameServer = 7;
#endif
  uint32_t arguments[8] = {};
  MessageBuffer in[2] = {{kBufferValue, kCodeConfigurationWord, 0, 0},
                         {kBufferData, uint32_t(uintptr_t(arguments)), sizeof arguments, 0}};
  MessageBuffer out[1] = {{kBufferValue, 0, 0, 0}};
  int32_t word = SocketRawCall(in, 2, out, 1) == 0 ? int32_t(out[0].Address) : -1;
  ok &= CheckRow("config", "name_server_register", word == kNameServer, word);
  Say("tcpip config: %s\n", ok ? "PASS" : "FAIL");
  return 0;
}
