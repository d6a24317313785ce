// The firmware test image's command service, in the supervisor's place, on the socket library:
// it takes the TAP node's command lines (tests/e2e/tcpip/tap_node.cpp), one a frame of the
// board's frame channel (the control socket's "frame HEX", fed by frame_feed.py), and answers
// on the console with the node's own lines, so that one e2e script drives either target.
//
//   udp-echo PORT, udp-listen PORT [reuse]      "udp-echo|udp-listen PORT open|failed"
//   udp-send A.B.C.D PORT TEXT                  "udp-send N E"
//   udp-counts                                  "udp PORT#i DATAGRAMS BYTES" a service, "end"
//   mcast-join|mcast-leave GROUP                "mcast-join|mcast-leave R E"
//   mcast-send GROUP PORT TEXT                  "mcast-send N E"
//   tcp-discard PORT, tcp-source PORT BYTES, tcp-echo PORT     "VERB PORT open|failed"
//   tcp-connect A.B.C.D PORT BYTES              "tcp-connect started|failed E"
//   iperf3-server [PORT]                        "iperf3-server PORT open|failed"
//   udp-flow A.B.C.D PORT COUNT MS              COUNT datagrams, MS ms apart, from one socket
//       (a running flow, for the route caches): "udp-flow started", at its end "udp-flow done N"
//   rtm SIZE HEX                                the bytes as one write to a routing socket of
//                                               its own, its answers read SIZE bytes at a time:
//       "rtm K sent N", per datagram J "rtm K datagram J length N" and its bytes as lines
//       "rtm K hex J OFFSET HEX" (64 bytes a line), then "rtm K end" (K counts the commands)
// A stream says "LABEL done received N sha256 H sent M sha256 H" once both directions have
// ended (its bytes are stream_bytes.h's, as the node's are); an iperf3 session "iperf3 done
// normal|reverse bytes N streams K".  The node's own counters ("counters", "tcp-counts" and the
// stack's lines of "udp-counts") are the stack's inside the server and are not answered here.
// Every service has a task of its own, which opens its socket, says whether it could, and then
// serves one connection (or datagram) after another with blocking calls.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/digest/sha256.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "tcpip/socklib/sockets.h"
#include "tests/e2e/tcpip/stream_bytes.h"
#include "tests/e2e/tcpip/stream_io.h"

namespace {

constexpr Object kChannel = 26;  // the frame channel, an IODevice of this space's boot table
constexpr uint32_t kWaitingRegister = 0;
constexpr uint32_t kLineLimit = 256;  // as the node's command lines
constexpr uint32_t kServicePriority = 120;
constexpr uint32_t kTaskStack = 0x8000;

// One console line in one write, so that no other AddressSpace's line falls inside it (a
// stream's done line holds two digests: longer than the scenario clients' lines).
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  char line[400];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  WriteConsoleString(line);
}

bool ParseAddress(const char* text, uint32_t* out) {
  uint32_t value = 0;
  for (int part = 0; part < 4; part++) {
    if (*text < '0' || *text > '9') return false;
    uint32_t byte = 0;
    for (int digits = 0; *text >= '0' && *text <= '9'; digits++, text++) {
      if (digits == 3) return false;
      byte = byte * 10 + uint32_t(*text - '0');
    }
    if (byte > 255 || (part < 3 && *text++ != '.')) return false;
    value = value << 8 | byte;
  }
  if (*text) return false;
  *out = value;
  return true;
}

sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in a = {};
  a.sin_len = sizeof a;
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// A command line's words: the next one, and the rest of the line as it stands.
struct Words {
  char* at;
  char* next() {
    while (*at == ' ') at++;
    char* word = at;
    while (*at && *at != ' ') at++;
    if (*at) *at++ = 0;
    return word;
  }
  char* rest() {
    if (*at == ' ') at++;
    return at;
  }
};

bool ParseNumber(const char* text, uint64_t* out) {
  if (!*text) return false;
  uint64_t v = 0;
  for (; *text; text++) {
    if (*text < '0' || *text > '9' || v > (~0ull - 9) / 10) return false;
    v = v * 10 + uint64_t(*text - '0');
  }
  *out = v;
  return true;
}
bool ParsePort(const char* text, uint16_t* port) {
  uint64_t v = 0;
  if (!ParseNumber(text, &v) || v > 0xFFFF) return false;
  *port = uint16_t(v);
  return true;
}

// ---- services and their tasks -----------------------------------------------------------------

enum Kind : uint32_t {
  kUdpEcho, kUdpListen, kTcpDiscard, kTcpSource, kTcpEcho, kTcpConnect, kIperf, kUdpFlow
};
enum State : uint32_t { kFree, kAssigned, kRunning };

// What a service task serves: set by the command task before the task starts, taken by the
// task (kAssigned to kRunning), and for UDP its counts while it runs.
struct Service {
  uint32_t state;
  Kind kind;
  uint16_t port;
  bool reuse;
  uint32_t address;  // tcp-connect's peer
  uint64_t bytes;    // a source's or a connection's bytes to send, a flow's datagrams
  uint32_t interval;  // a flow's milliseconds between datagrams
  uint32_t datagrams;
  uint64_t received;
};
constexpr uint32_t kServices = 32;
Service services[kServices];

const char* VerbOf(Kind kind) {
  switch (kind) {
    case kUdpEcho: return "udp-echo";
    case kUdpListen: return "udp-listen";
    case kTcpDiscard: return "tcp-discard";
    case kTcpSource: return "tcp-source";
    case kTcpEcho: return "tcp-echo";
    case kTcpConnect: return "tcp-connect";
    case kIperf: return "iperf3-server";
    case kUdpFlow: return "udp-flow";
  }
  return "?";
}

// The record the calling service task serves: the first one assigned and not yet taken.
Service* TakeService() {
  for (Service& s : services) {
    uint32_t assigned = kAssigned;
    if (__atomic_compare_exchange_n(&s.state, &assigned, kRunning, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return &s;
  }
  return nullptr;
}

void ServiceTask();

// Starts a task for a new service record; false when no record or task is left.
bool StartService(const Service& wanted) {
  for (Service& s : services) {
    if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != kFree) continue;
    s = wanted;
    __atomic_store_n(&s.state, kAssigned, __ATOMIC_RELEASE);
    Object task = 0;
    if (CreateTaskWithHeapStack(kServicePriority, uint32_t(uintptr_t(&ServiceTask)), kTaskStack,
                                "CommandService", &task) == Success &&
        RunTask(task) == Success)
      return true;
    __atomic_store_n(&s.state, kFree, __ATOMIC_RELEASE);
    return false;
  }
  return false;
}

int OpenUdp(uint16_t port, bool reuse) {
  int d = socket(AF_INET, SOCK_DGRAM, 0);
  if (d < 0) return -1;
  uint32_t on = 1;
  setsockopt(d, SOL_SOCKET, SO_BROADCAST, &on, 4);
  if (reuse) setsockopt(d, SOL_SOCKET, SO_REUSEADDR, &on, 4);
  sockaddr_in here = SocketAddress(0, port);
  if (bind(d, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
    close(d);
    return -1;
  }
  return d;
}

void ServeUdp(Service* s) {
  int d = OpenUdp(s->port, s->reuse);
  Line("%s %u %s\n", VerbOf(s->kind), unsigned(s->port), d >= 0 ? "open" : "failed");
  if (d < 0) return;
  // Each service's own: its task may be preempted between its receive and its echo.
  auto* buffer = static_cast<uint8_t*>(malloc(65536));
  if (!buffer) {
    close(d);
    return;
  }
  for (;;) {
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    int32_t n = recvfrom(d, buffer, 65536, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) break;
    s->datagrams++;
    s->received += uint32_t(n);
    if (s->kind == kUdpEcho) sendto(d, buffer, uint32_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
  free(buffer);
  close(d);
}

// A flow: one socket, one destination, a datagram every interval, each naming its number.
void ServeFlow(Service* s) {
  int d = OpenUdp(0, false);
  sockaddr_in to = SocketAddress(s->address, s->port);
  uint64_t sent = 0;
  for (uint64_t i = 0; d >= 0 && i < s->bytes; i++) {
    char text[32];
    int n = snprintf(text, sizeof text, "flow %llu", (unsigned long long)i);
    if (sendto(d, text, uint32_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == n) sent++;
    Time pause = {0, uint32_t((uint64_t(s->interval) << 32) / 1000)};
    Sleep(&pause);
  }
  if (d >= 0) close(d);
  Line("udp-flow done %llu\n", (unsigned long long)sent);
}

// A stream's two directions: what it sends (stream bytes, or what it received for an echo)
// and what it receives, each with its digest.
struct Stream {
  int d;
  uint64_t received, sent;
  Sha256 in, out;
  uint8_t buffer[16384];
};

// Serves a connection to its end: a source (or a connecting stream) sends its bytes and then
// its FIN, a discard sends its FIN at once, an echo sends back what it receives and its FIN once
// the peer's has come; then each reads until the peer's FIN.
void ServeStream(int d, Kind kind, uint64_t to_send, const char* label) {
  // The stream's record is the task's: its buffer is too large for the task's stack.
  Stream* s = static_cast<Stream*>(malloc(sizeof(Stream)));
  if (!s) {
    close(d);
    Line("%s failed: no memory\n", label);
    return;
  }
  s->d = d;
  s->received = s->sent = 0;
  Sha256Start(&s->in);
  Sha256Start(&s->out);
  bool open = true;
  while (kind != kTcpEcho && s->sent < to_send) {
    uint64_t left = to_send - s->sent;
    uint32_t n = left < sizeof s->buffer ? uint32_t(left) : uint32_t(sizeof s->buffer);
    stream_fill(s->sent, s->buffer, n);
    int32_t w = send(d, s->buffer, n, 0);
    if (w <= 0) {
      open = false;
      break;
    }
    Sha256Add(&s->out, s->buffer, uint32_t(w));
    s->sent += uint32_t(w);
  }
  if (kind != kTcpEcho) shutdown(d, SHUT_WR);
  while (open) {
    int32_t n = recv(d, s->buffer, sizeof s->buffer, 0);
    if (n <= 0) break;
    Sha256Add(&s->in, s->buffer, uint32_t(n));
    s->received += uint32_t(n);
    if (kind == kTcpEcho) {
      if (!SendAll(d, s->buffer, uint32_t(n))) break;
      Sha256Add(&s->out, s->buffer, uint32_t(n));
      s->sent += uint32_t(n);
    }
  }
  if (kind == kTcpEcho) shutdown(d, SHUT_WR);
  close(d);
  uint8_t digest_in[kDigestBytes], digest_out[kDigestBytes];
  Sha256Finish(&s->in, digest_in);
  Sha256Finish(&s->out, digest_out);
  char in_hex[2 * kDigestBytes + 1], out_hex[2 * kDigestBytes + 1];
  for (uint32_t i = 0; i < kDigestBytes; i++) {
    snprintf(in_hex + 2 * i, 3, "%02x", unsigned(digest_in[i]));
    snprintf(out_hex + 2 * i, 3, "%02x", unsigned(digest_out[i]));
  }
  Line("%s done received %llu sha256 %s sent %llu sha256 %s\n", label,
       (unsigned long long)s->received, in_hex, (unsigned long long)s->sent, out_hex);
  free(s);
}

int Listen(uint16_t port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0) return -1;
  uint32_t on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, 4);
  sockaddr_in here = SocketAddress(0, port);
  if (bind(l, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || listen(l, 5) != 0) {
    close(l);
    return -1;
  }
  return l;
}

void ServeListener(Service* s) {
  int l = Listen(s->port);
  Line("%s %u %s\n", VerbOf(s->kind), unsigned(s->port), l >= 0 ? "open" : "failed");
  char label[32];
  snprintf(label, sizeof label, "%s %u", VerbOf(s->kind), unsigned(s->port));
  while (l >= 0) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) return;
    ServeStream(c, s->kind, s->kind == kTcpSource ? s->bytes : 0, label);
  }
}

void ServeConnect(Service* s) {
  int d = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer = SocketAddress(s->address, s->port);
  char label[48];
  snprintf(label, sizeof label, "tcp-connect %u.%u.%u.%u %u", unsigned(s->address >> 24),
           unsigned((s->address >> 16) & 0xFF), unsigned((s->address >> 8) & 0xFF),
           unsigned(s->address & 0xFF), unsigned(s->port));
  if (d < 0 || connect(d, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    Line("%s failed\n", label);
    if (d >= 0) close(d);
    return;
  }
  ServeStream(d, kTcpConnect, s->bytes, label);
}

// ---- iperf3 -----------------------------------------------------------------------------------

constexpr uint32_t kIperfStreams = 8;  // the -P streams one session may open

// The text of a JSON value after `"key"` from `from` on (what follows the colon up to a comma
// or a closing bracket), or null; *next is where the search may go on.
const char* JsonValue(const char* from, const char* key, char* value, uint32_t size,
                      const char** next) {
  char quoted[32];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* at = strstr(from, quoted);
  if (!at) return nullptr;
  at += strlen(quoted);
  while (*at == ' ' || *at == ':') at++;
  uint32_t n = 0;
  while (at[n] && at[n] != ',' && at[n] != '}' && at[n] != ']' && n + 1 < size) n++;
  memcpy(value, at, n);
  value[n] = 0;
  if (next) *next = at + n;
  return value;
}

// One session: parameters, the client's streams, the test until the client's end, the results
// with each stream's bytes under the id the client gave it.
void IperfSession(int l, int control) {
  // One iperf3-server at a time is what the scripts start: its session's buffers are static.
  static char json[2048], theirs[2048];
  char cookie[kCookieBytes], value[32];
  if (!ReadAll(control, cookie, kCookieBytes) || !SendState(control, kParamExchange) ||
      !ReadJson(control, json, sizeof json))
    return;
  bool reverse = JsonValue(json, "reverse", value, sizeof value, nullptr) && !strcmp(value, "true");
  uint32_t parallel = 1;
  if (JsonValue(json, "parallel", value, sizeof value, nullptr)) parallel = uint32_t(atoi(value));
  if (parallel < 1 || parallel > kIperfStreams) parallel = parallel < 1 ? 1 : kIperfStreams;
  if (!SendState(control, kCreateStreams)) return;
  int data[kIperfStreams];
  uint64_t bytes[kIperfStreams] = {};
  uint32_t streams = 0;
  bool ok = true;
  while (ok && streams < parallel) {
    int d = accept(l, nullptr, nullptr);
    if (d < 0) break;
    data[streams++] = d;
    ok = ReadAll(d, cookie, kCookieBytes);
  }
  static uint8_t block[16384];
  stream_fill(0, block, sizeof block);
  if (ok && streams == parallel && SendState(control, kTestStart) && SendState(control, kTestRunning)) {
    for (bool running = true; running;) {
      fd_set readable, writable;
      FD_ZERO(&readable);
      FD_ZERO(&writable);
      FD_SET(control, &readable);
      int top = control;
      for (uint32_t i = 0; i < streams; i++) {
        FD_SET(data[i], reverse ? &writable : &readable);
        if (data[i] > top) top = data[i];
      }
      if (select(top + 1, &readable, &writable, nullptr, nullptr) < 0) break;
      if (FD_ISSET(control, &readable)) {
        uint8_t state = 0;
        running = recv(control, &state, 1, 0) == 1 && state != kTestEnd;
      }
      for (uint32_t i = 0; i < streams; i++) {
        int32_t n = 0;
        if (!reverse && FD_ISSET(data[i], &readable)) n = recv(data[i], block, sizeof block, MSG_DONTWAIT);
        if (reverse && FD_ISSET(data[i], &writable)) n = send(data[i], block, sizeof block, MSG_DONTWAIT);
        if (n > 0) bytes[i] += uint32_t(n);
      }
    }
    // What has arrived counts, though the loop had not read it yet.
    for (uint32_t i = 0; !reverse && i < streams; i++) {
      for (int32_t n; (n = recv(data[i], block, sizeof block, MSG_DONTWAIT)) > 0;) bytes[i] += uint32_t(n);
    }
  }
  for (uint32_t i = 0; i < streams; i++) close(data[i]);
  uint64_t total = 0;
  for (uint32_t i = 0; i < streams; i++) total += bytes[i];
  if (SendState(control, kExchangeResults) && ReadJson(control, theirs, sizeof theirs)) {
    // The client names its streams in the order it opened them, which is the order they
    // connected here.
    uint32_t at = uint32_t(snprintf(json, sizeof json,
                                    "{\"cpu_util_total\":0,\"cpu_util_user\":0,\"cpu_util_system\":0,"
                                    "\"sender_has_retransmits\":-1,\"streams\":["));
    const char* search = theirs;
    for (uint32_t i = 0; i < streams && at < sizeof json; i++) {
      char id[16];
      if (!JsonValue(search, "id", id, sizeof id, &search)) snprintf(id, sizeof id, "%u", unsigned(i + 1));
      at += uint32_t(snprintf(json + at, sizeof json - at,
                              "%s{\"id\":%s,\"bytes\":%llu,\"retransmits\":-1,\"jitter\":0,"
                              "\"errors\":0,\"packets\":0,\"start_time\":0,\"end_time\":0}",
                              i ? "," : "", id, (unsigned long long)bytes[i]));
    }
    if (at + 3 < sizeof json) {
      strcpy(json + at, "]}");
      if (SendJsonResults(control, json)) {
        uint8_t done = 0;
        recv(control, &done, 1, 0);
      }
    }
  }
  Line("iperf3 done %s bytes %llu streams %u\n", reverse ? "reverse" : "normal",
       (unsigned long long)total, unsigned(streams));
}

void ServeIperf(Service* s) {
  int l = Listen(s->port);
  Line("iperf3-server %u %s\n", unsigned(s->port), l >= 0 ? "open" : "failed");
  while (l >= 0) {
    int control = accept(l, nullptr, nullptr);
    if (control < 0) return;
    IperfSession(l, control);
    close(control);
  }
}

void ServiceTask() {
  Service* s = TakeService();
  if (!s) return;
  switch (s->kind) {
    case kUdpEcho:
    case kUdpListen: ServeUdp(s); break;
    case kTcpDiscard:
    case kTcpSource:
    case kTcpEcho: ServeListener(s); break;
    case kTcpConnect: ServeConnect(s); break;
    case kIperf: ServeIperf(s); break;
    case kUdpFlow: ServeFlow(s); break;
  }
  // A service that ends gives its record back; its counts go with it.
  __atomic_store_n(&s->state, kFree, __ATOMIC_RELEASE);
}

// ---- the commands -----------------------------------------------------------------------------

int multicast = -1;  // the socket that holds the service's group memberships
uint32_t local_address;  // et0's, for memberships and as the multicast interface

uint32_t InterfaceAddress() {
  int d = socket(AF_INET, SOCK_DGRAM, 0);
  if (d < 0) return 0;
  ifreq request = {};
  strcpy(request.ifr_name, "et0");
  uint32_t address = 0;
  if (ioctl(d, SIOCGIFADDR, &request) == 0)
    address = ntohl(reinterpret_cast<sockaddr_in*>(&request.ifru_addr)->sin_addr.s_addr);
  close(d);
  return address;
}

int LastError() { return int(GetErrno()); }

void SendText(int d, uint32_t address, uint16_t port, const char* text, const char* verb) {
  sockaddr_in to = SocketAddress(address, port);
  int32_t n = sendto(d, text, uint32_t(strlen(text)), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  Line("%s %d %d\n", verb, int(n), n < 0 ? LastError() : 0);
}

void Membership(const char* verb, const char* group_text) {
  uint32_t group = 0;
  if (!ParseAddress(group_text, &group)) {
    Line("%s: bad group\n", verb);
    return;
  }
  bool join = !strcmp(verb, "mcast-join");
  if (join && multicast < 0) multicast = OpenUdp(0, false);
  if (!local_address) local_address = InterfaceAddress();
  uint8_t m[8];
  uint32_t g = htonl(group), l = htonl(local_address);
  memcpy(m, &g, 4);
  memcpy(m + 4, &l, 4);
  int r = setsockopt(multicast, IPPROTO_IP, join ? 12 : 13, m, 8);
  Line("%s %d %d\n", verb, r, r ? LastError() : 0);
}

// ---- routing messages ---------------------------------------------------------------------------

constexpr int kRoutingFamily = 31;
constexpr uint32_t kRoutingAddressLength = 12;
uint32_t routing_exchanges;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One write of a request (or several) to a routing socket, and what the server queued for it,
// read `size_text` bytes at a time as the server's clients read it (the supervisor's 1024).
void RoutingExchange(const char* size_text, const char* hex) {
  uint32_t k = ++routing_exchanges;
  uint64_t size = 0;
  static uint8_t request[kLineLimit / 2], answer[8192];
  uint32_t length = 0;
  bool ok = ParseNumber(size_text, &size) && size >= 1 && size <= sizeof answer;
  for (const char* at = hex; ok && *at; at += 2) {
    int high = HexDigit(at[0]), low = at[1] ? HexDigit(at[1]) : -1;
    ok = high >= 0 && low >= 0 && length < sizeof request;
    if (ok) request[length++] = uint8_t(high << 4 | low);
  }
  if (!ok || length == 0) {
    Line("rtm %u: usage: rtm SIZE HEX (SIZE 1-8192, whole bytes)\n", unsigned(k));
    return;
  }
  int d = socket(kRoutingFamily, SOCK_DGRAM, 0);
  sockaddr to = {};
  to.sa_family = sa_family_t(kRoutingFamily);
  int32_t sent = d < 0 ? -1 : sendto(d, request, length, 0, &to, kRoutingAddressLength);
  Line("rtm %u sent %d\n", unsigned(k), int(sent));
  // The server has queued every answer by the time the write returns.
  for (uint32_t j = 0; sent >= 0; j++) {
    sockaddr from = {};
    socklen_t from_length = kRoutingAddressLength;
    int32_t n = recvfrom(d, answer, uint32_t(size), MSG_DONTWAIT, &from, &from_length);
    if (n <= 0) break;
    Line("rtm %u datagram %u length %d\n", unsigned(k), unsigned(j), int(n));
    uint32_t got = uint32_t(n) < size ? uint32_t(n) : uint32_t(size);
    for (uint32_t at = 0; at < got; at += 64) {
      char text[129];
      uint32_t line = got - at < 64 ? got - at : 64;
      for (uint32_t i = 0; i < line; i++) snprintf(text + 2 * i, 3, "%02x", unsigned(answer[at + i]));
      Line("rtm %u hex %u %u %s\n", unsigned(k), unsigned(j), unsigned(at), text);
    }
  }
  if (d >= 0) close(d);
  Line("rtm %u end\n", unsigned(k));
}

void Command(char* line) {
  Words words = {line};
  const char* verb = words.next();
  Service s = {};
  if (!strcmp(verb, "udp-echo") || !strcmp(verb, "udp-listen")) {
    s.kind = verb[4] == 'e' ? kUdpEcho : kUdpListen;
    bool ok = ParsePort(words.next(), &s.port);
    s.reuse = !strcmp(words.next(), "reuse");
    if (!ok || !StartService(s)) Line("%s %u failed\n", verb, unsigned(s.port));
    return;
  }
  if (!strcmp(verb, "tcp-discard") || !strcmp(verb, "tcp-source") || !strcmp(verb, "tcp-echo") ||
      !strcmp(verb, "iperf3-server")) {
    s.kind = verb[4] == 'd' ? kTcpDiscard : verb[4] == 's' ? kTcpSource : verb[4] == 'e' ? kTcpEcho : kIperf;
    const char* port = words.next();
    bool ok = s.kind == kIperf && !*port ? (s.port = 5201, true) : ParsePort(port, &s.port);
    if (s.kind == kTcpSource) ok = ok && ParseNumber(words.next(), &s.bytes);
    if (!ok || !StartService(s)) Line("%s %u failed\n", verb, unsigned(s.port));
    return;
  }
  if (!strcmp(verb, "tcp-connect")) {
    s.kind = kTcpConnect;
    if (!ParseAddress(words.next(), &s.address)) {
      Line("tcp-connect: bad address\n");
      return;
    }
    bool ok = ParsePort(words.next(), &s.port) && ParseNumber(words.next(), &s.bytes);
    Line(ok && StartService(s) ? "tcp-connect started\n" : "tcp-connect failed 0\n");
    return;
  }
  if (!strcmp(verb, "udp-flow")) {
    s.kind = kUdpFlow;
    uint64_t interval = 0;
    bool ok = ParseAddress(words.next(), &s.address) && ParsePort(words.next(), &s.port) &&
              ParseNumber(words.next(), &s.bytes) && ParseNumber(words.next(), &interval) &&
              interval >= 1 && interval < 1000;
    s.interval = uint32_t(interval);
    Line(ok && StartService(s) ? "udp-flow started\n" : "udp-flow failed\n");
    return;
  }
  if (!strcmp(verb, "udp-send") || !strcmp(verb, "mcast-send")) {
    uint32_t address = 0;
    uint16_t port = 0;
    bool group = verb[0] == 'm';
    if (!ParseAddress(words.next(), &address) || !ParsePort(words.next(), &port) ||
        (group && multicast < 0)) {
      Line(group ? "mcast-send: bad group or not joined\n" : "udp-send: bad address\n");
      return;
    }
    const char* text = words.rest();
    if (group) {
      uint32_t l = htonl(local_address);
      setsockopt(multicast, IPPROTO_IP, 9, &l, 4);
      SendText(multicast, address, port, text, verb);
      return;
    }
    int d = OpenUdp(0, false);
    SendText(d, address, port, text, verb);
    if (d >= 0) close(d);
    return;
  }
  if (!strcmp(verb, "mcast-join") || !strcmp(verb, "mcast-leave")) {
    Membership(verb, words.next());
    return;
  }
  if (!strcmp(verb, "rtm")) {
    const char* size = words.next();
    RoutingExchange(size, words.next());
    return;
  }
  if (!strcmp(verb, "udp-counts")) {
    for (uint32_t i = 0; i < kServices; i++) {
      const Service& u = services[i];
      if (__atomic_load_n(&u.state, __ATOMIC_ACQUIRE) != kRunning ||
          (u.kind != kUdpEcho && u.kind != kUdpListen))
        continue;
      Line("udp %u#%u %u %llu\n", unsigned(u.port), unsigned(i), unsigned(u.datagrams),
           (unsigned long long)u.received);
    }
    Line("end\n");
    return;
  }
  if (*verb) Line("unknown command: %s\n", verb);
}

// The next command line from the channel (NUL-terminated); false when the channel fails.
bool ReceiveLine(char* line) {
  uint32_t waiting = 0;
  for (;;) {
    if (ReadIODeviceRegister(kChannel, kWaitingRegister, &waiting) != Success) return false;
    if (waiting) break;
    // A signal may be left from a frame already taken: the register is asked again.
    if (Error(SynchronousReceive(kChannel, nullptr)) != Success) return false;
  }
  static uint8_t frame[4096];
  if (waiting > sizeof frame) waiting = sizeof frame;  // the read refuses it: dropped below
  MessageBuffer piece[1] = {{kBufferData | kBufferLast, uint32_t(uintptr_t(frame)), waiting, 0}};
  if (ReadIODevice(kChannel, 0, 0, uint32_t(uintptr_t(piece))) != Success) return false;
  // A line longer than the node takes is cut there, as the node's reader cuts it.
  uint32_t n = waiting < kLineLimit - 1 ? waiting : kLineLimit - 1;
  memcpy(line, frame, n);
  line[n] = 0;
  // A line end the feeder left in is not part of the command.
  for (char* end = line + n; end > line && (end[-1] == '\n' || end[-1] == '\r'); end--) end[-1] = 0;
  return true;
}

}  // namespace

int main(int, char**, char**) {
  local_address = InterfaceAddress();
  Line("command service ready\n");
  static char line[kLineLimit];
  while (ReceiveLine(line)) Command(line);
  Line("command service: the frame channel failed\n");
  for (;;) SleepSeconds(1);
}
