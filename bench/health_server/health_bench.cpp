// The supervisor stand-in's benchmark build: once its switches are registered it times dtrap
// log requests to the health server (its health client on object 17) and reads of the
// high-resolution clock through pb_time_us, on the time base, and prints one line for each.
#include <stdint.h>

#include "bench/bench_line.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "probe/lib/pb_board_port.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/port_firmware/pb_health_client.h"
#include "probe/lib/port_firmware/pb_xswitch.h"

void StandInTestBeforeConnect();
void StandInTestSteps(xswitch_desc* const* switches);

namespace {
constexpr uint32_t kLogs = 5000, kClockReads = 50000;

void Say(const char* name, uint64_t ticks, uint32_t count) {
  char line[120];
  FormatBenchLine(line, sizeof line, name, ticks, count);
  WriteConsoleString(line);
}
}  // namespace

void StandInTestBeforeConnect() {}

void StandInTestSteps(xswitch_desc* const*) {
  Object task = CurrentTask();
  if (health_client_log("bench", "health_bench.c", 1, "warm-up", task) != 0) {
    WriteConsoleString("health_log_round_trip failed\n");
  } else {
    uint64_t start = pb_port_read_timebase();
    for (uint32_t i = 0; i < kLogs; i++) health_client_log("bench", "health_bench.c", 2, "log", task);
    Say("health_log_round_trip", pb_port_read_timebase() - start, kLogs);
  }
  uint64_t us = 0;
  uint64_t start = pb_port_read_timebase();
  for (uint32_t i = 0; i < kClockReads; i++) pb_time_us(&us);
  Say("pb_time_us", pb_port_read_timebase() - start, kClockReads);
}
