// Tasks of one client AddressSpace on the same socket descriptors: a cancel of the other task's
// blocked receive, a cancel with nothing outstanding, a descriptor closed under the other task's
// receive, a task that ends while blocked, whose descriptors stay with the space, and the
// orphaned exports of tasks that ended before their export was imported.
// The helper task blocks while the initial task sleeps on the board's clock, which only moves
// on once every task waits.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/tcpip_server/client_support.h"

using namespace socket_protocol;

namespace {

Object Step;          // released by the helper after each receive it made
volatile int Socket;  // the descriptor the helper receives on
volatile int32_t Result, ResultErrno;
volatile uint32_t Rounds;

extern "C" void HelperTask() {
  for (;;) {
    char b[16];
    int32_t n = recv(Socket, b, sizeof b, 0);
    Result = n;
    ResultErrno = GetErrno();
    Rounds = Rounds + 1;
    ReleaseSemaphore(Step);
  }
}

void LetTheHelperBlock() {
  Time moment = {0, 0x20000000};
  Sleep(&moment);
}

int32_t Cancel(Object helper) {
  uint32_t connection = SocketCancelConnection(helper);
  if (!connection) return -2;
  uint8_t data[32] = {};
  MessageBuffer list[3] = {{kBufferValue, 1, 0, 0},
                           {kBufferData | kBufferLastInput, uint32_t(uintptr_t(data)), 32, 0},
                           {kBufferValue | kBufferLast, 7, 7, 0}};
  int32_t s = SynchronousSend(connection, list);
  if (s != 0) return -3;
  return (list[2].Address == 0 && list[2].Length == 0) ? 0 : -4;
}

// ---- orphaned exports --------------------------------------------------------------------------

constexpr uint32_t kOrphans = 22;
Object Tokens[kOrphans];
volatile uint32_t OrphanIndex;

int32_t Exchange(uint32_t code, uint32_t count, Object token, uint32_t* words) {
  uint32_t arguments[8] = {0, count};
  MessageBuffer in[7] = {{kBufferValue, code, 0, 0},
                         {kBufferData, uint32_t(uintptr_t(arguments)), sizeof arguments, 0},
                         {kBufferData, uint32_t(uintptr_t(words)), code == kCodeExport ? 4u : 0u, 0},
                         {kBufferData, 0, 0, 0},
                         {kBufferData, 0, 0, 0},
                         {kBufferData, 0, 0, 0},
                         {kBufferObjectByHandle, token, 0, 0}};
  MessageBuffer out[2] = {{kBufferValue, 0, 0, 0},
                          {kBufferData, uint32_t(uintptr_t(words)), 4, 0}};
  if (SocketRawCall(in, 7, out, code == kCodeImport ? 2 : 1) != 0) return -100;
  return out[0].Length ? -int32_t(out[0].Length) : int32_t(out[0].Address);
}

// A task that exports one new socket for one import, then ends as a library task ends (its
// exit handler closes its Connections), leaving the export an orphan.
extern "C" void ExportingTask() {
  uint32_t i = OrphanIndex;
  int d = socket(AF_INET, SOCK_DGRAM, 0);
  uint32_t word = GetDescriptorHandle(d);
  Exchange(kCodeExport, 1 | (1u << 16), Tokens[i], &word);
  SocketTaskExit();
  ReleaseSemaphore(Step);
  for (;;) HaltTask(CurrentTask());
}

bool Check(const char* name, bool ok, int32_t value) { return CheckRow("tasks", name, ok, value); }

}  // namespace

int main(int, char**, char**) {
  bool all = true;
  CreateCountingSemaphore(0, &Step);
  Socket = socket(AF_INET, SOCK_DGRAM, 0);
  Object helper = 0;
  Error e = CreateTaskWithHeapStack(120, uint32_t(uintptr_t(&HelperTask)), 0x4000, "Helper", &helper);
  if (e == Success) e = RunTask(helper);
  all &= Check("helper_started", e == Success, e);

  // The helper's first call sets it up and attaches it to this space: it receives on the
  // initial task's socket.  A cancel ends that receive with errno 4.
  LetTheHelperBlock();
  int32_t c = Cancel(helper);
  SynchronousReceive(Step, nullptr);
  all &= Check("cancel_answers_zero", c == 0, c);
  all &= Check("cancelled_receive_is_interrupted", Result == -1 && ResultErrno == SOCKET_EINTR,
               ResultErrno);

  // Closing the descriptor the helper waits on answers it -1/9; its next receive is on v.
  LetTheHelperBlock();
  int closed = Socket;
  int v = socket(AF_INET, SOCK_DGRAM, 0);
  Socket = v;
  close(closed);
  SynchronousReceive(Step, nullptr);
  all &= Check("close_under_receive_is_bad_descriptor",
               Result == -1 && ResultErrno == SOCKET_EBADF, ResultErrno);
  LetTheHelperBlock();
  c = Cancel(helper);
  SynchronousReceive(Step, nullptr);
  all &= Check("cancel_again", c == 0 && Result == -1 && ResultErrno == SOCKET_EINTR, ResultErrno);
  // With nothing outstanding for the server (the helper is between its reply and its next
  // request only for a moment; the initial task's own cancel Connection has no request at
  // all), a cancel is answered at once.
  c = Cancel(CurrentTask());
  all &= Check("cancel_with_nothing_outstanding", c == 0, c);
  // The helper ends while blocked in a receive on v: v stays with the space.
  LetTheHelperBlock();
  CloseTaskWithHeapStack(helper);
  LetTheHelperBlock();
  sockaddr_in to = Loopback(kEchoPort);
  int32_t n = sendto(v, "still", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char back[8] = {};
  int32_t m = n == 5 ? recv(v, back, sizeof back, 0) : -1;
  all &= Check("descriptor_outlives_its_blocked_task", m == 5 && memcmp(back, "still", 5) == 0, m);
  close(v);

  // 22 tasks each leave an orphaned export: the 22nd releases the oldest.
  bool exported = true;
  for (uint32_t i = 0; i < kOrphans && exported; i++) {
    CreateCountingSemaphore(0, &Tokens[i]);
    OrphanIndex = i;
    Object t = 0;
    exported = CreateTaskWithHeapStack(120, uint32_t(uintptr_t(&ExportingTask)), 0x4000, "Exporter",
                                       &t) == Success &&
               RunTask(t) == Success;
    SynchronousReceive(Step, nullptr);
    CloseTaskWithHeapStack(t);
  }
  all &= Check("exporters_ran", exported, 0);
  uint32_t word = 0;
  int32_t oldest = Exchange(kCodeImport, 1, Tokens[0], &word);
  int32_t second = Exchange(kCodeImport, 1, Tokens[1], &word);
  int32_t newest = Exchange(kCodeImport, 1, Tokens[kOrphans - 1], &word);
  all &= Check("oldest_orphan_released", oldest == -SOCKET_EBADF, oldest);
  all &= Check("younger_orphans_import", second == 0 && newest == 0, second * 100 + newest);
  // An orphan imported once is gone: the same token finds nothing.
  int32_t again = Exchange(kCodeImport, 1, Tokens[1], &word);
  all &= Check("imported_orphan_is_gone", again == -SOCKET_EBADF, again);
  Say("tcpip tasks: %s\n", all ? "PASS" : "FAIL");
  for (;;) HaltTask(LibraryInitialTask);
}
