// Trace texts travel on the event connection that a target server hands the supervisor: in an
// AddressSpace the event client sends them (probe/lib/port_firmware/pb_xswitch.cpp).  The
// kernel's copy and host programs have no event connection, and the text is lost.
#include "probe/lib/pb_ind_debug.h"

#if !FIRMWARE_USER
void pb_ind_debug_send(uint32_t mask, uint32_t time_ms, const char* text) {
  (void)mask;
  (void)time_ms;
  (void)text;
}
#endif
