// The echo peer of the scenario: a UDP echo on 127.0.0.1:7 in its own AddressSpace, answering
// every datagram to its sender until the board stops, and three TCP services, each in a task of
// its own serving one connection at a time: an echo on port 7, a sink on port 9 (it answers the
// byte count at the end) and a reset on port 8 (one byte in, then an abortive close).
#include <string.h>

#include <initializer_list>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/machine/tcpip_server/client_support.h"

namespace {

// Sends all of a buffer; false when the connection broke.
bool SendAll(int d, const uint8_t* data, int32_t length) {
  while (length > 0) {
    int32_t n = send(d, data, uint32_t(length), 0);
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

// A stream service on 127.0.0.1:port: serves one connection at a time, for ever.
void StreamService(uint16_t port, const char* name, void (*serve)(int d)) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here = Loopback(port);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      listen(listener, 4) != 0) {
    Say("echo peer: no TCP %s (socket %d)\n", name, listener);
    for (;;) HaltTask(CurrentTask());
  }
  Say("echo peer: TCP %s on 127.0.0.1:%u\n", name, unsigned(port));
  for (;;) {
    int d = accept(listener, nullptr, nullptr);
    if (d < 0) continue;
    serve(d);
    close(d);
  }
}

uint8_t EchoBuffer[9216], SinkBuffer[9216];

// What arrives goes back until the peer closes.
void Echo(int d) {
  for (;;) {
    int32_t n = recv(d, EchoBuffer, sizeof EchoBuffer, 0);
    if (n <= 0 || !SendAll(d, EchoBuffer, n)) return;
  }
}

// What arrives is dropped; at the peer's end the count of bytes goes back, 8 bytes.
void Sink(int d) {
  uint64_t total = 0;
  int32_t n;
  while ((n = recv(d, SinkBuffer, sizeof SinkBuffer, 0)) > 0) total += uint32_t(n);
  if (n == 0) SendAll(d, reinterpret_cast<const uint8_t*>(&total), sizeof total);
}

// One byte in, a moment of the board's time (the peer is then waiting in its receive), and
// the connection is reset: an abortive close.
void Reset(int d) {
  uint8_t b;
  if (recv(d, &b, 1, 0) != 1) return;
  Time moment = {0, 0x80000000};
  Sleep(&moment);
  linger abort = {1, 0};
  setsockopt(d, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

extern "C" void EchoTask() { StreamService(kEchoPort, "echo", Echo); }
extern "C" void SinkTask() { StreamService(kSinkPort, "sink", Sink); }
extern "C" void ResetTask() { StreamService(kResetPort, "reset", Reset); }

}  // namespace

int main(int, char**, char**) {
  for (void (*entry)() : {EchoTask, SinkTask, ResetTask}) {
    Object task = 0;
    if (CreateTaskWithHeapStack(120, uint32_t(uintptr_t(entry)), 0x4000, "StreamService", &task) !=
            Success ||
        RunTask(task) != Success)
      Say("echo peer: a TCP service has no task\n");
  }
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in here = Loopback(kEchoPort);
  if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
    Say("echo peer: no UDP echo (socket %d)\n", u);
    return 1;
  }
  Say("echo peer: UDP echo on 127.0.0.1:7\n");
  static uint8_t buffer[9216];
  for (;;) {
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    int32_t n = recvfrom(u, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    sendto(u, buffer, uint32_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}
