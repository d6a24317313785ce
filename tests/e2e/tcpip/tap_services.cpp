// The TAP node's services over the stack's socket calls.
#include "tests/e2e/tcpip/tap_services.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "tcpip/core/tf_socket.h"
#include "tcpip/core/tf_tcp.h"
#include "tests/e2e/tcpip/tap_sha256.h"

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
enum StreamKind { kDiscard, kSource, kConnect };
struct TcpListener {
  int32_t descriptor;
  uint16_t port;
  StreamKind kind;
  uint64_t bytes;
};
struct Stream {
  int32_t descriptor;
  std::string label;
  uint64_t toSend = 0, sent = 0, received = 0;
  Sha256 in, out;
  bool finSent = false, peerDone = false;
};
std::vector<TcpListener> g_listeners;
std::vector<Stream*> g_streams;

uint8_t stream_byte(uint64_t i) {
  uint64_t z = (i >> 3) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> (8 * (i & 7)));
}

void nonblocking(int32_t d) {
  uint32_t on = 1;
  tfIoctl(d, 1, &on);
}

// Serves one stream; false once it has ended (and was reported and closed).
bool serve(Stream* s) {
  static uint8_t buffer[65536];
  for (int rounds = 0; rounds < 64; ++rounds) {
    int32_t n = tfRecv(s->descriptor, buffer, sizeof buffer, 0x80);
    if (n > 0) {
      s->in.update(buffer, static_cast<size_t>(n));
      s->received += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) s->peerDone = true;
    else if (tfGetSocketError(s->descriptor) != TF_EWOULDBLOCK) s->peerDone = true;
    break;
  }
  while (s->sent < s->toSend) {
    uint64_t left = s->toSend - s->sent;
    uint32_t chunk = left < 16384 ? static_cast<uint32_t>(left) : 16384u;
    for (uint32_t i = 0; i < chunk; ++i) buffer[i] = stream_byte(s->sent + i);
    int32_t n = tfSend(s->descriptor, buffer, static_cast<int32_t>(chunk), 0x80);
    if (n <= 0) break;
    s->out.update(buffer, static_cast<size_t>(n));
    s->sent += static_cast<uint64_t>(n);
  }
  if (s->sent == s->toSend && !s->finSent) {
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
  if (verb == "tcp-discard" || verb == "tcp-source") {
    unsigned port = 0;
    unsigned long long bytes = 0;
    in >> port >> bytes;
    int32_t d = tfSocket(2, 1, 6);
    uint8_t a[16];
    tfSocketAddressPut(a, static_cast<uint16_t>(port), 0);
    bool ok = d >= 0 && tfBind(d, a, 16) == 0 && tfListen(d, 5) == 0;
    if (ok) {
      nonblocking(d);
      g_listeners.push_back({d, static_cast<uint16_t>(port), verb == "tcp-source" ? kSource : kDiscard, bytes});
    }
    std::printf("%s %u %s\n", verb.c_str(), port, ok ? "open" : "failed");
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
                "tcp_retransmitted %u\ntcp_reassembly_dropped %u\nend\n",
                tfTcpStats.badSegments, tfTcpStats.badChecksums, tfTcpStats.badOptions,
                tfTcpStats.resetsSent, tfTcpMib.retransmitted, tfTcpStats.reassemblyDropped);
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
  for (auto& l : g_listeners) {
    for (;;) {
      uint8_t from[16];
      int32_t length = 16;
      int32_t d = tfAccept(l.descriptor, from, &length);
      if (d < 0) break;
      nonblocking(d);
      auto* s = new Stream;
      s->descriptor = d;
      s->label = (l.kind == kSource ? "tcp-source " : "tcp-discard ") + std::to_string(l.port);
      s->toSend = l.kind == kSource ? l.bytes : 0;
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
