// The differential program: at the supervisor's place of a test build, it reads its script from
// the flash disk ("//f/sys/diff.txt"), runs it through the POSIX layer in "//f/sys/w" (built with
// DIFFERENTIAL_ROOT "//__hostio": in the host's files, tests/machine/hostio_user) with the POSIX
// programs' common runner (RunPosixScript) and prints one line per call between "=== trfs w"
// and "=== end", then syncs and says "trfs differential done".  The runner
// (trfs_differential.py) runs the same script on Linux and compares the lines and the final
// trees; script.txt says how a script reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/startup/startup.h"
#include "tests/machine/posixfs_common/script_runner.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count, 2, 5};

namespace {

// The directory the work directories are made in: the flash disk's "//f/sys", or the host's files
// for the host-I/O build of this program.
#ifndef DIFFERENTIAL_ROOT
#define DIFFERENTIAL_ROOT "//f/sys"
#endif
constexpr char kRoot[] = DIFFERENTIAL_ROOT;
// The work directory: "<root>/w", or on a later boot of the same board (the crash runs) the
// first of w1 .. w99 that does not exist yet.
char kWork[sizeof kRoot + 8] = DIFFERENTIAL_ROOT "/w";
constexpr uint32_t kScriptBytes = 64 * 1024;
char script[kScriptBytes];

bool ReadScript() {
  int32_t d = open("//f/sys/diff.txt", int32_t(kOpenReadOnly), 0);
  if (d < 0) return false;
  uint32_t have = 0;
  for (;;) {
    int32_t got = read(d, script + have, kScriptBytes - 1 - have);
    if (got <= 0) break;
    have += uint32_t(got);
  }
  script[have] = 0;
  close(d);
  return have > 0;
}

// The runner's own checks fail the row: the runner (trfs_differential.py) fails on "FAIL".
void Failed(const char* what) {
  char line[96];
  snprintf(line, sizeof line, "FAIL trfs differential: %s\n", what);
  WriteConsoleString(line);
}

}  // namespace

extern "C" int main(int, char**, char**) {
  bool made = mkdir(kWork, 0755) == 0;
  // The host's files have no mkdir: there the runner makes the work directory.
  if (!made && GetErrno() == kENOTSUP) made = true;
  for (int n = 1; !made && n <= 99; n++) {
    snprintf(kWork, sizeof kWork, "%s/w%d", kRoot, n);
    made = mkdir(kWork, 0755) == 0;
  }
  if (!ReadScript() || !made || chdir(kWork) != 0) {
    WriteConsoleString("trfs differential done: no script\n");
    return 1;
  }
  char first[48];
  snprintf(first, sizeof first, "=== trfs %s\n", kWork + sizeof kRoot);
  WriteConsoleString(first);
  RunPosixScript(script, WriteConsoleString, Failed, kWork);
  WriteConsoleString("=== end\n");
  chdir("//f/sys");
  sync();
  WriteConsoleString("trfs differential done\n");
  return 0;
}
