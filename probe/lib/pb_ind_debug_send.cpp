// Trace texts travel on the event connection that a target server hands the supervisor.  The
// event client is not part of this library yet, so there is no connection and the text is lost.
#include "probe/lib/pb_ind_debug.h"

void pb_ind_debug_send(uint32_t mask, uint32_t time_ms, const char* text) {
  (void)mask;
  (void)time_ms;
  (void)text;
}
