// The client of the fault scenario, against a test build of the server whose first waits and
// timer re-arms fail and whose sockets report an ICMP error on their first receive: the server
// goes on serving, its stack timer keeps ticking, and the error reads as this library's errno.
// The server's counters show how its clocks' alarms are delivered after it was held away.
#include <string.h>

#include <initializer_list>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/tcpip_server/client_support.h"

using namespace socket_protocol;

namespace {

// Code 24 of the test build: counter 0 the stack timer's ticks, 1 the link polls; with
// counter 2 the server first sleeps the given milliseconds outside its event loop.
int32_t ConfigurationWord(uint32_t counter = 0, uint32_t milliseconds = 0) {
  uint32_t arguments[8] = {counter, milliseconds};
  MessageBuffer in[2] = {{kBufferValue, kCodeConfigurationWord, 0, 0},
                         {kBufferData, uint32_t(uintptr_t(arguments)), sizeof arguments, 0}};
  MessageBuffer out[1] = {{kBufferValue, 0, 0, 0}};
  if (SocketRawCall(in, 2, out, 1) != 0) return -1;
  return int32_t(out[0].Address);
}

// The slow reader of the send row: once the sender is blocked it reads its stream in small
// pieces with a pause between them, checking every byte, and says so on Done.
Object Done;
volatile int ReaderSocket;
volatile uint32_t ReaderExpects, ReaderGot;
volatile bool ReaderIntact;

uint8_t PatternByte(uint32_t offset) { return uint8_t(offset * 7 + (offset >> 9)); }

extern "C" void SlowReaderTask() {
  Time pause = {0, 0x05000000};  // about 20 ms
  static uint8_t b[1024];
  bool intact = true;
  uint32_t got = 0;
  while (got < ReaderExpects) {
    Sleep(&pause);
    int32_t n = recv(ReaderSocket, b, sizeof b, 0);
    if (n <= 0) break;
    for (int32_t i = 0; i < n; i++) intact &= b[i] == PatternByte(got + uint32_t(i));
    got += uint32_t(n);
  }
  ReaderGot = got;
  ReaderIntact = intact;
  ReleaseSemaphore(Done);
  for (;;) HaltTask(CurrentTask());
}

bool Check(const char* name, bool ok, int32_t value) { return CheckRow("fault", name, ok, value); }

}  // namespace

int main(int, char**, char**) {
  bool all = true;
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  char b[8];
  int32_t n = recv(u, b, sizeof b, MSG_DONTWAIT);
  all &= Check("icmp_303_reads_host_unreachable", n == -1 && GetErrno() == SOCKET_EHOSTUNREACH,
               GetErrno());
  n = recv(u, b, sizeof b, MSG_DONTWAIT);
  all &= Check("then_would_block", n == -1 && GetErrno() == SOCKET_EWOULDBLOCK, GetErrno());
  int32_t before = ConfigurationWord();
  Time second = {1, 0};
  Sleep(&second);
  int32_t after = ConfigurationWord();
  // 10 ms ticks: about a hundred in a second of the board's time.
  all &= Check("timer_runs_on", before >= 0 && after - before >= 50 && after - before <= 150,
               after - before);
  // Alarms that expire while the server is away from its loop: the 10 ms ticks are each
  // delivered when it comes back (half a second's worth), the link polls missed in 9.5 s are
  // dropped but for the one that comes due.
  Time tenth = {0, 0x1999999A};
  before = ConfigurationWord(0);
  int32_t polls = ConfigurationWord(1);
  ConfigurationWord(2, 500);
  Sleep(&tenth);
  after = ConfigurationWord(0);
  all &= Check("missed_ticks_delivered", after - before >= 55, after - before);
  ConfigurationWord(2, 9500);
  Sleep(&tenth);
  int32_t polled = ConfigurationWord(1) - polls;
  all &= Check("missed_link_polls_dropped", polled >= 1 && polled <= 2, polled);
  // An abortive close (linger {1, 0}) while the stack has no buffer at all, whose stack close
  // is made to fail once (code 24, argument 7): the failure is reported and counted, the socket
  // torn down all the same, the client's close answers and the server serves on.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here = Loopback(2200);
  int r = bind(l, reinterpret_cast<sockaddr*>(&here), sizeof here);
  if (r == 0) r = listen(l, 2);
  int t = socket(AF_INET, SOCK_STREAM, 0);
  if (r == 0) r = connect(t, reinterpret_cast<sockaddr*>(&here), sizeof here);
  int a = r == 0 ? accept(l, nullptr, nullptr) : -1;
  all &= Check("stream_pair", a >= 0, a);
  linger abort = {1, 0};
  int lingers = setsockopt(t, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  int32_t failed_before = ConfigurationWord(5);
  ConfigurationWord(7);
  int32_t held = ConfigurationWord(3);
  int closed = close(t);
  int32_t failed = ConfigurationWord(5) - failed_before;
  ConfigurationWord(4);
  Say("tcpip fault closes that failed: %d (of %d buffers held)\n", int(failed), int(held));
  all &= Check("abortive_close_without_buffers", lingers == 0 && held > 0 && closed == 0, closed);
  all &= Check("failed_close_reported_and_torn_down", failed == 1, failed);
  char name[32] = {};
  int h = gethostname(name, sizeof name);
  all &= Check("server_serves_on", h == 0 && memchr(name, 0, sizeof name) != nullptr, h);
  close(a);
  // One 9216-byte request through a 4096-byte send buffer to a slow reader: it is answered
  // 9216 once the stack took it all, over several stack sends, and the reader has every byte.
  int w = socket(AF_INET, SOCK_STREAM, 0);
  int32_t room = 4096;
  setsockopt(w, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  r = connect(w, reinterpret_cast<sockaddr*>(&here), sizeof here);
  int v = r == 0 ? accept(l, nullptr, nullptr) : -1;
  static uint8_t data[9216];
  for (uint32_t i = 0; i < sizeof data; i++) data[i] = PatternByte(i);
  CreateCountingSemaphore(0, &Done);
  ReaderSocket = v;
  ReaderExpects = sizeof data;
  Object reader = 0;
  Error e = v >= 0 ? CreateTaskWithHeapStack(120, uint32_t(uintptr_t(&SlowReaderTask)), 0x4000,
                                             "SlowReader", &reader)
                   : Failure;
  if (e == Success) e = RunTask(reader);
  int32_t sends = ConfigurationWord(6);
  int32_t sent = e == Success ? send(w, data, sizeof data, 0) : -1;
  sends = ConfigurationWord(6) - sends;
  if (e == Success) SynchronousReceive(Done, nullptr);
  all &= Check("send_to_slow_reader", sent == int32_t(sizeof data), sent);
  all &= Check("over_several_stack_sends", sends >= 3, sends);
  all &= Check("slow_reader_has_every_byte", ReaderGot == sizeof data && ReaderIntact,
               int32_t(ReaderGot));
  close(w);
  close(v);
  close(l);
  close(u);
  Say("tcpip faults: %s\n", all ? "PASS" : "FAIL");
  for (;;) HaltTask(LibraryInitialTask);
}
