// The link on the host: its checks and how the check in force is agreed, sequences and
// repeated requests, control packets, the field codec, and the notification channel's nudges.
#include <gtest/gtest.h>

#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "tests/unit/debug_agent/agent_fakes.h"

using namespace agent_fakes;

namespace {

class Link : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
};

// Row 0 (rr) of register 5 of the user task.
std::vector<uint8_t> ReadRegister5() { return Cat({{0x00}, Id(kUserTask), Id(5)}); }

TEST_F(Link, CrcIsTheCcittFalseCatalogueValue) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc16Update(check, 9, 0x1021, 0xFFFF), 0x29B1);
  // The table form over a packet gives the same as the host's bitwise form.
  std::vector<uint8_t> p = Packet(0, 7, {1, 2, 3, 250}, true);
  std::vector<uint8_t> copy = p;
  LinkComputeCrc(copy.data());
  EXPECT_EQ(copy, p);
  // The check bytes themselves are not covered.
  copy[3] ^= 0xFF;
  copy[4] ^= 0x0F;
  LinkComputeCrc(copy.data());
  EXPECT_EQ(copy, p);
}

TEST_F(Link, TheCheckInForceIsAgreedOnceFromTheFirstPackets) {
  struct Case {
    const char* name;
    uint8_t sequence;
    bool crc;
    int32_t mode_after;
    bool answered;
  } cases[] = {
      {"sequence 1 with a CRC switches to the CRC", 1, true, 1, true},
      {"sequence 1 additive keeps the mode open", 1, false, 0, true},
      {"sequence 2 additive settles the additive check", 2, false, -1, true},
      {"sequence 2 with a CRC is a bad check", 2, true, 0, false},
  };
  for (const Case& c : cases) {
    Reset();
    Registers[5] = 0x11223344;
    SendSerial(Packet(0, c.sequence, ReadRegister5(), c.crc));
    AgentServiceLink();
    Pump();
    auto packets = TakePackets();
    EXPECT_EQ(LinkCheckMode, c.mode_after) << c.name;
    ASSERT_EQ(packets.size(), 1u) << c.name;
    if (c.answered) {
      EXPECT_EQ(packets[0], Packet(0, c.sequence, {0, 0x11, 0x22, 0x33, 0x44}, c.crc)) << c.name;
    } else {
      // A control packet asks for the packet after the last one accepted.
      EXPECT_EQ(packets[0], Packet(0, 0, {}, false)) << c.name;
    }
  }
}

TEST_F(Link, TheResetPacketReopensTheCheckAndIsAnswered) {
  SendSerial(Packet(0, 1, ReadRegister5(), true));
  AgentServiceLink();
  Pump();
  ASSERT_EQ(LinkCheckMode, 1);
  Wire.clear();
  const std::vector<uint8_t> reset = {0x00, 0x02, 0x00, 0xFF, 0xF0, 0x12, 0x00};
  EXPECT_EQ(reset, Packet(0, 0, {0x12, 0x00}, false));
  SendSerial(reset);
  AgentServiceLink();
  Pump();
  EXPECT_EQ(LinkCheckMode, 0);
  auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][2], 0);     // the reply carries the request's sequence
  EXPECT_EQ(packets[0][5], 0x00);  // "in" answered
}

TEST_F(Link, ARepeatedRequestRunsOnceAndGetsTheSameBytes) {
  AccessMode = 0;
  std::vector<uint8_t> wm = Cat({{0x03}, Id(kUserTask), {4}, Id(kMemoryBase), Be(7, 4)});
  SendSerial(Packet(0, 5, wm, false));
  AgentServiceLink();
  Pump();
  auto first = TakePackets();
  SendSerial(Packet(0, 5, wm, false));
  AgentServiceLink();
  Pump();
  auto second = TakePackets();
  EXPECT_EQ(MemoryWrites, 1u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], Packet(0, 5, {0}, false));
}

TEST_F(Link, ControlPacketsResendOrResynchronise) {
  Registers[5] = 9;
  EXPECT_EQ(Request(3, ReadRegister5()), (std::vector<uint8_t>{0, 0, 0, 0, 9}));
  // The host asks for the packet this side sent last: it comes again.
  SendSerial(Packet(0, 3, {}, false));
  AgentServiceLink();
  Pump();
  auto again = TakePackets();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], Packet(0, 3, {0, 0, 0, 0, 9}, false));
  // Any other sequence S: both sequences become S - 1, answered by a control packet S.
  SendSerial(Packet(0, 40, {}, false));
  AgentServiceLink();
  Pump();
  auto sync = TakePackets();
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0], Packet(0, 40, {}, false));
  EXPECT_EQ(LinkChannels[0].Incoming.Sequence, 39);
}

TEST_F(Link, SequenceZeroStartsANewSession) {
  Registers[5] = 1;
  Request(17, ReadRegister5());
  EXPECT_EQ(Request(0, ReadRegister5()), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(LinkChannels[1].Incoming.Sequence, 0xFF);
}

TEST_F(Link, UnknownRowsAndRowsWithoutHandlerAnswerStatus8) {
  AccessMode = 0;
  for (uint8_t row : {uint8_t(47), uint8_t(200), uint8_t(33), uint8_t(36)})
    EXPECT_EQ(Request(1, Cat({{row}, Id(kUserTask)})), (std::vector<uint8_t>{8})) << int(row);
}

TEST_F(Link, IdentifiersUseTheShortestForm) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {{0x7F, {0x7F}}, {0x80, {0x81, 0x80}}, {0x12345, {0x83, 0x01, 0x23, 0x45}},
               {0xC0000000, {0x84, 0xC0, 0, 0, 0}}};
  for (const Case& c : cases) {
    LinkTextFlag = 0;
    LinkBeginPacket(1);
    uint32_t last = 0;
    LinkFormatField(1, reinterpret_cast<const uint8_t*>(&c.value), 'I', false, &last);
    const uint8_t* p = LinkChannels[1].Outgoing.Packet;
    EXPECT_EQ(std::vector<uint8_t>(p + 5, p + 5 + p[1]), c.bytes) << c.value;
  }
}

TEST_F(Link, AnUnacknowledgedNotificationIsNudgedThenAbandoned) {
  AgentTransport = kAgentTransportSerial;
  LinkArmReceive(&LinkChannels[0]);
  LinkBeginPacket(1);
  LinkAppendByte(1, 0x20);
  LinkSendReply(1);
  Pump();
  TakePackets();
  std::vector<uint32_t> nudges;
  for (uint32_t t = 1; t <= 300 * kTickRate; t++) {
    Tick();
    Pump();
    if (!TakePackets().empty()) nudges.push_back(t);
  }
  ASSERT_EQ(nudges.size(), 119u);
  EXPECT_EQ(nudges[0], kTickRate);
  EXPECT_EQ(nudges[1], 2 * kTickRate);
  EXPECT_EQ(nudges[2], 4 * kTickRate);
  EXPECT_EQ(nudges[3], 6 * kTickRate);
  EXPECT_EQ(LinkChannels[1].State, kChannelAbandoned);
  // The next packet from the host starts channel 1 afresh.
  SendSerial({0x01});
  EXPECT_EQ(LinkChannels[1].State, kChannelAcknowledged);
}

}  // namespace
