// The TAP node's services over the stack's socket calls.
#include "tests/e2e/tcpip/tap_services.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "tcpip/core/tf_socket.h"
#include "tcpip/core/tf_tcp.h"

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
