// The TAP node's services over the stack's socket calls.
#include "tests/e2e/tcpip/tap_services.h"

#include <arpa/inet.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/transport/tf_tcp.h"
#include "machine/devices/fpga/sha256.h"
#include "tests/e2e/tcpip/stream_bytes.h"

namespace {
struct Service {
  int32_t descriptor;
  uint16_t port;
  bool echo;
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
};
std::vector<Service> g_services;
int32_t g_multicast = -1;  // the socket that holds the node's group memberships
uint32_t g_local;          // the node's address, for memberships and multicast sends

bool parse_ip(const std::string& text, uint32_t* out) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

int32_t open_udp(uint16_t port, bool reuse) {
  int32_t d = tfSocket(2, 2, 0);
  if (d < 0) return d;
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
  tfSetSockOpt(d, 0xFFFF, 0x0020, &on, 4);
  if (reuse) tfSetSockOpt(d, 0xFFFF, 0x0004, &on, 4);
  uint8_t a[16];
  tfSocketAddressPut(a, port, 0);
  if (tfBind(d, a, 16) != 0) {
    std::printf("bind %u failed: %d\n", port, tfGetSocketError(d));
    tfClose(d);
    return -1;
  }
  return d;
}
// TCP: listeners that hand each connection to a stream, and the streams themselves.  A stream
// digests every byte it receives and sends; its data is a fixed function of the byte offset so
// that both ends can be checked by their digests alone.
enum StreamKind { kDiscard, kSource, kConnect, kEcho };
struct TcpListener {
  int32_t descriptor;
  uint16_t port;
  StreamKind kind;
  uint64_t bytes;
  bool zeroCopy;
};
struct Stream {
  int32_t descriptor;
  std::string label;
  uint64_t toSend = 0, sent = 0, received = 0;
  Sha256 in, out;
  bool finSent = false, peerDone = false;
  bool zeroCopy = false;  // user buffers: sent as they are, the stack's own packets read
  bool echo = false;      // sends back what it receives (backlog: received, not yet sent)
  std::string backlog;
  // Bytes made and not yet taken by the stack: made once, offered until taken.
  uint8_t pending[16384];
  uint32_t pendingAt = 0, pendingLength = 0;
};
std::vector<TcpListener> g_listeners;
std::vector<Stream*> g_streams;

void nonblocking(int32_t d) {
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
}
// Bulk streams get a send queue deep enough to keep a fast link busy (the stack's default suits
// the probe's own small exchanges).
void bulk_buffers(int32_t d) {
  uint32_t bytes = 262144;
  tfSetSockOpt(d, 0xFFFF, 0x1001, &bytes, 4);
}

// The discard service also offers a wide receive window, one that covers a lossy path's round
// trip while holes wait to be filled: 32 KiB capped a peer near 10 MB/s at 3 ms, and a peer
// that fills a small window while a resent segment is lost again has nothing left to send that
// would show the loss.  Only there: the stack's buffers are shared by every connection of the
// node, and two ends inside the node with such windows would take them all.  Set before
// listen, so that the SYN offers the window scale it needs.
void wide_receive_window(int32_t d) {
  uint32_t bytes = 1048576;
  tfSetSockOpt(d, 0xFFFF, 0x1002, &bytes, 4);
}

// A non-blocking TCP listener on port with bulk buffers (and the wide receive window when
// `wide`); its descriptor, or -1.
int32_t open_bulk_listener(unsigned port, bool wide = false) {
  int32_t d = tfSocket(2, 1, 6);
  if (d < 0) return -1;
  uint8_t a[16];
  tfSocketAddressPut(a, static_cast<uint16_t>(port), 0);
  bulk_buffers(d);
  if (wide) wide_receive_window(d);
  if (tfBind(d, a, 16) != 0 || tfListen(d, 5) != 0) {
    tfClose(d);
    return -1;
  }
  nonblocking(d);
  return d;
}

// The zero-copy form of a stream's reads and writes: received packets are handed over by the
// stack and digested where they lie; the bytes to send are made in a user buffer that the stack
// queues as it is.  The digest of a write is taken before the call (the buffer is the stack's
// after it) and taken again over the part sent when the call takes less.
void serve_zero_copy(Stream* s) {
  for (int rounds = 0; rounds < 64; ++rounds) {
    NetPacket* b = nullptr;
    uint8_t* data = nullptr;
    int32_t n = tfRecvFromUserBuffer(s->descriptor, &b, &data, 65536, 0x80 | 0x400, nullptr, nullptr);
    if (n > 0) {
      s->in.update(data, static_cast<size_t>(n));
      s->received += static_cast<uint64_t>(n);
      tfFreeUserBuffer(b);
      continue;
    }
    if (n == 0) s->peerDone = true;
    else if (tfGetSocketError(s->descriptor) != TF_EWOULDBLOCK) s->peerDone = true;
    break;
  }
  while (s->sent < s->toSend) {
    uint64_t left = s->toSend - s->sent;
    uint32_t n = left < 16384 ? static_cast<uint32_t>(left) : 16384u;
    uint8_t* data = nullptr;
    NetPacket* b = tfGetUserBuffer(n, 0, &data);
    if (!b) break;
    stream_fill(s->sent, data, n);
    Sha256 before = s->out;
    s->out.update(data, n);
    int32_t r = tfSendUserBuffer(s->descriptor, b, static_cast<int32_t>(n), 0x80);
    if (r != static_cast<int32_t>(n)) {
      s->out = before;
      if (r > 0) {
        std::vector<uint8_t> taken(static_cast<size_t>(r));
        stream_fill(s->sent, taken.data(), static_cast<uint32_t>(r));
        s->out.update(taken.data(), taken.size());
      }
    }
    if (r <= 0) break;
    s->sent += static_cast<uint64_t>(r);
  }
}

// Serves one stream; false once it has ended (and was reported and closed).
bool serve(Stream* s) {
  static uint8_t buffer[65536];
  // An echo reads no further while much of what it read waits to go back.
  for (int rounds = 0; rounds < 64 && !s->zeroCopy && s->backlog.size() < (1u << 18); ++rounds) {
    int32_t n = tfRecv(s->descriptor, buffer, sizeof buffer, 0x80);
    if (n > 0) {
      s->in.update(buffer, static_cast<size_t>(n));
      s->received += static_cast<uint64_t>(n);
      if (s->echo) s->backlog.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) s->peerDone = true;
    else if (tfGetSocketError(s->descriptor) != TF_EWOULDBLOCK) s->peerDone = true;
    break;
  }
  if (s->zeroCopy) serve_zero_copy(s);
  while (s->echo && !s->backlog.empty()) {
    int32_t n = tfSend(s->descriptor, s->backlog.data(),
                       static_cast<int32_t>(s->backlog.size() < 65536 ? s->backlog.size() : 65536), 0x80);
    if (n <= 0) break;
    s->out.update(reinterpret_cast<const uint8_t*>(s->backlog.data()), static_cast<size_t>(n));
    s->sent += static_cast<uint64_t>(n);
    s->backlog.erase(0, static_cast<size_t>(n));
  }
  while (s->sent < s->toSend && !s->zeroCopy) {
    if (s->pendingAt == s->pendingLength) {
      uint64_t left = s->toSend - s->sent;
      s->pendingLength = left < sizeof s->pending ? static_cast<uint32_t>(left) : sizeof s->pending;
      s->pendingAt = 0;
      stream_fill(s->sent, s->pending, s->pendingLength);
    }
    const uint8_t* from = s->pending + s->pendingAt;
    int32_t n = tfSend(s->descriptor, from, static_cast<int32_t>(s->pendingLength - s->pendingAt), 0x80);
    if (n <= 0) break;
    s->out.update(from, static_cast<size_t>(n));
    s->sent += static_cast<uint64_t>(n);
    s->pendingAt += static_cast<uint32_t>(n);
  }
  bool all_sent = s->echo ? s->peerDone && s->backlog.empty() : s->sent == s->toSend;
  if (all_sent && !s->finSent) {
    tfShutdown(s->descriptor, 1);
    s->finSent = true;
  }
  if (!(s->finSent && s->peerDone)) return true;
  std::printf("%s done received %llu sha256 %s sent %llu sha256 %s\n", s->label.c_str(),
              static_cast<unsigned long long>(s->received), s->in.hex().c_str(),
              static_cast<unsigned long long>(s->sent), s->out.hex().c_str());
  std::fflush(stdout);
  tfClose(s->descriptor);
  return false;
}
// A minimal iperf3 responder (TCP, normal and reverse mode, one stream or the client's -P
// streams): the control connection's cookie, parameter and result JSON and state bytes, and
// the data streams.  The results give each stream its own bytes, and the line printed at the
// end their sum.
enum : uint8_t {
  kTestStart = 1, kTestRunning = 2, kTestEnd = 4, kParamExchange = 9, kCreateStreams = 10,
  kExchangeResults = 13, kDisplayResults = 14, kIperfDone = 16,
};
struct Iperf {
  int32_t control;
  std::vector<int32_t> data;    // the data streams, in the order they connected
  std::vector<uint64_t> bytes;  // each stream's
  size_t parallel = 1;          // streams the client opens
  std::string cookie, in;
  int stage = 0;  // 0 cookie, 1 parameters, 2 waiting for the streams, 3 running, 4 results, 5 done
  bool reverse = false;
  double started = 0, seconds = 0;  // the running stage's start and length
  uint64_t total() const {
    uint64_t sum = 0;
    for (uint64_t b : bytes) sum += b;
    return sum;
  }
};
double wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
int32_t g_iperf_listener = -1;
std::vector<Iperf*> g_iperf;
std::vector<std::pair<int32_t, std::string>> g_iperf_pending;  // accepted, cookie not yet read

void send_all(int32_t d, const void* data, uint32_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (int tries = 0; n && tries < 100000; ++tries) {
    int32_t k = tfSend(d, p, static_cast<int32_t>(n), 0x80);
    if (k > 0) {
      p += k;
      n -= static_cast<uint32_t>(k);
    } else {
      tapServiceStackPass();
    }
  }
}
void send_state(Iperf* s, uint8_t state) { send_all(s->control, &state, 1); }
void send_json(Iperf* s, const std::string& json) {
  uint8_t len[4];
  tfPut32(len, static_cast<uint32_t>(json.size()));
  send_all(s->control, len, 4);
  send_all(s->control, json.data(), static_cast<uint32_t>(json.size()));
}
// Reads what the socket has into `into`; false at its end or on an error.
bool pull(int32_t d, std::string* into) {
  uint8_t buffer[4096];
  for (;;) {
    int32_t n = tfRecv(d, buffer, sizeof buffer, 0x80);
    if (n > 0) {
      into->append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
      continue;
    }
    return n < 0 && tfGetSocketError(d) == TF_EWOULDBLOCK;
  }
}
// A length-prefixed JSON message from the front of `in`, when it is all there.
bool take_json(std::string* in, std::string* json) {
  if (in->size() < 4) return false;
  uint32_t n = tfGet32(reinterpret_cast<const uint8_t*>(in->data()));
  if (in->size() < 4 + n) return false;
  *json = in->substr(4, n);
  in->erase(0, 4 + n);
  return true;
}
std::string json_value(const std::string& json, const std::string& key) {
  size_t k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return "";
  size_t c = json.find(':', k);
  if (c == std::string::npos) return "";
  size_t b = json.find_first_not_of(" \t", c + 1), e = json.find_first_of(",}]", b);
  return json.substr(b, e - b);
}

// Every value of key in the JSON, in order.
std::vector<std::string> json_values(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  std::string quoted = "\"" + key + "\"";
  for (size_t k = json.find(quoted); k != std::string::npos; k = json.find(quoted, k + 1)) {
    size_t c = json.find(':', k);
    if (c == std::string::npos) break;
    size_t b = json.find_first_not_of(" \t", c + 1), e = json.find_first_of(",}]", b);
    if (b == std::string::npos || e == std::string::npos) break;
    values.push_back(json.substr(b, e - b));
  }
  return values;
}

void iperf_close_streams(Iperf* s) {
  for (int32_t& d : s->data) {
    if (d >= 0) tfClose(d);
    d = -1;
  }
}

void iperf_finish(Iperf* s) {
  iperf_close_streams(s);
  tfClose(s->control);
  std::printf("iperf3 done %s bytes %llu streams %zu\n", s->reverse ? "reverse" : "normal",
              static_cast<unsigned long long>(s->total()), s->data.size());
  std::fflush(stdout);
}

// One step of a session; false once it has ended.
bool iperf_serve(Iperf* s) {
  bool open = pull(s->control, &s->in);
  std::string json;
  if (s->stage == 1 && take_json(&s->in, &json)) {
    s->reverse = json_value(json, "reverse") == "true";
    std::string parallel = json_value(json, "parallel");
    long n = parallel.empty() ? 1 : std::strtol(parallel.c_str(), nullptr, 10);
    s->parallel = n < 1 ? 1 : n > 128 ? 128 : static_cast<size_t>(n);
    send_state(s, kCreateStreams);
    s->stage = 2;
  }
  if (s->stage == 3) {
    static uint8_t buffer[65536];
    if (s->reverse) {
      // The client only counts what it receives: one block of stream bytes serves for all.
      static uint8_t block[65536];
      static bool made = false;
      if (!made) {
        stream_fill(0, block, sizeof block);
        made = true;
      }
      for (size_t i = 0; i < s->data.size(); ++i) {
        for (int k = 0; k < 8; ++k) {
          int32_t n = tfSend(s->data[i], block, sizeof block, 0x80);
          if (n <= 0) break;
          s->bytes[i] += static_cast<uint64_t>(n);
        }
      }
    } else {
      for (size_t i = 0; i < s->data.size(); ++i) {
        for (int k = 0; k < 64; ++k) {
          int32_t n = tfRecv(s->data[i], buffer, sizeof buffer, 0x80);
          if (n <= 0) break;
          s->bytes[i] += static_cast<uint64_t>(n);
        }
      }
    }
    if (!s->in.empty() && static_cast<uint8_t>(s->in[0]) == kTestEnd) {
      s->in.erase(0, 1);
      s->seconds = wall_seconds() - s->started;
      // What has arrived counts, though this pass had not read it yet.
      for (size_t i = 0; !s->reverse && i < s->data.size(); ++i) {
        for (int k = 0; k < 100000; ++k) {
          int32_t n = tfRecv(s->data[i], buffer, sizeof buffer, 0x80);
          if (n <= 0) break;
          s->bytes[i] += static_cast<uint64_t>(n);
        }
      }
      iperf_close_streams(s);
      send_state(s, kExchangeResults);
      s->stage = 4;
    }
  }
  if (s->stage == 4 && take_json(&s->in, &json)) {
    // The client names its streams in the order it opened them, which is the order they
    // connected here.
    std::vector<std::string> ids = json_values(json, "id");
    std::string results =
        "{\"cpu_util_total\":0,\"cpu_util_user\":0,\"cpu_util_system\":0,"
        "\"sender_has_retransmits\":-1,\"streams\":[";
    for (size_t i = 0; i < s->bytes.size(); ++i) {
      char stream[256];
      std::snprintf(stream, sizeof stream,
                    "%s{\"id\":%s,\"bytes\":%llu,\"retransmits\":-1,\"jitter\":0,"
                    "\"errors\":0,\"packets\":0,\"start_time\":0,\"end_time\":%.6f}",
                    i ? "," : "", i < ids.size() ? ids[i].c_str() : std::to_string(i + 1).c_str(),
                    static_cast<unsigned long long>(s->bytes[i]), s->seconds);
      results += stream;
    }
    results += "]}";
    send_json(s, results);
    send_state(s, kDisplayResults);
    s->stage = 5;
  }
  if (s->stage == 5 && !s->in.empty()) {
    iperf_finish(s);
    return false;
  }
  if (!open) {
    iperf_finish(s);
    return false;
  }
  return true;
}

void iperf_poll() {
  if (g_iperf_listener < 0) return;
  for (;;) {
    int32_t d = tfAccept(g_iperf_listener, nullptr, nullptr);
    if (d < 0) break;
    nonblocking(d);
    g_iperf_pending.push_back({d, std::string()});
  }
  for (size_t i = 0; i < g_iperf_pending.size();) {
    auto& p = g_iperf_pending[i];
    uint8_t buffer[37];
    int32_t want = static_cast<int32_t>(37 - p.second.size());
    int32_t n = tfRecv(p.first, buffer, want, 0x80);
    if (n > 0) p.second.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    if (n == 0 || (n < 0 && tfGetSocketError(p.first) != TF_EWOULDBLOCK)) {
      tfClose(p.first);
      g_iperf_pending.erase(g_iperf_pending.begin() + static_cast<long>(i));
      continue;
    }
    if (p.second.size() < 37) {
      ++i;
      continue;
    }
    Iperf* owner = nullptr;
    for (Iperf* s : g_iperf) {
      if (s->stage == 2 && s->cookie == p.second) owner = s;
    }
    if (owner) {
      owner->data.push_back(p.first);
      owner->bytes.push_back(0);
      if (owner->data.size() == owner->parallel) {
        send_state(owner, kTestStart);
        send_state(owner, kTestRunning);
        owner->stage = 3;
        owner->started = wall_seconds();
      }
    } else {
      auto* s = new Iperf;
      s->control = p.first;
      s->cookie = p.second;
      s->stage = 1;
      g_iperf.push_back(s);
      send_state(s, kParamExchange);
    }
    g_iperf_pending.erase(g_iperf_pending.begin() + static_cast<long>(i));
  }
  for (size_t i = 0; i < g_iperf.size();) {
    if (iperf_serve(g_iperf[i])) {
      ++i;
    } else {
      delete g_iperf[i];
      g_iperf.erase(g_iperf.begin() + static_cast<long>(i));
    }
  }
}
}  // namespace

void tapServiceSetAddress(uint32_t address) { g_local = address; }

bool tapServiceCommand(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "udp-echo" || verb == "udp-listen") {
    unsigned port = 0;
    std::string reuse;
    in >> port >> reuse;
    int32_t d = open_udp(static_cast<uint16_t>(port), reuse == "reuse");
    if (d >= 0) g_services.push_back({d, static_cast<uint16_t>(port), verb == "udp-echo"});
    std::printf("%s %u %s\n", verb.c_str(), port, d >= 0 ? "open" : "failed");
    return true;
  }
  if (verb == "udp-send") {
    std::string host, text;
    unsigned port = 0;
    in >> host >> port;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    uint32_t address;
    if (!parse_ip(host, &address)) {
      std::printf("udp-send: bad address\n");
      return true;
    }
    int32_t d = open_udp(0, false);
    uint8_t a[16];
    tfSocketAddressPut(a, static_cast<uint16_t>(port), address);
    int32_t n = tfSendTo(d, text.data(), static_cast<int32_t>(text.size()), 0, a, 16);
    std::printf("udp-send %d %d\n", n, n < 0 ? tfGetSocketError(d) : 0);
    tfClose(d);
    return true;
  }
  if (verb == "mcast-join" || verb == "mcast-leave") {
    std::string group_text;
    in >> group_text;
    uint32_t group;
    if (!parse_ip(group_text, &group)) {
      std::printf("%s: bad group\n", verb.c_str());
      return true;
    }
    if (verb == "mcast-join" && g_multicast < 0) g_multicast = open_udp(0, false);
    uint8_t m[8];
    tfPut32(m, group);
    tfPut32(m + 4, g_local);
    int32_t r = tfSetSockOpt(g_multicast, 0, verb == "mcast-join" ? 12 : 13, m, 8);
    std::printf("%s %d %d\n", verb.c_str(), r, r ? tfGetSocketError(g_multicast) : 0);
    return true;
  }
  if (verb == "mcast-send") {
    std::string group_text, text;
    unsigned port = 0;
    in >> group_text >> port;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    uint32_t group;
    if (!parse_ip(group_text, &group) || g_multicast < 0) {
      std::printf("mcast-send: bad group or not joined\n");
      return true;
    }
    uint8_t local[4];
    tfPut32(local, g_local);
    tfSetSockOpt(g_multicast, 0, 9, local, 4);
    uint8_t a[16];
    tfSocketAddressPut(a, static_cast<uint16_t>(port), group);
    int32_t n = tfSendTo(g_multicast, text.data(), static_cast<int32_t>(text.size()), 0, a, 16);
    std::printf("mcast-send %d %d\n", n, n < 0 ? tfGetSocketError(g_multicast) : 0);
    return true;
  }
  if (verb == "tcp-echo") {
    // tcp-echo PORT: every connection gets back what it sends, and ends when the peer has.
    unsigned port = 0;
    in >> port;
    int32_t d = open_bulk_listener(port);
    if (d >= 0) g_listeners.push_back({d, static_cast<uint16_t>(port), kEcho, 0, false});
    std::printf("tcp-echo %u %s\n", port, d >= 0 ? "open" : "failed");
    return true;
  }
  if (verb == "tcp-discard" || verb == "tcp-source") {
    // tcp-discard PORT [zc], tcp-source PORT BYTES [zc]: zc serves with the zero-copy calls.
    unsigned port = 0;
    unsigned long long bytes = 0;
    std::string mode;
    in >> port;
    if (verb == "tcp-source") in >> bytes;
    in >> mode;
    int32_t d = open_bulk_listener(port, verb == "tcp-discard");
    bool ok = d >= 0;
    if (ok) {
      g_listeners.push_back({d, static_cast<uint16_t>(port), verb == "tcp-source" ? kSource : kDiscard, bytes,
                             mode == "zc"});
    }
    std::printf("%s %u %s\n", verb.c_str(), port, ok ? "open" : "failed");
    return true;
  }
  if (verb == "iperf3-server") {
    unsigned port = 5201;
    in >> port;
    int32_t d = open_bulk_listener(port);
    bool ok = d >= 0;
    if (ok) g_iperf_listener = d;
    std::printf("iperf3-server %u %s\n", port, ok ? "open" : "failed");
    return true;
  }
  if (verb == "tcp-connect") {
    std::string host;
    unsigned port = 0;
    unsigned long long bytes = 0;
    in >> host >> port >> bytes;
    uint32_t address;
    if (!parse_ip(host, &address)) {
      std::printf("tcp-connect: bad address\n");
      return true;
    }
    int32_t d = tfSocket(2, 1, 6);
    nonblocking(d);
    bulk_buffers(d);
    uint8_t a[16];
    tfSocketAddressPut(a, static_cast<uint16_t>(port), address);
    int32_t r = tfConnect(d, a, 16);
    int32_t e = r ? tfGetSocketError(d) : 0;
    if (r == 0 || e == TF_EINPROGRESS) {
      auto* s = new Stream;
      s->descriptor = d;
      s->label = "tcp-connect " + host + " " + std::to_string(port);
      s->toSend = bytes;
      g_streams.push_back(s);
      std::printf("tcp-connect started\n");
    } else {
      std::printf("tcp-connect failed %d\n", e);
      tfClose(d);
    }
    return true;
  }
  if (verb == "tcp-counts") {
    std::printf("tcp_bad_segments %u\ntcp_bad_checksums %u\ntcp_bad_options %u\ntcp_resets_sent %u\n"
                "tcp_retransmitted %u\ntcp_reassembly_dropped %u\ntcp_challenge_acks %u\n"
                "tcp_established_resets %u\nend\n",
                tfTcpStats.badSegments, tfTcpStats.badChecksums, tfTcpStats.badOptions,
                tfTcpStats.resetsSent, tfTcpMib.retransmitted, tfTcpStats.reassemblyDropped,
                tfTcpStats.challengeAcks, tfTcpMib.establishedResets);
    return true;
  }
  if (verb == "udp-counts") {
    for (size_t i = 0; i < g_services.size(); ++i) {
      std::printf("udp %u#%zu %llu %llu\n", g_services[i].port, i,
                  static_cast<unsigned long long>(g_services[i].datagrams),
                  static_cast<unsigned long long>(g_services[i].bytes));
    }
    std::printf("udp_in_errors %u\nudp_no_ports %u\n", tfUdpStats.inErrors, tfUdpStats.noPorts);
    std::printf("tcp_bad_segments %u\ntcp_bad_checksums %u\ntcp_bad_options %u\ntcp_resets_sent %u\nend\n",
                tfTcpStats.badSegments, tfTcpStats.badChecksums, tfTcpStats.badOptions, tfTcpStats.resetsSent);
    return true;
  }
  return false;
}

void tapServicePoll() {
  iperf_poll();
  for (auto& l : g_listeners) {
    for (;;) {
      uint8_t from[16];
      int32_t length = 16;
      int32_t d = tfAccept(l.descriptor, from, &length);
      if (d < 0) break;
      nonblocking(d);
      auto* s = new Stream;
      s->descriptor = d;
      s->label = (l.kind == kSource ? "tcp-source " : l.kind == kEcho ? "tcp-echo " : "tcp-discard ") +
                 std::to_string(l.port);
      s->echo = l.kind == kEcho;
      s->toSend = l.kind == kSource ? l.bytes : 0;
      s->zeroCopy = l.zeroCopy;
      g_streams.push_back(s);
    }
  }
  for (size_t i = 0; i < g_streams.size();) {
    if (serve(g_streams[i])) {
      ++i;
    } else {
      delete g_streams[i];
      g_streams.erase(g_streams.begin() + static_cast<long>(i));
    }
  }
  uint8_t buffer[65536];
  for (auto& s : g_services) {
    for (;;) {
      uint8_t from[16];
      int32_t length = 16;
      int32_t n = tfRecvFrom(s.descriptor, buffer, sizeof buffer, 0x80, from, &length);
      if (n < 0) break;
      s.datagrams++;
      s.bytes += static_cast<uint64_t>(n);
      if (s.echo) tfSendTo(s.descriptor, buffer, n, 0x80, from, 16);
    }
  }
}
