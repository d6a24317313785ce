// The driver's MAL rings: compaction over (tail, head) pairs, wrapped ones with more than half
// the ring outstanding among them; the gathered transmit's descriptors; and lists that do not
// fit or do not fit a descriptor, which change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bsp/ethernet/mal_ring.h"

namespace {

// Checks the MAL ring's index arithmetic and descriptor bytes on a ring held wholly in the test's
// own memory. Each test builds a fresh Ring, whose constructor sets Descriptors before
// malRingClear, then fills slots by hand or appends through the ring functions, and reads the
// result back through the descriptor accessors, Cookie and Source. Outstanding slots run from Tail
// up to Head, modulo 256, and equal indices mean an empty ring, so at most 255 can be outstanding.
struct Ring {
  alignas(8) uint8_t memory[kMalRingBytes];
  MalRing r{};
  Ring() {
    r.Descriptors = memory;
    malRingClear(&r);
  }
  // Fills the outstanding slots from tail to head with numbered descriptors.
  void fill(uint32_t tail, uint32_t head) {
    r.Tail = tail;
    r.Head = head;
    for (uint32_t k = 0; k < malRingOutstanding(&r); ++k) {
      uint32_t slot = (tail + k) & 0xFF;
      uint8_t* p = memory + slot * 8;
      // Big-endian layout: control in bytes 0-1, length in 2-3, address in 4-7. k goes into all
      // three, so a misplaced or partly moved descriptor shows: k = 5 gives 0x9705, 5 and
      // 0x10000005.
      p[0] = 0x97; p[1] = uint8_t(k);
      p[2] = uint8_t(k >> 8); p[3] = uint8_t(k);
      p[4] = 0x10; p[5] = 0; p[6] = uint8_t(k >> 8); p[7] = uint8_t(k);
      r.Cookie[slot] = 1000 + k;
      r.Source[slot] = k % 3;
    }
  }
};

TEST(MalRing, CompactionKeepsEveryDescriptorInOrder) {
  // {200, 10} wraps with 66 outstanding, {129, 0} and {128, 0} hold 127 and 128, and {255, 254}
  // holds 255, which leaves one free slot to move through.
  const std::pair<uint32_t, uint32_t> pairs[] = {
      {0, 0},   {0, 10},  {10, 10}, {200, 10}, {10, 200}, {127, 255}, {128, 0},
      {129, 0}, {250, 5}, {255, 254}, {1, 0},  {128, 127}, {100, 99}, {200, 199}};
  for (auto [tail, head] : pairs) {
    SCOPED_TRACE(::testing::Message() << "tail " << tail << " head " << head);
    Ring ring;
    ring.fill(tail, head);
    uint32_t n = malRingOutstanding(&ring.r);
    malRingCompact(&ring.r);
    if (tail == 0) {
      EXPECT_EQ(ring.r.Head, head);
      continue;
    }
    EXPECT_EQ(ring.r.Tail, 0u);
    EXPECT_EQ(ring.r.Head, n);
    for (uint32_t k = 0; k < n; ++k) {
      ASSERT_EQ(malDescriptorControl(&ring.r, k), 0x9700 | (k & 0xFF)) << k;
      ASSERT_EQ(malDescriptorLength(&ring.r, k), k) << k;
      ASSERT_EQ(malDescriptorAddress(&ring.r, k), 0x10000000u | k) << k;
      ASSERT_EQ(ring.r.Cookie[k], 1000 + k) << k;
      ASSERT_EQ(ring.r.Source[k], k % 3) << k;
    }
    // Slots past the new Head must read control 0, or moved descriptors would leave stale copies
    // behind.
    for (uint32_t k = n; k < kMalRingLength; ++k) ASSERT_EQ(malDescriptorControl(&ring.r, k), 0) << k;
  }
}

TEST(MalRing, AGatheredListIsOneFrameReportedAtItsEnd) {
  for (uint32_t pieces = 1; pieces <= 8; ++pieces) {
    SCOPED_TRACE(pieces);
    Ring ring;
    ring.fill(250, 253);  // a list that wraps
    std::vector<MessageBuffer> list;
    for (uint32_t i = 0; i < pieces; ++i)
      list.push_back({i + 1 == pieces ? 0x80u : 0u, 0x200000 + i * 0x800, 100 + i, 0});
    ASSERT_EQ(malRingAppendTransmit(&ring.r, list.data(), pieces, 77, 2), Success);
    // Pieces start at the old Head: eight of them take slots 253 to 255 and then 0 to 4, and Head
    // ends at 261 & 0xFF = 5.
    for (uint32_t i = 0; i < pieces; ++i) {
      uint32_t slot = (253 + i) & 0xFF;
      bool last = i + 1 == pieces;
      EXPECT_EQ(malDescriptorControl(&ring.r, slot), last ? 0x9700 : 0x8300) << i;
      EXPECT_EQ(malDescriptorLength(&ring.r, slot), 100 + i);
      EXPECT_EQ(malDescriptorAddress(&ring.r, slot), 0x200000 + i * 0x800);
      EXPECT_EQ(ring.r.Source[slot], last ? 2u : kMalGatherPart);
      if (last) {
        EXPECT_EQ(ring.r.Cookie[slot], 77u);
      }
    }
    EXPECT_EQ(malDescriptorControl(&ring.r, 253 + pieces), 0);
    EXPECT_EQ(ring.r.Head, (253 + pieces) & 0xFF);
  }
}

// A list refused for room or length leaves every descriptor, cookie and index as it was.
TEST(MalRing, ARefusedListChangesNoDescriptor) {
  struct Row {
    uint32_t tail, head;
    std::vector<uint32_t> lengths;
    Error result;
  };
  // Room is 255 less the outstanding count: {10, 6} has 252 outstanding and takes three pieces,
  // {10, 7} has 253 and does not. In {60, 0x1000} only the second piece is too long, and the first
  // must not stay in the ring either.
  const std::vector<Row> rows = {
      {0, 254, {60}, Success},       {0, 255, {60}, Failure},
      {10, 6, {60, 60, 60}, Success}, {10, 7, {60, 60, 60}, Failure},
      {10, 8, {60, 60}, Failure},     {0, 0, {60, 0x1000}, IllegalLength},
      {0, 0, {0}, IllegalLength},     {0, 0, {0xFFF}, Success},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.tail << " " << row.head << " pieces "
                                      << row.lengths.size());
    Ring ring;
    ring.fill(row.tail, row.head);
    std::vector<uint8_t> before(ring.memory, ring.memory + kMalRingBytes);
    std::vector<MessageBuffer> list;
    for (size_t i = 0; i < row.lengths.size(); ++i)
      list.push_back({i + 1 == row.lengths.size() ? 0x80u : 0u, 0x300000, row.lengths[i], 0});
    // The copy shares the Descriptors pointer with the ring, so it preserves only indices and
    // cookies; the descriptor bytes need their own snapshot in before.
    MalRing copy = ring.r;
    EXPECT_EQ(malRingAppendTransmit(&ring.r, list.data(), uint32_t(list.size()), 5, 1), row.result);
    if (row.result == Success) continue;
    EXPECT_EQ(std::vector<uint8_t>(ring.memory, ring.memory + kMalRingBytes), before);
    EXPECT_EQ(ring.r.Head, copy.Head);
    EXPECT_EQ(ring.r.Tail, copy.Tail);
    EXPECT_EQ(std::memcmp(ring.r.Cookie, copy.Cookie, sizeof copy.Cookie), 0);
  }
}

TEST(MalRing, ReceiveDescriptorsAreEmptyAndTheRingHolds255) {
  Ring ring;
  for (uint32_t i = 0; i < 255; ++i) ASSERT_EQ(malRingAppendReceive(&ring.r, 0x400000 + i * 2048, i), Success);
  // A 256th entry would bring Head round to Tail, which reads as empty.
  EXPECT_EQ(malRingAppendReceive(&ring.r, 0x500000, 255), Failure);
  EXPECT_EQ(malDescriptorControl(&ring.r, 0), 0x9C00);
  EXPECT_EQ(malDescriptorAddress(&ring.r, 254), 0x400000u + 254 * 2048);
  EXPECT_EQ(ring.r.Cookie[17], 17u);
}

}  // namespace
