// The serial files' write path at the supervisor's place: on "SerialDev1" it says "READY", then
// for every cue byte the host sends it writes one block of kBlockBytes (no line ends, so no
// translation applies) in writes of kWriteBytes, as a program writing a stream would.  The host
// side (serial_write.py) times each block from its cue to its last byte.
#include <stdint.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/time/waiting.h"
#include "probe/supervisor/serial_file.h"

namespace {
constexpr uint32_t kBlockBytes = 65536, kWriteBytes = 1024;
char chunk[kWriteBytes];
}  // namespace

int main() {
  int32_t fd = serial_open("SerialDev1");
  if (fd < 0) {
    WriteConsoleString("serial writer: SerialDev1 could not be opened\n");
    for (;;) SleepSeconds(60);
  }
  for (uint32_t i = 0; i < kWriteBytes; i++) chunk[i] = char('a' + i % 26);
  write(fd, "READY\n", 6);
  WriteConsoleString("serial writer: ready\n");
  for (;;) {
    char cue;
    if (read(fd, &cue, 1) != 1) continue;
    for (uint32_t sent = 0; sent < kBlockBytes; sent += kWriteBytes) write(fd, chunk, kWriteBytes);
  }
}
