// The MAL model with an EMAC behind channel 2, over a small RAM: rings in RAM, gathered
// transmits, received frames spread over buffers, wrapping, running dry, injected faults and
// the quiesce that stops it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/devices/emac/emac.h"
#include "machine/devices/mal/mal.h"

namespace {

using machine::Emac;
using machine::Mal;

constexpr unsigned kChannel = 2;
constexpr uint32_t kRamBase = 0x100000, kRamSize = 0x100000;
// A ring is 256 descriptors of 8 bytes, 0x800 bytes in all, so the receive ring starts exactly
// where the transmit ring ends. The receive buffers are 2048 bytes apart and 256 of them fill
// 0x80000 bytes, up to 0x190000, which is still inside the RAM.
constexpr uint32_t kTxRing = 0x100000, kRxRing = 0x100800, kBuffers = 0x110000;

// Joins a MAL and an EMAC over a byte vector that plays the RAM. Transmit and receive both finish
// inside the call that starts them, so a test can look at sent_, the descriptors and the interrupt
// lines straight afterwards. The channel is set up but not activated: each test writes TXCASR or
// RXCASR itself when it wants traffic.
class MalWorld : public ::testing::Test {
 protected:
  MalWorld()
      : ram_(kRamSize, 0),
        mal_([this](uint32_t a, uint32_t l) -> uint8_t* {
          // The sum is made in 64 bits so that it cannot wrap: 0xFFFFFFF0 with length 0x20 gives
          // 0x100000010 and is refused, where 32 bits would give 0x10 and pass. A range that ends
          // exactly at 0x200000 is still accepted.
          if (a < kRamBase || uint64_t(a) + l > kRamBase + kRamSize) return nullptr;
          return ram_.data() + (a - kRamBase);
        }),
        emac_("emac2") {
    mal_.attach(kChannel, &emac_);
    mal_.on_transmit = [this](unsigned n, const std::vector<uint8_t>& f) {
      EXPECT_EQ(n, kChannel);
      sent_.push_back(f);
    };
    // The two registers together hold 02 00 5E 10 20 30, the same six bytes as kOwn. Change one
    // and the other must follow, or the EMAC filters out the frames these tests expect to receive.
    emac_.write(Emac::IAHR, 4, 0x0200);
    emac_.write(Emac::IALR, 4, 0x5E102030);
    emac_.write(Emac::RMR, 4, 0x40C00000);
    emac_.write(Emac::MR0, 4, Emac::kMr0TxEnable | Emac::kMr0RxEnable);
    dcr(Mal::TXCTP0 + kChannel, kTxRing);
    dcr(Mal::RXCTP0 + kChannel, kRxRing);
    // The size is counted in units of 16 bytes, so 128 means 2048, the distance between the
    // buffers that post_receive() hands out.
    dcr(Mal::RCBS0 + kChannel, 128);
    dcr(Mal::IER, 0xF7);
  }
  // A failed assertion here leaves only this helper; the test that called it goes on.
  void dcr(uint32_t n, uint32_t v) { ASSERT_TRUE(mal_.write_dcr(n, v)); }
  uint32_t dcr(uint32_t n) {
    uint32_t v = 0;
    EXPECT_TRUE(mal_.read_dcr(n, v));
    return v;
  }
  // There is no range check: the address must lie inside the RAM or the pointer is wild.
  uint8_t* at(uint32_t a) { return ram_.data() + (a - kRamBase); }
  // Writes the eight bytes high byte first, whatever the host's own order: control, length, then
  // address. Descriptor 1 of the transmit ring with control 0x9700, length 20 and kBuffers becomes
  // 97 00 00 14 00 11 00 00 at 0x100008.
  void put_descriptor(uint32_t ring, unsigned i, uint16_t control, uint16_t length,
                      uint32_t address) {
    uint8_t* p = at(ring + i * 8);
    p[0] = uint8_t(control >> 8); p[1] = uint8_t(control);
    p[2] = uint8_t(length >> 8); p[3] = uint8_t(length);
    p[4] = uint8_t(address >> 24); p[5] = uint8_t(address >> 16);
    p[6] = uint8_t(address >> 8); p[7] = uint8_t(address);
  }
  uint16_t control_of(uint32_t ring, unsigned i) { return uint16_t((at(ring + i * 8)[0] << 8) | at(ring + i * 8)[1]); }
  uint16_t length_of(uint32_t ring, unsigned i) { return uint16_t((at(ring + i * 8)[2] << 8) | at(ring + i * 8)[3]); }
  // The length must be at least 6, because the destination is copied over the start of the fill.
  std::vector<uint8_t> frame_to(const uint8_t* destination, size_t length, uint8_t fill) {
    std::vector<uint8_t> f(length, fill);
    std::memcpy(f.data(), destination, 6);
    return f;
  }
  // The index is taken round the ring, so a running count can be passed: 300 posts descriptor 44
  // with its buffer at 0x126000. Each descriptor keeps a buffer of its own.
  void post_receive(unsigned first, unsigned count) {
    for (unsigned i = first; i < first + count; ++i)
      put_descriptor(kRxRing, i % 256, 0x9C00, 0, kBuffers + (i % 256) * 2048);
  }

  std::vector<uint8_t> ram_;
  Mal mal_;
  Emac emac_;
  std::vector<std::vector<uint8_t>> sent_;
};

const uint8_t kOwn[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
const uint8_t kOther[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31};

// One frame gathered from several buffers: ready and the EMAC bits on each descriptor, last and
// interrupt on the final one only; it goes out once, in order, and end-of-buffer is raised once.
TEST_F(MalWorld, GatheredTransmitIsOneFrame) {
  struct Row {
    std::vector<uint16_t> pieces;
    size_t wire;
  };
  // The pieces of a row add up to the frame before padding: 6 + 8 is 14 and goes out as 60, while
  // 14 + 100 + 200 + 1200 is 1514 and needs none.
  const std::vector<Row> rows = {{{14}, 60}, {{6, 8}, 60}, {{14, 100, 200, 1200}, 1514},
                                 {{2, 2, 2, 2, 2, 2, 1, 1}, 60}, {{1000, 514}, 1514}};
  // The MAL goes on from the descriptor after the last frame, so the place in the ring is carried
  // from row to row: the rows start at 0, 1, 3, 7 and 15.
  unsigned index = 0;
  dcr(Mal::TXCASR, Mal::channel_bit(kChannel));
  for (const Row& row : rows) {
    sent_.clear();
    std::vector<uint8_t> expected;
    for (size_t k = 0; k < row.pieces.size(); ++k) {
      uint32_t buffer = kBuffers + 0x40000 + uint32_t(k) * 2048;
      for (uint16_t b = 0; b < row.pieces[k]; ++b) at(buffer)[b] = uint8_t(k * 16 + b);
      expected.insert(expected.end(), at(buffer), at(buffer) + row.pieces[k]);
      bool last = k + 1 == row.pieces.size();
      put_descriptor(kTxRing, (index + k) % 256, uint16_t(0x8300 | (last ? 0x1400 : 0)),
                     row.pieces[k], buffer);
    }
    // Short frames are padded with zeros, so the contents of the padding are checked along with
    // its length.
    expected.resize(std::max<size_t>(expected.size(), 60), 0);
    emac_.write(Emac::TMR0, 4, Emac::kTmr0Fetch);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], expected);
    EXPECT_EQ(sent_[0].size(), row.wire);
    for (size_t k = 0; k < row.pieces.size(); ++k)
      EXPECT_EQ(control_of(kTxRing, (index + k) % 256) & (Mal::kReady | Mal::kStatusBits), 0);
    EXPECT_EQ(dcr(Mal::TXEOBISR), Mal::channel_bit(kChannel));
    EXPECT_TRUE(mal_.tx_eob_line().asserted());
    // Writing the bit back clears it. Without this the next row would find the status already set
    // and could not tell whether its own frame had raised it.
    dcr(Mal::TXEOBISR, Mal::channel_bit(kChannel));
    EXPECT_FALSE(mal_.tx_eob_line().asserted());
    index += unsigned(row.pieces.size());
  }
}

TEST_F(MalWorld, AFrameWhoseLastDescriptorIsNotReadyWaits) {
  dcr(Mal::TXCASR, Mal::channel_bit(kChannel));
  // No pad bit on the first descriptor: the frame leaves at the length its buffers give.
  put_descriptor(kTxRing, 0, 0x8000, 20, kBuffers);
  put_descriptor(kTxRing, 1, 0x0000, 20, kBuffers);
  emac_.write(Emac::TMR0, 4, Emac::kTmr0Fetch);
  EXPECT_TRUE(sent_.empty());
  // The first descriptor must stay ready, since the second fetch starts from it again and sends
  // both buffers, 20 + 20 = 40 bytes, as one frame.
  EXPECT_NE(control_of(kTxRing, 0) & Mal::kReady, 0);
  put_descriptor(kTxRing, 1, 0x9700, 20, kBuffers);
  emac_.write(Emac::TMR0, 4, Emac::kTmr0Fetch);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].size(), 40u);
}

TEST_F(MalWorld, InjectedTransmitFailureMarksTheDescriptorAndSendsNothing) {
  dcr(Mal::TXCASR, Mal::channel_bit(kChannel));
  mal_.fail_next_transmit(kChannel);
  put_descriptor(kTxRing, 0, 0x9700, 60, kBuffers);
  put_descriptor(kTxRing, 1, 0x9700, 60, kBuffers);
  // One fetch works through both ready descriptors. The injected failure is used up by the first,
  // so the second still goes out and is the one frame in sent_.
  emac_.write(Emac::TMR0, 4, Emac::kTmr0Fetch);
  EXPECT_EQ(control_of(kTxRing, 0) & Mal::kStatusBits, Mal::kTxFailed);
  EXPECT_EQ(control_of(kTxRing, 1) & Mal::kStatusBits, 0);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(mal_.counters(kChannel).tx_failed, 1u);
}

TEST_F(MalWorld, RingsWrapAfter256Descriptors) {
  dcr(Mal::TXCASR, Mal::channel_bit(kChannel));
  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  // Walk both rings round once and a half, one frame per descriptor.
  for (unsigned i = 0; i < 384; ++i) {
    put_descriptor(kTxRing, i % 256, 0x9700, 60, kBuffers);
    emac_.write(Emac::TMR0, 4, Emac::kTmr0Fetch);
    // The descriptor is posted afresh for each frame because the lap before has used it: frame 256
    // needs descriptor 0 again.
    post_receive(i, 1);
    auto f = frame_to(kOwn, 60, uint8_t(i));
    ASSERT_TRUE(mal_.receive(kChannel, f.data(), f.size())) << i;
    ASSERT_EQ(at(kBuffers + (i % 256) * 2048)[59], uint8_t(i));
  }
  EXPECT_EQ(sent_.size(), 384u);
  // 384 frames are one lap of 256 and 128 more, so both indexes stand at 128.
  EXPECT_EQ(mal_.tx_index(kChannel), 128u);
  EXPECT_EQ(mal_.rx_index(kChannel), 128u);
}

TEST_F(MalWorld, ReceivedFramesFillBuffersOfTheChannelSize) {
  struct Row {
    uint32_t rcbs;
    size_t length;
    std::vector<uint16_t> lengths;
  };
  // With a size of 16 a buffer takes 256 bytes, so 600 splits into 256, 256 and 88. The 512 row
  // fills two buffers exactly.
  const std::vector<Row> rows = {
      {128, 60, {60}}, {128, 1514, {1514}}, {16, 600, {256, 256, 88}}, {16, 512, {256, 256}}};
  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    dcr(Mal::RCBS0 + kChannel, row.rcbs);
    // Writing the ring's address takes the channel back to descriptor 0, where the checks below
    // begin. The whole ring is then zeroed so that no flag from the row before survives.
    dcr(Mal::RXCTP0 + kChannel, kRxRing);
    std::memset(at(kRxRing), 0, 2048);
    post_receive(0, 8);
    auto f = frame_to(kOwn, row.length, 0x5A);
    for (size_t b = 6; b < f.size(); ++b) f[b] = uint8_t(b);
    ASSERT_TRUE(mal_.receive(kChannel, f.data(), f.size()));
    size_t offset = 0;
    for (size_t k = 0; k < row.lengths.size(); ++k) {
      uint16_t control = control_of(kRxRing, unsigned(k));
      EXPECT_EQ(control & Mal::kEmpty, 0);
      EXPECT_EQ((control & Mal::kFirst) != 0, k == 0);
      EXPECT_EQ((control & Mal::kLast) != 0, k + 1 == row.lengths.size());
      EXPECT_EQ(control & Mal::kStatusBits, 0);
      EXPECT_EQ(length_of(kRxRing, unsigned(k)), row.lengths[k]);
      EXPECT_EQ(std::memcmp(at(kBuffers + uint32_t(k) * 2048), f.data() + offset, row.lengths[k]), 0);
      offset += row.lengths[k];
    }
    // The descriptor after the last one used must still be empty. For 512 bytes this shows that an
    // exact fit does not take a third, zero-length buffer.
    EXPECT_NE(control_of(kRxRing, unsigned(row.lengths.size())) & Mal::kEmpty, 0);
    EXPECT_TRUE(mal_.rx_eob_line().asserted());
    dcr(Mal::RXEOBISR, 0xF0000000);
  }
}

TEST_F(MalWorld, ReceiveStopsWhenNoDescriptorIsEmptyAndResumesWhenActivated) {
  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  post_receive(0, 1);
  auto f = frame_to(kOwn, 100, 1);
  EXPECT_TRUE(mal_.receive(kChannel, f.data(), f.size()));
  // The lack of an empty descriptor is only noticed when a frame comes. That frame is dropped and
  // counted, and the channel stops itself.
  EXPECT_FALSE(mal_.receive(kChannel, f.data(), f.size()));
  EXPECT_FALSE(mal_.rx_active(kChannel));
  EXPECT_EQ(mal_.counters(kChannel).rx_dropped, 1u);
  post_receive(1, 1);
  EXPECT_FALSE(mal_.receive(kChannel, f.data(), f.size()));  // still stopped
  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  EXPECT_TRUE(mal_.receive(kChannel, f.data(), f.size()));
  // After the restart the channel goes on at descriptor 1 and not at the start of the ring.
  EXPECT_EQ(control_of(kRxRing, 1) & Mal::kEmpty, 0);
}

TEST_F(MalWorld, FilterAndBadFrames) {
  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  post_receive(0, 4);
  auto other = frame_to(kOther, 60, 2);
  EXPECT_FALSE(mal_.receive(kChannel, other.data(), other.size()));
  // A frame the filter refuses must not use up a descriptor.
  EXPECT_NE(control_of(kRxRing, 0) & Mal::kEmpty, 0);
  emac_.write(Emac::RMR, 4, 0x40C00000 | Emac::kRmrPromiscuous);
  EXPECT_TRUE(mal_.receive(kChannel, other.data(), other.size()));
  mal_.bad_next_receive(kChannel);
  // A bad frame is still delivered and takes descriptor 1; only its status tells. The mark lasts
  // for one frame, so descriptor 2 comes out without it.
  EXPECT_TRUE(mal_.receive(kChannel, other.data(), other.size()));
  EXPECT_EQ(control_of(kRxRing, 1) & Mal::kStatusBits, Mal::kRxBad);
  EXPECT_TRUE(mal_.receive(kChannel, other.data(), other.size()));
  EXPECT_EQ(control_of(kRxRing, 2) & Mal::kStatusBits, 0);
}

TEST_F(MalWorld, SystemErrorsBetweenAndInsideFrames) {
  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  post_receive(0, 8);
  mal_.raise_system_error(kChannel, 0x40000000, false);
  // The channel number sits at bit 25: 2 << 25 is 0x04000000, which makes the register 0x44000000
  // here.
  EXPECT_EQ(dcr(Mal::ESR), 0x40000000u | (kChannel << 25));
  EXPECT_TRUE(mal_.serr_line().asserted());
  EXPECT_FALSE(mal_.rx_active(kChannel));
  // The error is cleared by writing back the bits that were read.
  dcr(Mal::ESR, dcr(Mal::ESR));
  EXPECT_FALSE(mal_.serr_line().asserted());

  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  mal_.raise_system_error(kChannel, 0x40000000, true);
  EXPECT_FALSE(mal_.serr_line().asserted());  // not until a frame is under way
  // Buffers of 256 bytes make the 600-byte frame need three descriptors, so the error can strike
  // in the middle. Descriptor 0 is left filled and marked first but never last, and descriptor 1
  // is untouched.
  dcr(Mal::RCBS0 + kChannel, 16);
  auto f = frame_to(kOwn, 600, 3);
  EXPECT_FALSE(mal_.receive(kChannel, f.data(), f.size()));
  uint16_t control = control_of(kRxRing, 0);
  EXPECT_EQ(control & Mal::kEmpty, 0);
  EXPECT_NE(control & Mal::kFirst, 0);
  EXPECT_EQ(control & Mal::kLast, 0);
  EXPECT_NE(control_of(kRxRing, 1) & Mal::kEmpty, 0);
  EXPECT_EQ(dcr(Mal::ESR) >> 25 & 31, kChannel);
  EXPECT_TRUE(mal_.serr_line().asserted());
  EXPECT_FALSE(mal_.rx_active(kChannel));
}

TEST_F(MalWorld, EachLineFollowsItsStatusAndTheEnable) {
  mal_.raise_descriptor_error(true, kChannel);
  mal_.raise_descriptor_error(false, kChannel);
  EXPECT_TRUE(mal_.tx_de_line().asserted());
  EXPECT_TRUE(mal_.rx_de_line().asserted());
  // The enable masks the lines but does not clear the status: once it is restored the receive line
  // is up again, and only the transmit line has been cleared by its own status register.
  dcr(Mal::IER, 0);
  EXPECT_FALSE(mal_.tx_de_line().asserted());
  EXPECT_FALSE(mal_.rx_de_line().asserted());
  dcr(Mal::IER, 0xF7);
  dcr(Mal::TXDEIR, dcr(Mal::TXDEIR));
  EXPECT_FALSE(mal_.tx_de_line().asserted());
  EXPECT_TRUE(mal_.rx_de_line().asserted());
}

// What the firmware writes before it hands the board to an update program: after it no frame
// reaches RAM and nothing is sent.
TEST_F(MalWorld, AfterTheQuiesceAFrameWritesNoRam) {
  // The channel is first made fully able to receive, with descriptors posted, so that the refusal
  // below can only come from the quiesce.
  dcr(Mal::RXCASR, Mal::channel_bit(kChannel));
  dcr(Mal::TXCASR, Mal::channel_bit(kChannel));
  post_receive(0, 4);
  dcr(Mal::IER, 0);
  dcr(Mal::RXCARR, 0xFFFFFFFF);
  dcr(Mal::TXCARR, 0xFFFFFFFF);
  dcr(Mal::CFG, Mal::kCfgReset);
  EXPECT_EQ(dcr(Mal::CFG), Mal::kCfgReset);
  EXPECT_EQ(dcr(Mal::RXCASR), 0u);
  EXPECT_EQ(dcr(Mal::TXCASR), 0u);
  std::vector<uint8_t> before = ram_;
  auto f = frame_to(kOwn, 100, 9);
  EXPECT_FALSE(mal_.receive(kChannel, f.data(), f.size()));
  put_descriptor(kTxRing, 0, 0x9700, 60, kBuffers);
  // Writing the descriptor has itself changed the RAM, so the snapshot is taken again. The
  // comparison then also shows that the MAL wrote no status back to it.
  before = ram_;
  emac_.write(Emac::TMR0, 4, Emac::kTmr0Fetch);
  EXPECT_EQ(ram_, before);
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
