/*
 * Checks how strings are picked out of a receive buffer by the message entries that describe them,
 * and when a received path counts as usable. Received builds a buffer and four entries, a test may
 * alter an entry, and Collect runs CollectReceivedStrings and copies the result into a vector. One
 * bad entry refuses the whole record, while a record without strings is a success.
 */
#include "oslib/startup/received_strings.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A receive buffer as the transfer left it: "one\0two\0three\0" and the entries describing it.
struct Received {
  char buffer[32];
  MessageBuffer list[4];
  Received() {
    memset(buffer, 'z', sizeof buffer);
    // 14 bytes take in the literal's own closing NUL; the z fill around them keeps a missing NUL
    // from being hidden by zeros.
    memcpy(buffer, "one\0two\0three", 14);
    list[0] = Data(0, 4);
    list[1] = Data(4, 4);
    list[2] = Data(8, 6, kBufferLast);
    list[3] = {kBufferReceiveAny | kBufferLast, 0, 0, 0};
  }
  MessageBuffer Data(uint32_t at, uint32_t transferred, uint32_t flags = 0) {
    uint32_t address = uint32_t(uintptr_t(buffer + at));
    return {kBufferData | flags, address, transferred, transferred};
  }
};

std::vector<std::string> Collect(Received& r, uint32_t n, Error* error) {
  // One slot more than the list has entries, for the null after the last string.
  char* strings[5] = {};
  uint32_t count = 99;
  *error = CollectReceivedStrings(r.list, n, r.buffer, sizeof r.buffer, strings, &count);
  std::vector<std::string> out;
  // An error also gives an empty vector, so callers must look at *error to tell it from a record
  // without strings.
  if (*error != Success) return out;
  for (uint32_t i = 0; i < count; i++) out.push_back(strings[i]);
  EXPECT_EQ(strings[count], nullptr);
  return out;
}

TEST(ReceivedStrings, TakesTheStringsUpToTheSendersLastEntry) {
  Received r;
  Error error;
  EXPECT_EQ(Collect(r, 4, &error), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(error, Success);
}

TEST(ReceivedStrings, AnEntryStillOfReceiveAnyTypeEndsThem) {
  Received r;
  r.list[1] = {kBufferReceiveAny, 0, 0, 0};
  Error error;
  EXPECT_EQ(Collect(r, 4, &error), (std::vector<std::string>{"one"}));
  r.list[0] = {kBufferReceiveAny, 0, 0, 0};
  EXPECT_TRUE(Collect(r, 4, &error).empty());
  EXPECT_EQ(error, Success);
}

TEST(ReceivedStrings, NoMoreThanTheListHolds) {
  Received r;
  r.list[1].Flags = kBufferData;
  Error error;
  // Neither entry carries kBufferLast, so the limit of 2 ends the walk.
  EXPECT_EQ(Collect(r, 2, &error), (std::vector<std::string>{"one", "two"}));
}

// Strings another program's record describes badly: each refuses the whole record.
TEST(ReceivedStrings, AStringThatDoesNotEndWithinItsLengthOrTheBufferIsRefused) {
  struct Case {
    const char* what;
    uint32_t at;
    uint32_t transferred;
  } cases[] = {
      {"no NUL within the transferred bytes", 8, 5},
      {"nothing transferred", 4, 0},
      {"past the buffer's end", 30, 4},
      {"starting at the buffer's end", 32, 1},
      {"before the buffer", uint32_t(-8), 4},
  };
  for (const Case& c : cases) {
    Received r;
    // uint32_t(-8) wraps in the sum and gives an address 8 bytes below the buffer.
    r.list[1] = {kBufferData, uint32_t(uintptr_t(r.buffer) + c.at), c.transferred, c.transferred};
    Error error;
    EXPECT_TRUE(Collect(r, 4, &error).empty()) << c.what;
    EXPECT_EQ(error, ArgumentError) << c.what;
  }
}

TEST(ReceivedStrings, APathIsUsableOnlyWhenItEndsWithinBufferAndTransfer) {
  char path[8] = {'/', 'a', 0, 'x', 'x', 'x', 'x', 'x'};
  EXPECT_TRUE(ReceivedPathUsable(path, sizeof path, 3));
  EXPECT_FALSE(ReceivedPathUsable(path, sizeof path, 2));  // the NUL was not sent
  char full[8];
  memset(full, 'p', sizeof full);
  EXPECT_FALSE(ReceivedPathUsable(full, sizeof full, 8));
  // 400 exceeds the buffer, so the size of 8 has to bound the search for the NUL.
  EXPECT_FALSE(ReceivedPathUsable(full, sizeof full, 400));
  char empty[8] = {0};
  // Ended within its transfer, but an empty path is refused.
  EXPECT_FALSE(ReceivedPathUsable(empty, sizeof empty, 1));
}

}  // namespace
