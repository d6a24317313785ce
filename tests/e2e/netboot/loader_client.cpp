// The TFTP row's program in the supervisor's place: it asks the kernel's Dynamic Loader for
// "one_space.elf" over the network, its request mode naming the TFTP server 192.0.2.1, and
// prints what came of it as one "tftp client| " line; the image's own program prints its line.
// Until the kernel service has lent the loader its download region the loader refuses (138),
// so the request is made again after a nap while it answers that.
#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/loader/loader_client.h"
#include "oslib/time/waiting.h"

namespace {

constexpr uint32_t kTftpServer = 0xC0000201;  // 192.0.2.1
constexpr uint32_t kNetworkRequest = 1;
constexpr Error kRefused = static_cast<Error>(138);

void Say(const char* what, Error e) {
  char digits[kDecimalTextSize];
  char line[96] = "tftp client| ";
  uint32_t at = 13;
  const char* const parts[] = {what, ": ", FormatDecimalInto(digits, int32_t(e)), "\n"};
  for (const char* part : parts)
    for (const char* p = part; *p && at + 1 < sizeof line; p++) line[at++] = *p;
  line[at] = 0;
  WriteConsoleString(line);
}

}  // namespace

int main() {
  const Time nap = {0, uint32_t((uint64_t(100) << 32) / 1000)};
  Error e = SetLoaderRequestMode(kTftpServer);
  for (uint32_t i = 0; i < 600 && (e == Success || e == kRefused); i++) {
    e = LoadImageThroughLoader("one_space.elf", kNetworkRequest, 0, nullptr, nullptr, nullptr, 0);
    if (e != kRefused) break;
    Sleep(&nap);
  }
  Say("load", e);
  const Time long_nap = {3600, 0};
  for (;;) Sleep(&long_nap);
}
