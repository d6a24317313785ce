// The interface set-up and the interface glue over the real stack and a scripted Ethernet
// IODevice: one board's start (interfaces are the process's for good, so the whole start is
// one case), its lines, the interface it configures from the device's settings, the receive
// buffers it posts, and an ARP request answered through the device.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/glue/ether_glue.h"
#include "tcpip/port_host/tf_port_host.h"
#include "tcpip/glue/standard_iodevice.h"
#include "tests/unit/tcpip_glue/scripted_device.h"

namespace {

const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 0x0b};
const uint8_t kOwn[6] = {0x00, 0xe0, 0xa3, 0x00, 0x10, 0x00};

void Word(ScriptedDevice& d, uint32_t offset, uint32_t value) {
  memcpy(d.record.data() + offset, &value, 4);
}

// An ARP request for 192.0.2.10 from 192.0.2.1, as the device leaves it in pool buffer c.
uint32_t ArpRequestInPool(uint32_t c) {
  uint8_t* f = &World.pool[c * 2048];
  memset(f, 0, 60);
  memset(f, 0xff, 6);
  memcpy(f + 6, kPeer, 6);
  f[12] = 0x08, f[13] = 0x06;
  const uint8_t arp[] = {0, 1, 8, 0, 6, 4, 0, 1};
  memcpy(f + 14, arp, sizeof arp);
  memcpy(f + 22, kPeer, 6);
  const uint8_t addresses[] = {192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 192, 0, 2, 10};
  memcpy(f + 28, addresses, sizeof addresses);
  return 60;
}

TEST(EtherGlue, SetsUpTheBoardsInterfaceAndAnswersThroughIt) {
  ResetWorld();
  tfHostPortSetTimeOfDay(false, 0);
  ASSERT_EQ(tfStackStart(), 0);
  ScriptedDevice& d = BlockCallEthernet(kOwn);  // every frame through the pool
  Word(d, 8, 0xC000020A);
  Word(d, 0x0C, 0xC0000201);
  Word(d, 0x10, 0xFFFFFF00);

  ASSERT_EQ(SetupInterfaces(), Success);
  EXPECT_EQ(World.diagnostic,
            "Driver: StandardIODevice\n Device:   test_ethernet  Bus: IODevice  Number: 0\n");
  EXPECT_EQ(World.console, "");
  ASSERT_EQ(EtherGlue.interfaces, 1u);
  EtherGlueRecord& r = EtherGlue.records[0];
  NetInterface* et0 = tfNetIfFindByName("et0");
  ASSERT_EQ(r.interface, et0);
  EXPECT_EQ(et0->address[0], 0xC000020Au);
  EXPECT_EQ(et0->netmask[0], 0xFFFFFF00u);
  EXPECT_EQ(memcmp(et0->physical, kOwn, 6), 0);
  uint32_t gateway = 0;
  EXPECT_EQ(tfRouteDefaultGateway(&gateway), 0);
  EXPECT_EQ(gateway, 0xC0000201u);
  // The pool went back to the device, 15 buffers; 16 stack buffers wait in the copy queue.
  EXPECT_EQ(d.handedBack.size(), 15u);
  StandardIODeviceContext* c = &StandardIODeviceContexts[0];
  ASSERT_EQ(c->copyPut - c->copyTake, 16u);
  // Each posted buffer is the whole transfer unit (what the device takes) and lies inside
  // what its packet was taken for, after the two-byte shift too.
  for (uint32_t i = 0; i < 16; i++) {
    const CopyEntry& q = c->copyQueue[i];
    auto* rd = reinterpret_cast<EtherReceiveDescriptor*>(uintptr_t(c->receiveSlots[q.slot].argument));
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(q.length, 2048u) << i;
    EXPECT_LE(q.address + q.length,
              uint32_t(uintptr_t(rd->packet->data)) + rd->packet->shared->requestedSize) << i;
    EXPECT_LE(q.address + q.length, uint32_t(uintptr_t(rd->packet->shared->end))) << i;
    EXPECT_EQ((q.address + 14) % 4, 0u) << i;
  }

  // An ARP request in pool buffer 3: copied into the oldest stack buffer, answered through the
  // device (a pool write: block calls), and the pool buffer handed back.
  size_t sent = d.poolWrites.size();  // the configuration's own announcement among them
  d.events.push_back({1, 1, ArpRequestInPool(3), 3});
  etherGlueInterrupt(uint32_t(uintptr_t(&r)));
  ASSERT_EQ(d.poolWrites.size(), sent + 1);
  uint32_t index = d.poolWrites.back().first;
  const uint8_t* reply = &World.pool[(16 + index) * 2048];
  EXPECT_EQ(memcmp(reply, kPeer, 6), 0);
  EXPECT_EQ(reply[12] << 8 | reply[13], 0x0806);
  EXPECT_EQ(reply[21], 2);  // a reply
  EXPECT_EQ(d.handedBack.back(), 3u);
  EXPECT_EQ(World.console, "");

  // A multicast list longer than the device takes: promiscuous mode and the note.
  EXPECT_EQ(etherGlueIoctl(et0, kGlueIoctlAllMulticast, nullptr, 0), 0);
  EXPECT_NE(World.diagnostic.find("INFO: Placing interface 0 (driver StandardIODevice) into "
                                  "promiscuous mode for multicast.\n"),
            std::string::npos);
  EXPECT_EQ(etherGlueInterfaceNumber(et0), 0);
  EXPECT_EQ(etherGlueInterfaceNumber(tfLoopbackInterface()), -1);
}

}  // namespace
