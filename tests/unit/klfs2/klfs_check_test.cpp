// The CRC-16 and the 52-bit check code, and the correction of flipped bits in slots and headers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "storage/klfs2/klfs_check.h"
#include "storage/klfs2/klfs_layout.h"
#include "storage/klfs2/klfs_storage.h"

namespace {

TEST(KlfsCheck, KnownValues) {
  EXPECT_EQ(klfs_crc16("123456789", 9), 0x29B1);
  EXPECT_EQ(klfs_crc16("", 0), 0xFFFF);
  EXPECT_EQ(klfs_crc16_continue(0x1234, "", 0), 0x1234);
  uint8_t one = 0x01;
  EXPECT_EQ(klfs_check_code(&one, 1), 0x4523043AB86ABull);
  EXPECT_EQ(klfs_check_code(&one, 0), 0u);
  // The code of A then B continues the code of B over A.
  const char* text = "the quick brown fox";
  EXPECT_EQ(klfs_check_code(text, 19), klfs_check_code_continue(klfs_check_code(text + 7, 12), text, 7));
  EXPECT_EQ(klfs_crc16(text, 19), klfs_crc16_continue(klfs_crc16(text, 7), text + 7, 12));
}

// A written slot as the store writes it: 512 data bytes then the tail.
std::vector<uint8_t> slot(uint32_t seed) {
  std::vector<uint8_t> s(KLFS_SLOT_BYTES);
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < KLFS_BLOCK_BYTES; ++i) s[i] = uint8_t(rng());
  cluster_build_tail(s.data() + KLFS_BLOCK_BYTES, s.data(), 0x123456789Aull, LbnSpaceData);
  return s;
}

uint64_t storedCode(const std::vector<uint8_t>& s) { return klfs_get_be(s.data() + KLFS_BLOCK_BYTES + 9, 7); }

void flipCodeword(std::vector<uint8_t>& s, uint32_t pos) {
  // Positions 0-51 are the stored code's bits, then data bit n of byte k at 52 + 8k + n.
  if (pos < 52) {
    uint64_t c = storedCode(s) ^ (uint64_t(1) << pos);
    klfs_put_be(s.data() + KLFS_BLOCK_BYTES + 9, 7, c);
  } else {
    s[(pos - 52) / 8] ^= uint8_t(1u << ((pos - 52) % 8));
  }
}

std::vector<uint8_t> covered(const std::vector<uint8_t>& s) {
  return std::vector<uint8_t>(s.begin(), s.begin() + 521);
}

TEST(KlfsCheck, OneToFourFlipsAnywhereInASlotAreRepaired) {
  std::mt19937 rng(5);
  const uint32_t positions = 52 + 8 * 521;
  for (uint32_t flips = 1; flips <= 4; ++flips) {
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<uint8_t> good = slot(trial);
      std::vector<uint8_t> bad = good;
      std::set<uint32_t> at;
      while (at.size() < flips) at.insert(rng() % positions);
      for (uint32_t p : at) flipCodeword(bad, p);
      std::vector<uint8_t> buf = covered(bad);
      ASSERT_EQ(klfs_check_and_correct(buf.data(), 521, storedCode(bad)), 1) << flips << " flips, trial " << trial;
      EXPECT_EQ(buf, covered(good)) << flips << " flips, trial " << trial;
    }
  }
}

TEST(KlfsCheck, FiveFlipsAreRejectedOrCaughtByTheCrc) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<uint8_t> good = slot(100 + trial), bad = good;
    std::set<uint32_t> at;
    while (at.size() < 5) at.insert(52 + rng() % (8 * 521));
    for (uint32_t p : at) flipCodeword(bad, p);
    std::vector<uint8_t> buf = covered(bad);
    if (klfs_check_and_correct(buf.data(), 521, storedCode(bad)) == 0) continue;
    // Turned into another codeword: the CRC over the data, LBN and space byte must catch it.
    const uint8_t* t = buf.data() + KLFS_BLOCK_BYTES;
    uint16_t crc = klfs_crc16_continue(klfs_crc16_continue(klfs_crc16(buf.data(), 512), t, 6), t + 8, 1);
    EXPECT_NE(crc, klfs_get_be(t + 6, 2)) << "trial " << trial;
  }
}

TEST(KlfsCheck, ErasedBuffersAndBeyondTheData) {
  struct Row {
    uint32_t length;
    int result;
  } rows[] = {{16, 0}, {504, 0}, {512, 0}, {521, 0}, {96, 0}};
  for (const Row& r : rows) {
    std::vector<uint8_t> ff(r.length, 0xFF);
    // Lengths with the erased test answer 0 at once; 96 goes on to decode, which cannot correct
    // an all-ones word against an all-ones code of that length.
    EXPECT_EQ(klfs_check_and_correct(ff.data(), r.length, KLFS_CODE_MASK), r.result) << r.length;
  }
  // One programmed byte in an erased slot: the decoder's verdict, which leaves no 0xFF slot good.
  std::vector<uint8_t> one(521, 0xFF);
  one[100] = 0x00;
  EXPECT_EQ(klfs_check_and_correct(one.data(), 521, KLFS_CODE_MASK), 0);
  // A single error whose position lies beyond a short buffer is not a correction of that buffer.
  uint8_t b[4] = {1, 2, 3, 4};
  uint64_t code = klfs_check_code(b, 4);
  // The syndrome of one error at position p is that of x^p; an error at 52 + 8*4 + 3 is past
  // the buffer.  Make the stored code differ by that error's remainder.
  uint8_t wide[5] = {1, 2, 3, 4, 0x08};
  uint64_t shifted = klfs_check_code(wide, 5);
  uint8_t before[4];
  std::memcpy(before, b, 4);
  EXPECT_EQ(klfs_check_and_correct(b, 4, shifted), 0);
  EXPECT_EQ(std::memcmp(b, before, 4), 0);
  // A flip in the stored code alone: good, nothing changed.
  EXPECT_EQ(klfs_check_and_correct(b, 4, code ^ 0x10), 1);
  EXPECT_EQ(std::memcmp(b, before, 4), 0);
}

TEST(KlfsCheck, HeaderFlipsAreRepaired) {
  uint8_t h[KLFS_HEADER_BYTES];
  cluster_build_header(h, 100, 4, 512, ClusterTypeData, 17, 3, 9, 30, 150, 10, 50, 45);
  std::mt19937 rng(3);
  for (uint32_t flips = 1; flips <= 4; ++flips) {
    uint8_t bad[KLFS_HEADER_BYTES];
    std::memcpy(bad, h, sizeof h);
    std::set<uint32_t> at;
    while (at.size() < flips) at.insert(rng() % (96 * 8));
    for (uint32_t p : at) bad[p / 8] ^= uint8_t(1u << (p % 8));
    EXPECT_EQ(klfs_check_and_correct(bad, 96, klfs_get_be(h + HDR_CODE, 8)), 1) << flips;
    EXPECT_EQ(std::memcmp(bad, h, 96), 0) << flips;
  }
}

}  // namespace
