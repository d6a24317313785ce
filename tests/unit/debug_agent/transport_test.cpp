// The transports on the host: the serial receiver's error state and its recovery, the serial
// switch, UDP datagrams and frames with their length checks, the session lock, and the order
// packets leave in.
#include <gtest/gtest.h>

#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "tests/unit/debug_agent/agent_fakes.h"

using namespace agent_fakes;

namespace {

using Bytes = std::vector<uint8_t>;

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
};

Bytes ReadRegister5(uint8_t sequence) {
  return Packet(0, sequence, Cat({{0x00}, Id(kUserTask), Id(5)}), false);
}

TEST_F(Transport, ALengthAbove220HoldsTheReceiverUntilASecondOfSilence) {
  Registers[5] = 0xAB;
  SendSerial({0x00, 221});
  EXPECT_EQ(LinkChannels[0].State, kChannelWaiting);
  // Bytes within the second keep the receiver in its error state.
  for (uint32_t t = 0; t < 3 * kTickRate; t++) {
    if (t % (kTickRate / 2) == 0) SendSerial({0x00});
    Tick();
  }
  SendSerial(ReadRegister5(1));
  AgentServiceLink();
  Pump();
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(LinkChannels[0].State, kChannelWaiting);
  for (uint32_t t = 0; t <= kTickRate; t++) Tick();
  Pump();
  Wire.clear();
  SendSerial(ReadRegister5(2));
  AgentServiceLink();
  Pump();
  auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Packet(0, 2, {0, 0, 0, 0, 0xAB}, false));
}

TEST_F(Transport, AHalfReceivedPacketIsAskedForAgainAfterASecond) {
  Bytes p = ReadRegister5(4);
  SendSerial(Bytes(p.begin(), p.begin() + 4));
  for (uint32_t t = 0; t < kTickRate; t++) Tick();
  Pump();
  auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Packet(0, 0, {}, false));
  EXPECT_EQ(LinkChannels[0].State, kChannelWaiting);
}

TEST_F(Transport, ANotificationQueuedBehindAReplyOutlastsItsNudge) {
  // The line is slow: a reply is on its way when a notification is queued behind it, and a
  // second passes before either has left.  The nudge for the notification's acknowledgement
  // must not take the notification's place.
  Registers[5] = 0xAB;
  SendSerial(ReadRegister5(1));
  AgentServiceLink();
  LinkBeginPacket(1);
  LinkAppendByte(1, 0x00);
  LinkAppendByte(1, 0x42);
  LinkSendReply(1);
  for (uint32_t t = 0; t <= kTickRate; t++) Tick();
  Pump();
  auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], Packet(0, 1, {0, 0, 0, 0, 0xAB}, false));
  EXPECT_EQ(packets[1], Packet(1, 0, {0x00, 0x42}, false));
  // Once it is out, the nudges ask for its acknowledgement as before.
  for (uint32_t t = 0; t <= kTickRate; t++) Tick();
  Pump();
  packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Packet(1, 0, {}, false));
}

// The host's next message may start while the agent still waits for its reply to leave.
TEST_F(Transport, AConsoleLineTypedWhileTheLastReplyLeavesIsServed) {
  ArrivingWhileSending = {'l', 't', '\r'};
  SendText("hx\r");
  AgentServiceLink();
  Pump();
  // lt's echo comes while the reply leaves, in among its bytes.
  EXPECT_EQ(TakeText(), "hx ltFailed\r\n");
  AgentServiceLink();
  Pump();
  EXPECT_EQ(TextCommands, std::vector<std::string>{"lt"});
}

TEST_F(Transport, ARequestSentWhileQuitsReplyLeavesIsAnswered) {
  Request(0, {0x12, 0x00});
  ArrivingWhileSending = Packet(0, 0, {0x12, 0x00}, false);
  SendSerial(Packet(0, 1, {12, 0x00}, false));
  AgentServiceLink();
  Pump();
  auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Packet(0, 1, {0x00}, false));
  AgentServiceLink();
  Pump();
  packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][2], 0);     // the new session's "in", answered
  EXPECT_EQ(packets[0][5], 0x00);
}

TEST_F(Transport, ALateAcknowledgementAfterQuitLeavesTheLineToTheConsole) {
  Request(0, {0x12, 0x00});
  Request(1, {12, 0x00});
  ASSERT_EQ(AgentTransport, uint32_t(kAgentTransportUdp));
  SendSerial(Packet(1, 0, {0x00}, false));
  EXPECT_EQ(AgentTransport, uint32_t(kAgentTransportUdp));
  // A request still takes it.
  SendSerial(Packet(0, 0, {0x12, 0x00}, false));
  EXPECT_EQ(AgentTransport, uint32_t(kAgentTransportSerial));
}

TEST_F(Transport, TheSerialSwitchLeavesTheLineToTheConsole) {
  AgentSerialSwitch = 1;
  SendSerial(ReadRegister5(1));
  EXPECT_EQ(AgentTransport, kAgentTransportUdp);
  EXPECT_EQ(LinkChannels[0].State, kChannelWaiting);
  AgentSerialSwitch = 0;
  SendSerial(ReadRegister5(1));
  EXPECT_EQ(AgentTransport, kAgentTransportSerial);
  EXPECT_EQ(LinkChannels[0].State, kChannelReceived);
}

// --- UDP ------------------------------------------------------------------------------------

Bytes Frame(uint32_t source_ip, uint16_t source_port, const Bytes& payload, int32_t udp_length) {
  Bytes f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, uint8_t(source_ip), 0x08, 0x00};
  uint32_t length = udp_length >= 0 ? uint32_t(udp_length) : uint32_t(8 + payload.size());
  Bytes ip = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0};
  f.insert(f.end(), ip.begin(), ip.end());
  for (uint32_t v : {source_ip, 0x0A000002u})
    for (int i = 3; i >= 0; i--) f.push_back(uint8_t(v >> (8 * i)));
  Bytes udp = {uint8_t(source_port >> 8), uint8_t(source_port), 0x08, 0xAC,
               uint8_t(length >> 8), uint8_t(length), 0, 0};
  f.insert(f.end(), udp.begin(), udp.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The status byte of a reply packet, or -1 when there was none.
int Status(const Bytes& reply) { return reply.size() > 5 ? reply[5] : -1; }

class Udp : public Transport {
 protected:
  Bytes Exchange(uint32_t host, uint16_t port, const Bytes& packet) {
    Datagrams.clear();
    Bytes f = Frame(host, port, packet, -1);
    if (!AgentUdpFrameInput(f.data(), uint32_t(f.size()))) return {0xEE};
    AgentServiceLink();
    if (Datagrams.empty()) return {};
    return Datagrams.back();
  }
  Bytes In(uint8_t sequence) { return Packet(0, sequence, Cat({{0x12}, Id(0)}), false); }
};

TEST_F(Udp, LengthsBelowTheHeaderOrPastTheFrameAreDropped) {
  Bytes packet = ReadRegister5(1);
  for (int32_t length : {0, 7, int32_t(8 + packet.size() + 1), 0xFFFF}) {
    Bytes f = Frame(0x0A000001, 4000, packet, length);
    AgentUdpFrameInput(f.data(), uint32_t(f.size()));
    EXPECT_EQ(LinkChannels[0].State, kChannelWaiting) << length;
  }
  // A console line whose length runs past the frame is not taken either.
  Bytes line = {'l', 't', '\r'};
  Bytes past = Frame(0x0A000001, 4000, line, 8 + 3 + 40);
  AgentUdpFrameInput(past.data(), uint32_t(past.size()));
  EXPECT_EQ(LinkChannels[0].State, kChannelWaiting);
  Bytes f = Frame(0x0A000001, 4000, packet, -1);
  EXPECT_EQ(AgentUdpFrameInput(f.data(), uint32_t(f.size())), 1u);
  EXPECT_EQ(LinkChannels[0].State, kChannelReceived);
  // A frame for another port stays with the mini-stack.
  f[14 + 20 + 3] = 0x45;
  EXPECT_EQ(AgentUdpFrameInput(f.data(), uint32_t(f.size())), 0u);
}

TEST_F(Udp, AnOverlongDatagramIsAnOverrun) {
  AgentUdpSession.Send = AgentUdpSend;
  Bytes big(5 + 221, 0);
  big[1] = 221;
  DriverPacketReceived(big.data(), uint32_t(big.size()));
  EXPECT_EQ(LinkChannels[0].State, kChannelWaiting);
  std::string line(220, 'x');
  DriverPacketReceived(reinterpret_cast<const uint8_t*>(line.data()), uint32_t(line.size()));
  EXPECT_EQ(LinkChannels[0].State, kChannelWaiting);
  AgentServiceLink();
  ASSERT_FALSE(Datagrams.empty());
  EXPECT_EQ(std::string(Datagrams[0].begin(), Datagrams[0].end()),
            "Protocol Error: Channel packet overrun!\r\n");
}

TEST_F(Udp, TheSessionLocksAtInToItsHost) {
  constexpr uint32_t kHost = 0x0A000001, kOther = 0x0A000009;
  // Before "in" anyone is answered.
  Registers[5] = 3;
  EXPECT_EQ(Exchange(kOther, 5000, ReadRegister5(1)), Packet(0, 1, {0, 0, 0, 0, 3}, false));
  EXPECT_EQ(Status(Exchange(kHost, 4000, In(0))), 0);
  EXPECT_EQ(AgentUdpSession.Locked, 1);
  // Another host, even restarting with sequence 0, is not heard.
  EXPECT_EQ(Exchange(kOther, 5000, In(0)), Bytes{0xEE});
  EXPECT_EQ(Exchange(kOther, 5000, ReadRegister5(0)), Bytes{0xEE});
  // The locked host's port follows its datagrams.
  EXPECT_EQ(Exchange(kHost, 4001, ReadRegister5(1)), Packet(0, 1, {0, 0, 0, 0, 3}, false));
  EXPECT_EQ(AgentUdpSession.HostPort, 4001);
  // "qu" frees the session.
  EXPECT_EQ(Status(Exchange(kHost, 4001, Packet(0, 2, Cat({{0x0C}, Id(0)}), false))), 0);
  EXPECT_EQ(DebugSessionWord, 0u);
  AgentUdpUnlock();
  EXPECT_NE(Exchange(kOther, 5000, In(0)), Bytes{0xEE});
}

TEST_F(Udp, ASilentHostIsLetGo) {
  Exchange(0x0A000001, 4000, In(0));
  ASSERT_EQ(AgentUdpSession.Locked, 1);
  Ticks += kAgentUdpIdleSeconds * kTickRate;
  AgentUdpIdleCheck();
  EXPECT_EQ(AgentUdpSession.Locked, 1);
  Ticks += 1;
  AgentUdpIdleCheck();
  EXPECT_EQ(AgentUdpSession.Locked, 0);
  EXPECT_EQ(DebugSessionWord, 0u);
}

TEST_F(Udp, PendingPacketsLeaveCommandChannelFirst) {
  AgentTransport = kAgentTransportUdp;
  AgentUdpSession.Send = AgentUdpSend;
  LinkTransmitting = &LinkChannels[1];  // something already on the way
  LinkBeginPacket(1);
  LinkAppendByte(1, 0x21);
  LinkSendReply(1);
  LinkBeginPacket(0);
  LinkAppendByte(0, 0x00);
  LinkSendReply(0);
  LinkTransmitting = &LinkChannels[1];
  Datagrams.clear();
  AgentUdpTransmitNext();
  ASSERT_EQ(Datagrams.size(), 2u);
  EXPECT_EQ(Datagrams[0][0], 1);  // the one on the way first, then channel 0
  EXPECT_EQ(Datagrams[1][0], 0);
}

}  // namespace
