// The PHY library: identification over MDIO and each part's report of its link, driven against
// the board's PHY model (one profile per register layout) and, for the register-level edge
// cases, against a bare register table.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "bsp/ethernet/phy_library.h"
#include "machine/devices/phy/ethernet_phy.h"


namespace {

using machine::EthernetPhy;
using machine::MdioBus;
using machine::PhyProfile;

// Exercises the PHY search, identification and status routines through the function pointers in a
// PhyHandle. Two register sources stand behind those pointers: an MdioBus with an EthernetPhy
// model, reached through g_bus, and a plain register table, reached through g_regs. The callbacks
// get no context pointer, so the matching global must be set before a handle is used; the fixture
// and tableHandle do this. A test then runs a search or sets the routine itself, and usually
// compares speed, link and duplex as one Report.
MdioBus* g_bus = nullptr;

Error busRead(uint32_t, int32_t address, uint32_t reg, uint16_t* value) {
  *value = g_bus->read(unsigned(address), reg);
  return Success;
}
Error busWrite(uint32_t, int32_t address, uint32_t reg, uint16_t value) {
  g_bus->write(unsigned(address), reg, value);
  return Success;
}

// Starting at 99, a value no row expects, makes a field the routine leaves unwritten show as a
// mismatch. In the rows, duplex 1 is full, 0 half and 2 unresolved; speed 1 means auto-negotiation
// is on and no figure is given.
struct Report {
  uint32_t speed = 99, link = 99, duplex = 99;
  bool operator==(const Report& o) const {
    return speed == o.speed && link == o.link && duplex == o.duplex;
  }
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{speed " << r.speed << ", link " << r.link << ", duplex " << r.duplex << "}";
}

Report statusOf(PhyHandle& handle) {
  Report r;
  EXPECT_EQ(handle.status(&handle, &r.speed, &r.link, &r.duplex), Success);
  return r;
}

class PhyOnBus : public ::testing::Test {
 protected:
  void SetUp() override { g_bus = &bus_; }
  void TearDown() override { g_bus = nullptr; }
  PhyHandle handle(int32_t address = -1) { return {0, busRead, busWrite, address, nullptr}; }
  MdioBus bus_;
};

PhyStatusRoutine routineOf(PhyProfile profile) {
  switch (profile) {
    case PhyProfile::A: return phyStatusA;
    case PhyProfile::B: return phyStatusB;
    case PhyProfile::C: return phyStatusC;
    case PhyProfile::D: return phyStatusD;
    case PhyProfile::E: return phyStatusE;
    case PhyProfile::F: return phyStatusF;
    case PhyProfile::G: return phyStatusG;
    case PhyProfile::H: return phyStatusH;
    case PhyProfile::I: return phyStatusI;
    case PhyProfile::J: return phyStatusJ;
    case PhyProfile::K: return phyStatusK;
    case PhyProfile::L: return phyStatusL;
    case PhyProfile::M: return phyStatusM;
    case PhyProfile::Generic: return phyGenericStatus;
  }
  return nullptr;
}

// Every profile is found by the search, gets its routine, and once negotiated reports the wire's
// link as that routine decodes its part's registers.
TEST_F(PhyOnBus, EachProfileReportsTheResolvedLinkThroughItsRoutine) {
  struct Row {
    PhyProfile profile;
    bool up;
    unsigned speed;
    bool full;
    Report expected;
  };
  // A link that is down has no single report: many rows expect {0, 0, 2}, but B and D give {10, 0,
  // 0}, K {0, 0, 0}, and J and Generic {1, 0, 2}. Speed and duplex therefore mean something only
  // when link is 1.
  const std::vector<Row> rows = {
      {PhyProfile::A, true, 100, true, {100, 1, 1}},   {PhyProfile::A, true, 10, false, {10, 1, 0}},
      {PhyProfile::B, true, 100, false, {100, 1, 0}},  {PhyProfile::B, false, 100, true, {10, 0, 0}},
      {PhyProfile::C, true, 10, true, {10, 1, 1}},     {PhyProfile::C, true, 100, true, {100, 1, 1}},
      {PhyProfile::D, true, 100, true, {100, 1, 1}},   {PhyProfile::D, false, 10, true, {10, 0, 0}},
      {PhyProfile::E, true, 10, true, {10, 1, 1}},     {PhyProfile::E, false, 100, true, {0, 0, 2}},
      {PhyProfile::E, true, 100, false, {100, 1, 0}},  {PhyProfile::F, true, 100, true, {100, 1, 1}},
      {PhyProfile::F, false, 100, true, {0, 0, 2}},    {PhyProfile::G, true, 100, false, {100, 1, 0}},
      {PhyProfile::G, false, 100, true, {0, 0, 2}},    {PhyProfile::H, true, 100, true, {100, 1, 1}},
      {PhyProfile::H, false, 100, true, {0, 0, 2}},    {PhyProfile::I, true, 1000, true, {1000, 1, 1}},
      {PhyProfile::I, true, 100, false, {100, 1, 0}},  {PhyProfile::I, true, 10, true, {10, 1, 1}},
      {PhyProfile::I, false, 10, true, {0, 0, 2}},     {PhyProfile::J, true, 1000, true, {1000, 1, 1}},
      {PhyProfile::J, true, 100, false, {100, 1, 0}},  {PhyProfile::J, true, 10, true, {10, 1, 1}},
      {PhyProfile::J, false, 1000, true, {1, 0, 2}},   {PhyProfile::K, true, 100, true, {100, 1, 1}},
      {PhyProfile::K, false, 100, true, {0, 0, 0}},    {PhyProfile::L, true, 10, false, {10, 1, 0}},
      {PhyProfile::L, true, 100, true, {100, 1, 1}},   {PhyProfile::L, false, 100, true, {0, 0, 2}},
      {PhyProfile::M, true, 1000, true, {1000, 1, 1}}, {PhyProfile::M, true, 10, false, {10, 1, 0}},
      {PhyProfile::Generic, true, 1000, true, {1, 1, 2}},
      {PhyProfile::Generic, false, 1000, true, {1, 0, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "profile " << int(row.profile) << " up " << row.up
                                      << " speed " << row.speed << " full " << row.full);
    EthernetPhy phy(row.profile);
    phy.set_autoneg_reads(0);
    phy.set_link(row.up, row.speed, row.full);
    bus_.attach(7, &phy);
    PhyHandle h = handle();
    ASSERT_EQ(phySearch(&h), Success);
    EXPECT_EQ(h.address, 7);
    EXPECT_EQ(h.status, routineOf(row.profile));
    phy.read(1);  // the latched drop, if any, is not what this table is about
    EXPECT_EQ(statusOf(h), row.expected);
    // phy is destroyed at the end of this pass while bus_ lives on, so it is detached first.
    bus_.attach(7, nullptr);
  }
}

// While the part negotiates, the routines that know an unresolved state say so; the ones that
// wait for resolution (D, M) wait and report it; one that never resolves is reported down.
TEST_F(PhyOnBus, NegotiationInProgressIsReportedAsEachRoutineSays) {
  struct Row {
    PhyProfile profile;
    unsigned autoneg_reads;
    Report expected;
  };
  // The wire is 1000 full in every row, yet D expects 100 once resolved. A setting of 50 resolves
  // while D and M still wait; 5000 outlasts their wait and ends as {0, 0, 2}.
  const std::vector<Row> rows = {
      {PhyProfile::J, 1000, {1, 1, 2}},    {PhyProfile::F, 1000, {1, 1, 2}},
      {PhyProfile::D, 50, {100, 1, 1}},    {PhyProfile::D, 5000, {0, 0, 2}},
      {PhyProfile::M, 50, {1000, 1, 1}},   {PhyProfile::M, 5000, {0, 0, 2}},
      {PhyProfile::H, 1000, {0, 0, 2}},    {PhyProfile::Generic, 1000, {1, 1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "profile " << int(row.profile));
    EthernetPhy phy(row.profile);
    phy.set_autoneg_reads(row.autoneg_reads);
    phy.set_link(false, 0, false);
    // Uses up the latched drop before the link comes up; otherwise the Generic row, whose routine
    // reads register 1 once, would report link 0.
    phy.read(1);
    phy.set_link(true, 1000, true);
    bus_.attach(3, &phy);
    PhyHandle h = handle(3);
    // Set directly instead of through phySearch, so the only register reads between the link
    // coming up and the report are the routine's own.
    h.status = routineOf(row.profile);
    EXPECT_EQ(statusOf(h), row.expected);
    bus_.attach(3, nullptr);
  }
}

// Register 1 holds a drop until it is read: a routine that reads it once sees the drop, one
// that reads it twice sees the link as it is now.
TEST_F(PhyOnBus, LatchedLowLinkIsSeenOnceAndReadingTwiceGivesTheCurrentLink) {
  EthernetPhy phy(PhyProfile::K);
  phy.set_autoneg_reads(0);
  bus_.attach(1, &phy);
  phy.set_link(false, 100, true);
  phy.set_link(true, 100, true);
  EXPECT_EQ(phy.read(1) & EthernetPhy::kStatusLink, 0);
  EXPECT_NE(phy.read(1) & EthernetPhy::kStatusLink, 0);

  phy.set_link(false, 100, true);
  phy.set_link(true, 100, true);
  PhyHandle h = handle(1);
  h.status = phyStatusK;
  EXPECT_EQ(statusOf(h), (Report{100, 1, 1}));

  phy.set_link(false, 100, true);
  phy.set_link(true, 100, true);
  h.status = phyGenericStatus;
  // This call consumes the drop, so the same routine called again reports link 1.
  EXPECT_EQ(statusOf(h).link, 0u);
  EXPECT_EQ(statusOf(h).link, 1u);
}

TEST_F(PhyOnBus, WritesAreRecordedAndAbsentAddressesReadAllOnes) {
  EthernetPhy phy(PhyProfile::J);
  bus_.attach(1, &phy);
  // Register 0x1F appears twice, so the log must keep order and repeats, not just final values.
  const std::vector<std::pair<uint8_t, uint16_t>> sequence = {
      {0x1F, 0x2A30}, {8, 0x10}, {0x1F, 0}, {0x1C, 4}, {0x16, 0x2000}, {0x17, 0x1300}};
  PhyHandle h = handle(1);
  for (auto [reg, value] : sequence) EXPECT_EQ(h.write(0, 1, reg, value), Success);
  ASSERT_EQ(phy.writes().size(), sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    EXPECT_EQ(phy.writes()[i].reg, sequence[i].first);
    EXPECT_EQ(phy.writes()[i].value, sequence[i].second);
  }
  EXPECT_EQ(phy.read(0x16), 0x2000);
  EXPECT_EQ(phy.read(2), 0x0141);  // identifier registers are not writable
  h.write(0, 1, 2, 0x1234);
  EXPECT_EQ(phy.read(2), 0x0141);
  for (unsigned reg : {0u, 1u, 2u, 3u, 17u}) EXPECT_EQ(bus_.read(9, reg), 0xFFFF);
  // Reset clears both the write log and the written values: 0x16 goes from 0x2000 back to 0.
  phy.reset();
  EXPECT_TRUE(phy.writes().empty());
  EXPECT_EQ(phy.read(0x16), 0);
}

// A bare register table per address, for the identification edge cases: a missing register reads
// 0xFFFF, and an address listed in failing answers an MDIO error.
struct Registers {
  std::map<int32_t, std::map<uint32_t, uint16_t>> at;
  std::vector<int32_t> failing;
};
Registers* g_regs = nullptr;

// The failing list is looked at first, so an address can have registers and still time out; *value
// is then left unwritten.
Error tableRead(uint32_t, int32_t address, uint32_t reg, uint16_t* value) {
  for (int32_t bad : g_regs->failing)
    if (bad == address) return OperationTimedOut;
  auto a = g_regs->at.find(address);
  if (a == g_regs->at.end()) {
    *value = 0xFFFF;
    return Success;
  }
  auto r = a->second.find(reg);
  *value = r == a->second.end() ? 0xFFFF : r->second;
  return Success;
}

// Repoints the shared table, so handles made earlier read the newest one too, and regs must
// outlive them. The write pointer is null: whatever runs on such a handle has to manage with reads
// alone.
PhyHandle tableHandle(Registers& regs, int32_t address = -1) {
  g_regs = &regs;
  return {0, tableRead, nullptr, address, nullptr};
}

TEST(PhyIdentification, SearchAndIdentifyCases) {
  struct Row {
    const char* what;
    Registers regs;
    Error expected;
    int32_t address;
    PhyStatusRoutine routine;
  };
  // The search makes two passes. The first looks for a known identifier at every address, so
  // address 9 wins over the unknown part at 1; the second takes the first address that answers and
  // gives it phyGenericStatus. Answering means that register 0 or 1 is not 0xFFFF: address 5 has
  // no register 0 but passes on 0x7849, and address 6 passes although its register 1 is 0, while
  // address 2 fails despite having identifiers.
  std::vector<Row> rows = {
      {"revision bits differ from a row", {{{4, {{2, 0x0141}, {3, 0x0CCF}}}}, {}},
       Success, 4, phyStatusJ},
      {"unknown part found by the second pass", {{{5, {{1, 0x7849}, {2, 0x1234}, {3, 0x5678}}}}, {}},
       Success, 5, phyGenericStatus},
      {"registers 1 and 0 all ones are skipped",
       {{{2, {{0, 0xFFFF}, {1, 0xFFFF}, {2, 0x1111}, {3, 0x2222}}},
         {6, {{0, 0x1140}, {1, 0x0000}}}}, {}},
       Success, 6, phyGenericStatus},
      {"a table row wins over an earlier unknown part",
       {{{1, {{1, 0x7849}}}, {9, {{2, 0x0022}, {3, 0x161F}}}}, {}}, Success, 9, phyStatusL},
      {"an address with MDIO errors is skipped",
       {{{3, {{2, 0x0141}, {3, 0x0CC1}}}, {8, {{2, 0x0181}, {3, 0xB881}}}}, {3}},
       Success, 8, phyStatusK},
      {"nothing on the bus", {}, Failure, -1, nullptr},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    PhyHandle h = tableHandle(row.regs);
    EXPECT_EQ(phySearch(&h), row.expected);
    if (row.expected == Success) {
      EXPECT_EQ(h.address, row.address);
    }
    EXPECT_EQ(h.status, row.routine);
  }
}

TEST(PhyIdentification, SearchFromSkipsLowerAddresses) {
  Registers regs{{{2, {{2, 0x0141}, {3, 0x0CC1}}}, {12, {{2, 0x0015}, {3, 0xF430}}}}, {}};
  PhyHandle h = tableHandle(regs);
  EXPECT_EQ(phySearchFrom(&h, 3), Success);
  EXPECT_EQ(h.address, 12);
  EXPECT_EQ(h.status, phyStatusA);
}

// Unlike the search, phyIdentify has no generic fallback: an unknown identifier is Failure with
// the routine left null, and an MDIO error is returned as it is instead of being skipped.
TEST(PhyIdentification, IdentifyAtAFixedAddress) {
  Registers regs{{{1, {{2, 0x0141}, {3, 0x0CD4}}}, {2, {{2, 0x1234}, {3, 0x5678}}}}, {7}};
  PhyHandle known = tableHandle(regs, 1);
  EXPECT_EQ(phyIdentify(&known), Success);
  EXPECT_EQ(known.status, phyStatusJ);
  PhyHandle unknown = tableHandle(regs, 2);
  EXPECT_EQ(phyIdentify(&unknown), Failure);
  EXPECT_EQ(unknown.status, nullptr);
  PhyHandle broken = tableHandle(regs, 7);
  EXPECT_EQ(phyIdentify(&broken), OperationTimedOut);
}

// The generic rows use the standard bits. In register 0, 0x1000 is auto-negotiation, so 0x1140
// gives speed 1 and duplex 2, while 0x2100 is 0x2000 for 100 plus 0x0100 for full. In register 1,
// 0x0004 is link: set in 0x786D, clear in 0x7849.
TEST(PhyIdentification, RegisterLevelDecodings) {
  struct Row {
    const char* what;
    PhyStatusRoutine routine;
    std::map<uint32_t, uint16_t> regs;
    Report expected;
  };
  // Field values with no speed still need a defined report. For I, bits 8 to 10 of register 25
  // pick the mode: 0x0704 is field 7, 1000 full, and 0x0004 is field 0, speed 0 with the link up.
  // For J, the top two bits of 0xEC00 are index 3, which has no speed. For F, bit 0x0020 of
  // register 1 decides: 0x000C lacks it and gives {1, 1, 2}, 0x002C has it and register 18 is
  // decoded.
  const std::vector<Row> rows = {
      {"generic, auto-negotiation on", phyGenericStatus, {{0, 0x1140}, {1, 0x7849}}, {1, 0, 2}},
      {"generic, forced 100 full", phyGenericStatus, {{0, 0x2100}, {1, 0x786D}}, {100, 1, 1}},
      {"generic, forced 10 half", phyGenericStatus, {{0, 0x0000}, {1, 0x7849}}, {10, 0, 0}},
      {"I, 1000 full", phyStatusI, {{25, 0x0704}}, {1000, 1, 1}},
      {"I, field 0", phyStatusI, {{25, 0x0004}}, {0, 1, 2}},
      {"I, field 4", phyStatusI, {{25, 0x0404}}, {100, 1, 0}},
      {"J, index 3", phyStatusJ, {{17, 0xEC00}}, {0, 1, 1}},
      {"J, resolved but down", phyStatusJ, {{17, 0x8800}}, {0, 0, 2}},
      {"L, field 3", phyStatusL, {{1, 0x0004}, {31, 0x000C}}, {0, 1, 2}},
      {"M, index 3", phyStatusM, {{28, 0x4018}, {1, 0x0004}}, {0, 1, 0}},
      {"F, link up, negotiating", phyStatusF, {{1, 0x000C}, {18, 0x0C00}}, {1, 1, 2}},
      {"F, link up, negotiated", phyStatusF, {{1, 0x002C}, {18, 0x0C00}}, {100, 1, 1}},
      {"H, link up but not negotiated", phyStatusH, {{0, 0x0000}, {1, 0x0024}, {24, 3}}, {0, 0, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Registers regs{{{0, row.regs}}, {}};
    PhyHandle h = tableHandle(regs, 0);
    h.status = row.routine;
    EXPECT_EQ(statusOf(h), row.expected);
  }
}

TEST(PhyIdentification, AnMdioErrorIsReturnedByEveryRoutine) {
  Registers regs{{}, {0}};
  // The list is written out by hand, so a new routine is covered only once it is added here. For
  // the routines that wait for resolution, the error must come out as OperationTimedOut and not as
  // a link that is down.
  for (PhyStatusRoutine routine :
       {phyGenericStatus, phyStatusA, phyStatusB, phyStatusC, phyStatusD, phyStatusE, phyStatusF,
        phyStatusG, phyStatusH, phyStatusI, phyStatusJ, phyStatusK, phyStatusL, phyStatusM}) {
    PhyHandle h = tableHandle(regs, 0);
    // Left unset and not compared: after an error only the return value counts.
    uint32_t speed, link, duplex;
    EXPECT_EQ(routine(&h, &speed, &link, &duplex), OperationTimedOut);
  }
}

}  // namespace
