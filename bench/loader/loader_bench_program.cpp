// The loader benchmark's program in the supervisor's place: it loads the one-space application
// image by path from the host's files through the loader client, lets its program run until it
// halts itself, and unloads it by its first task, round after round, timed on its HighResTimer
// (object 6).  It runs below the loaded program's priority, so that each program has run to
// its halt by the time this task looks again.  Prints the mean of a round on one console line.
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/calls/special_stubs.h"
#include "oslib/loader/loader_client.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/tasks.h"
#include "tests/machine/ksvc_firmware/console_line.h"

namespace {

constexpr Object kHighResTimer = 6;
constexpr uint32_t kRounds = 50;
constexpr uint32_t kBelowTheProgram = 100;  // the image's task runs at 200
constexpr uint32_t kHaltedStatus = 4;

void Say(const char* a, int32_t number, const char* b) {
  ConsoleLine l{};
  l.Append(a);
  l.AppendNumber(number);
  l.Append(b);
  l.Emit();
}

// One round: load with a result list of one pair, the program run to its halt, the unload by
// its first task.  0, or the step's error.
int32_t Round() {
  uint8_t buffer[32 + 64];
  memset(buffer, 0, sizeof buffer);
  auto* list = reinterpret_cast<MessageBuffer*>(buffer);
  list[0] = {kBufferReceiveAny, uint32_t(uintptr_t(buffer + 32)), sizeof buffer - 32, 0};
  list[1] = {kBufferReceiveAny | kBufferLast, 0, 0, 0};
  Error e = SendLoaderRequest(1, 0, 1, "apps/one_space.elf", list, 0, 0, 0, nullptr);
  if (e != Success) return int32_t(e);
  Object task = list[1].Transferred ? list[1].Address : 0;
  uint32_t status = 0, a = 0, b = 0;
  if (!task || GetTaskStatus(task, &status, &a, &b) != Success || status != kHaltedStatus)
    return -1;
  return int32_t(SendLoaderRequest(4, 0, 0, "", nullptr, task, 0, 0, nullptr));
}

uint64_t Nanoseconds(const Time& t) {
  const uint64_t fraction_ns = (uint64_t(t.Fraction) * 1000000000u) >> 32;
  return uint64_t(uint32_t(t.Seconds)) * 1000000000u + fraction_ns;
}

}  // namespace

// The supervisor's start-up settings: its heap segment and heap regions.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x980000, kSupervisorHeapRegions.First, kSupervisorHeapRegions.Count,
    kStartupPriorityOption, 5};

int main(int, char**, char**) {
  SetTaskPriorityAndWeight(CurrentTask(), kBelowTheProgram, 255, 0);
  // The first round outside the timing: the file's first read and the loader's first event.
  int32_t status = Round();
  Time start{}, end{};
  GetClockTime(kHighResTimer, &start);
  for (uint32_t i = 0; status == 0 && i < kRounds; i++) status = Round();
  GetClockTime(kHighResTimer, &end);
  if (status != 0)
    Say("loader_load_start_unload failed: ", status, "");
  else
    Say("loader_load_start_unload ", int32_t((Nanoseconds(end) - Nanoseconds(start)) / kRounds),
        " ns (mean of 50 rounds: load by path, run to its halt, unload; one-space image)");
  for (;;) HaltTask(CurrentTask());
}
