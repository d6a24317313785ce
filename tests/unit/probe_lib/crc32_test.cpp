/*
 * Checks a CRC routine against known results, with lengths of zero or less, and with data fed in
 * pieces. The start value is an argument and the result gets no final inversion, so one call's
 * result serves as the next call's start.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "probe/lib/pb_crc32.h"

namespace {

struct crc_case {
  const char* text;
  uint32_t start;
  uint32_t expected;
};

// Published CRC-32/MPEG-2 values; zlib's CRC-32 of "123456789" would be 0xCBF43926.
const crc_case kCases[] = {
    {"123456789", PB_CRC32_START, 0x0376E6E7u},
    {"abc", PB_CRC32_START, 0x9B73448Cu},
    {"", PB_CRC32_START, PB_CRC32_START},
    {"", 0x12345678u, 0x12345678u},
    {"The quick brown fox jumps over the lazy dog", PB_CRC32_START, 0xBA62119Eu},
};

TEST(PbCrc32, MatchesPublishedValues) {
  for (const crc_case& c : kCases)
    EXPECT_EQ(pb_crc32(c.start, c.text, static_cast<int32_t>(strlen(c.text))), c.expected)
        << "'" << c.text << "'";
}

TEST(PbCrc32, NonPositiveLengthReturnsStart) {
  EXPECT_EQ(pb_crc32(0xDEADBEEFu, "abc", 0), 0xDEADBEEFu);
  EXPECT_EQ(pb_crc32(0xDEADBEEFu, "abc", -5), 0xDEADBEEFu);
}

TEST(PbCrc32, PiecesChainToTheWholeResult) {
  std::string data;
  // Steps of 7 run through all 256 byte values, those above 0x7F included.
  for (int i = 0; i < 1000; i++)
    data += static_cast<char>(i * 7);
  uint32_t whole = pb_crc32(PB_CRC32_START, data.data(), static_cast<int32_t>(data.size()));
  // Splits at 0 and 1000 leave one piece empty, which must pass the running value on unchanged.
  for (size_t split : {size_t{0}, size_t{1}, size_t{333}, size_t{999}, data.size()}) {
    uint32_t first = pb_crc32(PB_CRC32_START, data.data(), static_cast<int32_t>(split));
    EXPECT_EQ(pb_crc32(first, data.data() + split, static_cast<int32_t>(data.size() - split)),
              whole)
        << "split at " << split;
  }
}

}  // namespace
