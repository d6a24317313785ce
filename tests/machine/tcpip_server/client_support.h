// What the scenario's client programs share: whole console lines, the library clock in
// seconds, and the loopback addresses.
#pragma once

#include <stdint.h>

#include "tcpip/socklib/sockets.h"

// One console line in one write, so that no other AddressSpace's line falls inside it.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One scenario row's line, "tcpip <scenario> <name>: ok (value)" or "... FAIL (value)";
// answers ok.
bool CheckRow(const char* scenario, const char* name, bool ok, int32_t value);
// The library clock as seconds and microseconds since it started.
uint64_t NowMicroseconds();
// 127.0.0.1:port as a socket address.
sockaddr_in Loopback(uint16_t port);
constexpr uint16_t kEchoPort = 7, kResetPort = 8, kSinkPort = 9;
// The space-end scenario: the checker's port and the sockets the ending space holds.
constexpr uint16_t kSpaceEndPort = 2100;
constexpr int kSpaceEndHeldSockets = 200;
