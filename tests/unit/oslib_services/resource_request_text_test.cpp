/*
 * Checks how FormatResourceRequest turns a verb, a name and an optional password into one request
 * line. A table drives it: each row gives the inputs, the expected error and, in some rows, the
 * exact text. An accepted request has to fit kResourceRequestLimit with its NUL, and a refused one
 * has to leave the buffer as it was. The last test pins the verb sizes on which the table's length
 * sums rest.
 */
#include <gtest/gtest.h>

#include <string>

#include "oslib/services/resource_client.h"

namespace {

struct Case {
  const char* what;
  std::string name;
  const char* password;  // nullptr: none
  const char* verb;
  // Size of the verb array with its NUL, so 14 for "procure name=", whose text has 13 characters.
  uint32_t verb_length;
  Error expected;
  // Null in a success row makes the loop join verb, name and password unescaped, so such a row
  // must hold no blank or backslash.
  const char* text;  // expected text on success
};

TEST(FormatResourceRequest, LengthAndWhiteSpaceRules) {
  // 14 bytes of verb with its NUL plus 114 make 128; one character more makes 129.
  const std::string n114(114, 'a'), n115(115, 'a');
  // Each blank is sent as two characters, so 57 blanks take the same 114 bytes as the longest
  // plain name.
  std::string blanks_sent = "procure name=";
  for (int i = 0; i < 57; i++) blanks_sent += "\\ ";
  const Case cases[] = {
      {"114 characters with procure fill 128 bytes", n114, nullptr, kProcurePrefix,
       sizeof kProcurePrefix, Success, nullptr},
      {"115 characters are one too many", n115, nullptr, kProcurePrefix, sizeof kProcurePrefix,
       LengthTooLarge, nullptr},
      {"the password field counts its 8 characters", std::string(100, 'b'), "abcdef",
       kProcurePrefix, sizeof kProcurePrefix, Success, nullptr},
      {"and one more is too long", std::string(100, 'b'), "abcdefg", kProcurePrefix,
       sizeof kProcurePrefix, LengthTooLarge, nullptr},
      {"plain name and password", "x", "pw", kReglinkPrefix, sizeof kReglinkPrefix, Success,
       "reglink name=x passwd=pw"},
      {"delete without password", "thing", nullptr, kDeletePrefix, sizeof kDeletePrefix, Success,
       "delete name=thing"},
      {"a blank in the name is carried, never read as a field", "x passwd=y", nullptr,
       kProcurePrefix, sizeof kProcurePrefix, Success, "procure name=x\\ passwd=y"},
      {"a device's name with blanks", "vesk trace DMA device", "pw", kProcurePrefix,
       sizeof kProcurePrefix, Success, "procure name=vesk\\ trace\\ DMA\\ device passwd=pw"},
      {"a backslash is escaped as well", "a\\", "p q", kReglinkPrefix, sizeof kReglinkPrefix,
       Success, "reglink name=a\\\\ passwd=p\\ q"},
      {"escapes count towards the length", std::string(57, ' '), nullptr, kProcurePrefix,
       sizeof kProcurePrefix, Success, blanks_sent.c_str()},
      {"and one more blank is too long", std::string(58, ' '), nullptr, kProcurePrefix,
       sizeof kProcurePrefix, LengthTooLarge, nullptr},
      {"a control character", "a\x01b", nullptr, kProcurePrefix, sizeof kProcurePrefix,
       ArgumentError, nullptr},
      {"delete", "a\x7f", nullptr, kProcurePrefix, sizeof kProcurePrefix, ArgumentError,
       nullptr},
      {"a tab in the password", "x", "a\tb", kProcurePrefix, sizeof kProcurePrefix,
       ArgumentError, nullptr},
      {"a line feed", "x\n", nullptr, kProcurePrefix, sizeof kProcurePrefix, ArgumentError,
       nullptr},
      {"vertical tab, form feed, carriage return", "a\v\f\r", nullptr, kProcurePrefix,
       sizeof kProcurePrefix, ArgumentError, nullptr},
  };
  for (const Case& c : cases) {
    // The 16 spare bytes keep a slight overrun inside the array, where the length check can report
    // it.
    char buffer[kResourceRequestLimit + 16];
    // The fill contains no NUL and no verb begins with '#', so a write to the first byte shows.
    memset(buffer, '#', sizeof buffer);
    Error e = FormatResourceRequest(buffer, c.name.c_str(), c.password, c.verb, c.verb_length);
    EXPECT_EQ(e, c.expected) << c.what;
    if (e != Success) {
      EXPECT_EQ(buffer[0], '#') << c.what << ": the buffer is left alone";
      continue;
    }
    std::string expected = c.text ? c.text
                                  : std::string(c.verb) + c.name +
                                        (c.password ? std::string(" passwd=") + c.password : "");
    EXPECT_EQ(std::string(buffer), expected) << c.what;
    EXPECT_LE(strlen(buffer) + 1, kResourceRequestLimit) << c.what;
  }
}

TEST(FormatResourceRequest, VerbLengthsIncludeTheirNul) {
  EXPECT_EQ(sizeof kReglinkPrefix, 14u);
  EXPECT_EQ(sizeof kProcurePrefix, 14u);
  EXPECT_EQ(sizeof kProcureDeletePrefix, 21u);
  EXPECT_EQ(sizeof kDeletePrefix, 13u);
}

}  // namespace
