// The socket table, the lookup tree and the socket calls' argument rules.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tcpip/core/socket/tf_socket.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);

// In the 16-byte address, byte 1 is the family, the port is at offset 2 and the IPv4 address at
// offset 4.
Bytes sockaddr(uint16_t port, uint32_t address) {
  Bytes a(16);
  tfSocketAddressPut(a.data(), port, address);
  return a;
}

// Each test has one interface with kNode. The helpers make datagram sockets, bind them with a
// chosen reuse setting, and ask the lookup tree which socket would receive a datagram.
struct SocketFixture : ::testing::Test {
  FrameHarness h;
  void SetUp() override { ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0); }
  int32_t udp() { return tfSocket(2, 2, 0); }
  int32_t bindTo(int32_t d, uint16_t port, uint32_t address, bool reuse) {
    // The reuse option is written even when it is off, and before the bind, because the bind is
    // where the conflict is judged.
    uint32_t on = reuse ? 1 : 0;
    EXPECT_EQ(tfSetSockOpt(d, 0xFFFF, 0x0004, &on, 4), 0);
    Bytes a = sockaddr(port, address);
    return tfBind(d, a.data(), 16);
  }
  // The socket the tree finds, by descriptor (-1: none); the lookup's reference is dropped.
  int32_t find(uint16_t port, uint32_t address, uint16_t flags = 0) {
    // Protocol 17 is UDP, and the two zeros leave the peer's port and address open.
    StackSocket* s = tfSocketLookup(17, address, port, 0, 0, flags);
    if (!s) return -1;
    int32_t d = s->descriptor;
    tfSocketRelease(s);
    return d;
  }
};
}  // namespace

TEST_F(SocketFixture, DescriptorsGoRoundRobinAndTheTableHasALimit) {
  std::vector<int32_t> ds;
  // Descriptors are handed out upward from a moving position, not from the lowest free slot. That
  // is why closing 5 does not bring it back in the next call, which gives 10.
  for (int i = 0; i < 10; ++i) ds.push_back(udp());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ds[i], i);
  ASSERT_EQ(tfClose(5), 0);
  EXPECT_EQ(udp(), 10) << "a freed descriptor waits its turn";
  EXPECT_EQ(tfClose(5), -1);
  EXPECT_EQ(tfGetSocketError(5), TF_EBADF);
  int32_t made = 10;  // 0-4 and 6-10
  while (udp() >= 0) ++made;
  // Ten sockets are open before the loop. It adds 11 to 319, which makes 319 in all, then wraps
  // round to the free slot 5 and reaches 320.
  EXPECT_EQ(made, 320);
  EXPECT_EQ(tfGetSocketError(-1), TF_EMFILE) << "no descriptor: the table-wide error word";
  ASSERT_EQ(tfClose(7), 0);
  EXPECT_EQ(udp(), 7) << "after the table wrapped, the one free slot";
}

TEST_F(SocketFixture, SocketTypesAndProtocols) {
  // The last field is the protocol the socket ends up with: 0 becomes 17 for type 2 and 255 for
  // type 3, while a protocol that is given and accepted is kept.
  struct Row { int32_t family, type, protocol, error; uint8_t made; } rows[] = {
      {2, 2, 6, TF_EPROTONOSUPPORT, 0},  {2, 1, 17, TF_EPROTONOSUPPORT, 0},
      {2, 2, 1, TF_EPROTONOSUPPORT, 0},  {2, 3, 58, TF_EPROTONOSUPPORT, 0},
      {2, 4, 0, TF_EPROTONOSUPPORT, 0},  {7, 2, 0, TF_EAFNOSUPPORT, 0},
      {2, 2, 0, 0, 17},                  {2, 2, 17, 0, 17},
      {2, 3, 0, 0, 255},                 {2, 3, 1, 0, 1},
      {2, 3, 89, 0, 89},
  };
  for (auto& r : rows) {
    int32_t d = tfSocket(r.family, r.type, r.protocol);
    if (r.error) {
      EXPECT_EQ(d, -1) << r.family << "," << r.type << "," << r.protocol;
      // A failed creation leaves no descriptor to ask, so the error is read with -1.
      EXPECT_EQ(tfGetSocketError(-1), r.error) << r.family << "," << r.type << "," << r.protocol;
      continue;
    }
    ASSERT_GE(d, 0);
    StackSocket* s = tfSocketFromDescriptor(d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->protocol, r.made);
    if (r.type == 3) {
      EXPECT_EQ(s->localPort, TF_RAW_PORT);
      EXPECT_EQ((s->optionFlags & TF_SO_HDRINCL) != 0, r.made == 255) << "header included only for the default raw protocol";
    }
    tfSocketRelease(s);
  }
}

TEST_F(SocketFixture, ReuseAddressRulesForDatagramSockets) {
  struct Row { const char* what; bool firstReuse, secondReuse; uint32_t secondAddress; int32_t result; } rows[] = {
      {"neither", false, false, 0, -1},
      {"only the second", false, true, 0, -1},
      {"only the first", true, false, 0, -1},
      {"both", true, true, 0, 0},
      {"both, a specific address beside the any-address", true, true, kNode, 0},
  };
  // Each row gets a port of its own, so no bind from an earlier row can affect the result.
  uint16_t port = 5000;
  for (auto& r : rows) {
    int32_t a = udp(), b = udp();
    ASSERT_EQ(bindTo(a, port, 0, r.firstReuse), 0) << r.what;
    EXPECT_EQ(bindTo(b, port, r.secondAddress, r.secondReuse), r.result) << r.what;
    if (r.result) {
      EXPECT_EQ(tfGetSocketError(b), TF_EADDRINUSE) << r.what;
    }
    tfClose(a);
    tfClose(b);
    ++port;
  }
  int32_t c = udp();
  Bytes foreign = sockaddr(7, ip4(198, 51, 100, 1));
  EXPECT_EQ(tfBind(c, foreign.data(), 16), -1);
  EXPECT_EQ(tfGetSocketError(c), TF_EADDRNOTAVAIL);
  // The address itself is well formed; only the length of 8 passed to the bind is wrong.
  Bytes shortAddress = sockaddr(7, 0);
  EXPECT_EQ(tfBind(c, shortAddress.data(), 8), -1);
  EXPECT_EQ(tfGetSocketError(c), TF_EINVAL);
  // Byte 1 is the family. With 5 in place of 2, and the full length of 16, the family check is the
  // one that refuses.
  shortAddress[1] = 5;
  EXPECT_EQ(tfBind(c, shortAddress.data(), 16), -1);
  EXPECT_EQ(tfGetSocketError(c), TF_EAFNOSUPPORT);
}

TEST_F(SocketFixture, LookupPrefersTheSpecificAddressAndFallsBackToPortFFFF) {
  int32_t any = udp(), specific = udp(), wild = udp();
  ASSERT_EQ(bindTo(any, 7000, 0, true), 0);
  ASSERT_EQ(bindTo(specific, 7000, kNode, true), 0);
  EXPECT_EQ(find(7000, kNode), specific);
  EXPECT_EQ(find(7000, ip4(192, 0, 2, 255)), any);
  EXPECT_EQ(find(7000, ip4(192, 0, 2, 255), TF_LOOKUP_NO_ANY), -1);
  EXPECT_EQ(find(7001, kNode), -1);
  ASSERT_EQ(bindTo(wild, 0xFFFF, 0, false), 0);
  EXPECT_EQ(find(7001, kNode), wild) << "an unbound port goes to the socket of every port";
  // The socket on port 0xFFFF is a last resort: it takes nothing from a port that has a matching
  // socket.
  EXPECT_EQ(find(7000, kNode), specific);
  // The chain's head leaves the tree: the next member becomes the node for the key.
  StackSocket* head = tfSocketLookup(17, 0, 7000, 0, 0, TF_LOOKUP_CHAIN_HEAD);
  ASSERT_NE(head, nullptr);
  // The first socket bound to port 7000 heads the chain, so closing it tests the hand-over to the
  // next member.
  EXPECT_EQ(head->descriptor, any);
  tfSocketRelease(head);
  ASSERT_EQ(tfClose(any), 0);
  EXPECT_EQ(find(7000, kNode), specific);
  EXPECT_EQ(find(7000, ip4(192, 0, 2, 255)), wild) << "no any-address socket on 7000 any more";
}

TEST_F(SocketFixture, TreeStaysSearchableThroughManyInsertionsAndRemovals) {
  // Enough sockets to force rotations on both sides, then removal in an interleaved order.
  std::vector<int32_t> ds;
  for (uint16_t i = 0; i < 200; ++i) {
    int32_t d = udp();
    // 37 and 200 have no common factor, so the 200 steps hit each port from 1000 to 1199 once, in
    // scattered order: 1000, 1037, 1074, 1111, 1148, 1185, 1022 and so on. No two binds collide,
    // though reuse is off.
    ASSERT_EQ(bindTo(d, static_cast<uint16_t>(1000 + (i * 37) % 200), 0, false), 0);
    ds.push_back(d);
  }
  std::set<uint16_t> closed;
  // Every third socket is closed, 67 in all, which leaves 133 to be found.
  for (uint16_t i = 0; i < 200; i += 3) {
    tfClose(ds[i]);
    closed.insert(static_cast<uint16_t>(1000 + (i * 37) % 200));
  }
  for (uint16_t p = 1000; p < 1200; ++p) {
    // No socket is bound to port 0xFFFF here, so a closed port has nothing to fall back on and
    // must give -1.
    EXPECT_EQ(find(p, kNode) >= 0, !closed.count(p)) << p;
  }
}

TEST_F(SocketFixture, EphemeralPortsAreUnpredictableAndRunOut) {
  // The shift-register generator is put back into one state before every choice; the port still
  // differs, because it does not come from that generator.
  std::set<uint16_t> seen;
  for (int i = 0; i < 4; ++i) {
    tfRandomSeed(0x1234, 0x5678);
    int32_t d = udp();
    ASSERT_EQ(bindTo(d, 0, 0, false), 0);
    StackSocket* s = tfSocketFromDescriptor(d);
    // The range is 0xC000 to 0xFFFE. 0xFFFF is left out because a socket bound to it receives for
    // every port.
    EXPECT_GE(s->localPort, 0xC000);
    EXPECT_LT(s->localPort, 0xFFFF);
    seen.insert(s->localPort);
    tfSocketRelease(s);
    // Closing the socket frees its port before the next round, so a different port is not merely
    // the result of the earlier one being taken.
    tfClose(d);
  }
  // Two different ports among the four are enough, so an occasional repeat does not fail the test.
  EXPECT_GT(seen.size(), 1u);

  // Every port of the range bound: the choice gives 0 and the socket keeps its port.
  tfSocketCounts.socketLimit = 20000;
  std::vector<StackSocket*> holders;
  int32_t error = 0;
  // The loop fills all 16383 ports, far more than the 320 sockets the table normally allows, hence
  // the raised limit.
  for (uint32_t p = 0xC000; p < 0xFFFF; ++p) {
    StackSocket* s = tfSocketAlloc(17, &error);
    ASSERT_NE(s, nullptr) << p;
    // The port is set by hand and the socket put into the tree directly, so the port chooser takes
    // no part in filling the range.
    s->localPort = static_cast<uint16_t>(p);
    ASSERT_EQ(tfSocketBindInsert(s, 0), 0);
    // tfSocketAlloc returns the socket locked, so the lock is released here before the next one is
    // made.
    tfUnlock(&s->lock);
    holders.push_back(s);
  }
  StackSocket* last = tfSocketAlloc(17, &error);
  ASSERT_NE(last, nullptr);
  // 1234 lies outside the range, so a failed choice that still wrote a port would show.
  last->localPort = 1234;
  EXPECT_EQ(tfPickEphemeralPort(last, 0), 0);
  EXPECT_EQ(last->localPort, 1234);
  tfSocketFree(last);
}

TEST_F(SocketFixture, OptionAndCallErrors) {
  int32_t d = udp();
  uint32_t linger[2] = {0, 0};
  // The linger value is two 32-bit words. A length of 4 is refused rather than answered with half
  // the value, and 8 is accepted.
  int32_t length = 4;
  EXPECT_EQ(tfGetSockOpt(d, 0xFFFF, 0x0080, linger, &length), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EINVAL);
  length = 8;
  EXPECT_EQ(tfGetSockOpt(d, 0xFFFF, 0x0080, linger, &length), 0);
  EXPECT_EQ(linger[0], 0u);
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(tfSend(d, data, 4, 0), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_ENOTCONN);
  Bytes peer = sockaddr(9, ip4(192, 0, 2, 11));
  ASSERT_EQ(tfConnect(d, peer.data(), 16), 0);
  // Once the socket is connected, giving a destination is an error even when it is the connected
  // peer itself.
  EXPECT_EQ(tfSendTo(d, data, 4, 0, peer.data(), 16), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EISCONN);
  // An unknown option at a known level and an unknown level give the same error, while a negative
  // level counts as an invalid argument.
  EXPECT_EQ(tfSetSockOpt(d, 0xFFFF, 0x7777, data, 4), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_ENOPROTOOPT);
  EXPECT_EQ(tfSetSockOpt(d, 77, 1, data, 4), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_ENOPROTOOPT);
  EXPECT_EQ(tfSetSockOpt(d, -2, 1, data, 4), -1);
  EXPECT_EQ(tfGetSocketError(d), TF_EINVAL);
  EXPECT_EQ(tfIoctl(700, 2, data), -1);
  EXPECT_EQ(tfGetSocketError(700), TF_EBADF) << "descriptor 700 is outside the table";
  uint8_t name[16];
  int32_t name_length = 16;
  ASSERT_EQ(tfGetPeerName(d, name, &name_length), 0);
  EXPECT_EQ(tfGet16(name + 2), 9);
  EXPECT_EQ(tfGet32(name + 4), ip4(192, 0, 2, 11));
}

TEST_F(SocketFixture, InterfaceListRecordsNeedRoomBeyondTheirEnd) {
  int32_t d = udp();
  // A link record takes 36 bytes and an address record 32. A record is written only if the room is
  // greater than its end: 36 bytes hold nothing, 37 hold the first record, 68 still only the
  // first, and 69 both.
  struct Row { uint32_t room; uint32_t written; } rows[] = {
      {36, 0}, {37, 36}, {68, 36}, {69, 68}, {1000, 0 /* whole list, checked below */}};
  for (auto& r : rows) {
    std::vector<uint8_t> buffer(r.room, 0xEE);
    // The argument is a 4-byte room followed directly by the buffer pointer. The pointer may be
    // unaligned at offset 4, so it is copied with memcpy. The call overwrites the room with the
    // number of bytes written.
    uint8_t argument[4 + sizeof(void*)];
    uint8_t* p = buffer.data();
    std::memcpy(argument, &r.room, 4);
    std::memcpy(argument + 4, &p, sizeof p);
    ASSERT_EQ(tfIoctl(d, 8, argument), 0);
    uint32_t written;
    std::memcpy(&written, argument, 4);
    if (r.room < 1000) {
      EXPECT_EQ(written, r.written) << r.room;
      continue;
    }
    // The loopback (with 127.0.0.1) and et0 (with its address), in that order or the other.
    EXPECT_EQ(written, 2u * (36 + 32));
    bool found = false;
    for (uint32_t at = 0; at < written;) {
      // Byte 17 is the family of the record's address, and 18 marks a link record. It also decides
      // how far to step to the next record, 36 or 32 bytes.
      bool link = buffer[at + 17] == 18;
      if (link && std::string(reinterpret_cast<char*>(&buffer[at])) == "et0") {
        EXPECT_EQ(buffer[at + 16], 20);
        EXPECT_EQ(buffer[at + 21], 3) << "name length";
        EXPECT_EQ(buffer[at + 22], 6) << "address length";
        EXPECT_EQ(std::memcmp(&buffer[at + 24], "et0", 3), 0);
        // The hardware address follows the name without padding: 24 + 3 letters of "et0" = 27.
        EXPECT_EQ(std::memcmp(&buffer[at + 27], h.mac, 6), 0);
        // The interface's address record comes straight after its link record, 36 bytes on, with
        // the IPv4 address at offset 20 within it.
        EXPECT_EQ(tfGet32(&buffer[at + 36 + 20]), kNode);
        found = true;
      }
      at += link ? 36 : 32;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(SocketFixture, SelectReportsReadinessAndAnEmptySlot) {
  int32_t d = udp();
  int record;
  EXPECT_EQ(tfSocketSelect(d, &record, 7), 2) << "writable, nothing to read";
  EXPECT_EQ(tfSocketSelectCancel(d, 7), 2);
  // Slot 300 lies inside the table of 320 but holds no socket. The answer 3 has the writable bit 2
  // and the other bit set, so a caller is not left waiting on a socket that does not exist.
  EXPECT_EQ(tfSocketSelect(300, &record, 3), 3) << "an empty slot";
}
