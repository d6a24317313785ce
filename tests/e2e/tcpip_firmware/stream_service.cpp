// The firmware test image's stream services, in the supervisor's place, on the socket library:
//   discard on port 9: takes a connection's bytes until the peer closes, then says
//     "tcp-discard 9 done received N crc32 C" (the zlib CRC-32 of what arrived);
//   source on port 19: sends SOURCE_BYTES bytes of a fixed pattern (byte i is
//     (i * 131 + (i >> 11)) & 0xff) and closes, then says "tcp-source 19 done sent N";
//   echo on port 7: sends back what a connection sends until the peer closes, then says
//     "tcp-echo 7 done echoed N";
//   end on port 13: a connection there ends this AddressSpace's socket space, as when the
//     AddressSpace goes (its token completes the server's wait on it, here by a release),
//     after "space end" on the console: the server closes every socket the space held.
// Each service has a task of its own and takes one connection after another.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "oslib/calls/library_calls.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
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
  for (void (*entry)() : {DiscardTask, SourceTask, EchoTask, EndTask, HandOverTask}) {
#else
  for (void (*entry)() : {DiscardTask, SourceTask, EchoTask, EndTask}) {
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
