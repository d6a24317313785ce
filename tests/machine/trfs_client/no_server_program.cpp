// The client in an image whose file-system server never starts (a stub in its place): the
// start-up's mount gave up after its attempts, every later call answers errno 5, and a mount
// made again waits the same sixteen eighths of a second between its seventeen attempts.
#include <stdio.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/startup/startup.h"
#include "storage/fsclient/trfs_client.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count, 2, 5};

namespace {

void Row(const char* name, long answer) {
  char line[160];
  snprintf(line, sizeof line, "trfs client %s: %ld errno %d\n", name, answer, int(GetErrno()));
  WriteConsoleString(line);
}

#define ROW(name, expr) \
  do {                  \
    SetErrno(0);        \
    long value_ = (expr); \
    Row(name, value_);  \
  } while (0)

uint64_t Ticks(const Time& t) { return uint64_t(uint32_t(t.Seconds)) << 32 | t.Fraction; }

}  // namespace

extern "C" int main(int, char**, char**) {
  StatRecord st;
  ROW("stat without a server", stat("//f/sys/system.ini", &st));
  ROW("open without a server", open("//f/sys/x", 0, 0));
  ROW("mkdir without a server", mkdir("//f/sys/d", 0777));
  ROW("sync without a server", TrfsClientFileSystem.Ops->Slot<FsMountOp>(kFsSync)());
  // The virtual clock jumps over the sleeps between the attempts: the time a mount takes is
  // their sum, whatever the host's speed.
  Time before = {0, 0}, after = {0, 0};
  SetErrno(0);
  GetClockTime(LibraryClock, &before);
  long mounted = TrfsClientFileSystem.Ops->Slot<FsMountOp>(kFsMount)();
  GetClockTime(LibraryClock, &after);
  Row("mount again", mounted);
  Row("eighths of a second the mount waited", long((Ticks(after) - Ticks(before)) >> 29));
  WriteConsoleString("trfs client done\n");
  return 0;
}
