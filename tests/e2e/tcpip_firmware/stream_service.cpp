// The firmware test image's stream services, in the supervisor's place, on the socket library:
//   discard on port 9: takes a connection's bytes until the peer closes, then says
//     "tcp-discard 9 done received N crc32 C" (the zlib CRC-32 of what arrived);
//   source on port 19: sends SOURCE_BYTES bytes of a fixed pattern (byte i is
//     (i * 131 + (i >> 11)) & 0xff) and closes, then says "tcp-source 19 done sent N";
//   echo on port 7: sends back what a connection sends until the peer closes, then says
//     "tcp-echo 7 done echoed N";
//   iperf3 on port 5201: a responder to the iperf3 client (one TCP stream, normal or reverse
//     mode), then "iperf3 done normal|reverse bytes N";
//   end on port 13: a connection there ends this AddressSpace's socket space, as when the
//     AddressSpace goes (its token completes the server's wait on it, here by a release),
//     after "space end" on the console: the server closes every socket the space held.
// Each service has a task of its own and takes one connection after another.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tests/e2e/tcpip/stream_io.h"
#include "tests/machine/tcpip_server/client_support.h"

namespace {

constexpr uint32_t kSourceBytes = 64u << 20;

uint32_t CrcTable[256];

void BuildCrcTable() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    CrcTable[i] = c;
  }
}

uint32_t Crc32(uint32_t crc, const uint8_t* data, uint32_t length) {
  crc = ~crc;
  for (uint32_t i = 0; i < length; i++) crc = CrcTable[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

int Listen(uint16_t port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here = {};
  here.sin_family = AF_INET;
  here.sin_port = htons(port);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || listen(l, 4) != 0) {
    Say("stream service: no listener on port %u\n", unsigned(port));
    return -1;
  }
  Say("tcp service %u open\n", unsigned(port));
  return l;
}

extern "C" void DiscardTask() {
  int l = Listen(9);
  static uint8_t buffer[16384];
  while (l >= 0) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) break;  // the listener is gone with the space
    uint32_t received = 0, crc = 0;
    for (;;) {
      int32_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      crc = Crc32(crc, buffer, uint32_t(n));
      received += uint32_t(n);
    }
    close(c);
    Say("tcp-discard 9 done received %u crc32 %08x\n", unsigned(received), unsigned(crc));
  }
}

extern "C" void SourceTask() {
  int l = Listen(19);
  static uint8_t buffer[16384];
  while (l >= 0) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) break;  // the listener is gone with the space
    uint32_t sent = 0;
    while (sent < kSourceBytes) {
      uint32_t n = kSourceBytes - sent < sizeof buffer ? kSourceBytes - sent : sizeof buffer;
      for (uint32_t i = 0; i < n; i++) {
        uint32_t at = sent + i;
        buffer[i] = uint8_t(at * 131 + (at >> 11));
      }
      int32_t w = send(c, buffer, n, 0);
      if (w <= 0) break;
      sent += uint32_t(w);
    }
    close(c);
    Say("tcp-source 19 done sent %u\n", unsigned(sent));
  }
}

extern "C" void EchoTask() {
  int l = Listen(7);
  static uint8_t buffer[16384];
  while (l >= 0) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) break;  // the listener is gone with the space
    uint32_t echoed = 0;
    for (bool open = true; open;) {
      int32_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (int32_t at = 0; at < n;) {
        int32_t w = send(c, buffer + at, uint32_t(n - at), 0);
        if (w <= 0) {
          open = false;
          break;
        }
        at += w;
        echoed += uint32_t(w);
      }
    }
    close(c);
    Say("tcp-echo 7 done echoed %u\n", unsigned(echoed));
  }
}

// ---- iperf3 ------------------------------------------------------------------------------------

// Whether the JSON's key holds true ("key": true, blanks allowed).
bool JsonTrue(const char* json, const char* key) {
  const char* at = strstr(json, key);
  if (!at) return false;
  at += strlen(key);
  while (*at == '"' || *at == ' ' || *at == ':') at++;
  return strncmp(at, "true", 4) == 0;
}

// One session: parameters, the data stream, the test until the client's end, the results.
void IperfSession(int l, int control) {
  static char json[1024];
  static uint8_t block[16384];
  char cookie[kCookieBytes];
  if (!ReadAll(control, cookie, kCookieBytes) || !SendState(control, kParamExchange) ||
      !ReadJson(control, json, sizeof json))
    return;
  bool reverse = JsonTrue(json, "\"reverse");
  if (!SendState(control, kCreateStreams)) return;
  int data = accept(l, nullptr, nullptr);
  if (data < 0) return;
  uint64_t bytes = 0;
  if (ReadAll(data, cookie, kCookieBytes) && SendState(control, kTestStart) &&
      SendState(control, kTestRunning)) {
    for (uint32_t i = 0; i < sizeof block; i++) block[i] = uint8_t(i * 131 + (i >> 11));
    for (bool running = true; running;) {
      fd_set readable, writable;
      FD_ZERO(&readable);
      FD_ZERO(&writable);
      FD_SET(control, &readable);
      FD_SET(data, reverse ? &writable : &readable);
      int top = control > data ? control : data;
      if (select(top + 1, &readable, &writable, nullptr, nullptr) < 0) break;
      if (FD_ISSET(control, &readable)) {
        uint8_t state = 0;
        running = recv(control, &state, 1, 0) == 1 && state != kTestEnd;
      }
      int32_t n = 0;
      if (!reverse && FD_ISSET(data, &readable)) n = recv(data, block, sizeof block, 0);
      if (reverse && FD_ISSET(data, &writable)) n = send(data, block, sizeof block, MSG_DONTWAIT);
      if (n > 0) bytes += uint32_t(n);
      else if (n == 0 && !reverse && FD_ISSET(data, &readable)) running = false;
    }
  }
  close(data);
  snprintf(json, sizeof json,
           "{\"cpu_util_total\":0,\"cpu_util_user\":0,\"cpu_util_system\":0,"
           "\"sender_has_retransmits\":-1,\"streams\":[{\"id\":1,\"bytes\":%llu,"
           "\"retransmits\":-1,\"jitter\":0,\"errors\":0,\"packets\":0,\"start_time\":0,"
           "\"end_time\":0}]}",
           (unsigned long long)bytes);
  static char theirs[1024];
  if (SendState(control, kExchangeResults) && ReadJson(control, theirs, sizeof theirs) &&
      SendJsonResults(control, json)) {
    uint8_t done = 0;
    recv(control, &done, 1, 0);
  }
  Say("iperf3 done %s bytes %llu\n", reverse ? "reverse" : "normal", (unsigned long long)bytes);
}

extern "C" void IperfTask() {
  int l = Listen(5201);
  while (l >= 0) {
    int control = accept(l, nullptr, nullptr);
    if (control < 0) break;  // the listener is gone with the space
    IperfSession(l, control);
    close(control);
  }
}

extern "C" void EndTask() {
  int l = Listen(13);
  if (l < 0) return;
  if (accept(l, nullptr, nullptr) < 0) return;
  Say("space end\n");
  ReleaseSemaphore(Object(SocketSpaceToken()));
}

}  // namespace

// The hand-over image's parent (hand_over.cpp).
extern "C" void HandOverTask();

int main(int, char**, char**) {
  BuildCrcTable();
#if HAND_OVER
  for (void (*entry)() : {DiscardTask, SourceTask, EchoTask, IperfTask, EndTask, HandOverTask}) {
#else
  for (void (*entry)() : {DiscardTask, SourceTask, EchoTask, IperfTask, EndTask}) {
#endif
    Object task = 0;
    if (CreateTaskWithHeapStack(120, uint32_t(uintptr_t(entry)), 0x8000, "StreamService", &task) !=
            Success ||
        RunTask(task) != Success)
      Say("stream service: a service has no task\n");
  }
  for (;;) {
    Time second = {1, 0};
    Sleep(&second);
  }
}
