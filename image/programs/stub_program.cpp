// A stand-in AddressSpace program: it shows that its AddressSpace was built as the boot table
// says.  It prints its task's name (object 4), checks the two clocks of every AddressSpace
// (object 3 "StandardTick", object 6 "HighResTimer", the latter may be absent) and asks the
// Resource Manager connection (object 5) for a reply, writes its zero-filled data well past the
// first 16 KB, then halts itself for good.
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/calls/special_stubs.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"

extern "C" uint8_t __data_start[];  // the first byte of the data segment (linker script)

// What a test build of a stub does once its checks are done (its task's name given).
void StubAfterChecks(const char* name) __attribute__((weak));

namespace {

constexpr Object kStandardTick = 3, kInitialTask = 4, kResourceManager = 5, kHighResTimer = 6;
constexpr uint32_t kClockPermissions = 5;

// One line in one console write, so that lines of the kernel and of other AddressSpaces never
// fall inside it.
void Line(const char* a, const char* b = "", int32_t number = 0, bool with_number = false) {
  char line[160];
  char digits[kDecimalTextSize];
  const char* parts[] = {a, b, with_number ? FormatDecimalInto(digits, number) : "", "\n"};
  size_t at = 0;
  for (const char* part : parts)
    for (const char* p = part; *p && at + 2 < sizeof line; p++) line[at++] = *p;
  if (line[at - 1] != '\n') line[at++] = '\n';
  line[at] = 0;
  WriteConsoleString(line);
}

// 0 when the clock reads and has the permissions every AddressSpace's copy is given; its
// resolution as a fraction of a second goes to *resolution.
Error CheckClock(Object clock, Time* resolution) {
  uint32_t permissions = 0;
  Time now;
  Error e = GetClockPermissions(clock, &permissions);
  if (e == Success && permissions != kClockPermissions) e = Failure;
  if (e == Success) e = GetClockTime(clock, &now);
  if (e == Success) e = GetClockResolution(clock, resolution);
  return e;
}

// Zero-filled data (bss) that reaches past the first 16 KB of the data segment: the image holds
// none of it, and the whole of it must be writable memory that starts out zero.
constexpr uint32_t kRoomSize = 64 * 1024, kRoomStep = 4 * 1024;
uint8_t room[kRoomSize];

// The line that says how far the program wrote into its data, or what went wrong.
void CheckDataRoom(const char* name) {
  uint32_t first = uint32_t(uintptr_t(__data_start));
  for (uint32_t at = 0; at < kRoomSize; at += kRoomStep) {
    if (room[at] != 0) {
      Line(name, ": data not zero-filled at offset ", int32_t(uintptr_t(&room[at]) - first), true);
      return;
    }
    room[at] = uint8_t(at / kRoomStep + 1);
  }
  for (uint32_t at = 0; at < kRoomSize; at += kRoomStep)
    if (room[at] != uint8_t(at / kRoomStep + 1)) {
      Line(name, ": data does not keep what was written at offset ",
           int32_t(uintptr_t(&room[at]) - first), true);
      return;
    }
  Line(name, ": data written up to offset ", int32_t(uintptr_t(&room[kRoomSize - kRoomStep]) - first),
       true);
}

}  // namespace

extern "C" void StubMain() {
  char name[64];
  memset(name, 0, sizeof name);
  Error e = GetTaskName(kInitialTask, uint32_t(uintptr_t(name)), sizeof name - 1);
  if (e != Success) {
    Line("stub: object 4 is not this AddressSpace's task, error ", "", e, true);
    strcpy(name, "stub");
  } else {
    Line(name);
  }
  Time tick{}, fine{};
  e = CheckClock(kStandardTick, &tick);
  if (e != Success) Line(name, ": object 3 is not the StandardTick clock, error ", e, true);
  Error high = CheckClock(kHighResTimer, &fine);
  if (high == Success && e == Success && !(fine.Seconds < tick.Seconds ||
                                           (fine.Seconds == tick.Seconds && fine.Fraction < tick.Fraction)))
    Line(name, ": object 6 is no finer than the StandardTick clock");
  else if (high != Success)
    Line(name, ": no HighResTimer clock at object 6, error ", high, true);

  // A procure of a name nobody publishes: any answer is a reply of the server.
  static const char kRequest[] = "procure name=boot.stub.check";
  MessageBuffer request[1] = {
      {kBufferData | kBufferLast, uint32_t(uintptr_t(kRequest)), sizeof kRequest, 0}};
  int32_t sent = SynchronousSend(kResourceManager, request);
  if (sent != 0) {
    Line(name, ": no Resource Manager on object 5, error ", sent, true);
  } else {
    MessageBuffer reply[2] = {{kBufferValue, 0, 0, 0}, {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
    int32_t received = SynchronousReceive(kResourceManager, reply);
    if (received == 0)
      Line(name, ": the Resource Manager answered ", int32_t(reply[0].Address), true);
    else
      Line(name, ": no Resource Manager reply on object 5, error ", received, true);
  }
  CheckDataRoom(name);
  if (StubAfterChecks) StubAfterChecks(name);
  for (;;) HaltTask(kInitialTask);
}
