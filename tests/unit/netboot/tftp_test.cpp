// The TFTP client against a server played here: the request through ARP to the next hop, the
// transfer port fixed by the first DATA, acknowledgements, duplicates, the end of a transfer
// by a short block, by a wrong one, by an error, by size or by silence, and the remote path.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/netboot/netboot_fakes.h"

using namespace netboot_fakes;

namespace {

constexpr uint16_t kTransferPort = 50123;
constexpr uint32_t kArea = 4096;

class Tftp : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    area_.assign(kArea + 16, 0xCC);
  }

  uint32_t Area() const { return uint32_t(uintptr_t(area_.data())); }

  // A read of "mod.elf" from server whose request has gone out (the ARP exchange answered by
  // responder_mac for next_hop).  Answers the RRQ frame.
  Bytes Begin(uint32_t server = kPeer, uint32_t capacity = kArea) {
    LoaderBusy = 1;
    EXPECT_EQ(TftpStartRead(server, "mod.elf", Area(), capacity), 0u);
    auto sent = TakeSent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    const Bytes& arp = sent[0].Frame;
    next_hop_ = Be32(arp, 38);
    const uint8_t* mac = next_hop_ == kGateway ? kGatewayMac : kPeerMac;
    Offer(Arp(0x0806, 2, mac, next_hop_, kBoardMac, kBoard));
    sent = TakeSent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Bytes{} : sent[0].Frame;
  }

  static Bytes Data(uint16_t block, uint32_t bytes, uint8_t fill) {
    Bytes p = {0, 3, uint8_t(block >> 8), uint8_t(block)};
    p.resize(4 + bytes, fill);
    return p;
  }
  static Bytes Error() {
    Bytes p = {0, 5, 0, 1};
    for (char c : std::string("File not found")) p.push_back(uint8_t(c));
    p.push_back(0);
    return p;
  }
  // A datagram from the server's address to the client port.
  static uint32_t Serve(const Bytes& payload, uint16_t port = kTransferPort,
                        uint32_t from = kPeer) {
    return Offer(Udp(kBoardMac, from, kBoard, port, 2221, payload));
  }
  // The ACKs sent since the last look, by block.
  static std::vector<uint16_t> Acks() {
    std::vector<uint16_t> blocks;
    for (auto& s : TakeSent()) {
      const Bytes& f = s.Frame;
      EXPECT_EQ(Be16(f, 34), 2221);
      EXPECT_EQ(Be16(f, 36), kTransferPort);
      EXPECT_EQ(Be16(f, 38), 12);
      EXPECT_EQ(Be16(f, 42), 4);
      blocks.push_back(Be16(f, 44));
    }
    return blocks;
  }

  std::vector<uint8_t> area_;
  uint32_t next_hop_ = 0;
};

TEST_F(Tftp, TheRequestWaitsForTheServersArpReplyAndGoesToPort69) {
  Start(kBoard);
  Bytes rrq = Begin();
  EXPECT_EQ(next_hop_, kPeer);
  ASSERT_GE(rrq.size(), 42u + 17);
  EXPECT_EQ(std::memcmp(&rrq[0], kPeerMac, 6), 0);
  EXPECT_EQ(rrq[22], 60);
  EXPECT_EQ(Be16(rrq, 34), 2221);
  EXPECT_EQ(Be16(rrq, 36), 69);
  Bytes expected = {0, 1};
  for (char c : std::string("mod.elf")) expected.push_back(uint8_t(c));
  expected.push_back(0);
  for (char c : std::string("octet")) expected.push_back(uint8_t(c));
  expected.push_back(0);
  EXPECT_EQ(Be16(rrq, 38), 8 + expected.size());
  EXPECT_EQ(Bytes(rrq.begin() + 42, rrq.begin() + 42 + expected.size()), expected);
}

TEST_F(Tftp, AServerOutsideTheSubnetIsReachedThroughTheGateway) {
  struct Case {
    uint32_t server, gateway, netmask, next_hop;
  } cases[] = {
      {0xC6336401, kGateway, kNetmask, kGateway},  // outside, with gateway and netmask
      {0xC6336401, 0, kNetmask, 0xC6336401},       // no gateway: asked directly
      {0xC6336401, kGateway, 0, 0xC6336401},       // no netmask: likewise
      {kPeer, kGateway, kNetmask, kPeer},          // inside
  };
  for (const Case& c : cases) {
    Reset();
    NetInterfaceConfigs[0].DefaultGateway = c.gateway;
    NetInterfaceConfigs[0].Netmask = c.netmask;
    Start(kBoard);
    Bytes rrq = Begin(c.server);
    EXPECT_EQ(next_hop_, c.next_hop);
    ASSERT_GE(rrq.size(), 42u);
    const uint8_t* mac = c.next_hop == kGateway ? kGatewayMac : kPeerMac;
    EXPECT_EQ(std::memcmp(&rrq[0], mac, 6), 0) << std::hex << c.server;
    EXPECT_EQ(Be32(rrq, 30), c.server);
  }
}

TEST_F(Tftp, BlocksAreCopiedAcknowledgedAndAShortOneCompletes) {
  Start(kBoard);
  Begin();
  EXPECT_EQ(Serve(Data(1, 512, 0x11)), 1u);
  EXPECT_EQ(Acks(), std::vector<uint16_t>{1});
  Serve(Data(2, 512, 0x22));
  Serve(Data(2, 512, 0x99));  // the server's retransmission after a lost ACK
  EXPECT_EQ(Acks(), (std::vector<uint16_t>{2, 2}));
  EXPECT_TRUE(Completions.empty());
  Serve(Data(3, 100, 0x33));
  EXPECT_EQ(Acks(), std::vector<uint16_t>{3});
  EXPECT_EQ(Completions, std::vector<uint32_t>{1});
  EXPECT_EQ(area_[0], 0x11);
  EXPECT_EQ(area_[511], 0x11);
  EXPECT_EQ(area_[512], 0x22) << "a duplicate is not copied again";
  EXPECT_EQ(area_[1023], 0x22);
  EXPECT_EQ(area_[1024], 0x33);
  EXPECT_EQ(area_[1123], 0x33);
  EXPECT_EQ(area_[1124], 0xCC);
}

TEST_F(Tftp, AFileOfWholeBlocksEndsWithAnEmptyOne) {
  Start(kBoard);
  Begin();
  Serve(Data(1, 512, 1));
  Serve(Data(2, 512, 2));
  EXPECT_TRUE(Completions.empty()) << "512 bytes keep the transfer open";
  Serve(Data(3, 0, 0));
  EXPECT_EQ(Acks(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(Completions, std::vector<uint32_t>{1});
}

TEST_F(Tftp, TheFirstDataFixesTheTransferPortAndOthersAreIgnored) {
  Start(kBoard);
  Begin();
  Serve(Data(1, 512, 1));
  EXPECT_EQ(Serve(Data(2, 512, 9), 69), 1u);
  EXPECT_EQ(Serve(Data(2, 512, 9), 40001), 1u);
  EXPECT_EQ(Acks(), std::vector<uint16_t>{1});
  EXPECT_EQ(area_[512], 0xCC);
  Serve(Data(2, 10, 2));
  EXPECT_EQ(Completions, std::vector<uint32_t>{1});
  // A datagram from an address other than the server's is not the client's at all.
  Reset();
  Start(kBoard);
  Begin();
  EXPECT_EQ(Serve(Data(1, 10, 1), kTransferPort, kPeer + 7), 0u);
  EXPECT_TRUE(Completions.empty());
  EXPECT_TRUE(Acks().empty());
}

TEST_F(Tftp, ErrorsWrongBlocksAndOverrunsEndTheTransferWithNothingPresent) {
  struct Case {
    const char* name;
    Bytes second;
    uint32_t capacity;
    bool too_large;
  } cases[] = {
      {"error", Error(), kArea, false},
      {"block skipped", Data(3, 512, 3), kArea, false},
      {"block behind", Data(0, 512, 3), kArea, false},
      {"past the area", Data(2, 512, 2), 1000, true},
  };
  for (const Case& c : cases) {
    Reset();
    Start(kBoard);
    area_.assign(kArea + 16, 0xCC);
    Begin(kPeer, c.capacity);
    Serve(Data(1, 512, 1));
    Serve(c.second);
    EXPECT_EQ(Completions, std::vector<uint32_t>{0}) << c.name;
    EXPECT_EQ(Console.find("File too large for download area") != std::string::npos,
              c.too_large)
        << c.name;
    EXPECT_EQ(area_[512], 0xCC) << c.name;
    // The ended transfer takes nothing more.
    Serve(Data(2, 10, 2));
    EXPECT_EQ(Completions.size(), 1u) << c.name;
  }
}

// A file that fills the area exactly: the server's retransmission of its last full block (its
// ACK lost) is acknowledged again, not taken for data past the area.
TEST_F(Tftp, ARetransmittedBlockAtTheAreasEndIsNoOverrun) {
  Start(kBoard);
  Begin(kPeer, 1024);
  Serve(Data(1, 512, 1));
  Serve(Data(2, 512, 2));
  Serve(Data(2, 512, 2));
  EXPECT_EQ(Acks(), (std::vector<uint16_t>{1, 2, 2}));
  EXPECT_TRUE(Completions.empty());
  EXPECT_EQ(Console.find("File too large"), std::string::npos);
  Serve(Data(3, 0, 0));
  EXPECT_EQ(Completions, std::vector<uint32_t>{1});
}

TEST_F(Tftp, DatagramsTooShortForAHeaderAreDropped) {
  Start(kBoard);
  Begin();
  for (Bytes shorty : {Bytes{}, Bytes{0}, Bytes{0, 3}, Bytes{0, 3, 0}}) Serve(shorty);
  EXPECT_TRUE(Completions.empty());
  EXPECT_TRUE(Acks().empty());
  // Nor did they fix the transfer port: the real first block is taken.
  Serve(Data(1, 12, 1));
  EXPECT_EQ(Acks(), std::vector<uint16_t>{1});
  EXPECT_EQ(Completions, std::vector<uint32_t>{1});
}

TEST_F(Tftp, SilenceEndsTheTransferAfterFiveSecondsFirstAndThirtyAfterABlock) {
  struct Case {
    bool after_block;
    uint32_t seconds;
  } cases[] = {{false, 5}, {true, 30}};
  for (const Case& c : cases) {
    Reset();
    Start(kBoard);
    Begin();
    if (c.after_block) Serve(Data(1, 512, 1));
    uint32_t ticks = 0;
    while (Completions.empty() && ticks < 40 * kTickRate) {
      Tick();
      TftpDownloadTimeout();
      ticks++;
    }
    EXPECT_EQ(Completions, std::vector<uint32_t>{0});
    EXPECT_EQ(ticks, c.seconds * kTickRate + 1) << c.seconds;
  }
}

TEST_F(Tftp, ARequestIsRefusedWhileNetworkLoadsAreOffOrWithoutAnAddress) {
  Start(kBoard);
  LoaderBusy = 1;
  NoNetworkLoad = 1;
  EXPECT_EQ(TftpStartRead(kPeer, "mod.elf", Area(), kArea), 1u);
  NoNetworkLoad = 0;
  NetInterfaceConfigs[0].IpAddress = 0;
  EXPECT_EQ(TftpStartRead(kPeer, "mod.elf", Area(), kArea), 1u);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(Tftp, NothingIsTakenWhileTheLoaderIsNotBusy) {
  Start(kBoard);
  Begin();
  LoaderBusy = 0;
  Serve(Data(1, 12, 1));
  EXPECT_TRUE(Acks().empty());
  EXPECT_TRUE(Completions.empty());
}

TEST_F(Tftp, TheRemotePathQueuesTheRequestAndRefusesOneTooLongForASlot) {
  Start(kBoard);
  SessionRemote = true;
  LoaderBusy = 1;
  EXPECT_EQ(TftpStartRead(kPeer, "mod.elf", Area(), kArea), 0u);
  EXPECT_TRUE(TakeSent().empty());
  ASSERT_EQ(Queued.size(), 1u);
  EXPECT_EQ(Queued[0].LocalPort, 2221u);
  EXPECT_EQ(Queued[0].RemotePort, 69u);
  EXPECT_EQ(Queued[0].RemoteAddress, kPeer);
  EXPECT_EQ(Queued[0].Data.size(), 2u + 8 + 6);
  // Relayed DATA comes to TftpReceiveData; its ACK goes back the same way.
  TftpReceiveData(kTransferPort, Data(1, 3, 7).data(), 7);
  RunCallbacks();
  ASSERT_EQ(Queued.size(), 2u);
  EXPECT_EQ(Queued[1].Data, (Bytes{0, 4, 0, 1}));
  EXPECT_EQ(Queued[1].RemotePort, kTransferPort);
  EXPECT_EQ(Completions, std::vector<uint32_t>{1});
  // 2 + name + NUL + "octet" + NUL over 1000 bytes does not fit a slot.
  Reset();
  Start(kBoard);
  SessionRemote = true;
  LoaderBusy = 1;
  std::string fits(1000 - 9, 'a'), long_name(1000 - 8, 'a');
  EXPECT_EQ(TftpStartRead(kPeer, long_name.c_str(), Area(), kArea), 1u);
  EXPECT_TRUE(Queued.empty());
  EXPECT_EQ(TftpStartRead(kPeer, fits.c_str(), Area(), kArea), 0u);
  ASSERT_EQ(Queued.size(), 1u);
  EXPECT_EQ(Queued[0].Data.size(), 1000u);
}

}  // namespace
