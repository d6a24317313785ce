// Asynchronous framing: the FCS-16's known answers, escaping and chunks on the way out, and
// on the way in the ACCM filter, header insertion, bad and short frames, and "CLIENT".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
constexpr uint32_t kAddress = ip4(198, 51, 100, 1);

TEST(ppp_framer, FcsKnownAnswers) {
  const char* check = "123456789";
  uint16_t fcs = tfPppFcs16(TF_PPP_FCS_INITIAL, reinterpret_cast<const uint8_t*>(check), 9);
  EXPECT_EQ(static_cast<uint16_t>(~fcs), 0x906E);
  // The frame with its complemented FCS, low byte first, leaves the good-frame residue.
  Bytes frame(check, check + 9);
  frame.push_back(static_cast<uint8_t>(~fcs));
  frame.push_back(static_cast<uint8_t>(static_cast<uint16_t>(~fcs) >> 8));
  EXPECT_EQ(tfPppFcs16(TF_PPP_FCS_INITIAL, frame.data(), static_cast<uint32_t>(frame.size())), TF_PPP_FCS_GOOD);
  EXPECT_EQ(pppTestFcs(frame), 0xF0B8);
  // The table agrees with the bitwise form for every byte value.
  for (int b = 0; b < 256; ++b) {
    Bytes one{static_cast<uint8_t>(b), 0x5A};
    EXPECT_EQ(tfPppFcs16(0xFFFF, one.data(), 2), pppTestFcs(one)) << b;
  }
}

// Every frame the link sends reads back with a good FCS, with every control character, 0x7D
// and 0x7E escaped (LCP goes out under the full map), in chunks of the configured size whose
// last alone carries the last-segment flag.
TEST(ppp_framer, ChunksAndEscapes) {
  for (uint16_t chunk : {1, 5, 1500}) {
    PppLine l;
    l.add(false);
    ASSERT_EQ(l.option(0, TF_PPP_LOCAL, TF_PPP_CHUNK_SIZE, be16(chunk)), 0);
    // A magic number and a map full of bytes that need escaping.
    ASSERT_EQ(l.option8(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MAGIC, 1), 0);
    ASSERT_EQ(l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_ACCM, be32(0x7E7D0011)), 0);
    EXPECT_EQ(l.configure(kAddress), TF_EINPROGRESS);
    Bytes line = l.line;
    std::vector<PppFrame> f = l.frames();
    ASSERT_EQ(f.size(), 1u) << chunk;
    EXPECT_TRUE(f[0].fcsGood);
    EXPECT_EQ(f[0].protocol, TF_PPP_PROTOCOL_LCP);
    for (size_t i = 1; i + 1 < line.size(); ++i) {
      EXPECT_FALSE(line[i] < 0x20 || line[i] == 0x7E) << "raw byte " << int(line[i]) << " at " << i;
    }
    EXPECT_EQ(line.front(), 0x7E);
    EXPECT_EQ(line.back(), 0x7E);
    ASSERT_FALSE(l.chunks.empty());
    if (chunk == 1) {
      EXPECT_EQ(l.chunks.size(), line.size());
    }
    for (size_t i = 0; i < l.chunks.size(); ++i) {
      EXPECT_LE(l.chunks[i], chunk);
      EXPECT_EQ(l.lastFlags[i], i + 1 == l.chunks.size() ? 1 : 0);
    }
    EXPECT_EQ(tfCounterValue(l.ifp->octetsOut), line.size());
  }
}

// What this end asked to have escaped arrives escaped, so a bare control character of the map
// was put in by the line: it is dropped, while its escaped form is data.
TEST(ppp_framer, ReceiveMapDropsBareControlCharacters) {
  struct Row {
    const char* name;
    bool ask;       // ask for `map` (else the default, every control character)
    uint32_t map;
    bool accepted;  // the request with a bare 0x11 inside reads as good
  } rows[] = {
      {"bit 17 asked", true, 0x00020000, true},
      {"map asked without bit 17", true, 0x00000000, false},
      {"default map", false, 0, true},
  };
  for (const Row& r : rows) {
    PppLine l;
    l.add(true);
    if (r.ask) {
      ASSERT_EQ(l.option(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_ACCM, be32(r.map)), 0);
    }
    l.configure(kAddress);
    // The magic number 0x11223311 goes escaped: both of its 0x11 bytes are data.
    Bytes request = pppPacket(1, 7, pppOption(5, be32(0x11223311)));
    // The peer escapes what the link asked for (and 0x11 always).
    Bytes wire = pppTestFrame(TF_PPP_PROTOCOL_LCP, request, r.ask ? r.map | 0x00020000 : 0xFFFFFFFFu);
    const Bytes escaped{0x7D, 0x31};
    ASSERT_NE(std::search(wire.begin(), wire.end(), escaped.begin(), escaped.end()), wire.end());
    wire.insert(wire.begin() + 3, 0x11);  // and a bare one the line added
    uint32_t errors = l.ifp->inErrors;
    l.feed(wire);
    bool acked = false;
    for (const PppControl& c : pppControls(l.frames(), TF_PPP_PROTOCOL_LCP)) {
      if (c.code == 2 && c.identifier == 7) {
        acked = true;
        EXPECT_EQ(c.data, pppOption(5, be32(0x11223311))) << r.name;
      }
    }
    EXPECT_EQ(acked, r.accepted) << r.name;
    EXPECT_EQ(l.ifp->inErrors - errors, r.accepted ? 0u : 1u) << r.name;
  }
}

// A peer may leave out 0xFF 0x03 and send a one-byte protocol: the link puts the full header
// back before it dispatches.
TEST(ppp_framer, CompressedHeadersAreCompleted) {
  PppLine l;
  l.add(true);
  l.configure(kAddress);
  pppOpenLcp(l);
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  // An unknown protocol with an odd low byte, sent with both compressions, is rejected with
  // its full number.
  l.feed(pppTestFrame(0x0081, Bytes{1, 2, 3}, 0xFFFFFFFFu, true, true));
  std::vector<PppControl> c = pppControls(l.frames(), TF_PPP_PROTOCOL_LCP);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].code, 8);
  EXPECT_EQ(c[0].data, (be16(0x0081) + Bytes{1, 2, 3}));
  EXPECT_EQ(l.ifp->inUnknownProtocol, 1u);
}

// Frames with a bad FCS, and frames too short for the header and FCS, are input errors; the
// link stays up and answers nothing.
TEST(ppp_framer, BadAndShortFramesAreInputErrors) {
  PppLine l;
  l.add(true);
  l.configure(kAddress);
  pppOpenLcp(l);
  ASSERT_EQ(l.lcpState(), TF_PPP_OPENED);
  auto withFcs = [](Bytes content) {
    uint16_t fcs = static_cast<uint16_t>(~pppTestFcs(content));
    content.push_back(static_cast<uint8_t>(fcs));
    content.push_back(static_cast<uint8_t>(fcs >> 8));
    Bytes wire{0x7E};
    for (uint8_t b : content) {
      if (b < 0x20 || b == 0x7D || b == 0x7E) wire.push_back(0x7D), wire.push_back(b ^ 0x20);
      else wire.push_back(b);
    }
    wire.push_back(0x7E);
    return wire;
  };
  struct Row {
    const char* name;
    Bytes wire;
    bool runt;
  };
  Bytes bad = pppTestFrame(TF_PPP_PROTOCOL_LCP, pppPacket(9, 1, be32(0)));
  bad[bad.size() - 2] ^= 0x01;
  Row rows[] = {
      {"bad FCS", bad, false},
      {"FCS alone", withFcs({}), true},
      {"address and control only", withFcs({0xFF, 0x03}), true},
      {"half a protocol", withFcs({0xFF, 0x03, 0xC0}), true},
      {"one even byte", withFcs({0xC0}), true},
  };
  for (const Row& r : rows) {
    uint32_t errors = l.ifp->inErrors, runts = l.ifp->inRunts, unknown = l.ifp->inUnknownProtocol;
    l.feed(r.wire);
    EXPECT_EQ(l.ifp->inErrors - errors, 1u) << r.name;
    EXPECT_EQ(l.ifp->inRunts - runts, r.runt ? 1u : 0u) << r.name;
    EXPECT_EQ(l.ifp->inUnknownProtocol, unknown) << r.name;
    EXPECT_TRUE(l.frames().empty()) << r.name;
    EXPECT_EQ(l.lcpState(), TF_PPP_OPENED) << r.name;
  }
  // The line still works: an echo is answered.
  l.send(TF_PPP_PROTOCOL_LCP, pppPacket(9, 2, be32(0) + Bytes{'h', 'i'}));
  std::vector<PppControl> c = pppControls(l.frames(), TF_PPP_PROTOCOL_LCP);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].code, 10);
}

// "CLIENT" before any flag is the direct-cable greeting and gets "CLIENTSERVER"; anything
// else does not.
TEST(ppp_framer, ClientGreeting) {
  struct Row {
    const char* name;
    std::string bytes;
    bool answered;
  } rows[] = {
      {"greeting", "CLIENT", true},
      {"after noise", "xxCLIENT", true},
      {"last byte differs", "CLIENX", false},
      {"after a flag", "~CLIENT", false},
  };
  for (const Row& r : rows) {
    PppLine l;
    l.add(true);
    l.configure(kAddress);
    l.line.clear();
    l.lastFlags.clear();
    l.feed(textBytes(r.bytes));
    EXPECT_EQ(l.line == textBytes("CLIENTSERVER"), r.answered) << r.name;
    // Not a stack packet: no chunk of it claims the last-segment flag.
    for (int32_t f : l.lastFlags) EXPECT_EQ(f, 0) << r.name;
  }
}
}  // namespace
