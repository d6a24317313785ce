// The supervisor stub of the benchmark's system image: once its boot checks are done it makes
// code-7 (memory statistics) requests of the kernel service on its object 13, timed on its
// HighResTimer (object 6), and prints the mean round trip on one console line.
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/calls/special_stubs.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"

namespace {

constexpr Object kService = 13, kHighResTimer = 6;
constexpr uint32_t kRounds = 20000;

// One code-7 request and its reply (status and six words); the status, or the transfer's error.
int32_t MemoryStatistics() {
  uint32_t words[6];
  MessageBuffer list[4] = {
      {kBufferValue | kBufferLastInput, 7, 0, 0},
      {kBufferValue, 0xdeadbeef, 0, 0},
      {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(words)), sizeof words, 0},
      {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t sent = SynchronousSend(kService, list);
  return sent ? sent : int32_t(list[1].Address);
}

void Say(const char* a, uint32_t number, const char* b) {
  char line[160] = {};
  char digits[kDecimalTextSize];
  const char* parts[] = {a, FormatDecimalInto(digits, int32_t(number)), b, "\n"};
  size_t at = 0;
  for (const char* part : parts)
    for (const char* p = part; *p && at + 2 < sizeof line; p++) line[at++] = *p;
  WriteConsoleString(line);
}

}  // namespace

void StubAfterChecks(const char* name) {
  if (strcmp(name, "SystemSupervisor.Initial") != 0) return;
  Time start, end;
  int32_t status = MemoryStatistics();
  if (status != 0 || GetClockTime(kHighResTimer, &start) != Success) {
    Say("ksvc_supervisor_code7 failed: ", uint32_t(status), "");
    return;
  }
  for (uint32_t i = 0; i < kRounds; i++) {
    status = MemoryStatistics();
    if (status != 0) {
      Say("ksvc_supervisor_code7 failed: ", uint32_t(status), "");
      return;
    }
  }
  GetClockTime(kHighResTimer, &end);
  // Seconds and 2^-32 fractions to nanoseconds; the whole run takes well under four seconds.
  uint64_t a = (uint64_t(uint32_t(start.Seconds)) << 32) | start.Fraction;
  uint64_t b = (uint64_t(uint32_t(end.Seconds)) << 32) | end.Fraction;
  uint64_t d = b - a;
  uint32_t total_ns = uint32_t(d >> 32) * 1000000000u + uint32_t((uint64_t(uint32_t(d)) * 1000000000u) >> 32);
  Say("ksvc_supervisor_code7_round_trip ", total_ns / kRounds,
      " ns (mean of 20000 requests from the system image's supervisor stub)");
}
