// The supervisor stand-in's steps in the bridge image, each after the test's go-ahead: the
// answer to a call on the connection the bridge publishes as "bridge_step".  The steps: a dtrap for the health server's log, two
// identities in a row on the xswitch manager's identity channel (object 14), then one whose
// name fills the channel's buffer, then a button event and a trace line on the event connection
// the bridge publishes as "bridge_events".  Each step says on the console when it is done.
#include <stdio.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/resource_client.h"
#include "oslib/time/waiting.h"
#include "probe/lib/pb_ind_debug.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/port_firmware/pb_xswitch.h"

namespace {

constexpr Object kIdentityChannel = 14;
constexpr char kTestPassword[] = "bridge";

void say(const char* text) {
  char line[160];
  snprintf(line, sizeof line, "stand-in: %s\n", text);
  WriteConsoleString(line);
}

// The test's names appear once the bridge has published them.
Object procure(const char* name) {
  Object object = 0;
  while (ProcureResource(&object, name, kTestPassword) == ResourceNotAvailable) {
    const Time tick = {0, 0x00400000};  // about a millisecond of the board's time
    Sleep(&tick);
  }
  return object;
}

void identity(uint32_t word1, uint32_t word2, const char* name, uint32_t length) {
  MessageBuffer list[2] = {{kBufferValue, word1, word2, 0},
                           {kBufferData | kBufferLast, uint32_t(uintptr_t(name)), length, 0}};
  char text[80];
  snprintf(text, sizeof text, "identity %u sent: %d", unsigned(word1),
           int(SynchronousSend(kIdentityChannel, list)));
  say(text);
}

// Waits for the test's go-ahead.
void go_ahead(Object step) {
  MessageBuffer list[3] = {{kBufferValue | kBufferLastInput, 0, 0, 0},
                           {kBufferValue, 0, 0, 0},
                           {kBufferValue | kBufferLast, 0, 0, 0}};
  SynchronousSend(step, list);
}

}  // namespace

void StandInTestBeforeConnect() {}

void StandInTestSteps(xswitch_desc* const*) {
  dtrap_printf("stand_in.c", 44, "a dtrap for the bridge %d", 9);
  Object step = procure("bridge_step");
  go_ahead(step);
  identity(1, 0, "first", 6);
  identity(2, 0, "second", 7);
  go_ahead(step);
  static char full[130];
  memset(full, 'n', 128);
  full[128] = 0;
  identity(3, 0, full, 129);
  go_ahead(step);
  Object events = procure("bridge_events");
  pb_event_connection = events;
  static uint32_t mask = 0x10;
  pb_ind_debug_mask = &mask;
  int32_t button = int32_t(event_client_button(events, 1));
  // Only the class the mask selects is traced.
  if (pb_ind_debug_enabled(0x20)) pb_ind_debug_print(0x20, "a class the mask leaves out");
  if (pb_ind_debug_enabled(0x10)) pb_ind_debug_print(0x10, "a trace line %d", 5);
  char text[80];
  snprintf(text, sizeof text, "events sent: %d", int(button));
  say(text);
}
