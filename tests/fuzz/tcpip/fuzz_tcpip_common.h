#pragma once
// One fuzz input is a few frames and clock ticks for the node 192.0.2.10 on "et0":
//   byte 0x00..0x7F: a frame follows, its length in the next byte (one more byte of length when
//                    the top bit of that byte is set), then its bytes;
//   byte 0x80..0xFF: the clock runs (byte & 0x7F) + 1 passes of 10 ms.
// Each target wraps its frames so that they reach the layer it exercises.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "tcpip/core/tf_core.h"
#ifndef TFFUZZ_REAL_SOCKETS
#include "tcpip/port_host/tf_upper_standin.h"
#endif

namespace tffuzz {
const uint8_t kNodeMac[6] = {0x02, 0, 0, 0, 0, 0x0A};
const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint32_t kNode = 0xC000020A, kPeer = 0xC000020B;

struct Fed {
  std::vector<uint8_t> frame;
  bool taken = true;
};
Fed g_fed;
NetInterface* g_ifp;

int32_t send(NetInterface* ifp, uint8_t*, uint32_t, int32_t last) {
  if (last) tfDeviceSendComplete(ifp, 1);
  return 0;
}
int32_t receive(NetInterface*, uint8_t** data, uint32_t* length, NetPacket** packet) {
  if (g_fed.taken) return TF_EWOULDBLOCK;
  g_fed.taken = true;
  auto* b = new uint8_t[g_fed.frame.size() + 1];
  if (!g_fed.frame.empty()) std::memcpy(b, g_fed.frame.data(), g_fed.frame.size());
  *data = b;
  *length = static_cast<uint32_t>(g_fed.frame.size());
  *packet = nullptr;
  return 0;
}
void free_receive(NetInterface*, void* b) { delete[] static_cast<uint8_t*>(b); }
int32_t physical(NetInterface*, uint8_t* out) {
  std::memcpy(out, kNodeMac, 6);
  return 0;
}

void start() {
  if (g_ifp) return;
  if (tfStackStart() != 0) __builtin_trap();
  int32_t error;
  g_ifp = tfNetIfAdd("et0", tfLinkEthDixRegister(), nullptr, nullptr, send, receive, free_receive,
                     nullptr, physical, &error);
  if (!g_ifp || tfNetIfConfigure(g_ifp, kNode, 0xFFFFFF00u, 0, 1, 0) != 0) __builtin_trap();
  tfRouteAdd(g_ifp, 0, 0, 0xC0000201, 0, 1, TF_INFINITE, RouteStatic | RouteGateway, 1, 4);
}

uint16_t sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

std::vector<uint8_t> ether(uint16_t type, const uint8_t* body, size_t n) {
  std::vector<uint8_t> f(kNodeMac, kNodeMac + 6);
  f.insert(f.end(), kPeerMac, kPeerMac + 6);
  f.push_back(type >> 8);
  f.push_back(type & 0xFF);
  f.insert(f.end(), body, body + n);
  return f;
}

void deliver(const std::vector<uint8_t>& frame) {
  g_fed.frame = frame;
  g_fed.taken = false;
  tfDeviceReceive(g_ifp);
  g_fed.taken = true;
}

std::vector<uint8_t> wrap(const uint8_t* body, size_t n);  // each target's wrapping
#ifdef TFFUZZ_REAL_SOCKETS
void prepare();  // the target's sockets, before each input
void finish();   // after each input
#endif

int run(const uint8_t* data, size_t size) {
  start();
#ifndef TFFUZZ_REAL_SOCKETS
  tfStandinReset();
#else
  prepare();
#endif
  size_t i = 0;
  for (int steps = 0; i < size && steps < 32; ++steps) {
    uint8_t op = data[i++];
    if (op & 0x80) {
      for (int t = 0; t <= (op & 0x7F); ++t) {
        tfTimerTick();
        tfTimerRunDue();
      }
      continue;
    }
    if (i >= size) break;
    size_t length = data[i++];
    if (length & 0x80) {
      if (i >= size) break;
      length = ((length & 0x7F) << 8) | data[i++];
    }
    if (length > size - i) length = size - i;
    deliver(wrap(data + i, length));
    i += length;
  }
#ifdef TFFUZZ_REAL_SOCKETS
  finish();
#endif
  return 0;
}
}  // namespace tffuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return tffuzz::run(data, size); }
