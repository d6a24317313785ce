// Address conflict probes and link-local candidates on the frame harness, in virtual time.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tcpip/core/ipv4/tf_probe.h"
#include "tests/unit/tcpip/tf_harness.h"

namespace {
constexpr uint32_t kNode = ip4(192, 0, 2, 10);
constexpr uint32_t kProbed = ip4(169, 254, 7, 9);
// Stands for another host on the wire. Cases sent from h.mac instead play our own frames coming
// back.
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

// One call of the probe callback. `at` is the raw clock value, so tests subtract startMs before
// comparing it with a timetable.
struct Heard {
  uint32_t at;
  uint32_t address;
  int32_t result;
  uint32_t argument;
};

// Runs one interface, holding kNode, on the virtual clock. The callback is a plain function
// without access to the fixture, so its results go into a static vector, which outlives a test and
// has to be cleared for each one.
struct ProbeFixture : ::testing::Test {
  FrameHarness h;
  static inline std::vector<Heard> heard;
  uint32_t startMs = 0;

  static int32_t onResult(NetInterface*, uint32_t address, int32_t result, uint32_t* argument) {
    heard.push_back({tfClock.now, address, result, *argument});
    return 0;
  }
  void SetUp() override {
    heard.clear();
    ASSERT_EQ(h.add("et0", kNode, 0xFFFFFF00u), 0);
    // Throws away whatever adding the interface sent, so later captures hold only the test's own
    // frames.
    h.take();
    startMs = tfClock.now;
  }
  // Relative to startMs, which a test may move forward to time a second probe run.
  uint32_t now() const { return tfClock.now - startMs; }
  // Times (ms from the start) of the ARP probes for `address` sent during `ms`.
  std::vector<uint32_t> probesDuring(uint32_t ms, uint32_t address, uint32_t sender = 0) {
    std::vector<uint32_t> at;
    auto collect = [&] {
      for (const Bytes& f : h.take()) {
        // 42 bytes are a 14-byte Ethernet header plus a 28-byte ARP packet. Offset 12 holds the
        // frame type, 20 the operation (1 is a request), 28 the sender's IP address and 38 the
        // target's.
        if (f.size() >= 42 && tfGet16(&f[12]) == 0x0806 && tfGet16(&f[20]) == 1 &&
            tfGet32(&f[28]) == sender && tfGet32(&f[38]) == address) {
          at.push_back(now());
        }
      }
    };
    // Collects before the first tick, so a probe sent by the start call itself is recorded at time
    // 0.
    collect();
    for (uint32_t t = 0; t < ms; t += 10) {
      FrameHarness::ticks(1);
      collect();
    }
    return at;
  }
};

TEST_F(ProbeFixture, RegistrationRules) {
  EXPECT_EQ(tfProbeRegister(0, onResult, 0), TF_EINVAL);
  EXPECT_EQ(tfProbeRegister(kProbed, onResult, 0), 0);
  EXPECT_EQ(tfProbeRegister(kProbed, onResult, 0), TF_EALREADY);
  EXPECT_EQ(tfProbeStartOn(h.ifp, ip4(169, 254, 3, 3), 0, 0, 0), TF_ENOENT);
  EXPECT_EQ(tfProbeUnregister(ip4(169, 254, 3, 3)), TF_ENOENT);
  EXPECT_EQ(tfProbeUnregister(kProbed), 0);
  EXPECT_EQ(tfProbeUnregister(kProbed), TF_ENOENT);
  // A neighbour the ARP table knows already holds its address.
  const uint32_t neighbour = ip4(192, 0, 2, 20);
  // The request asks for kNode, but its sender fields are what teach the table that the
  // neighbour's address is taken.
  h.receive(tfEther(kBroadcastMac, kOtherMac, 0x0806, tfArp(1, kOtherMac, neighbour, nullptr, kNode)));
  EXPECT_EQ(tfProbeRegister(neighbour, onResult, 0), TF_PROBE_CONFLICT);
}

TEST_F(ProbeFixture, StartChecksItsArguments) {
  ASSERT_EQ(tfProbeRegister(kProbed, onResult, 0), 0);
  EXPECT_EQ(tfProbeStartOn(h.ifp, kProbed, -1, 0, 0), TF_EINVAL);
  // Three probes 1000 ms apart need 3000 ms, so a total of 2999 is one short.
  EXPECT_EQ(tfProbeStartOn(h.ifp, kProbed, 3, 1000, 2999), TF_EINVAL);
  EXPECT_EQ(tfProbeStartOn(nullptr, kProbed, 0, 0, 0), TF_EINVAL);
  EXPECT_EQ(tfProbeStartOn(tfLoopbackInterface(), kProbed, 0, 0, 0), TF_EPERM);
  FrameHarness closed;
  ASSERT_EQ(closed.add("et1", 0, 0), 0);
  EXPECT_EQ(tfProbeStartOn(closed.ifp, kProbed, 0, 0, 0), TF_ENXIO);
  EXPECT_EQ(tfProbeStartOn(h.ifp, kProbed, 0, 0, 0), 0);
  EXPECT_EQ(tfProbeStartOn(h.ifp, kProbed, 0, 0, 0), TF_EALREADY);
  EXPECT_EQ(tfProbeStartedCount(), 1u);
  // Unregistering also ends a running probe, which the started count shows by falling back to 0.
  EXPECT_EQ(tfProbeUnregister(kProbed), 0);
  EXPECT_EQ(tfProbeStartedCount(), 0u);
}

// When the probes leave and when success is heard, for a few counts, intervals and totals.
struct TimingCase {
  // Zero selects a default in each of these: the first row shows 4 probes, 2000 ms apart.
  int32_t count;
  uint32_t interval, total;
  std::vector<uint32_t> probes;
  uint32_t success;
};

// Success comes one interval after the total, and a zero total becomes count times interval. For
// 3/1000/5000 that is 5000 + 1000 = 6000; for 0/0/0 it is 4 * 2000 + 2000 = 10000.
TEST_F(ProbeFixture, ProbeTimetable) {
  const TimingCase cases[] = {
      {0, 0, 0, {0, 2000, 4000, 6000}, 10000},
      {3, 1000, 5000, {0, 1000, 2000}, 6000},
      {1, 500, 0, {0}, 1000},
      {2, 1000, 4000, {0, 1000}, 5000},
  };
  uint32_t argument = 40;
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << "/" << c.interval << "/" << c.total);
    heard.clear();
    ASSERT_EQ(tfProbeRegister(kProbed, onResult, ++argument), 0);
    // Each row measures from its own start, as the clock keeps running between rows.
    startMs = tfClock.now;
    ASSERT_EQ(tfProbeStartOn(h.ifp, kProbed, c.count, c.interval, c.total), 0);
    // Runs 3000 ms past the expected success, so a surplus probe or a second result would show.
    auto at = probesDuring(c.success + 3000, kProbed);
    EXPECT_EQ(at, c.probes);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].at - startMs, c.success);
    EXPECT_EQ(heard[0].result, TF_PROBE_CLEAR);
    EXPECT_EQ(heard[0].address, kProbed);
    EXPECT_EQ(heard[0].argument, argument);
    ASSERT_EQ(tfProbeUnregister(kProbed), 0);
  }
}

// ARP traffic seen while a probe runs: which of it is a conflict.
struct MonitorCase {
  const char* name;
  bool configured;  // the probed address is already the interface's
  uint16_t op;
  bool ours;        // sent from our own hardware address
  bool asProbe;     // sender address 0, the probed address as target
  bool conflict;
};

// A claim to the address from foreign hardware is a conflict. A foreign probe conflicts only while
// the address is not yet ours; once configured, it is merely a question about it.
TEST_F(ProbeFixture, ArpMonitorFindsOtherHostsOnly) {
  const MonitorCase cases[] = {
      {"a reply claiming it", false, 2, false, false, true},
      {"a request from it", false, 1, false, false, true},
      {"another host's probe", false, 1, false, true, true},
      {"our own probe looped back", false, 1, true, true, false},
      {"our own reply", false, 2, true, false, false},
      {"another host's probe of our configured address", true, 1, false, true, false},
      {"a reply claiming our configured address", true, 2, false, false, true},
  };
  for (const MonitorCase& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    uint32_t address = c.configured ? kNode : kProbed;
    ASSERT_EQ(tfProbeRegister(address, onResult, 7), 0);
    ASSERT_EQ(tfProbeStartOn(h.ifp, address, 0, 0, 0), 0);
    // Called only to pass time: with the default timetable the probe is still running at 3000 ms,
    // its success not due until 10000.
    probesDuring(3000, address);
    const uint8_t* mac = c.ours ? h.mac : kOtherMac;
    uint32_t sender = c.asProbe ? 0 : address;
    uint32_t target = c.asProbe ? address : kNode;
    h.receive(tfEther(kBroadcastMac, mac, 0x0806, tfArp(c.op, mac, sender, nullptr, target)));
    if (c.conflict) {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].result, TF_PROBE_CONFLICT);
      EXPECT_EQ(heard[0].argument, 7u);
      // No more probes and no success after a conflict; the entry stays until unregistered.
      EXPECT_TRUE(probesDuring(10000, address).empty());
      EXPECT_EQ(heard.size(), 1u);
      EXPECT_EQ(tfProbeRegister(address, onResult, 7), TF_EALREADY);
    } else {
      EXPECT_TRUE(heard.empty());
      // 3000 + 8000 ms passes the success due at 10000, proving the frame left the probe
      // undisturbed.
      probesDuring(8000, address);
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].result, TF_PROBE_CLEAR);
    }
    ASSERT_EQ(tfProbeUnregister(address), 0);
  }
}

// Probes for an address the interface already holds carry that address as sender instead of 0,
// hence the third argument.
TEST_F(ProbeFixture, ConfiguredAddressIsProbedFromItsSlot) {
  ASSERT_EQ(tfProbeRegister(kNode, onResult, 0), 0);
  ASSERT_EQ(tfProbeStartOn(h.ifp, kNode, 2, 1000, 0), 0);
  EXPECT_EQ(probesDuring(3000, kNode, kNode).size(), 2u);
}

TEST_F(ProbeFixture, UnregisteredProbeSendsNoMoreAndReportsNothing) {
  ASSERT_EQ(tfProbeRegister(kProbed, onResult, 0), 0);
  ASSERT_EQ(tfProbeStartOn(h.ifp, kProbed, 0, 0, 0), 0);
  EXPECT_EQ(probesDuring(3000, kProbed).size(), 2u);
  ASSERT_EQ(tfProbeUnregister(kProbed), 0);
  // Without the unregister, this span would include the probes at 4000 and 6000 and the success at
  // 10000.
  EXPECT_TRUE(probesDuring(12000, kProbed).empty());
  EXPECT_TRUE(heard.empty());
}

TEST_F(ProbeFixture, LinkLocalCandidatesStayInRangeAndChange) {
  EXPECT_EQ(tfSettings.linkLocalCandidate, ip4(169, 254, 1, 0));
  uint32_t last = tfSettings.linkLocalCandidate;
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t a = tfLinkLocalNext();
    ASSERT_GE(a, ip4(169, 254, 1, 0)) << i;
    ASSERT_LE(a, ip4(169, 254, 254, 254)) << i;
    // Only neighbouring candidates must differ; an address may return later in the run.
    ASSERT_NE(a, last) << i;
    EXPECT_EQ(tfSettings.linkLocalCandidate, a);
    last = a;
    seen.insert(a);
  }
  EXPECT_GT(seen.size(), 100u);  // spread over the range, not cycling between a few
}
}  // namespace
