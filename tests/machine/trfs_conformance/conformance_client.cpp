// The supervisor stub of the TRFS test builds: once its boot checks are done it procures
// "TRFSClientConnection" and sends raw requests from a table, well formed and not, printing
// one line per request ("trfs row <name>: <result> <errno> <reply bytes>") for the runner to
// check, then "trfs rows done".
#include <stdint.h>
#include <string.h>

#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/tasks/tasks.h"
#include "storage/fsclient/trfs_call.h"
#include "storage/trfs/trfs_protocol.h"

namespace {

constexpr Object kStandardTick = 3, kInitialTask = 4, kResourceManager = 5;

struct Line {
  char text[200];
  uint32_t used;
  void Append(const char* t) {
    while (*t && used + 1 < sizeof text) text[used++] = *t++;
    text[used] = 0;
  }
  void Number(int32_t n) {
    char digits[kDecimalTextSize];
    Append(FormatDecimalInto(digits, n));
  }
  void Emit() {
    Append("\n");
    WriteConsoleString(text);
    used = 0;
  }
};

void Pause(uint32_t ms) {
  Object alarm = 0;
  if (DuplicateClock(kStandardTick, 5, &alarm) != Success) return;
  Time interval = {0, uint32_t((uint64_t(ms) << 32) / 1000)};
  if (SetClockAlarm(alarm, 0, nullptr, &interval) == Success)
    SynchronousReceive(alarm, static_cast<MessageBuffer*>(nullptr));
  CloseObject(alarm);
}

// A Resource Manager procure; the object comes back moved.
int32_t Procure(const char* text, Object* object) {
  uint32_t length = uint32_t(strlen(text)) + 1;
  MessageBuffer request[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(text)), length, 0}};
  int32_t sent = SynchronousSend(kResourceManager, request);
  if (sent) return sent;
  MessageBuffer reply[2] = {{kBufferValue, 0, 0, 0}, {kBufferLast | kBufferObjectMoved, 0, 0, 0}};
  int32_t received = SynchronousReceive(kResourceManager, reply);
  if (received) return received;
  *object = reply[1].Transferred ? reply[1].Address : 0;
  return int32_t(reply[0].Address);
}

// A request as the table writes it: zero in every field not named (handle 0 too).
using Request = TrfsCall;
Request Fresh() {
  Request r;
  r.handle = 0;
  return r;
}

struct Answer {
  int32_t sent;
  int64_t result;
  uint32_t error;
  uint32_t length;
};

uint8_t replyData[TRFS_MAX_DATA];

// The reply data lands in replyData, however large a room the header announces.
Answer Send(Object connection, Request r) {
  r.in = replyData;
  r.inBytes = r.room < sizeof replyData ? r.room : sizeof replyData;
  TrfsCallResult got = trfs_call_send(connection, r);
  Answer a = {got.status, got.status ? 0 : got.value, got.status ? 0 : got.error, got.length};
  return a;
}

void Row(const char* name, const Answer& a) {
  Line l{};
  l.Append("trfs row ");
  l.Append(name);
  l.Append(": ");
  if (a.sent) {
    l.Append("send ");
    l.Number(a.sent);
  } else {
    l.Number(int32_t(a.result));
    l.Append(" ");
    l.Number(int32_t(a.error));
    l.Append(" ");
    l.Number(int32_t(a.length));
  }
  l.Emit();
}

char longPath[0x202];
char data[TRFS_MAX_DATA + 1];

void Rows(Object c) {
  Request info = Fresh();
  info.code = TRFS_REQ_SERVER_INFO;
  info.room = 0x40;
  Row("info", Send(c, info));
  info.room = 0x3F;
  Row("info short", Send(c, info));
  info.room = 0x40;
  info.headerBytes = 0x4F;
  Row("header 0x4F", Send(c, info));
  info.headerBytes = 0;
  info.room = 4097;
  Row("room 4097", Send(c, info));
  info.room = 0xFFFFFFFF;
  Row("room 0xFFFFFFFF", Send(c, info));

  Request names = Fresh();
  names.code = TRFS_REQ_DISK_NAMES;
  names.argument = 4;
  names.entrySize = 10;
  names.room = 0x28;
  Answer a = Send(c, names);
  Row(a.length == 10 && strcmp(reinterpret_cast<char*>(replyData), "//f") == 0 ? "names //f"
                                                                               : "names",
      a);
  names.argument = 0x80000001;
  names.entrySize = 2;
  names.room = 2;
  Row("names wrapping", Send(c, names));

  Request initial = Fresh();
  initial.code = TRFS_REQ_INITIAL_DIRECTORY;
  initial.room = 0x200;
  a = Send(c, initial);
  Row(a.length == 7 && memcmp(replyData, "//f/sys", 7) == 0 ? "initial //f/sys" : "initial", a);

  // Paths: one byte over the name buffer, exactly the buffer, and one without its NUL.
  memcpy(longPath, "//f/sys", 7);
  for (uint32_t i = 7; i < sizeof longPath - 1; i++) longPath[i] = (i % 8 == 7) ? '/' : 'a';
  longPath[0x200] = 0;
  Request stat = Fresh();
  stat.code = TRFS_REQ_STATUS;
  stat.path1 = longPath;
  stat.room = 0x20;
  Row("path 0x201", Send(c, stat));
  longPath[0x1FF] = 0;
  Row("path 0x200", Send(c, stat));
  // Server information reads no path: only the intake's own check refuses it.
  info.room = 0x40;
  info.path1 = "//f/sys";
  info.path1Bytes = 7;
  Row("path without NUL", Send(c, info));
  info.path1 = nullptr;
  stat.path1 = "//f/sys";
  Row("status of the volume", Send(c, stat));

  Request bad = Fresh();
  bad.code = TRFS_REQ_READ;
  bad.handle = 32;
  bad.room = 16;
  Row("handle 32", Send(c, bad));
  bad.code = TRFS_REQ_CLOSE;
  bad.handle = 0xFFFF;
  bad.room = 0;
  Row("handle 0xFFFF", Send(c, bad));
  const uint32_t unsupported[] = {0, 5, 22, 23, 24, 99};
  const char* const unsupportedNames[] = {"code 0", "code 5", "code 22", "code 23", "code 24",
                                          "code 99"};
  for (uint32_t i = 0; i < 6; i++) {
    Request u = Fresh();
    u.code = unsupported[i];
    u.handle = 0;
    Row(unsupportedNames[i], Send(c, u));
  }

  // A file made, written, read back, synced and removed.
  Request open = Fresh();
  open.code = TRFS_REQ_OPEN;
  open.path1 = "//f/sys/conformance.txt";
  open.argument = TRFS_OPEN_READ | TRFS_OPEN_WRITE | TRFS_OPEN_CREATE | TRFS_OPEN_TRUNCATE;
  a = Send(c, open);
  Row("open for writing", a);
  uint16_t handle = uint16_t(a.result);
  for (uint32_t i = 0; i < sizeof data - 1; i++) data[i] = char('a' + i % 26);
  Request write = Fresh();
  write.code = TRFS_REQ_WRITE;
  write.handle = handle;
  write.offset = ~0ull;
  write.out = data;
  write.outBytes = TRFS_MAX_DATA;
  Row("write 4096", Send(c, write));
  write.outBytes = TRFS_MAX_DATA + 1;
  Row("write 4097", Send(c, write));
  Request read = Fresh();
  read.code = TRFS_REQ_READ;
  read.handle = handle;
  read.offset = 4090;
  read.room = 100;
  a = Send(c, read);
  Row(a.length == 6 && memcmp(replyData, data + 4090, 6) == 0 ? "read the tail" : "read", a);
  read.offset = 4097;
  Row("read past the end", Send(c, read));
  Request seek = Fresh();
  seek.code = TRFS_REQ_SEEK;
  seek.handle = handle;
  seek.offset = 4096;
  Row("seek to the end", Send(c, seek));
  seek.offset = 4097;
  Row("seek past the end", Send(c, seek));
  Request sync = Fresh();
  sync.code = TRFS_REQ_SYNC;
  sync.handle = 0xFFFF;
  Row("sync", Send(c, sync));
  Request close = Fresh();
  close.code = TRFS_REQ_CLOSE;
  close.handle = handle;
  Row("close", Send(c, close));
  Row("close again", Send(c, close));
  Request unlink = Fresh();
  unlink.code = TRFS_REQ_UNLINK;
  unlink.path1 = "//f/sys/conformance.txt";
  Row("unlink", Send(c, unlink));
  unlink.path1 = "//f/sys";
  Row("unlink the volume's root", Send(c, unlink));
}

// Callers killed before their reply: each sends a 4 KB write and a sync of the disk (which
// waits for the flash, so the worker is still busy with it) round after round, and is halted
// and closed once it has sent.  A worker must come back from a reply that nobody takes: with
// more killed callers than workers, a worker that stayed with its dead caller leaves the
// requests after them unanswered.
constexpr uint32_t kKilledCallers = 12, kCallerStackBytes = 16 * 1024;
alignas(16) uint8_t callerStack[kCallerStackBytes];
Object callerConnection;
volatile uint32_t callerSent, callerAnswered;
uint16_t callerHandle;

extern "C" uint32_t KilledCallerEntry() {
  for (;;) {
    Request write = Fresh();
    write.code = TRFS_REQ_WRITE;
    write.handle = callerHandle;
    write.out = data;
    write.outBytes = TRFS_MAX_DATA;
    callerSent = callerSent + 1;
    Send(callerConnection, write);
    Request sync = Fresh();
    sync.code = TRFS_REQ_SYNC;
    sync.handle = 0xFFFF;
    Send(callerConnection, sync);
    callerAnswered = callerAnswered + 1;
  }
}

// The last request, from a task of its own so that an unanswered one is seen within a bound.
volatile uint32_t lastAnswered;
Answer lastAnswer;
extern "C" uint32_t LastCallerEntry() {
  Request status = Fresh();
  status.code = TRFS_REQ_STATUS;
  status.path1 = "//f/sys";
  status.room = 0x20;
  lastAnswer = Send(callerConnection, status);
  lastAnswered = 1;
  for (;;) Pause(1000);
}

Object StartCaller(uint32_t (*entry)(), const char* name) {
  uint32_t priority = 0, weight = 0;
  Error e = GetTaskPriorityAndWeight(kInitialTask, &priority, &weight);
  Time slice = {0, 0};
  if (e == Success) e = GetTaskTimer(kInitialTask, 0, &slice);
  Object task = 0;
  if (e == Success)
    e = CreateTaskInAddressSpace(OwnAddressSpace(), priority, 1, &slice,
                                 uint32_t(uintptr_t(callerStack)), sizeof callerStack, 0, 0, 0,
                                 uint32_t(uintptr_t(entry)), 1, name, nullptr, 0, &task, nullptr);
  if (e != Success) {
    Line l{};
    l.Append("trfs caller not started: ");
    l.Number(int32_t(e));
    l.Emit();
  }
  return e == Success ? task : 0;
}

void KilledCallerRows(Object c) {
  callerConnection = c;
  // A stub runs no library start-up: the task calls take the budget from the initial task.
  if (!LibraryInitialTask) LibraryInitialTask = kInitialTask;
  Request open = Fresh();
  open.code = TRFS_REQ_OPEN;
  open.path1 = "//f/sys/killed.txt";
  open.argument = TRFS_OPEN_READ | TRFS_OPEN_WRITE | TRFS_OPEN_CREATE | TRFS_OPEN_TRUNCATE;
  Answer a = Send(c, open);
  Row("open for the killed callers", a);
  if (a.sent || a.result < 0) return;  // no disk: nothing keeps a worker busy
  callerHandle = uint16_t(a.result);
  uint32_t killed = 0, unanswered = 0;
  for (uint32_t i = 0; i < kKilledCallers; i++) {
    uint32_t sent = callerSent;
    Object task = StartCaller(&KilledCallerEntry, "KilledCaller");
    if (!task) break;
    // Until the caller has sent (bound by its state: it runs whenever this task waits), then
    // a little more each round, so that the kills land at different points of the requests.
    for (uint32_t wait = 0; callerSent == sent && wait < 400; wait++) Pause(1);
    Pause(1 + i % 4);
    HaltTask(task);
    if (callerSent != callerAnswered) unanswered++;
    if (CloseObject(task) == Success) killed++;
  }
  Line l{};
  l.Append("trfs row killed callers: ");
  l.Number(int32_t(killed));
  l.Append(unanswered ? " with requests under way" : " between requests only");
  l.Emit();
  Object last = StartCaller(&LastCallerEntry, "LastCaller");
  for (uint32_t wait = 0; last && !lastAnswered && wait < 40; wait++) Pause(125);
  if (last) {
    HaltTask(last);
    CloseObject(last);
  }
  if (!lastAnswered) {
    // Every worker stayed with a dead caller: whatever is sent now waits for ever.
    WriteConsoleString("trfs row status after the killed callers: no answer\n");
    return;
  }
  Row("status after the killed callers", lastAnswer);
  Request close = Fresh();
  close.code = TRFS_REQ_CLOSE;
  close.handle = callerHandle;
  Row("close after the killed callers", Send(c, close));
  Request unlink = Fresh();
  unlink.code = TRFS_REQ_UNLINK;
  unlink.path1 = "//f/sys/killed.txt";
  Row("unlink after the killed callers", Send(c, unlink));
}

}  // namespace

void StubAfterChecks(const char* name) {
  if (strcmp(name, "SystemSupervisor.Initial") != 0) return;
  Object connection = 0;
  int32_t status = 0;
  // The server starts after the boot modules: ask until it has published its connection.
  for (uint32_t attempt = 0; attempt < 400; attempt++) {
    status = Procure("procure name=TRFSClientConnection", &connection);
    if (status != 138) break;
    Pause(125);
  }
  Line l{};
  l.Append("trfs connection: ");
  l.Number(status);
  l.Emit();
  if (status == 0 && connection) {
    Rows(connection);
    KilledCallerRows(connection);
  }
  l.Append("trfs rows done");
  l.Emit();
}
