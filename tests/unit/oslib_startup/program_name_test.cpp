/*
 * Checks that ProgramBaseName returns what follows the last slash, backslash or colon, and that
 * CopyStringBounded cuts to the buffer size and still ends the copy.
 */
#include "oslib/startup/program_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(ProgramName, BaseNameAfterTheLastSeparator) {
  struct {
    const char* path;
    const char* base;
  } cases[] = {{".../tool", "tool"}, {"...\\tool", "tool"}, {"...:tool", "tool"},
               {"tool", "tool"},     {"a/b\\c:d", "d"},     {"dir/", ""},
               {"", ""}};
  for (auto& c : cases) EXPECT_STREQ(ProgramBaseName(c.path), c.base) << c.path;
}

TEST(ProgramName, CopyStringBoundedCutsAndTerminates) {
  // Of 300 characters 255 fit in 256 bytes, the last byte being the NUL.
  std::string long_name(300, 'n');
  char buffer[256];
  CopyStringBounded(buffer, long_name.c_str(), sizeof buffer);
  EXPECT_EQ(std::string(buffer), std::string(255, 'n'));
  char exact[5];
  CopyStringBounded(exact, "abcd", sizeof exact);
  EXPECT_STREQ(exact, "abcd");
  // A size of 1 leaves room for the NUL alone.
  char one[1] = {'x'};
  CopyStringBounded(one, "abc", 1);
  EXPECT_EQ(one[0], 0);
}

}  // namespace
