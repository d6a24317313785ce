// DHCP and link-local addresses on the board's interface, through the interface set-up and the
// glue over the real stack and a scripted Ethernet IODevice whose stored settings ask for DHCP:
// the start deferred to the first link poll, the client's messages, a lease written back into
// the settings, a link down and up, a refusal, and a server that never answers giving way to
// a probed link-local address (a claimed candidate passed over).  Interfaces are the process's
// for good, so the whole life of the interface is one case.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/core/ipv4/tf_dhcp.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/glue/ether_glue.h"
#include "tcpip/port_host/tf_port_host.h"
#include "tests/unit/tcpip_dhcp/dhcp_fixture.h"
#include "tests/unit/tcpip_glue/scripted_device.h"

namespace {

const uint8_t kOwn[6] = {0x00, 0xe0, 0xa3, 0x00, 0x10, 0x00};
constexpr uint32_t kStride = 2048, kFirstTransmitBuffer = 16;
constexpr uint32_t kDhcpFlag = 1, kFlagsAt = 0x11C;

void Word(ScriptedDevice& d, uint32_t offset, uint32_t value) {
  memcpy(d.record.data() + offset, &value, 4);
}
uint32_t RecordWord(ScriptedDevice& d, uint32_t offset) {
  uint32_t v = 0;
  memcpy(&v, d.record.data() + offset, 4);
  return v;
}

struct Board {
  ScriptedDevice* device = nullptr;
  EtherGlueRecord* record = nullptr;
  NetInterface* et0 = nullptr;
  size_t seen = 0;  // pool writes read so far

  // The frames the interface sent since the last call, as the DHCP and ARP reader sees them.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (; seen < device->poolWrites.size(); seen++) {
      auto [index, length] = device->poolWrites[seen];
      const uint8_t* f = &World.pool[(kFirstTransmitBuffer + index) * kStride];
      Sent s;
      if (parseSent(Bytes(f, f + length), 0, &s)) out.push_back(s);
    }
    // The device has sent them: its transmit buffers are free again.
    device->nextTransmitBuffer = 0;
    return out;
  }
  // A frame from the wire, left by the device in pool buffer 3.
  void deliver(const Bytes& frame) {
    memcpy(&World.pool[3 * kStride], frame.data(), frame.size());
    device->events.push_back({1, 1, uint32_t(frame.size()), 3});
    etherGlueInterrupt(uint32_t(uintptr_t(record)));
  }
  void reply(Reply r, uint32_t xid) {
    r.xid = xid;
    deliver(udpFrame(kBroadcastMac, kServer, 0xFFFFFFFFu, 67, 68, bootpMessage(r, kOwn)));
  }
  // Runs the stack's clock for ms, collecting what leaves.
  std::vector<Sent> run(uint32_t ms) {
    std::vector<Sent> got;
    for (uint32_t t = 0; t < ms; t += 10) {
      tfTimerTick();
      tfTimerRunDue();
      for (const Sent& s : sent()) got.push_back(s);
    }
    return got;
  }
};

std::vector<Sent> OfType(const std::vector<Sent>& all, uint8_t type) {
  std::vector<Sent> out;
  for (const Sent& s : all)
    if (!s.arp && s.type == type) out.push_back(s);
  return out;
}
std::vector<Sent> ArpProbes(const std::vector<Sent>& all) {
  std::vector<Sent> out;
  for (const Sent& s : all)
    if (s.arp && s.arpOp == 1 && s.arpSender == 0) out.push_back(s);
  return out;
}

TEST(EtherGlueDhcp, LeaseLinkChangesRefusalAndLinkLocalFallBack) {
  ResetWorld();
  tfHostPortSetTimeOfDay(false, 0);
  ASSERT_EQ(tfStackStart(), 0);
  ScriptedDevice& d = BlockCallEthernet(kOwn);  // every frame through the pool
  Word(d, kFlagsAt, kDhcpFlag);

  ASSERT_EQ(SetupInterfaces(), Success);
  EXPECT_EQ(World.console, "");
  Board b{&d, &EtherGlue.records[0], tfNetIfFindByName("et0")};
  ASSERT_NE(b.et0, nullptr);
  EXPECT_TRUE(OfType(b.sent(), 1).empty()) << "the link is up: the first poll starts DHCP";

  // The first link poll sees the link come up and starts the client: a DISCOVER with the
  // server's host name and the client's own identifier (type 0, MAC, kind 0, slot 0).
  etherGluePollLinks();
  std::vector<Sent> discover = OfType(b.sent(), 1);
  ASSERT_EQ(discover.size(), 1u);
  const Bytes& name = discover[0].options[12];
  EXPECT_EQ(std::string(name.begin(), name.end()).c_str(), std::string("qrvprobe1"));
  const Bytes id = {0, 0x00, 0xe0, 0xa3, 0x00, 0x10, 0x00, 0, 0, 0};
  EXPECT_EQ(discover[0].options[61], id);
  etherGluePollLinks();
  EXPECT_TRUE(b.sent().empty()) << "an unchanged link starts nothing";

  // OFFER, REQUEST, ACK, the address's probe: bound, and the stored settings follow the lease.
  uint32_t xid = discover[0].xid();
  b.reply([] { Reply r; r.options = serverOptions(2); return r; }(), xid);
  ASSERT_EQ(OfType(b.sent(), 3).size(), 1u);
  b.reply([] { Reply r; r.options = serverOptions(5); return r; }(), xid);
  EXPECT_FALSE(ArpProbes(b.run(12000)).empty());
  EXPECT_EQ(b.et0->address[0], kOffered);
  EXPECT_EQ(RecordWord(d, 0x08), kOffered);
  EXPECT_EQ(RecordWord(d, 0x0C), kRouter);
  EXPECT_EQ(RecordWord(d, 0x10), 0xFFFFFF00u);
  uint32_t gateway = 0;
  EXPECT_EQ(tfRouteDefaultGateway(&gateway), 0);
  EXPECT_EQ(gateway, kRouter);

  // The link goes down and comes back: the next poll after its return asks again.
  d.registers[0x18] = 0;
  etherGluePollLinks();
  EXPECT_TRUE(OfType(b.sent(), 1).empty());
  d.registers[0x18] = 1;
  etherGluePollLinks();
  ASSERT_EQ(OfType(b.sent(), 1).size(), 1u);
  EXPECT_NE(tfRouteDefaultGateway(&gateway), 0) << "the old lease's route is gone";

  // The server refuses: the glue starts over with a DISCOVER at once.
  etherGlueDhcpEvent(b.et0, TF_EPERM, 0);
  EXPECT_EQ(OfType(b.sent(), 1).size(), 1u);

  // No server answers within a retry limit of one: the client gives up (260) and the glue
  // probes a link-local candidate.  A host that claims it makes the glue probe the next.
  ASSERT_EQ(tfDhcpSetRetry(b.et0, 1, 1), 0);
  dhcpLinkEvent(b.et0, 1);
  std::vector<Sent> probes;
  for (uint32_t waited = 0; probes.empty() && waited < 60000; waited += 100)
    probes = ArpProbes(b.run(100));
  ASSERT_FALSE(probes.empty()) << "no link-local probe";
  uint32_t first = probes[0].arpTarget;
  EXPECT_EQ(first >> 16, 0xA9FEu);
  const uint8_t kClaimer[6] = {0x02, 0, 0, 0, 0, 0x77};
  b.deliver(tfEther(kBroadcastMac, kClaimer, 0x0806, tfArp(2, kClaimer, first, kOwn, first)));
  std::vector<Sent> next = ArpProbes(b.sent());
  for (uint32_t waited = 0; next.empty() && waited < 10000; waited += 100)
    next = ArpProbes(b.run(100));
  ASSERT_FALSE(next.empty()) << "no probe of another candidate";
  uint32_t second = next[0].arpTarget;
  EXPECT_NE(second, first);
  EXPECT_EQ(second >> 16, 0xA9FEu);
  // Its probes go unanswered: the address is the interface's and the stored settings'.
  b.run(12000);
  EXPECT_EQ(b.et0->address[0], second);
  EXPECT_EQ(b.et0->netmask[0], 0xFFFF0000u);
  EXPECT_EQ(RecordWord(d, 0x08), second);
  EXPECT_EQ(RecordWord(d, 0x10), 0xFFFF0000u);
  EXPECT_EQ(World.console, "");
  EXPECT_EQ(World.diagnostic.find("Failed"), std::string::npos) << World.diagnostic;
}

}  // namespace
