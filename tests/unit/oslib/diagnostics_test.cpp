#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include "oslib/diagnostics/error_names.h"
#include "oslib/diagnostics/number_format.h"

namespace {

TEST(ErrorNames, TableCoversEveryErrorInOrder) {
  ASSERT_EQ(ErrorNameTable.Count, 226);
  for (int32_t i = 1; i < ErrorNameTable.Count; i++)
    EXPECT_EQ(ErrorNameTable.Entries[i].Value, ErrorNameTable.Entries[i - 1].Value + 1);
}

TEST(ErrorNames, Lookups) {
  const struct { int32_t value; const char* name; } cases[] = {
      {146, "OperationNotImplemented"}, {-1, "Preempted"}, {0, "Success"},
      {224, "LastError"}, {225, "bad enum value"}, {227, "bad enum value"},
      {-2, "bad enum value"}, {INT_MIN, "bad enum value"}};
  for (const auto& c : cases)
    EXPECT_STREQ(LookupEnumName(&ErrorNameTable, c.value), c.name) << c.value;
  const EnumNameTable empty = {0, ErrorNameTable.Entries};
  EXPECT_STREQ(LookupEnumName(&empty, 0), "");
  EXPECT_STREQ(LookupEnumName(nullptr, 0), "");
}

TEST(NumberFormat, Decimal) {
  const struct { int32_t value; const char* text; } cases[] = {
      {0, "0"}, {-1, "-1"}, {1000000000, "1000000000"}, {INT_MIN, "-2147483648"},
      {INT_MAX, "2147483647"}, {133, "133"}, {-100, "-100"}};
  for (const auto& c : cases) {
    char own[kDecimalTextSize];
    memset(own, 'x', sizeof own);
    EXPECT_STREQ(FormatDecimalInto(own, c.value), c.text);
    EXPECT_STREQ(FormatDecimal(c.value), c.text);
  }
}

TEST(NumberFormat, Hex) {
  const struct { uint32_t value; const char* text; } cases[] = {
      {0x1f, "0x1f"}, {0, "0x0"}, {0xffffffffu, "0xffffffff"}, {0x10, "0x10"}};
  for (const auto& c : cases) {
    char own[kHexTextSize];
    EXPECT_STREQ(FormatHexInto(own, c.value), c.text);
    EXPECT_STREQ(FormatHex(c.value), c.text);
  }
}

}  // namespace
