// The frame channel's registers and queues, as a driver and the control socket use them.
#include "machine/devices/testdev/frame_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace machine {
namespace {

// Stands in for an interrupt controller: it remembers the last level the channel drove and ignores
// the input number.
struct Level : IrqSink {
  bool high = false;
  void set_input_level(int, bool h) override { high = h; }
};

// The in, out, receive and send helpers act as the firmware's driver, through register accesses
// alone; offer and channel.take are the host's side of the same queues.
class FrameChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { channel.irq().connect(&line, 0); }
  uint32_t in(uint32_t reg, unsigned size = 4) {
    // A read that succeeds without storing a value leaves this pattern, which then fails the
    // caller's comparison.
    uint32_t v = 0xdeadbeef;
    EXPECT_TRUE(channel.read(reg, size, v)) << reg;
    return v;
  }
  void out(uint32_t reg, uint32_t value, unsigned size = 4) {
    EXPECT_TRUE(channel.write(reg, size, value)) << reg;
  }
  // RX_LENGTH is read once, then each RX_DATA read takes the next byte, and RX_DONE drops the
  // frame and brings up the next one. With no frame waiting the result is empty.
  std::vector<uint8_t> receive() {
    std::vector<uint8_t> bytes;
    for (uint32_t n = in(FrameChannel::RX_LENGTH); n; n--)
      bytes.push_back(uint8_t(in(FrameChannel::RX_DATA, 1)));
    out(FrameChannel::RX_DONE, 1);
    return bytes;
  }
  // The bytes gather in the channel until TX_SEND closes the frame; whether it was taken is known
  // only from TX_REFUSED in STATUS afterwards.
  bool send(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) out(FrameChannel::TX_DATA, b, 1);
    out(FrameChannel::TX_SEND, 1);
    return !(in(FrameChannel::STATUS) & FrameChannel::TX_REFUSED);
  }
  bool offer(std::vector<uint8_t> bytes, std::string* error = nullptr) {
    std::string e;
    bool ok = channel.offer(std::move(bytes), &e);
    if (error) *error = e;
    return ok;
  }

  // Counts the channel's calls to the host, one for each frame it accepts; a refused frame makes
  // none.
  int sent_to_host = 0;
  FrameChannel channel{[this] { sent_to_host++; }};
  Level line;
};

TEST_F(FrameChannelTest, FramesFromTheHostComeInOrderWithTheirLengths) {
  EXPECT_EQ(in(FrameChannel::ID), FrameChannel::kId);
  EXPECT_EQ(in(FrameChannel::RX_LENGTH), 0u);
  ASSERT_TRUE(offer({1, 2, 3}));
  ASSERT_TRUE(offer({0, 0x0a}));
  EXPECT_EQ(in(FrameChannel::STATUS) & FrameChannel::RX_READY, FrameChannel::RX_READY);
  EXPECT_EQ(receive(), (std::vector<uint8_t>{1, 2, 3}));
  // Reading past the end gives 0 and keeps the frame; RX_DONE moves on.
  EXPECT_EQ(in(FrameChannel::RX_DATA), 0u);
  // These reads are four bytes wide, yet each takes one byte: 0x00, 0x0a, then 0 past the end. A
  // zero may be data, so the length has to tell where a frame stops.
  EXPECT_EQ(in(FrameChannel::RX_DATA), 0x0au);
  EXPECT_EQ(in(FrameChannel::RX_DATA), 0u);
  out(FrameChannel::RX_DONE, 1);
  EXPECT_EQ(in(FrameChannel::RX_LENGTH), 0u);
  EXPECT_EQ(in(FrameChannel::STATUS) & FrameChannel::RX_READY, 0u);
}

TEST_F(FrameChannelTest, TheLineIsUpWhileEnabledAndAFrameWaits) {
  struct {
    bool enabled, frame, high;
  } const cases[] = {{false, false, false}, {false, true, false}, {true, false, false},
                     {true, true, true}};
  // The last row leaves the interrupt enabled with one frame waiting, which the steps after the
  // loop start from.
  for (const auto& c : cases) {
    while (in(FrameChannel::RX_LENGTH)) receive();
    if (c.frame) offer({7});
    out(FrameChannel::CONTROL, c.enabled ? FrameChannel::RX_INTERRUPT : 0);
    EXPECT_EQ(line.high, c.high) << c.enabled << c.frame;
  }
  // Taking the last frame drops it; a new one raises it again.
  receive();
  EXPECT_FALSE(line.high);
  offer({8});
  EXPECT_TRUE(line.high);
}

TEST_F(FrameChannelTest, TheHostCannotOfferWhatTheChannelCannotHold) {
  std::string error;
  EXPECT_FALSE(offer({}, &error));
  EXPECT_EQ(error, "a frame is 1 to 4096 bytes (this one 0)");
  EXPECT_FALSE(offer(std::vector<uint8_t>(FrameChannel::kFrameLimit + 1), &error));
  EXPECT_TRUE(offer(std::vector<uint8_t>(FrameChannel::kFrameLimit, 0x5a)));
  // Starts at 1 because the frame of full length already holds one of the queue's places.
  for (size_t i = 1; i < FrameChannel::kQueueLimit; i++) ASSERT_TRUE(offer({uint8_t(i)}));
  EXPECT_FALSE(offer({1}, &error));
  EXPECT_EQ(error, "the firmware has 32 frames waiting already");
  EXPECT_EQ(receive(), std::vector<uint8_t>(FrameChannel::kFrameLimit, 0x5a));
  EXPECT_TRUE(offer({1}));
}

TEST_F(FrameChannelTest, TheFirmwaresFramesReachTheHostAndBadOnesAreRefused) {
  ASSERT_TRUE(send({9, 8, 7}));
  EXPECT_EQ(sent_to_host, 1);
  std::vector<uint8_t> got;
  ASSERT_TRUE(channel.take(&got));
  EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_FALSE(channel.take(&got));

  EXPECT_FALSE(send({})) << "an empty frame";
  EXPECT_FALSE(send(std::vector<uint8_t>(FrameChannel::kFrameLimit + 1, 1))) << "too long";
  EXPECT_EQ(in(FrameChannel::TX_LENGTH), 0u) << "a refused frame is dropped";
  // This fits only because the refused bytes before it were dropped; anything left over would push
  // it past the limit.
  EXPECT_TRUE(send(std::vector<uint8_t>(FrameChannel::kFrameLimit, 2)));
  EXPECT_EQ(sent_to_host, 2);
  ASSERT_TRUE(channel.take(&got));
  EXPECT_EQ(got.size(), FrameChannel::kFrameLimit);

  // A frame half built is dropped by writing TX_LENGTH.
  out(FrameChannel::TX_DATA, 1, 1);
  EXPECT_EQ(in(FrameChannel::TX_LENGTH), 1u);
  out(FrameChannel::TX_LENGTH, 0);
  // Without the write to TX_LENGTH this frame would go out as {1, 3}.
  ASSERT_TRUE(send({3}));
  ASSERT_TRUE(channel.take(&got));
  EXPECT_EQ(got, (std::vector<uint8_t>{3}));
}

TEST_F(FrameChannelTest, AFullQueueToTheHostRefusesAndSaysSo) {
  for (size_t i = 0; i < FrameChannel::kQueueLimit; i++) ASSERT_TRUE(send({uint8_t(i)}));
  EXPECT_EQ(in(FrameChannel::STATUS) & FrameChannel::TX_FULL, FrameChannel::TX_FULL);
  EXPECT_FALSE(send({0xee}));
  std::vector<uint8_t> got;
  for (size_t i = 0; i < FrameChannel::kQueueLimit; i++) {
    ASSERT_TRUE(channel.take(&got));
    EXPECT_EQ(got, (std::vector<uint8_t>{uint8_t(i)}));
  }
  EXPECT_FALSE(channel.take(&got)) << "the refused frame was not kept";
  EXPECT_TRUE(send({1}));
  // Taking frames has cleared TX_FULL, and the successful send has cleared the refusal left by
  // 0xee.
  EXPECT_EQ(in(FrameChannel::STATUS) & (FrameChannel::TX_FULL | FrameChannel::TX_REFUSED), 0u);
}

// Each step before the reset sets up one thing to look for after it: a waiting frame in each
// direction, the interrupt enable, a half-built frame and a read position one byte into {1}.
TEST_F(FrameChannelTest, AResetClearsTheFirmwaresSideAndKeepsTheQueues) {
  offer({1});
  out(FrameChannel::CONTROL, FrameChannel::RX_INTERRUPT);
  send({2});
  out(FrameChannel::TX_DATA, 3, 1);
  in(FrameChannel::RX_DATA, 1);
  channel.reset();
  // The host's frame still waits; the line is low because the reset cleared the enable in CONTROL.
  EXPECT_FALSE(line.high);
  EXPECT_EQ(in(FrameChannel::CONTROL), 0u);
  EXPECT_EQ(in(FrameChannel::TX_LENGTH), 0u);
  EXPECT_EQ(receive(), (std::vector<uint8_t>{1})) << "read from its start again";
  std::vector<uint8_t> got;
  EXPECT_TRUE(channel.take(&got));
}

TEST_F(FrameChannelTest, OnlyTheDataRegistersTakeByteAccesses) {
  uint32_t v;
  for (uint32_t reg : {FrameChannel::ID, FrameChannel::STATUS, FrameChannel::RX_LENGTH}) {
    EXPECT_FALSE(channel.read(reg, 1, v)) << reg;
    EXPECT_FALSE(channel.read(reg, 2, v)) << reg;
  }
  EXPECT_FALSE(channel.write(FrameChannel::TX_SEND, 1, 0));
  // RX_DATA takes one or four bytes, as the tests above use it, but not two.
  EXPECT_FALSE(channel.read(FrameChannel::RX_DATA, 2, v));
  EXPECT_FALSE(channel.read(0x24, 4, v)) << "nothing is decoded past TX_LENGTH";
  EXPECT_FALSE(channel.write(0x24, 4, 0));
}

}  // namespace
}  // namespace machine
