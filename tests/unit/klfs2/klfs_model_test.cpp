// The NOR model's wear counters and strict mode, as the store's tests use them, and the
// agreement of the store's corrector with the dump tool's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <unistd.h>

#include "storage/klfs2/klfs_check.h"
#include "tests/unit/klfs2/klfs_rig.h"

namespace klfstest {
namespace {

using machine::norflash::Wiring;

TEST(KlfsModel, EraseCountsAndStrictPrograms) {
  Rig rig;
  NorFlashDevice& d = rig.add(small_sector_part(), Wiring::side_by_side(2, 1, 2), 0x40000000, 0, 20);
  ASSERT_NE(rig.storage(), nullptr);
  d.set_strict(true);
  ASSERT_EQ(nor_erase(rig.storage(), 3), 0);
  ASSERT_EQ(nor_erase(rig.storage(), 3), 0);
  EXPECT_EQ(d.erase_count(3), 2u);
  EXPECT_EQ(d.erase_count(4), 0u);
  const uint8_t a[2] = {0x0F, 0xF0}, b[2] = {0xFF, 0x00}, c[2] = {0x0F, 0x00};
  ASSERT_EQ(nor_program(rig.storage(), a, 2, 3, 0), 0);
  EXPECT_EQ(d.zero_to_one_programs(), 0u);
  nor_program(rig.storage(), c, 2, 3, 0);  // clears more bits only
  EXPECT_EQ(d.zero_to_one_programs(), 0u);
  nor_program(rig.storage(), b, 2, 3, 0);  // asks bits 0-3 of the first byte to rise
  EXPECT_EQ(d.zero_to_one_programs(), 1u);
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

TEST(KlfsModel, CorrectorAgreesWithTheDumpTool) {
  // Random slots with zero to four flips anywhere in the codeword: the store's decoder and the
  // tool's give the same verdict and the same bytes.
  std::mt19937 rng(21);
  std::string path = std::string(::testing::TempDir()) + "/klfs2-" + std::to_string(getpid()) + "-patterns.txt";
  std::vector<std::pair<int, std::string>> ours;
  {
    std::ofstream out(path);
    for (int i = 0; i < 40; ++i) {
      uint8_t s[KLFS_SLOT_BYTES];
      for (uint32_t j = 0; j < KLFS_BLOCK_BYTES; ++j) s[j] = uint8_t(rng());
      cluster_build_tail(s + KLFS_BLOCK_BYTES, s, rng(), LbnSpaceData);
      uint64_t code = klfs_get_be(s + KLFS_BLOCK_BYTES + 9, 7);
      uint32_t flips = i % 5;
      std::set<uint32_t> at;
      while (at.size() < flips) at.insert(rng() % (52 + 8 * 521));
      for (uint32_t p : at) {
        if (p < 52) code ^= uint64_t(1) << p;
        else s[(p - 52) / 8] ^= uint8_t(1u << ((p - 52) % 8));
      }
      out << hex(s, 521) << " " << std::hex << code << std::dec << "\n";
      uint8_t buf[521];
      std::memcpy(buf, s, 521);
      int r = klfs_check_and_correct(buf, 521, code);
      ours.push_back({r, r ? hex(buf, 521) : "-"});
    }
  }
  std::string cmd = std::string(KLFS2_PYTHON) + " " + KLFS2_DUMP + " correct " + path;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  ASSERT_EQ(pclose(f), 0) << text;
  std::istringstream lines(text);
  for (size_t i = 0; i < ours.size(); ++i) {
    int r;
    std::string bytes;
    ASSERT_TRUE(bool(lines >> r >> bytes)) << "line " << i;
    EXPECT_EQ(r, ours[i].first) << "pattern " << i;
    EXPECT_EQ(bytes, ours[i].second) << "pattern " << i;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace klfstest
