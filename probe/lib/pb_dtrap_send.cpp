// The dtrap's way to the health server's log.  The health client is not part of this library
// yet: until it is, every AddressSpace logs under the name "??" and the send succeeds without
// sending, so dtraps are only printed.
#include "probe/lib/pb_os_vantorius.h"

int32_t pb_dtrap_send(const char* client, const char* file, int line, const char* message,
                      uint32_t task) {
  (void)client;
  (void)file;
  (void)line;
  (void)message;
  (void)task;
  return 0;
}

const char* pb_dtrap_client_name(void) { return "??"; }
