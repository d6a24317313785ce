// The protocol core as a host program on a TAP interface: starts the stack, adds "et0" on
// ETHDIX with the MAC, address, mask and gateway of its command line, and loops: waits for a
// frame or the next 10 ms tick, hands each frame to the stack, runs the stack's timer job every
// 10 ms, and answers commands on standard input ("counters", "exit").
#include <arpa/inet.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tcpip/port_host/tf_port_host.h"
#include "tests/e2e/tcpip/tap_driver.h"
#ifdef TAP_NODE_SERVICES
#include "tcpip/core/ipv4/tf_dhcp.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tests/e2e/tcpip/tap_services.h"
#endif

namespace {
void usage(FILE* out) {
  std::fprintf(out,
               "usage: tcpip_tap_node --tap NAME --mac XX:XX:XX:XX:XX:XX --address A.B.C.D\n"
               "                      --netmask A.B.C.D [--gateway A.B.C.D]\n"
               "Runs the TCP/IP core on the TAP interface NAME (made beforehand).\n"
               "Standard input: 'counters' prints the counters, 'exit' ends the node.\n"
#ifdef TAP_NODE_SERVICES
               "Services: 'udp-echo PORT', 'udp-listen PORT [reuse]', 'udp-send A.B.C.D PORT TEXT',\n"
               "'udp-counts', 'mcast-join GROUP', 'mcast-leave GROUP', 'mcast-send GROUP PORT TEXT',\n"
               "'tcp-discard PORT [zc]', 'tcp-source PORT BYTES [zc]' (zc: the zero-copy calls),\n"
               "'tcp-connect A.B.C.D PORT BYTES', 'tcp-echo PORT' (sends back what it receives),\n"
               "'tcp-counts', 'iperf3-server [PORT]' (one stream, normal and reverse mode).  A TCP stream prints '... done received N sha256 H sent M sha256 H'\n"
               "when both directions have ended.\n"
               "DHCP: 'dhcp [BASE LIMIT]' gives up et0's address and asks a DHCP server for one (retry\n"
               "base in seconds and limit, default 4 and none); the outcome prints 'dhcp result N',\n"
               "a lease 'dhcp bound A.B.C.D/P router R'; when DHCP gives up, link-local candidates\n"
               "are probed ('linklocal probing A', 'linklocal bound A').  'dhcp-lease' prints the lease.\n"
#endif
               "Prints 'ready' on standard output once the interface is configured.\n");
}

bool parse_ip(const char* text, uint32_t* out) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool parse_mac(const char* text, uint8_t* mac) {
  unsigned v[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    // %x accepts more than two digits, so a group such as 1FF has to be refused here before the
    // cast would cut it to FF.
    if (v[i] > 255) return false;
    mac[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

// Uses the monotonic clock, so setting the system time neither stalls the ticks nor sets off a
// burst of them. 2 s and 345678901 ns give 2345.
uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void print_counters(const TapDriver& d) {
  NetInterface* i = d.ifp;
  std::printf("frames_in %llu\nframes_out %llu\noversized %llu\nrunts %u\narp_dropped %u\n"
              "mask_replies_ignored %u\nheader_errors %u\nicmp_in %u\nicmp_out %u\n"
              "reassembled %u\nfragments_created %u\nunknown_protocol %u\nown_source %u\n"
              "reassembly_evicted %u\nend\n",
              static_cast<unsigned long long>(d.framesIn), static_cast<unsigned long long>(d.framesOut),
              static_cast<unsigned long long>(d.oversized), i->inRunts, i->arpDropped,
              tfIcmpStats.ignoredMaskReplies, tfIpStats.headerErrors, tfIcmpStats.in, tfIcmpStats.out,
              tfIpStats.reassemblyOk, tfIpStats.fragmentsCreated, i->inUnknownProtocol,
              tfIpStats.ownSource, tfIpStats.reassemblyEvicted);
  std::fflush(stdout);
}
// Null until main has configured the interface; tapServiceStackPass and the dhcp-lease command
// test for that.
TapDriver* g_driver;
// Due time of the next tick in now_ms() terms. The main loop and tapServiceStackPass both advance
// it, so a tick run by one is not run again by the other.
uint64_t g_next_tick;
constexpr int32_t kTapGather = 8;  // segments the driver takes in one frame
}  // namespace

#ifdef TAP_NODE_SERVICES
// The 'dhcp' command: et0's slot 0 configured by DHCP, and self-assigned link-local addresses
// when DHCP gives up, as the Ethernet glue of the server does it.
namespace {
std::string dotted(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

// Declared ahead because the two functions need each other: linkLocalNext registers this callback,
// and the callback asks for another candidate after a conflict.
int32_t linkLocalResult(NetInterface* ifp, uint32_t address, int32_t result, uint32_t*);

// Registers and starts the next free candidate; a candidate the ARP table knows is skipped.
void linkLocalNext(NetInterface* ifp) {
  for (;;) {
    uint32_t candidate = tfLinkLocalNext();
    // Zero ends the search with nothing registered, and so does any registration error other than
    // a conflict.
    if (candidate == 0) return;
    int32_t r = tfProbeRegister(candidate, linkLocalResult, 0);
    if (r == TF_PROBE_CONFLICT) continue;
    if (r != 0) return;
    std::printf("linklocal probing %s\n", dotted(candidate).c_str());
    std::fflush(stdout);
    tfProbeStartOn(ifp, candidate, 0, 0, 0);
    return;
  }
}

int32_t linkLocalResult(NetInterface* ifp, uint32_t address, int32_t result, uint32_t*) {
  // The finished probe is unregistered on both paths, before the address is configured or another
  // candidate is registered.
  tfProbeUnregister(address);
  if (result != TF_PROBE_CLEAR) {
    std::printf("linklocal conflict %s\n", dotted(address).c_str());
    linkLocalNext(ifp);
    return 0;
  }
  int32_t r = tfNetIfSetAddress(ifp, address, 0xFFFF0000u);
  std::printf("linklocal bound %s (%d)\n", dotted(address).c_str(), r);
  std::fflush(stdout);
  return 0;
}

// Callback given to tfDhcpEnable. Success prints the lease, giving up starts the link-local
// search, and any other error is only reported by the first line.
void dhcpResult(NetInterface* ifp, int32_t error, int32_t slot) {
  std::printf("dhcp result %d slot %d\n", error, slot);
  if (error == 0) {
    TfDhcpLease* l = tfDhcpGetAnyLease(ifp, slot);
    if (l) {
      std::printf("dhcp bound %s/%u router %s\n", dotted(l->yourAddress).c_str(),
                  tfPrefixOfNetmask(l->netmask), dotted(l->router).c_str());
    }
  } else if (error == TF_DHCP_GAVE_UP) {
    // Keep the slot for an address without routes, then look for a free link-local one.
    tfNetIfConfigure(ifp, 0, 0, TF_ADDR_KEEP, 1, 0);
    linkLocalNext(ifp);
  }
  std::fflush(stdout);
}

// Answers whether the command belonged here, not whether it worked: a usage error or a failed
// start still returns true, and false lets main report an unknown command.
bool dhcpCommand(const std::string& command) {
  if (command == "dhcp-lease") {
    TfDhcpLease* l = g_driver ? tfDhcpGetAnyLease(g_driver->ifp, 0) : nullptr;
    if (!l) {
      std::printf("dhcp lease none\n");
    } else {
      std::printf("dhcp lease %s mask %s router %s server %s dns %s lease %u ms\n",
                  dotted(l->yourAddress).c_str(), dotted(l->netmask).c_str(), dotted(l->router).c_str(),
                  dotted(l->serverId).c_str(), dotted(l->dns[0]).c_str(), l->leaseTime);
    }
    return true;
  }
  // Matching at position 0 with the space included keeps a word such as "dhcpx" from being taken
  // as this command.
  if (command != "dhcp" && command.rfind("dhcp ", 0) != 0) return false;
  unsigned base = 4;
  int limit = -1;
  // Both numbers or neither: "dhcp" keeps 4 and -1, "dhcp 2 5" sets both, and "dhcp 2" converts
  // only one value and prints the usage.
  if (command.size() > 5 && std::sscanf(command.c_str() + 5, "%u %d", &base, &limit) != 2) {
    std::printf("usage: dhcp [BASE LIMIT]\n");
    return true;
  }
  NetInterface* ifp = g_driver->ifp;
  // The old address goes first, so slot 0 is free for the configuration by DHCP below.
  tfNetIfUnconfigure(ifp, 0);
  tfDhcpSetRetry(ifp, static_cast<uint8_t>(base), limit);
  int32_t r = tfDhcpEnable(ifp, dhcpResult);
  const uint8_t name[] = "tapnode";
  // sizeof counts the terminating zero, so eight bytes are passed for the seven letters. From here
  // each step runs only if the one before returned 0, and the line printed at the end shows the
  // first error.
  if (r == 0) r = tfDhcpSetOptions(ifp, 0, TF_DHCP_OPT_HOST_NAME, 0, name, sizeof name);
  const uint16_t flags = static_cast<uint16_t>(TF_ADDR_DHCP) | TF_IFF_MULTICAST | TF_IFF_GATHER;
  if (r == 0) r = tfNetIfConfigure(ifp, 0, 0, flags, kTapGather, 0);
  std::printf("dhcp started %d\n", r);
  return true;
}
}  // namespace
#endif

#ifdef TAP_NODE_SERVICES
// Called by the services while they wait inside a send that the stack will not take yet. The main
// loop stands still during that wait, so this reads incoming frames and runs due timers; otherwise
// acknowledgements would stay unread and the send queue could not drain.
void tapServiceStackPass() {
  if (g_driver) tapReceiveAll(g_driver);
  for (uint64_t now = now_ms(); now >= g_next_tick; g_next_tick += 10) {
    tfTimerTick();
    tfTimerRunDue();
  }
}
#endif

// Reads the options, brings the interface up and then loops until "exit". The exit status is 2 for
// bad arguments, 1 when a startup step fails, and 0 after help or "exit".
int main(int argc, char** argv) {
  const char* tap = nullptr;
  TapDriver driver;
  uint32_t address = 0, netmask = 0, gateway = 0;
  bool have_mac = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    // Apart from help, options come in pairs, so a last word without a value is an error.
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--tap") tap = v;
    else if (a == "--mac") ok = have_mac = parse_mac(v, driver.mac);
    else if (a == "--address") ok = parse_ip(v, &address);
    else if (a == "--netmask") ok = parse_ip(v, &netmask);
    else if (a == "--gateway") ok = parse_ip(v, &gateway);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "tcpip_tap_node: bad argument %s %s\n", a.c_str(), v);
      usage(stderr);
      return 2;
    }
  }
  if (!tap || !have_mac || address == 0 || netmask == 0) {
    usage(stderr);
    return 2;
  }
  tfHostPortEchoStreams(true);
  driver.fd = tapOpen(tap);
  if (driver.fd < 0) {
    std::perror("tcpip_tap_node: cannot attach to the tap");
    return 1;
  }
  if (int32_t r = tfStackStart(); r != 0) {
    std::fprintf(stderr, "tcpip_tap_node: stack start failed (%d)\n", r);
    return 1;
  }
  int32_t error = 0;
  if (!tapAddInterface(&driver, "et0", &error)) {
    std::fprintf(stderr, "tcpip_tap_node: adding et0 failed (%d)\n", error);
    return 1;
  }
  // The driver gathers a packet's segments into its frame, so that segments chained to queued
  // data reach the wire without being flattened into a copy first.
#ifdef TAP_NODE_SERVICES
  const uint16_t configure_flags = TF_IFF_MULTICAST | TF_IFF_GATHER;  // the services join groups
  tapServiceSetAddress(address);
#else
  const uint16_t configure_flags = TF_IFF_GATHER;
#endif
  if ((error = tfNetIfConfigure(driver.ifp, address, netmask, configure_flags, kTapGather, 0)) != 0) {
    std::fprintf(stderr, "tcpip_tap_node: configuring et0 failed (%d)\n", error);
    return 1;
  }
  if (gateway && (error = tfRouteAdd(driver.ifp, 0, 0, gateway, 0, 1, TF_INFINITE, RouteStatic | RouteGateway, 1, 4)) != 0) {
    std::fprintf(stderr, "tcpip_tap_node: default route failed (%d)\n", error);
    return 1;
  }
  std::printf("ready\n");
  // A piped stdout is buffered, so without the flush a program waiting for "ready" might not see
  // it.
  std::fflush(stdout);

  // Published only after the setup has succeeded, so the services never reach an interface that is
  // half configured.
  g_driver = &driver;
  // A reference, not a copy: ticks already run by tapServiceStackPass during a service call must
  // count in this loop too.
  uint64_t& next_tick = g_next_tick;
  next_tick = now_ms() + 10;
  char line[256];
  size_t used = 0;
  bool input_open = true;
  for (;;) {
    uint64_t now = now_ms();
    // Frames the stack sent to itself wait for a drain point: no sleep while any is queued.
    int wait = now >= next_tick || tfLoopbackPending() ? 0 : static_cast<int>(next_tick - now);
    pollfd fds[2] = {{driver.fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Once input has ended, only the TAP descriptor is polled; a closed pipe would otherwise
    // report POLLHUP at once on each pass and keep the loop spinning.
    int n = poll(fds, input_open ? 2 : 1, wait);
    if (n > 0 && (fds[0].revents & POLLIN)) tapReceiveAll(&driver);
    if (n > 0 && input_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      // One byte stays reserved for the terminator that strchr relies on. The size asked for is
      // never zero, because a full buffer is emptied below, so a result of 0 does mean end of
      // input.
      ssize_t got = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
      if (got <= 0) {
        // The end of input stops the commands but not the node, which goes on serving frames and
        // timers.
        input_open = false;
      } else {
        used += static_cast<size_t>(got);
        line[used] = 0;
        char* nl;
        // One read may bring several commands or part of one. With "counters\nexit\n", 14 bytes,
        // the first round takes "counters", leaves rest = 5 and moves 6 bytes to the front, the
        // terminator included; an unfinished line stays there for the next read.
        while ((nl = std::strchr(line, '\n')) != nullptr) {
          *nl = 0;
          // Copied out before the memmove below overwrites the text.
          std::string command = line;
          size_t rest = used - static_cast<size_t>(nl + 1 - line);
          std::memmove(line, nl + 1, rest + 1);
          used = rest;
          if (command == "counters") print_counters(driver);
          else if (command == "exit") return 0;
#ifdef TAP_NODE_SERVICES
          else if (tapServiceCommand(command)) {}
          else if (dhcpCommand(command)) {}
#endif
          else if (!command.empty()) std::printf("unknown command: %s\n", command.c_str());
          std::fflush(stdout);
        }
        // 255 bytes without a newline cannot become a command, so they are dropped to make room;
        // what follows is read as the start of a new line.
        if (used >= sizeof line - 1) used = 0;
      }
    }
#ifdef TAP_NODE_SERVICES
    // Runs after the commands, so a listener opened in this pass is already served in it.
    tapServicePoll();
#endif
    // The drain point for frames the stack sent to itself, placed after the commands and services
    // that may have queued some.
    tfLoopbackDeliver();
    // Catch up tick by tick, so that the stack's clock advances by its period each time.
    for (now = now_ms(); now >= next_tick; next_tick += 10) {
      tfTimerTick();
      tfTimerRunDue();
    }
  }
}
