// The mini-stack fed frames as a peer sends them: start-up's configured-interface rule, RARP
// and its limit, ARP replies and announcements, echo with its size edge, the UDP length rules,
// address learning from the agent's port, discovery, and the agent's datagrams out.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/netboot/netboot_fakes.h"

using namespace netboot_fakes;

namespace {

const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kOtherMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kNoMac[6] = {};

class Frames : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
};

// Reads six bytes from a bare pointer, so the argument must point at a whole MAC address.
Bytes Mac(const uint8_t* m) { return Bytes(m, m + 6); }
// The iterators are not range-checked, unlike the at() behind Be16 and Be32, so at + n must not
// exceed b.size().
Bytes Slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// An outgoing UDP frame's fields as a receiver checks them.
void ExpectOurUdp(const Bytes& f, const uint8_t* to, uint32_t destination, uint16_t source_port,
                  uint16_t destination_port, const Bytes& payload) {
  // 42 is 14 bytes of Ethernet header, 20 of IP and 8 of UDP. A failed ASSERT here returns from
  // this helper alone; the calling test carries on.
  ASSERT_GE(f.size(), 42 + payload.size());
  EXPECT_EQ(Slice(f, 0, 6), Mac(to));
  EXPECT_EQ(Slice(f, 6, 6), Mac(kBoardMac));
  EXPECT_EQ(Be16(f, 12), 0x0800);
  EXPECT_EQ(f[14], 0x45);
  // The IP total length leaves out the Ethernet header: 20 + 8 + payload, so 48 for a 20-byte
  // payload.
  EXPECT_EQ(Be16(f, 16), 28 + payload.size());
  EXPECT_EQ(f[22], 60) << "TTL";
  EXPECT_EQ(f[23], 17);
  // Summing the header with its checksum field included folds to 0xFFFF when that checksum is
  // right.
  EXPECT_EQ(Sum(f, 14, 20), 0xFFFF) << "header checksum";
  EXPECT_EQ(Be32(f, 26), kBoard);
  EXPECT_EQ(Be32(f, 30), destination);
  EXPECT_EQ(Be16(f, 34), source_port);
  EXPECT_EQ(Be16(f, 36), destination_port);
  EXPECT_EQ(Be16(f, 38), 8 + payload.size());
  // Over IPv4 a zero UDP checksum tells the receiver that none was computed.
  EXPECT_EQ(Be16(f, 40), 0) << "UDP checksum";
  EXPECT_EQ(Slice(f, 42, payload.size()), payload);
  // Frames are filled up with zeros to a multiple of four. A 20-byte payload gives 62 bytes and
  // two zeros; a 6-byte one gives 48 and none. The padding is not counted in the IP or UDP length
  // checked above.
  EXPECT_EQ(f.size() % 4, 0u);
  EXPECT_LT(f.size() - (42 + payload.size()), 4u);
  for (size_t i = 42 + payload.size(); i < f.size(); i++) EXPECT_EQ(f[i], 0) << i;
}

// --- start-up ------------------------------------------------------------------------------

TEST_F(Frames, StartUpLoadsTheSavedSettingsOnlyWhenNoInterfaceCountsAsConfigured) {
  // set changes the zeroed state before NetInit. loads is how often the saved settings are
  // fetched, count the interfaces then counted. Where a load is expected, the fake fills in record
  // 0's MAC and the count comes out as one.
  struct Case {
    const char* name;
    void (*set)();
    uint32_t loads, count;
  } cases[] = {
      {"nothing", [] {}, 1, 1},
      {"a MAC on interface 2", [] { NetInterfaceConfigs[2].MacAddress[5] = 1; }, 0, 1},
      {"an address", [] { NetInterfaceConfigs[1].IpAddress = kBoard; }, 0, 1},
      {"a gateway", [] { NetInterfaceConfigs[3].DefaultGateway = kGateway; }, 0, 1},
      {"a netmask", [] { NetInterfaceConfigs[4].Netmask = kNetmask; }, 0, 1},
      {"DHCP", [] { NetInterfaceConfigs[1].Flags = kNetConfigDhcp; }, 0, 1},
      {"the PPP device", [] { PppDevice = 3; }, 0, 1},
      {"a PPP device beyond the interfaces", [] { PppDevice = 5; }, 1, 1},
      {"two interfaces", [] {
         // The two records qualify by different fields, one by its address and one by its DHCP
         // flag, and both are counted.
         NetInterfaceConfigs[0].IpAddress = kBoard;
         NetInterfaceConfigs[1].Flags = kNetConfigDhcp;
       }, 0, 2},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not per case, so the loop has to clear what the previous case
    // left.
    Reset();
    c.set();
    NetInit();
    EXPECT_EQ(SettingsLoads, c.loads) << c.name;
    EXPECT_EQ(ConfiguredInterfaceCount, c.count) << c.name;
  }
}

TEST_F(Frames, AKnownAddressIsAnnouncedAtStartAndNoRarpGoesOut) {
  // The start is written out here because Start() empties Sent after the callbacks, which would
  // throw away the announcement under test.
  std::memcpy(NetInterfaceConfigs[0].MacAddress, kBoardMac, 6);
  NetInterfaceConfigs[0].IpAddress = kBoard;
  NetInit();
  RunCallbacks();
  // 200 ticks are over three seconds at 60 a second, long enough for several RARP requests if they
  // were wrongly running.
  for (int t = 0; t < 200; t++) Tick();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& f = sent[0].Frame;
  // An ARP frame is 14 + 28 = 42 bytes, padded to 44.
  EXPECT_EQ(f.size(), 44u);
  EXPECT_EQ(Slice(f, 0, 6), Mac(kBroadcastMac));
  EXPECT_EQ(Be16(f, 12), 0x0806);
  // The ARP body starts at 14, so the opcode is at 20, the sender's MAC and address at 22 and 28,
  // and the target's at 32 and 38. Opcode 1 is a request.
  EXPECT_EQ(Be16(f, 20), 1);
  EXPECT_EQ(Slice(f, 22, 6), Mac(kBoardMac));
  EXPECT_EQ(Be32(f, 28), kBoard);
  EXPECT_EQ(Slice(f, 32, 6), Mac(kNoMac));
  // Sender and target address are the same: a request for our own address, which tells the
  // neighbours who holds it.
  EXPECT_EQ(Be32(f, 38), kBoard);
}

// --- RARP ----------------------------------------------------------------------------------

TEST_F(Frames, RarpAsksOnceASecondAndNeverMoreThanFifteenTimes) {
  Start();
  std::vector<uint32_t> at;
  // 1200 ticks are watched. Fifteen requests 60 ticks apart span 840, so a sixteenth would still
  // fall inside the loop.
  for (uint32_t t = 0; t < 20 * kTickRate; t++) {
    Tick();
    // Sent is emptied after each tick, so the tick count stored is the one at which the frame went
    // out.
    for (auto& s : TakeSent()) {
      at.push_back(TicksProcessed);
      const Bytes& f = s.Frame;
      ASSERT_EQ(f.size(), 44u);
      EXPECT_EQ(Slice(f, 0, 6), Mac(kBroadcastMac));
      EXPECT_EQ(Be16(f, 12), 0x8035);
      // Opcode 3 is the reverse request. Both hardware addresses are ours and both IP addresses
      // are zero, since the address is what is being asked for.
      EXPECT_EQ(Be16(f, 20), 3);
      EXPECT_EQ(Slice(f, 22, 6), Mac(kBoardMac));
      EXPECT_EQ(Be32(f, 28), 0u);
      EXPECT_EQ(Slice(f, 32, 6), Mac(kBoardMac));
      EXPECT_EQ(Be32(f, 38), 0u);
    }
  }
  ASSERT_EQ(at.size(), 15u);
  for (size_t i = 1; i < at.size(); i++) EXPECT_EQ(at[i] - at[i - 1], kTickRate);
}

TEST_F(Frames, RarpStopsAtTheNextTickOnceDhcpIsOnOrAnAddressIsKnown) {
  for (int which = 0; which < 2; which++) {
    Reset();
    Start();
    Tick();
    // Proves that the requests were running before the condition below is set; otherwise the later
    // silence would show nothing.
    ASSERT_EQ(TakeSent().size(), 1u);
    if (which == 0) NetInterfaceConfigs[0].Flags |= kNetConfigDhcp;
    else NetInterfaceConfigs[0].IpAddress = kBoard;
    // Five seconds would hold several more requests at one a second.
    for (uint32_t t = 0; t < 5 * kTickRate; t++) Tick();
    EXPECT_TRUE(TakeSent().empty()) << which;
  }
}

TEST_F(Frames, ARarpReplyForOurMacGivesTheAddressAndAnAnnouncement) {
  // taken covers the whole effect of a reply: frame consumed, address stored, address line printed
  // and announcement sent. A refused frame must cause none of them. The cut one has 41 bytes, one
  // short of a complete body.
  struct Case {
    const char* name;
    Bytes frame;
    bool taken;
  } cases[] = {
      {"reply", Arp(0x8035, 4, kPeerMac, kPeer, kBoardMac, kBoard), true},
      {"for another MAC", Arp(0x8035, 4, kPeerMac, kPeer, kOtherMac, kBoard), false},
      {"a request", Arp(0x8035, 3, kPeerMac, kPeer, kBoardMac, kBoard), false},
      {"an ARP reply", Arp(0x0806, 4, kPeerMac, kPeer, kBoardMac, kBoard), false},
      {"cut short", Slice(Arp(0x8035, 4, kPeerMac, kPeer, kBoardMac, kBoard), 0, 41), false},
  };
  cases[3].frame[12] = 0x08;
  Bytes bad_length = Arp(0x8035, 4, kPeerMac, kPeer, kBoardMac, kBoard);
  // Byte 18 is the hardware address length, 6 in a right frame.
  bad_length[18] = 8;
  for (const Case& c : cases) {
    Reset();
    Start();
    EXPECT_EQ(Offer(c.frame), c.taken ? 1u : 0u) << c.name;
    EXPECT_EQ(NetInterfaceConfigs[0].IpAddress, c.taken ? kBoard : 0u) << c.name;
    EXPECT_EQ(IpLinesPrinted, c.taken ? 1u : 0u) << c.name;
    // No tick is run in this loop, so no RARP request mixes with the announcement, which Offer's
    // callbacks send.
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), c.taken ? 1u : 0u) << c.name;
    if (c.taken) {
      EXPECT_EQ(Be16(sent[0].Frame, 12), 0x0806);
      EXPECT_EQ(Be32(sent[0].Frame, 28), kBoard);
      EXPECT_EQ(Be32(sent[0].Frame, 38), kBoard);
    }
  }
  Reset();
  Start();
  EXPECT_EQ(Offer(bad_length), 0u) << "hardware length 8";
}

// --- ARP -----------------------------------------------------------------------------------

TEST_F(Frames, AnArpRequestForOurAddressIsAnsweredAndLeftToTheServer) {
  Start(kBoard);
  // The result is 0 although the request is answered: the frame is not consumed, so the caller can
  // still pass it on.
  EXPECT_EQ(Offer(Arp(0x0806, 1, kPeerMac, kPeer, kNoMac, kBoard)), 0u);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& f = sent[0].Frame;
  EXPECT_EQ(f.size(), 44u);
  // The answer goes to the asker's MAC rather than to broadcast, and the asker's addresses become
  // the target fields.
  EXPECT_EQ(Slice(f, 0, 6), Mac(kPeerMac));
  EXPECT_EQ(Slice(f, 6, 6), Mac(kBoardMac));
  EXPECT_EQ(Be16(f, 20), 2);
  EXPECT_EQ(Slice(f, 22, 6), Mac(kBoardMac));
  EXPECT_EQ(Be32(f, 28), kBoard);
  EXPECT_EQ(Slice(f, 32, 6), Mac(kPeerMac));
  EXPECT_EQ(Be32(f, 38), kPeer);
  // Another station's address, and any request while we have none, get nothing.
  Offer(Arp(0x0806, 1, kPeerMac, kPeer, kNoMac, kBoard + 1));
  EXPECT_TRUE(TakeSent().empty());
  Reset();
  Start();
  // The target equals our own unset address of zero, so a bare comparison of the two would wrongly
  // answer.
  Offer(Arp(0x0806, 1, kPeerMac, kPeer, kNoMac, 0));
  EXPECT_TRUE(TakeSent().empty());
}

// --- ICMP echo -----------------------------------------------------------------------------

TEST_F(Frames, EchoRepliesAreTheRequestTurnedAroundWithBothChecksumsRight) {
  Start(kBoard);
  // 42 is a request with no data, 43 and 1517 need an odd byte summed and padding added, and 1519
  // is the largest taken. Rounded up to four they give 44, 44, 100, 1520 and 1520.
  for (uint32_t length : {42u, 43u, 98u, 1517u, 1519u}) {
    Bytes request = EchoRequest(kBoard, length);
    // The 0 is NetReceiveFrame's answer; Offer then gives the frame to the echo input, whose own
    // result it does not return.
    EXPECT_EQ(Offer(request, true), 0u) << length;
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << length;
    const Bytes& f = sent[0].Frame;
    EXPECT_EQ(f.size(), (length + 3) & ~3u) << length;
    EXPECT_EQ(Slice(f, 0, 6), Mac(kPeerMac));
    EXPECT_EQ(Slice(f, 6, 6), Mac(kBoardMac));
    EXPECT_EQ(f[22], 255) << "TTL";
    EXPECT_EQ(Be32(f, 26), kBoard);
    EXPECT_EQ(Be32(f, 30), kPeer);
    EXPECT_EQ(Sum(f, 14, 20), 0xFFFF) << length;
    EXPECT_EQ(f[34], 0);
    EXPECT_EQ(Sum(f, 34, length - 34), 0xFFFF) << length;
    // Bytes 34 to 37 hold type, code and checksum, which differ in a reply. From 38 on,
    // identifier, sequence and data must come back unchanged.
    EXPECT_EQ(Slice(f, 38, length - 38), Slice(request, 38, length - 38)) << length;
    for (size_t i = length; i < f.size(); i++) EXPECT_EQ(f[i], 0) << "padding " << i;
  }
}

TEST_F(Frames, EchoIdentificationsCountFromZeroAndUdpOnesFromOne) {
  Start(kBoard);
  // The agent's datagrams need the host's MAC; without it nothing would be sent.
  HostAddress = kPeer;
  std::memcpy(HostMac, kPeerMac, 6);
  for (uint16_t n = 0; n < 3; n++) {
    // Offer runs the callbacks before it returns, so each echo reply is in Sent ahead of the
    // datagram below. Even entries are therefore echoes and odd ones UDP, and the two
    // identification counters can be told apart.
    Offer(EchoRequest(kBoard, 60), true);
    NetSendAgentUdp(kPeer, 40000, reinterpret_cast<const uint8_t*>("x"), 1, false);
  }
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 6u);
  for (uint16_t n = 0; n < 3; n++) {
    EXPECT_EQ(Be16(sent[2 * n].Frame, 18), n);
    EXPECT_EQ(Be16(sent[2 * n + 1].Frame, 18), n + 1);
  }
}

TEST_F(Frames, EchoRequestsOutsideTheRulesAreNeitherAnsweredNorConsumed) {
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t received;  // 0: the frame's own length
  } cases[] = {
      {"1520 bytes", EchoRequest(kBoard, 1520), 0},
      {"another address", EchoRequest(kBoard + 1, 98), 0},
      {"IP options", EchoRequest(kBoard, 98), 0},
      {"a fragment", EchoRequest(kBoard, 98), 0},
      {"an echo reply", EchoRequest(kBoard, 98), 0},
      {"longer than received", EchoRequest(kBoard, 98), 97},
      {"total below the headers", EchoRequest(kBoard, 98), 0},
  };
  // The indices below follow the order of the table, so a case added or moved must be matched
  // here. 0x46 declares a header of six words, 24 bytes, which means options.
  cases[2].frame[14] = 0x46;
  // 0x20 in the first byte of the fragment field is the more-fragments flag.
  cases[3].frame[20] = 0x20;
  cases[4].frame[34] = 0;
  // 27 is one less than the 20-byte IP header and the 8-byte ICMP header together.
  PutBe16(cases[6].frame, 16, 27);
  for (const Case& c : cases) {
    Reset();
    Start(kBoard);
    Bytes buffer(2048, 0);
    std::memcpy(buffer.data(), c.frame.data(), c.frame.size());
    // With 97 received, the IP total of 84 plus 14 asks for 98 bytes, one more than arrived.
    uint32_t received = c.received ? c.received : uint32_t(c.frame.size());
    // Called directly, since Offer would hide the result that says whether the request was taken.
    EXPECT_EQ(NetReceiveIcmpEcho(buffer.data(), received, 0), 0u) << c.name;
    RunCallbacks();
    EXPECT_TRUE(TakeSent().empty()) << c.name;
  }
}

TEST_F(Frames, ASecondEchoRequestBeforeTheReplyIsLeftAlone) {
  Start(kBoard);
  Bytes buffer = EchoRequest(kBoard, 98);
  // The request is taken now, but its reply waits for the callback. Until RunCallbacks the single
  // copy is occupied, and the second request must not overwrite it.
  EXPECT_EQ(NetReceiveIcmpEcho(buffer.data(), 98, 0), 1u);
  Bytes second = EchoRequest(kBoard, 98, 2);
  EXPECT_EQ(NetReceiveIcmpEcho(second.data(), 98, 0), 0u);
  RunCallbacks();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Be16(sent[0].Frame, 40), 1) << "the first request's sequence";
}

// The copy ends at 1520 bytes: the largest frame taken puts its zero byte on the copy's last
// byte.  (The host build runs under the address sanitizer, whose red zone after the state is
// the guard a write past the copy would hit.)
TEST_F(Frames, TheLargestEchoTakenStaysInsideTheCopy) {
  Start(kBoard);
  Bytes request = EchoRequest(kBoard, 1519);
  // The 81 bytes added lie past the IP total of 1505. The reply must be sized by that total, not
  // by the 1600 received, and a copy running on would leave 0x77 where the zero byte is expected.
  request.resize(1600, 0x77);
  EXPECT_EQ(NetReceiveIcmpEcho(request.data(), 1600, 0), 1u);
  RunCallbacks();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Frame.size(), 1520u);
  EXPECT_EQ(sent[0].Frame[1519], 0) << "the zero after the data, inside the copy";
  EXPECT_EQ(sizeof netboot::Echo.Copy, 1520u);
}

// --- UDP input -----------------------------------------------------------------------------

TEST_F(Frames, UdpLengthsOutsideTheDatagramAreDroppedBeforeAnyPort) {
  // The payload is 18 bytes, so the right UDP length is 26, the IP total 46 and the frame 60. 27
  // is the first UDP length past the datagram, and 7 is below the UDP header itself. As 0 means
  // leave alone, 0xFFFF is the table's mark for writing a zero.
  struct Case {
    const char* name;
    uint16_t udp_length;  // 0: the right one
    int total_delta;
    uint32_t cut;
  } cases[] = {
      {"UDP length 7", 7, 0, 0},
      {"UDP length 0", 0xFFFF, 0, 0},
      {"UDP length past the datagram", 8 + 19, 0, 0},
      {"IP total past the frame", 0, 1, 0},
      {"frame cut before the payload end", 0, 0, 1},
  };
  for (const Case& c : cases) {
    Reset();
    Start(kBoard);
    HostAddress = kPeer;
    // Port and text would draw a discovery reply if the lengths were right, so silence shows that
    // the lengths are checked first.
    Bytes f = Udp(kBoardMac, kPeer, kBoard, 40000, 2224, Text("VirU PING Service!"));
    if (c.udp_length == 0xFFFF) PutBe16(f, 38, 0);
    else if (c.udp_length) PutBe16(f, 38, c.udp_length);
    PutBe16(f, 16, uint16_t(Be16(f, 16) + c.total_delta));
    f.resize(f.size() - c.cut);
    EXPECT_EQ(Offer(f), 0u) << c.name;
    EXPECT_TRUE(TakeSent().empty()) << c.name << ": no discovery reply";
    EXPECT_TRUE(AgentFrames.empty()) << c.name << ": nothing for the agent";
  }
}

TEST_F(Frames, DiscoveryIsAnsweredForItsPrefixAloneWithTheTwentyBytes) {
  // The prefix is 17 characters and text after it is ignored. The refused ones are a character
  // short, wrong in the last character, and different in case.
  struct Case {
    const char* payload;
    bool answered;
  } cases[] = {
      {"VirU PING Service", true},
      {"VirU PING Service and more", true},
      {"VirU PING Servic", false},
      {"VirU PING Servicf", false},
      {"virU PING Service", false},
  };
  for (const Case& c : cases) {
    Reset();
    Start(kBoard);
    Offer(Udp(kBroadcastMac, kPeer, 0xFFFFFFFF, 40000, 2224, Text(c.payload)));
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), c.answered ? 1u : 0u) << c.payload;
    if (c.answered) {
      // 19 characters and the closing zero make the twenty bytes.
      Bytes reply = Text("VirU ECHO VANTORIUS");
      reply.push_back(0);
      // No host MAC or ARP entry is set up, so the reply's destination MAC must come from the
      // request itself. The ports are swapped.
      ExpectOurUdp(sent[0].Frame, kPeerMac, kPeer, 2224, 40000, reply);
    }
  }
}

TEST_F(Frames, TheAgentsPortSetsTheAddressOnlyFromADatagramToUsAlone) {
  // The address is learned from the datagram's destination, so that must be a plain unicast
  // address in a frame sent to our MAC. 0xC00002FF is recognised as a broadcast only by its
  // netmask, under which the host bits are all ones.
  struct Case {
    const char* name;
    const uint8_t* mac;
    uint32_t destination;
    uint32_t netmask;
    bool learned;
  } cases[] = {
      {"unicast", kBoardMac, kBoard, 0, true},
      {"broadcast MAC", kBroadcastMac, kBoard, 0, false},
      {"another station's MAC", kOtherMac, kBoard, 0, false},
      {"limited broadcast", kBoardMac, 0xFFFFFFFF, 0, false},
      {"zero", kBoardMac, 0, 0, false},
      {"multicast", kBoardMac, 0xE0000001, 0, false},
      {"the subnet's broadcast", kBoardMac, 0xC00002FF, kNetmask, false},
      {"inside a known subnet", kBoardMac, kBoard, kNetmask, true},
  };
  for (const Case& c : cases) {
    Reset();
    NetInterfaceConfigs[0].Netmask = c.netmask;
    Start();
    Offer(Udp(c.mac, kPeer, c.destination, 40000, 2220, Text("xxxx")));
    EXPECT_EQ(NetInterfaceConfigs[0].IpAddress, c.learned ? c.destination : 0u) << c.name;
    EXPECT_EQ(IpLinesPrinted, c.learned ? 1u : 0u) << c.name;
  }
}

TEST_F(Frames, DatagramsToOurAddressGoToTheAgentWhoseAnswerSaysConsumed) {
  for (uint32_t consumes : {0u, 1u}) {
    Reset();
    Start(kBoard);
    AgentConsumes = consumes;
    Bytes f = Udp(kBoardMac, kPeer, kBoard, 40000, 2220, Text("hello"));
    // The datagram is 47 bytes. The agent must be given those, cut by the IP total, and not the 64
    // received.
    Bytes padded = f;
    padded.resize(64, 0);  // Ethernet padding is not the datagram's
    EXPECT_EQ(Offer(padded), consumes);
    ASSERT_EQ(AgentFrames.size(), 1u);
    EXPECT_EQ(AgentFrames[0], f);
  }
  // Another address's datagrams are the TCP/IP server's.
  Reset();
  Start(kBoard);
  // The agent would answer 1, so the 0 below shows that it was not asked.
  AgentConsumes = 1;
  EXPECT_EQ(Offer(Udp(kBoardMac, kPeer, kBoard + 1, 40000, 2220, Text("hello"))), 0u);
  EXPECT_TRUE(AgentFrames.empty());
}

// --- UDP output ----------------------------------------------------------------------------

TEST_F(Frames, TheAgentsDatagramsGoToItsHostOrIntoTheRemoteRing) {
  Start(kBoard);
  Bytes payload = Text("packet");
  NetSendAgentUdp(kPeer, 40000, payload.data(), uint32_t(payload.size()), false);
  EXPECT_TRUE(TakeSent().empty()) << "no host MAC yet";
  HostAddress = kPeer;
  std::memcpy(HostMac, kPeerMac, 6);
  NetSendAgentUdp(kPeer, 40000, payload.data(), uint32_t(payload.size()), false);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectOurUdp(sent[0].Frame, kPeerMac, kPeer, 2220, 40000, payload);
  // The last argument sends the payload to the ring instead of the wire: no frame is built, and
  // the ports and address travel beside the data.
  NetSendAgentUdp(kPeer, 40000, payload.data(), uint32_t(payload.size()), true);
  EXPECT_TRUE(TakeSent().empty());
  ASSERT_EQ(Queued.size(), 1u);
  EXPECT_EQ(Queued[0].Data, payload);
  EXPECT_EQ(Queued[0].LocalPort, 2220u);
  EXPECT_EQ(Queued[0].RemotePort, 40000u);
  EXPECT_EQ(Queued[0].RemoteAddress, kPeer);
}

TEST_F(Frames, NothingIsSentWithoutAnAddressAPortOrAKnownNextHop) {
  Start();
  // The host is made known first, so that the calls below fail for the reason under test and not
  // for lack of a MAC.
  HostAddress = kPeer;
  std::memcpy(HostMac, kPeerMac, 6);
  Bytes p = Text("p");
  NetSendUdp(p.data(), 1, 2220, 40000, kPeer, nullptr);
  NetInterfaceConfigs[0].IpAddress = kBoard;
  NetSendUdp(p.data(), 1, 2220, 0, kPeer, nullptr);
  // A MAC is passed, yet from this port it does not replace an ARP entry. The same MAC and address
  // from port 2224 are sent below.
  NetSendUdp(p.data(), 1, 2221, 69, kPeer + 5, kOtherMac);  // not in the ARP cache
  EXPECT_TRUE(TakeSent().empty());
  NetSendUdp(p.data(), 1, 2224, 40000, kPeer + 5, kOtherMac);  // discovery: the caller's
  EXPECT_EQ(TakeSent().size(), 1u);
}

// --- helpers -------------------------------------------------------------------------------

TEST_F(Frames, TheChecksumFoldsItsCarriesAndRefusesOddLengths) {
  const uint8_t words[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The words add up to 0x2DDF0; folding the carry gives 0xDDF2, whose complement is 0x220D.
  EXPECT_EQ(InternetChecksum(words, 8), 0x220D);
  EXPECT_EQ(InternetChecksum(words, 7), 0);
  EXPECT_EQ(InternetChecksum(words, 0), 0);
  const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  // 0xFFFF twice is 0x1FFFE, which folds to 0xFFFF and complements to 0. A result of 0 can thus be
  // a right checksum as well as a refusal.
  EXPECT_EQ(InternetChecksum(ones, 4), 0);
}

TEST_F(Frames, TheCurrentInterfaceIsOneOfFive) {
  // 1 reports a refusal: indices run from 0 to 4, and the current interface stays as it was.
  EXPECT_EQ(NetSetCurrentInterface(5, 1), 1u);
  EXPECT_EQ(NetGetCurrentInterface(), 0u);
  // A zero second argument is accepted with 0 but does not switch the interface.
  EXPECT_EQ(NetSetCurrentInterface(1, 0), 0u);
  EXPECT_EQ(NetGetCurrentInterface(), 0u);
  EXPECT_EQ(NetSetCurrentInterface(4, 1), 0u);
  EXPECT_EQ(NetGetCurrentInterface(), 4u);
}

}  // namespace
