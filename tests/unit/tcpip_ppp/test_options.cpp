// The option call and the authentication-check installation: their results, and options
// that take effect.
#include <gtest/gtest.h>

#include "tcpip/port_host/tf_port_host.h"
#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
// Calls the PPP configuration functions on harness interfaces and compares their numeric results.
// The first test walks a table of option calls over a PPP interface, an Ethernet one and one that
// was not added, then repeats a good call without heap. The second sets LCP values ahead of
// configure, because configure starts the requests they govern, and reads the sent frames while
// the harness clock advances. The third compares the two records that link registration hands out.
constexpr uint32_t kAddress = ip4(198, 51, 100, 1);

TEST(ppp_options, Results) {
  PppLine l;
  l.add(false);
  // Static, so the Ethernet interface outlives the test body; the check on ifp keeps a repeated
  // run in the same process from adding it twice.
  static FrameHarness ether;
  if (!ether.ifp) {
    ASSERT_EQ(ether.add("et8", ip4(192, 0, 2, 20), 0xFFFFFF00u), 0);
  }
  // Option values are big-endian bytes: 0x05, 0xDC is 5 * 256 + 220 = 1500. The short MRU row
  // passes the same bytes with length 1.
  const uint8_t one = 1, two[2] = {0x05, 0xDC};
  NetInterface bogus{};
  struct Row {
    const char* name;
    NetInterface* ifp;
    uint32_t protocol;
    int32_t side, option;
    const uint8_t* value;
    int32_t length;
    int32_t result;
  } rows[] = {
      {"MRU", l.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MRU, two, 2, 0},
      {"no value", l.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MRU, nullptr, 2, 222},
      {"negative length", l.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MRU, two, -1, 222},
      {"invalid interface", &bogus, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MRU, two, 2, 222},
      {"short MRU", l.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MRU, two, 1, 222},
      {"long magic flag", l.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MAGIC, two, 2, 222},
      {"chunk size 0", l.ifp, 0, TF_PPP_LOCAL, TF_PPP_CHUNK_SIZE, (const uint8_t*)"\0\0", 2, 222},
      {"CHAP algorithm other than MD5", l.ifp, TF_PPP_PROTOCOL_CHAP, TF_PPP_LOCAL, TF_PPP_CHAP_ALGORITHM, &one, 1, 222},
      {"not PPP", ether.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MRU, two, 2, 201},
      {"unknown LCP option", l.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, 6, &one, 1, 242},
      {"IPCP option 0", l.ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, 0, &one, 1, 242},
      {"IPCP option 1", l.ifp, TF_PPP_PROTOCOL_IPCP, TF_PPP_LOCAL, 1, &one, 1, 242},
      {"unknown protocol", l.ifp, 0x1234, TF_PPP_LOCAL, 1, &one, 1, 242},
      {"unknown framer option", l.ifp, 0, TF_PPP_LOCAL, 2, two, 2, 242},
      {"PAP user", l.ifp, TF_PPP_PROTOCOL_PAP, TF_PPP_LOCAL, TF_PPP_PAP_USER, (const uint8_t*)"me", 2, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tfPppConfigureOption(r.ifp, r.protocol, r.side, r.option, r.value, r.length), r.result) << r.name;
  }
  // No memory for the PPP state of a fresh interface.
  PppLine fresh;
  fresh.add(false);
  // Armed after add, so the shortage falls on the option call alone, and lifted again with -1
  // before the rest of the test runs.
  tfHostPortFailHeapAfter(0);
  int32_t r = tfPppConfigureOption(fresh.ifp, TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MRU, two, 2);
  tfHostPortFailHeapAfter(-1);
  EXPECT_EQ(r, 255);

  // The cast names the PAP signature, because the helper also takes CHAP callbacks and a bare
  // nullptr would not pick one. The null check is accepted for both protocols below.
  auto check = tfPppAuthCallback(static_cast<TfPppPapCheck>(nullptr));
  EXPECT_EQ(tfPppInstallAuthCheck(l.ifp, check, TF_PPP_PROTOCOL_PAP), 0);
  EXPECT_EQ(tfPppInstallAuthCheck(l.ifp, check, TF_PPP_PROTOCOL_CHAP), 0);
  EXPECT_EQ(tfPppInstallAuthCheck(l.ifp, check, TF_PPP_PROTOCOL_IPCP), 243);
  EXPECT_EQ(tfPppInstallAuthCheck(ether.ifp, check, TF_PPP_PROTOCOL_PAP), 201);
  EXPECT_EQ(tfPppInstallAuthCheck(&bogus, check, TF_PPP_PROTOCOL_PAP), 222);
}

// The restart timer and the request count are the owner's to set: one second, two requests.
TEST(ppp_options, TimerAndRequestCountTakeEffect) {
  PppLine l;
  l.add(false);
  ASSERT_EQ(l.option8(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_TIMER, 1), 0);
  ASSERT_EQ(l.option8(TF_PPP_PROTOCOL_LCP, TF_PPP_LOCAL, TF_PPP_LCP_MAX_CONFIGURE, 1), 0);
  l.configure(kAddress);
  std::vector<uint32_t> at;
  // Taken right after configure and before the first tick, so the request that configure sends is
  // logged at offset 0.
  uint32_t start = tfClock.now;
  for (int i = 0; i < 1000; ++i) {
    for (const PppControl& c : pppControls(l.frames(), TF_PPP_PROTOCOL_LCP)) {
      // Code 1 is a Configure-Request; other LCP packets are not counted.
      if (c.code == 1) at.push_back(tfClock.now - start);
    }
    FrameHarness::ticks(1);
  }
  // A count of 1 allows one repeat: the first request at 0, the second 1000 later. Nobody answers,
  // so the link then finishes.
  EXPECT_EQ(at, (std::vector<uint32_t>{0, 1000}));
  EXPECT_TRUE(l.hasEvent(TF_PPP_EVENT_FINISHED));
}

// The link layers by name, flags and sizes; the error slot is never called by the stack, so
// a call is fatal.
TEST(ppp_options, LinkLayerRecords) {
  LinkLayer* client = tfPppLinkRegister(nullptr, 0);
  LinkLayer* server = tfPppLinkRegister(nullptr, 1);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_STREQ(client->name, "PPPASYNC");
  EXPECT_STREQ(server->name, "PPSERVASYNC");
  for (LinkLayer* k : {client, server}) {
    EXPECT_EQ(k->flags, TF_LINK_PPP_FLAGS);
    EXPECT_EQ(k->mtu, 1500);
    EXPECT_EQ(k->headerLength, 4);
    EXPECT_EQ(k->addressLength, 0);
    EXPECT_EQ(k->deviceSend, tfPppAsyncTransmit);
    EXPECT_EQ(k->error, tfPppError);
  }
  EXPECT_EQ(tfPppLinkRegister(nullptr, 0), client);
  // The call ends its process, so it runs in a child; the text is matched against what the child
  // writes to stderr.
  EXPECT_EXIT(tfPppError(nullptr, 0), testing::ExitedWithCode(70), "tfPppError: PPP Error");
}
}  // namespace
