// The routing queries against dumps of Linux's own stack in the server's big-endian layout
// (rtnl_dump.py), one and several messages per datagram, with `ip -j`'s view of the same
// namespace as the answer; and against datagrams made by hand that lie about their lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "probe/lib/pb_byteorder.h"
#include "probe/supervisor/net_settings_rtnl.h"
#include "tests/unit/probe_lib/fake_port.h"
#include "tests/unit/supervisor_config/playback.h"

namespace {

uint32_t hex(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

// Runs each test once per form of the recorded dumps; the parameter is the file suffix, so "one"
// loads link.one, addr.one and route.one.
class RtnlTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fake::reset();
    playback::reset();
    std::string form = GetParam();
    for (auto [type, name] : {std::pair<uint16_t, const char*>{RTNL_GETLINK, "link"},
                              {RTNL_GETADDR, "addr"}, {RTNL_GETROUTE, "route"}}) {
      playback::port.answers[type] = playback::load(playback::fixtures() + "/" + name + "." + form);
      // A missing file loads as no datagrams at all, so it stops the test here and not later as an
      // interface that was not found.
      ASSERT_FALSE(playback::port.answers[type].empty()) << name << "." << form;
    }
    want = playback::expected();
    // The six are index, address, prefix, gateway, output and mac. A key that is missing would
    // come out of want[] as an empty text, on which std::stoi throws.
    ASSERT_EQ(want.size(), 6u);
  }
  std::map<std::string, std::string> want;
};

TEST_P(RtnlTest, AnswersAgreeWithIp) {
  int32_t index = rtnl_interface_index("et0");
  EXPECT_EQ(index, std::stoi(want["index"]));
  // "et" is the beginning of "et0", so this holds only while names are compared whole.
  EXPECT_EQ(rtnl_interface_index("et"), -1);

  uint32_t address = 0, mask = 0;
  EXPECT_EQ(rtnl_address_attribute(index, RTNL_ADDR_ADDRESS, &address), 0);
  EXPECT_EQ(address, hex(want["address"])) << "the primary address, never the secondary";
  EXPECT_EQ(rtnl_address_attribute(index, RTNL_NETMASK_ATTRIBUTE, &mask), 0);
  EXPECT_EQ(mask, rtnl_prefix_mask(uint32_t(std::stoi(want["prefix"]))));

  uint32_t gateway = 0, output = 0;
  EXPECT_EQ(rtnl_default_gateway(&gateway, &output), 0);
  EXPECT_EQ(gateway, hex(want["gateway"]));
  EXPECT_EQ(output, uint32_t(std::stoi(want["output"])));

  uint8_t mac[8] = {};
  uint32_t copied = 0;
  EXPECT_EQ(rtnl_link_attribute(index, RTNL_LINK_ADDRESS, mac, 6, &copied), 0);
  char text[13];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // text[12], which is why 6 bytes need 13 characters.
  for (int i = 0; i < 6; i++) snprintf(text + 2 * i, 3, "%02x", mac[i]);
  EXPECT_EQ(copied, 6u);
  EXPECT_EQ(std::string(text), want["mac"]);
  // At most the buffer's length is copied.
  uint8_t two[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(rtnl_link_attribute(index, RTNL_LINK_ADDRESS, two, 2, &copied), 0);
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(two[2], 0xEE);

  // An interface without addresses finds none; every query closed its socket.
  EXPECT_EQ(rtnl_address_attribute(999, RTNL_ADDR_ADDRESS, &address), -1);
  EXPECT_EQ(playback::port.opens, playback::port.closes);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, RtnlTest, ::testing::Values("one", "many"));

// Each row gives a request's whole length and the body behind its 16-byte header, so the link
// request has 32 - 16 = 16 body bytes. The flags 0x301 are netlink's request bit 1 with the dump
// bits 0x300.
TEST(RtnlRequests, DumpRequestsAreBigEndianWithTheDumpFlags) {
  struct row {
    uint32_t (*make)(uint8_t*, uint32_t);
    uint32_t length;
    uint16_t type;
    std::vector<uint8_t> body;
  } rows[] = {
      {[](uint8_t* o, uint32_t p) { return rtnl_link_request(o, p); }, 32, RTNL_GETLINK,
       {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {[](uint8_t* o, uint32_t p) { return rtnl_address_request(o, p); }, 24, RTNL_GETADDR,
       {2, 0, 0, 253, 0, 0, 0, 0}},
      {[](uint8_t* o, uint32_t p) { return rtnl_route_request(o, p); }, 28, RTNL_GETROUTE,
       {2, 0, 0, 0, 254, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    uint8_t m[32];
    // Filled with 0xAA so that a byte the builder fails to write shows up as a wrong value; 32
    // bytes hold the longest of the three requests.
    memset(m, 0xAA, sizeof m);
    ASSERT_EQ(r.make(m, 0x01020304), r.length);
    EXPECT_EQ(pb_be32_load(m), r.length);
    EXPECT_EQ(pb_be16_load(m + 4), r.type);
    EXPECT_EQ(pb_be16_load(m + 6), 0x301);
    EXPECT_EQ(pb_be32_load(m + 8), 0u);
    EXPECT_EQ(pb_be32_load(m + 12), 0x01020304u);
    EXPECT_EQ(std::vector<uint8_t>(m + 16, m + r.length), r.body) << r.type;
  }
}

// A message from its type, body and attributes, in the server's layout.
playback::datagram message(uint16_t type, std::vector<uint8_t> body,
                           std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attributes = {}) {
  // The 16 header bytes stand first as zeros; length and type are filled in at the end, when the
  // size is known, and the flags, sequence and port stay 0.
  playback::datagram m(16, 0);
  m.insert(m.end(), body.begin(), body.end());
  for (auto& [t, payload] : attributes) {
    uint8_t head[4];
    // An attribute's length counts its 4-byte head but not the padding: a 5-byte payload gives 9
    // and is followed by three zeros.
    pb_be16_store(head, uint16_t(4 + payload.size()));
    pb_be16_store(head + 2, t);
    m.insert(m.end(), head, head + 4);
    m.insert(m.end(), payload.begin(), payload.end());
    while (m.size() % 4) m.push_back(0);
  }
  // The message's length does count the padding, so a message with attributes can be followed
  // directly by another one in the same datagram.
  pb_be32_store(m.data(), uint32_t(m.size()));
  pb_be16_store(m.data() + 4, type);
  return m;
}

// The 16-byte link body: the family 2 in its first byte and the interface index, big-endian, at
// bytes 4 to 7.
std::vector<uint8_t> link_body(int32_t index) {
  std::vector<uint8_t> b(16, 0);
  b[0] = 2;
  pb_be32_store(b.data() + 4, uint32_t(index));
  return b;
}

class RtnlHandMade : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    playback::reset();
  }
};

// The error's body is a big-endian signed word, so FF FF FF EA reads as -22. Each query prints the
// name of its own request, and the expected output follows the order of the three calls.
TEST_F(RtnlHandMade, ErrorAnswersArePrintedAndFindNothing) {
  playback::datagram error = message(RTNL_ERROR, {0xFF, 0xFF, 0xFF, 0xEA});  // -22
  playback::port.answers[RTNL_GETLINK] = {error};
  playback::port.answers[RTNL_GETADDR] = {error};
  playback::port.answers[RTNL_GETROUTE] = {error};
  uint32_t v = 0, w = 0;
  EXPECT_EQ(rtnl_interface_index("et0"), -1);
  EXPECT_EQ(rtnl_address_attribute(3, 1, &v), -1);
  EXPECT_EQ(rtnl_default_gateway(&v, &w), -1);
  EXPECT_EQ(fake::take_output(),
            "RTM_GETLINK error -22\nRTM_GETADDR error -22\nRTM_GETROUTE error -22\n");
}

// The good message is 40 bytes: 16 of header, 16 of body and one 8-byte attribute, whose length
// field is therefore at byte 32. The rows spoil either the message's length at byte 0 or that
// field, in turn too large and smaller than the head it must cover.
TEST_F(RtnlHandMade, LengthsBeyondTheDatagramEndTheWalk) {
  playback::datagram good = message(RTNL_NEWLINK, link_body(4), {{3, {'e', 't', '0', 0}}});
  struct row {
    const char* what;
    playback::datagram d;
  } rows[] = {
      // The message claims more than arrived: it is not read.
      {"message past the end", [&] { auto d = good; pb_be32_store(d.data(), 4000); return d; }()},
      {"message below its header", [&] { auto d = good; pb_be32_store(d.data(), 8); return d; }()},
      {"attribute past the message", [&] { auto d = good; pb_be16_store(d.data() + 32, 200); return d; }()},
      {"attribute below its head", [&] { auto d = good; pb_be16_store(d.data() + 32, 2); return d; }()},
      {"body cut short", message(RTNL_NEWLINK, {2, 0, 0})},
      {"a few bytes", playback::datagram{0, 0, 0}},
  };
  // Both link queries are tried on each row, by name and by index, since each has to walk the same
  // damaged datagram.
  for (const row& r : rows) {
    playback::port.answers[RTNL_GETLINK] = {r.d};
    EXPECT_EQ(rtnl_interface_index("et0"), -1) << r.what;
    uint8_t mac[6];
    EXPECT_EQ(rtnl_link_attribute(4, 3, mac, 6, nullptr), -1) << r.what;
  }
  // The unspoiled message is found, so the failures above come from the lengths and not from the
  // way the message was built.
  playback::port.answers[RTNL_GETLINK] = {good};
  EXPECT_EQ(rtnl_interface_index("et0"), 4);
}

TEST_F(RtnlHandMade, DefaultRouteNeedNotComeFirst) {
  std::vector<uint8_t> net(12, 0), def(12, 0);
  net[0] = def[0] = 2;
  net[1] = 24;
  playback::datagram both = message(RTNL_NEWROUTE, net, {{1, {192, 0, 2, 0}}, {4, {0, 0, 0, 3}}});
  playback::datagram d = message(RTNL_NEWROUTE, def, {{5, {192, 0, 2, 1}}, {4, {0, 0, 0, 3}}});
  both.insert(both.end(), d.begin(), d.end());
  playback::port.answers[RTNL_GETROUTE] = {both};
  uint32_t gateway = 0, output = 0;
  EXPECT_EQ(rtnl_default_gateway(&gateway, &output), 0);
  EXPECT_EQ(gateway, 0xC0000201u);
  EXPECT_EQ(output, 3u);
  // A default route without a gateway gives -1 and what it had.
  playback::port.answers[RTNL_GETROUTE] = {message(RTNL_NEWROUTE, def, {{4, {0, 0, 0, 3}}})};
  EXPECT_EQ(rtnl_default_gateway(&gateway, &output), -1);
  // gateway still held 0xC0000201 from the query before, so the 0 shows that a failed query
  // overwrites it too.
  EXPECT_EQ(gateway, 0u);
}

// The ends matter most: 0 must give an empty mask, though shifting a 32-bit word by 32 is
// undefined in C++, and a prefix above 32, here 40, counts as 32.
TEST(RtnlMask, PrefixLengths) {
  struct { uint32_t prefix, mask; } rows[] = {
      {0, 0}, {1, 0x80000000u}, {24, 0xFFFFFF00u}, {31, 0xFFFFFFFEu}, {32, 0xFFFFFFFFu}, {40, 0xFFFFFFFFu}};
  for (auto r : rows) EXPECT_EQ(rtnl_prefix_mask(r.prefix), r.mask) << r.prefix;
}

}  // namespace
