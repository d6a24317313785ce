// The supervisor stand-in's benchmark build: once its switches are registered it times
// request-21 reads of one of them at the xswitch manager (its static connection), on the time
// base, and prints the mean round trip on one line.
#include <stdint.h>
#include <string.h>

#include "bench/bench_line.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/request_service.h"
#include "probe/lib/pb_board_port.h"
#include "probe/lib/port_firmware/pb_xswitch.h"

void StandInTestBeforeConnect();
void StandInTestSteps(xswitch_desc* const* switches);

namespace {
constexpr uint32_t kReads = 20000, kEntries = 8;
constexpr char kName[] = "sysmon.poll_10Hz";
alignas(8) uint8_t reply[64];

// One request 21 and its reply: the call's Error, or the reply status.
int32_t Read(ServiceConnection* connection) {
  MessageBuffer list[kEntries] = {};
  list[0] = {kBufferValue, 21, 0, 0};
  list[1] = {kBufferData | kBufferLastInput, uint32_t(uintptr_t(kName)), sizeof kName, 0};
  list[2] = {kBufferValue, 0, 0, 0};
  for (uint32_t i = 3; i < kEntries; i++)
    list[i] = {kBufferReceiveAny, uint32_t(uintptr_t(reply)), sizeof reply, 0};
  list[kEntries - 1].Flags |= kBufferLast;
  Error e = CallService(connection, list, nullptr);
  return e != Success ? int32_t(e) : int32_t(list[2].Address);
}
}  // namespace

void StandInTestBeforeConnect() {}

void StandInTestSteps(xswitch_desc* const*) {
  ServiceConnection* connection = xswitch_client_service();
  if (!connection || Read(connection) != 0) {
    WriteConsoleString("xswitch_get_round_trip failed\n");
    return;
  }
  uint64_t start = pb_port_read_timebase();
  for (uint32_t i = 0; i < kReads; i++) Read(connection);
  char line[120];
  FormatBenchLine(line, sizeof line, "xswitch_get_round_trip", pb_port_read_timebase() - start,
                  kReads);
  WriteConsoleString(line);
}
