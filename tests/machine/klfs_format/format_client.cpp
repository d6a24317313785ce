// The format program of the format-service test build: in the supervisor's AddressSpace, once
// its boot checks are done, it procures "KLFSFormat0" and "KLFSDev0" and runs its script of
// format requests on a board whose flash holds no store yet, printing one "fmt ..." line per
// answer: replies field by field, the forwarded log of a request as one text (line ends shown
// as '|') with the end message's outcome, and the block device's size register between them.
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/calls/special_stubs.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"

namespace {

constexpr Object kResourceManager = 5;
constexpr uint64_t kDefault = ~uint64_t(0);

struct Line {
  char text[400];
  uint32_t used;
  void Append(const char* t) {
    while (*t && used + 2 < sizeof text) text[used++] = *t++;
    text[used] = 0;
  }
  void Number(uint64_t n) {
    char digits[24];
    int at = 23;
    digits[at] = 0;
    do {
      digits[--at] = char('0' + n % 10);
      n /= 10;
    } while (n);
    Append(digits + at);
  }
  void Signed(int32_t n) {
    if (n < 0) {
      Append("-");
      Number(uint64_t(-int64_t(n)));
    } else {
      Number(uint64_t(n));
    }
  }
  void Emit() {
    text[used++] = '\n';
    text[used] = 0;
    WriteConsoleString(text);
    used = 0;
  }
};

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

void Request(uint8_t* r, uint32_t code, uint64_t a1, uint64_t a2, uint32_t a3) {
  memset(r, 0, 32);
  Put32(r, code);
  Put64(r + 8, a1);
  Put64(r + 16, a2);
  Put32(r + 24, a3);
}

// A procure at the Resource Manager: the object, or 0 with *status set.
Object Procure(const char* name, int32_t* status) {
  char text[64] = "procure name=";
  strcat(text, name);
  MessageBuffer request[1] = {
      {kBufferData | kBufferLast, uint32_t(uintptr_t(text)), uint32_t(strlen(text) + 1), 0}};
  *status = SynchronousSend(kResourceManager, request);
  if (*status) return 0;
  MessageBuffer reply[2] = {{kBufferValue, 0, 0, 0}, {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t received = SynchronousReceive(kResourceManager, reply);
  *status = received ? received : int32_t(reply[0].Address);
  return *status == 0 && reply[1].Transferred ? reply[1].Address : 0;
}

Object Format = 0, Device = 0;

// A request without reply.
int32_t Tell(uint32_t code, uint64_t a1 = 0, uint64_t a2 = 0, uint32_t a3 = 0) {
  uint8_t r[32];
  Request(r, code, a1, a2, a3);
  MessageBuffer list[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(r)), 32, 0}};
  return SynchronousSend(Format, list);
}

// A request with its 64-byte reply.
int32_t Ask(uint8_t* reply, uint32_t code, uint64_t a1 = 0) {
  uint8_t r[32];
  Request(r, code, a1, 0, 0);
  memset(reply, 0xEE, 64);
  MessageBuffer list[2] = {{kBufferData | kBufferLastInput, uint32_t(uintptr_t(r)), 32, 0},
                           {kBufferData | kBufferLast, uint32_t(uintptr_t(reply)), 64, 0}};
  return SynchronousSend(Format, list);
}

// The forwarded log up to the end message, printed as one line; answers the end's outcome.
int32_t ReadLog(const char* what) {
  Line l{};
  l.Append("fmt ");
  l.Append(what);
  l.Append(" log: ");
  for (;;) {
    uint8_t m[64];
    MessageBuffer list[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(m)), 64, 0}};
    int32_t e = SynchronousReceive(Format, list);
    if (e != 0) {
      l.Append("[receive ");
      l.Signed(e);
      l.Append("]");
      l.Emit();
      return -1;
    }
    if (m[0] == 0) {
      l.Append(" end ");
      l.Number(m[1]);
      l.Emit();
      return m[1];
    }
    m[63] = 0;
    for (const uint8_t* p = m; *p; p++) {
      char c[2] = {*p == '\n' ? '|' : char(*p), 0};
      l.Append(c);
    }
  }
}

void Query(const char* what, uint32_t flag = 0) {
  uint8_t reply[64];
  int32_t e = Ask(reply, 0, uint64_t(flag) << 32);
  Line l{};
  l.Append("fmt ");
  l.Append(what);
  l.Append(": ");
  if (e != 0) {
    l.Append("error ");
    l.Signed(e);
  } else {
    const char* names[] = {"sectors", "data", "spare", "extra", nullptr, "bad", "slots", "clusters"};
    for (int i = 0; i < 8; i++) {
      if (i == 4) {
        l.Append("found ");
        l.Number(Get64(reply + 32) >> 32);
        l.Append(" ");
        continue;
      }
      l.Append(names[i]);
      l.Append(" ");
      l.Number(Get64(reply + 8 * i));
      if (i < 7) l.Append(" ");
    }
  }
  l.Emit();
}

void LockRun(uint64_t sector) {
  uint8_t reply[64];
  int32_t e = Ask(reply, 6, sector);
  Line l{};
  l.Append("fmt lock run at ");
  l.Number(sector);
  l.Append(": ");
  if (e) {
    l.Append("error ");
    l.Signed(e);
  } else {
    l.Number(Get64(reply));
    l.Append(" ");
    l.Number(Get64(reply + 8) >> 32);
  }
  l.Emit();
}

// The lock state code 6 gives for a sector (1 locked), or -1 when the request failed.
int32_t LockState(uint64_t sector) {
  uint8_t reply[64];
  return Ask(reply, 6, sector) ? -1 : int32_t(Get64(reply + 8) >> 32);
}

void Pause(uint32_t ms) {
  constexpr Object kStandardTick = 3;
  Object alarm = 0;
  if (DuplicateClock(kStandardTick, 5, &alarm) != Success) return;
  Time interval = {0, uint32_t((uint64_t(ms) << 32) / 1000)};
  if (SetClockAlarm(alarm, 0, nullptr, &interval) == Success)
    SynchronousReceive(alarm, static_cast<MessageBuffer*>(nullptr));
  CloseObject(alarm);
}

// The procure of a name the KLFS2 boot module publishes: this space may get here before that
// module has run, so a name not published yet (138) is looked for again every 10 ms of the
// board's time, for at most a minute of it.
Object AwaitProcure(const char* name, int32_t* status) {
  constexpr int32_t kNotPublished = 138;
  Object object = Procure(name, status);
  for (uint32_t look = 0; !object && *status == kNotPublished && look < 6000; look++) {
    Pause(10);
    object = Procure(name, status);
  }
  return object;
}

// The block device's block count register: a store is mounted when it reads.
void Blocks(const char* what) {
  uint32_t value = 0;
  Error e = ReadIODeviceRegister(Device, 10, &value);
  Line l{};
  l.Append("fmt blocks ");
  l.Append(what);
  l.Append(": ");
  if (e != Success) {
    l.Append("error ");
    l.Signed(e);
  } else {
    l.Number(value);
  }
  l.Emit();
}

}  // namespace

void StubAfterChecks(const char* name) {
  if (strcmp(name, "SystemSupervisor.Initial") != 0) return;
  int32_t status = 0;
  Format = AwaitProcure("KLFSFormat0", &status);
  Line l{};
  l.Append("fmt procure: ");
  l.Signed(status);
  l.Emit();
  Device = AwaitProcure("KLFSDev0", &status);
  if (!Format || !Device) {
    WriteConsoleString("fmt done: no service\n");
    return;
  }
  Blocks("erased");
  Query("query erased");
  Tell(3, kDefault, kDefault, 1);
  ReadLog("format");
  Blocks("formatted");
  Query("query formatted");
  Tell(3, kDefault, kDefault, 1);
  ReadLog("format again");
  // Ten candidates: eight a line.
  for (uint64_t s = 1; s <= 10; s++) Tell(2, s);
  Tell(2, 1u << 30);  // beyond the flash: ignored
  Tell(5);
  ReadLog("list");
  Tell(1);
  Tell(5);
  ReadLog("list cleared");
  // A query takes the store away; a listing brings it back.
  Query("query keeps");
  Blocks("after the query");
  Tell(5);
  ReadLog("list after the query");
  Blocks("after the listing");
  LockRun(0);
  LockRun(1u << 30);
  // An impossible format is refused before anything is erased, and the store stays.
  Tell(3, uint64_t(1) << 40, 0, 1);
  ReadLog("impossible format");
  Blocks("after the impossible format");
  // A code the service does not know gets no answer, and the service goes on.
  Tell(99);
  Query("query after an unknown code");
  // Sectors 3 to 5 locked from the board (its control socket, once this line asks): the run
  // from the first of them and from the sectors around them.  Nothing on the firmware locks a
  // sector, so the wait is for the board's lock to show.
  WriteConsoleString("fmt lock wanted: sectors 3 to 5\n");
  while (LockState(3) == 0) Pause(10);
  LockRun(3);
  LockRun(2);
  LockRun(5);
  LockRun(6);
  WriteConsoleString("fmt done: 0\n");
}
