// The shell's text helpers: bounded appends, numbers printed and read, tokens.
#include <gtest/gtest.h>

#include <string>

#include "kernel_services/shell/shell_text.h"

namespace {

// The size counts the NUL, so 8 bytes hold seven characters: "ab" takes "cdefg" and drops the
// rest. Appending to a full line changes nothing.
TEST(ShellText, AppendsStopAtTheBufferAndNullAppendsItsName) {
  char line[8] = "ab";
  AppendToLine(line, "cdefghij", sizeof line);
  EXPECT_STREQ(line, "abcdefg");
  AppendToLine(line, "x", sizeof line);
  EXPECT_STREQ(line, "abcdefg");
  char other[16] = "";
  AppendToLine(other, nullptr, sizeof other);
  EXPECT_STREQ(other, "(null)");
}

// Three limits apply and the first one reached ends the copy: the count, the text's NUL and the
// buffer. In the last case the count allows six characters, but after "abcd" only three fit before
// the NUL.
TEST(ShellText, APartAppendsAtMostItsCountAndStopsAtTheTextsEnd) {
  struct Case {
    const char* start;
    const char* text;
    uint32_t count;
    const char* line;
  } cases[] = {
      {"ab", "cdefgh", 3, "abcde"},  // a name kept without its NUL: only its length
      {"ab", "cd", 9, "abcd"},       // a count past the text stops at its NUL
      {"ab", "cdefgh", 0, "ab"},
      {"abcd", "efghij", 6, "abcdefg"},  // the buffer still ends it
  };
  for (const Case& c : cases) {
    char line[8] = "";
    AppendToLine(line, c.start, sizeof line);
    AppendPartToLine(line, c.text, c.count, sizeof line);
    EXPECT_STREQ(line, c.line) << c.text << " " << c.count;
  }
}

// The width is a minimum and never cuts digits: 0xdeadbeef at width 4 still prints all eight. Hex
// is padded with zeros, decimal with blanks.
TEST(ShellText, NumbersArePaddedToTheirWidth) {
  struct Case {
    int kind;  // 0 hex, 1 FormatHex, 2 decimal
    int64_t value;
    uint32_t width;
    const char* text;
  } cases[] = {
      {0, 0x1a, 8, "0000001a"}, {0, 0xdeadbeef, 4, "deadbeef"}, {0, 0, 2, "00"},
      {1, 0x1a, 0, "0x1a"},     {1, 0, 0, "0x0"},              {2, 7, 3, "  7"},
      {2, 1234, 3, "1234"},     {2, -720, 0, "-720"},          {2, 4000000000LL, 0, "4000000000"},
  };
  for (const Case& c : cases) {
    // The helpers append, so the line must start as an empty string.
    char line[32] = "";
    if (c.kind == 0) AppendHexToLine(line, uint32_t(c.value), c.width, sizeof line);
    if (c.kind == 1) AppendFormatHex(line, uint32_t(c.value), sizeof line);
    if (c.kind == 2) AppendDecimalToLine(line, c.value, c.width, sizeof line);
    EXPECT_STREQ(line, c.text) << c.value;
  }
}

// Shares are cut to two decimals, not rounded: 4000000000 of 4000000001 shows 99.99%, where
// rounding would give 100.00%. A zero total gives 0.00% rather than a division by zero, and a
// counter above its total gives question marks.
TEST(ShellText, SharesOfRunTimeHoldPastThirtyTwoBits) {
  struct Case {
    uint64_t counter, total;
    const char* text;
  } cases[] = {
      {0, 0, "  0.00%"},
      {1, 3, " 33.33%"},
      {5, 1000, "  0.50%"},
      {7, 7, "100.00%"},
      {8, 7, " ???"},
      // A week and more of ticks: the products pass 2^32.
      {45000000, 50000000, " 90.00%"},
      {4000000000u, 4000000001u, " 99.99%"},
      {3000000000u, 9000000000u, " 33.33%"},
  };
  for (const Case& c : cases) {
    char line[32] = "";
    AppendShareToLine(line, c.counter, c.total, sizeof line);
    EXPECT_STREQ(line, c.text) << c.counter << "/" << c.total;
  }
}

// Each call moves the cursor past the token it returns. An empty pair of quotes is a token, so
// success with an empty string differs from the false returned at the end of the line.
TEST(ShellText, TokensSplitAtBlanksAndQuotesHoldThem) {
  const char* at = "  kernel  \"my task\" 0x10 \"\"";
  char token[80];
  std::string got[4];
  for (auto& g : got) {
    ASSERT_TRUE(ShellToken(&at, token, sizeof token));
    g = token;
  }
  EXPECT_EQ(got[0], "kernel");
  EXPECT_EQ(got[1], "my task");
  EXPECT_EQ(got[2], "0x10");
  EXPECT_EQ(got[3], "");
  EXPECT_FALSE(ShellToken(&at, token, sizeof token));
  // A token longer than the buffer is cut, and the cursor still passes all of it.
  const char* long_one = "abcdefghij next";
  // Room for three characters and the NUL. The cut "defghij" must not come back as the next token.
  char small[4];
  ASSERT_TRUE(ShellToken(&long_one, small, sizeof small));
  EXPECT_STREQ(small, "abc");
  ASSERT_TRUE(ShellToken(&long_one, token, sizeof token));
  EXPECT_STREQ(token, "next");
}

// The parsers differ on a leading zero: "010" is 10 to ParseShellNumber but octal 8 to
// ParsePrefixedNumber, which therefore refuses "08". Only the latter takes a minus sign, and only
// the former a bare x.
TEST(ShellText, NumbersOfMemoryCommandsAndPrefixedNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } shell[] = {{"10", true, 10},     {"010", true, 10},  {"x10", true, 16}, {"X1f", true, 31},
               {"0x1001", true, 0x1001}, {"0X7", true, 7}, {"", false, 0},   {"12a", false, 0},
               {"0x", false, 0},     {"-1", false, 0},   {"0xg", false, 0}};
  for (const Case& c : shell) {
    uint32_t v = 99;
    EXPECT_EQ(ParseShellNumber(c.text, &v), c.ok) << c.text;
    // The value is compared on success only, so what a failed parse leaves in it is not fixed
    // here.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  struct Signed {
    const char* text;
    bool ok;
    int32_t value;
  } prefixed[] = {{"10", true, 10}, {"010", true, 8},   {"0x10", true, 16}, {"0", true, 0},
                  {"-3", true, -3}, {"08", false, 0},   {"1x", false, 0},  {"", false, 0}};
  for (const Signed& c : prefixed) {
    int32_t v = 99;
    EXPECT_EQ(ParsePrefixedNumber(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  uint32_t id = 0;
  EXPECT_TRUE(ParseHexIdentifier("0x03080000", &id));
  EXPECT_EQ(id, 0x03080000u);
  // Digits are hexadecimal even without a prefix.
  EXPECT_TRUE(ParseHexIdentifier("3080000", &id));
  EXPECT_EQ(id, 0x3080000u);
  // Nine significant digits would not fit in 32 bits.
  EXPECT_FALSE(ParseHexIdentifier("123456789", &id));
  EXPECT_FALSE(ParseHexIdentifier("0xz", &id));
}

}  // namespace
