/*
 * Checks a negative value's formatted length and text, then hexadecimal parsing.
 */
#include "tests/unit/toolchain/sample_format.h"

#include <gtest/gtest.h>

TEST(ToolchainSample, FormatsAndParses) {
  char buf[32];
  EXPECT_EQ(sample_format(buf, sizeof buf, "x", -42), 5);
  EXPECT_STREQ(buf, "x=-42");
  EXPECT_EQ(sample_parse("0x1f"), 31);
}
