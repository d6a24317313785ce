// The dtrap's way to the health server's log.  An AddressSpace sends through its health
// client (it fails until the client is connected, and the dtrap says so); the kernel's copy
// and host programs have no health server and only print.
#include "probe/lib/pb_os_vantorius.h"

#if FIRMWARE_USER
#include "probe/lib/port_firmware/pb_health_client.h"

int32_t pb_dtrap_send(const char* client, const char* file, int line, const char* message,
                      uint32_t task) {
  return health_client_log(client, file, line, message, Object(task));
}

const char* pb_dtrap_client_name(void) { return health_client_name(); }
#else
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
#endif
