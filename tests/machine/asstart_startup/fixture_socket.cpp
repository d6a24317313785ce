// The fixture socket library of the start-up scenario's programs: its set-up installs a socket
// kind whose write slot marks what it writes and whose hand-over slot (25) makes handles from
// the object a descriptor record carried; its exit routine notes that it ran.
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/startup/arguments.h"
#include "tests/machine/asstart_startup/fixture_files.h"
#include "tests/machine/asstart_startup/startup_layout.h"

namespace {

int32_t SocketWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  return WriteMarked("[socket ", handle, buffer, count);
}

// Slot 25: count handles made from the object the record carried.
int32_t SocketHandOver(uint32_t zero, uint32_t object, uint32_t count, uint32_t* handles) {
  if (zero != 0) return 22;
  StartupResults* R = ProgramResults();
  R->HandOverObject = object;
  R->HandOverCount = count;
  for (uint32_t i = 0; i < count; i++) handles[i] = 0x5000 + i;
  return 0;
}

uintptr_t SocketOps[32];

}  // namespace

FileOps* FixtureSocketOps() { return reinterpret_cast<FileOps*>(SocketOps); }

int32_t WriteMarked(const char* mark, uint32_t handle, const void* buffer, uint32_t* count) {
  char number[kHexTextSize];
  WriteConsoleString(mark);
  WriteConsoleString(FormatHexInto(number, handle));
  WriteConsoleString(": ");
  WriteConsoleString(static_cast<const char*>(buffer));
  return 0 * *count;  // the whole text is written
}

extern "C" int32_t libsocket_init() {
  ProgramResults()->SocketInitCalls++;
  SocketOps[2] = uintptr_t(&SocketWrite);
  SocketOps[kFileOpsHandOverSlot] = uintptr_t(&SocketHandOver);
  SocketKindFileOps = FixtureSocketOps();
  return 0;
}

extern "C" void libsocket_exit() {
  StartupResults* R = ProgramResults();
  R->SocketExitCalls++;
  size_t at = strlen(R->ExitOrder);
  if (at + 1 < sizeof R->ExitOrder) {
    R->ExitOrder[at] = 's';
    R->ExitOrder[at + 1] = 0;
  }
}
