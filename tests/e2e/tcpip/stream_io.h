// Whole-buffer reads and writes on a connected socket and the iperf3 control exchange's
// pieces (its state bytes, the client's cookie, length-prefixed JSON), shared by the firmware
// test image's stream services and its command service.  Header only, on the socket library:
// the images build it freestanding.
#pragma once

#include <stdint.h>
#include <string.h>

#include "tcpip/socklib/sockets.h"

// Reads exactly n bytes; false when the connection ended or failed first.
inline bool ReadAll(int d, void* into, uint32_t n) {
  auto* p = static_cast<uint8_t*>(into);
  while (n) {
    int32_t k = recv(d, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= uint32_t(k);
  }
  return true;
}

// Sends all n bytes; false when the connection refused some.
inline bool SendAll(int d, const void* from, uint32_t n) {
  auto* p = static_cast<const uint8_t*>(from);
  while (n) {
    int32_t k = send(d, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= uint32_t(k);
  }
  return true;
}

// The states of the iperf3 control connection's bytes, and the client's cookie.
enum : uint8_t {
  kTestStart = 1, kTestRunning = 2, kTestEnd = 4, kParamExchange = 9, kCreateStreams = 10,
  kExchangeResults = 13, kDisplayResults = 14,
};
constexpr uint32_t kCookieBytes = 37;

inline bool SendState(int d, uint8_t state) { return SendAll(d, &state, 1); }

// A length-prefixed JSON message: into (NUL-terminated, the rest of a long one read and
// dropped), false when the connection ended.
inline bool ReadJson(int d, char* into, uint32_t size) {
  uint32_t length = 0;
  if (!ReadAll(d, &length, 4)) return false;
  length = ntohl(length);
  uint32_t kept = length < size - 1 ? length : size - 1;
  if (!ReadAll(d, into, kept)) return false;
  into[kept] = 0;
  char drop[256];
  for (uint32_t left = length - kept; left;) {
    uint32_t n = left < sizeof drop ? left : sizeof drop;
    if (!ReadAll(d, drop, n)) return false;
    left -= n;
  }
  return true;
}

// The results message of the exchange: json with its length before it, then the state that
// asks the client to display them.
inline bool SendJsonResults(int d, const char* json) {
  uint32_t length = htonl(uint32_t(strlen(json)));
  return SendAll(d, &length, 4) && SendAll(d, json, uint32_t(strlen(json))) &&
         SendState(d, kDisplayResults);
}
