// The host-I/O program: in the USB server's place of a test image with no file system, so
// that every path it names is the host debugger's.  Until a host serves its calls the kernel
// refuses them (errno 89); it tries its script every 10 ms until one does.  Then, on stdout,
// which a host session receives as writes to its descriptor 1:
//   "=== host", the POSIX layer's differential script ("script.txt"), "=== end";
//   "copy <bytes> <errno>": "in.bin" copied to "out.bin" in 16 KB reads and writes;
//   "five <answer> <errno>": a builtin call that says it has five arguments;
//   "held <answer> <errno>": an open of "held.txt" the host may keep waiting (its "qu" meanwhile
//   answers -1, errno 5, and this line then reaches the console);
//   "hostio program done".
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "oslib/calls/system_call_trap.h"
#include "oslib/posix/builtin_files.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/posix/path_calls.h"
#include "oslib/startup/startup.h"
#include "oslib/time/waiting.h"
#include "tests/machine/posixfs_common/script_runner.h"

extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x940000, kUsbServerHeapRegions.First, kUsbServerHeapRegions.Count,
    kStartupPriorityOption, 5};

namespace {

char script[kPosixScriptBytes];
uint8_t block[16384];

void Say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

void Failed(const char* what) {
  char line[96];
  snprintf(line, sizeof line, "runner check failed: %s\n", what);
  Say(line);
}

// The script, once a host serves the open; a refusal other than "no host" ends the wait.
bool ReadScript() {
  const Time nap = {0, 0x028F5C29};  // 10 ms
  int32_t d;
  while ((d = open("script.txt", int32_t(kOpenReadOnly), 0)) < 0) {
    if (GetErrno() != kENOTSUP) return false;
    Sleep(&nap);
  }
  uint32_t have = 0;
  for (int32_t got; have < sizeof script - 1 &&
                    (got = read(d, script + have, sizeof script - 1 - have)) > 0;)
    have += uint32_t(got);
  script[have] = 0;
  close(d);
  return have > 0;
}

// Answers the bytes copied; errno says why it stopped short.
int32_t Copy(const char* from, const char* to) {
  int32_t in = open(from, int32_t(kOpenReadOnly), 0);
  int32_t out = open(to, int32_t(kOpenWriteOnly | kOpenCreate | kOpenTruncate), 0644);
  int32_t copied = 0;
  if (in >= 0 && out >= 0) {
    for (int32_t got; (got = read(in, block, sizeof block)) > 0; copied += got)
      if (write(out, block, uint32_t(got)) != got) break;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return in < 0 || out < 0 ? -1 : copied;
}

void Report(const char* what, int32_t answer) {
  char line[64];
  snprintf(line, sizeof line, "%s %d %d\n", what, int(answer), int(answer < 0 ? GetErrno() : 0));
  Say(line);
}

}  // namespace

extern "C" int main(int, char**, char**) {
  if (!ReadScript()) {
    Say("hostio program: no script\n");
    return 1;
  }
  Say("=== host\n");
  RunPosixScript(script, Say, Failed);
  Say("=== end\n");
  SetErrno(0);
  Report("copy", Copy("in.bin", "out.bin"));
  // Five words are more than a host call carries: the kernel answers it, no host sees it.
  uint32_t ok = 0;
  int32_t answer = BuiltinSystemCall(0x5000B, 0, 0, 0, &ok);
  if (!ok) {
    SetErrno(answer);
    answer = -1;
  }
  Report("five", answer);
  SetErrno(0);
  int32_t held = open("held.txt", int32_t(kOpenReadOnly), 0);
  Report("held", held);
  Say("hostio program done\n");
  return 0;
}
