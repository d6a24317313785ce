// The request servers' reply builder: parts at 4-byte boundaries in the 4000-byte reply buffer,
// the fit of every part rounded up, nine parts at most, parts cleared as they are reserved, and
// texts cut to their room.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "probe/supervisor/super_server_frame.h"

namespace {

struct Builder {
  uint8_t buffer[SERVER_BUFFER_SIZE];
  server_reply reply;
  Builder() {
    memset(buffer, 0xAA, sizeof buffer);
    reply.init(buffer, sizeof buffer);
  }
  uint32_t offset(uint32_t n) const {
    return reply.parts[n].first - uint32_t(uintptr_t(buffer));
  }
};

TEST(ServerReply, PartsFitOnlyWhenEachRoundedUpFitsTheBuffer) {
  struct row {
    const char* what;
    std::vector<uint32_t> lengths;
    bool fits;
  } rows[] = {
      {"the whole buffer", {4000}, true},
      {"one byte more", {4001}, false},
      {"a text and its result word", {3996, 4}, true},
      {"a text that rounds past its result", {3997, 4}, false},
      {"nine parts", {4, 4, 4, 4, 4, 4, 4, 4, 4}, true},
      {"ten parts", {4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, false},
      {"a length that wraps when rounded", {0xFFFFFFFEu}, false},
  };
  for (const row& r : rows) {
    Builder b;
    for (uint32_t length : r.lengths) b.reply.data(length);
    EXPECT_EQ(b.reply.fits(), r.fits) << r.what;
  }
}

TEST(ServerReply, PartsStandAtFourByteBoundariesAndAreCleared) {
  Builder b;
  uint8_t* one = b.reply.data(1);
  uint8_t* word = b.reply.data(4);
  uint8_t* three = b.reply.data(3);
  b.reply.object(77, true);
  b.reply.word(0x01020304);
  ASSERT_TRUE(b.reply.fits());
  ASSERT_EQ(b.reply.count, 5u);
  EXPECT_EQ(b.offset(0), 0u);
  EXPECT_EQ(b.offset(1), 4u);
  EXPECT_EQ(b.offset(2), 8u);
  EXPECT_EQ(b.offset(4), 12u);
  EXPECT_EQ(b.reply.parts[3].kind, uint32_t(kBufferObjectMoved));
  EXPECT_EQ(b.reply.parts[3].first, 77u);
  // What an earlier reply left in the buffer never goes out with a part left unwritten.
  for (const uint8_t* p : {one, word, three})
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(p[i], 0) << i;
  uint32_t value = 0;
  memcpy(&value, b.buffer + 12, 4);
  EXPECT_EQ(value, 0x01020304u);
}

TEST(ServerReply, TextsAreCutToTheirRoomWithTheirNul) {
  struct row {
    uint32_t room;
    const char* text;
    const char* sent;
    uint32_t length;
  } rows[] = {
      {64, "super,kernel", "super,kernel", 13},
      {5, "super,kernel", "supe", 5},
      {1, "super,kernel", "", 1},
      {8, nullptr, "", 1},
      {0, "super,kernel", nullptr, 0},
  };
  for (const row& r : rows) {
    Builder b;
    b.reply.data(r.room);
    b.reply.text(0, r.text);
    ASSERT_TRUE(b.reply.fits());
    EXPECT_EQ(b.reply.parts[0].length, r.length) << r.room;
    if (r.sent) EXPECT_STREQ(reinterpret_cast<const char*>(b.buffer), r.sent) << r.room;
  }
  // Trimming only shortens.
  Builder b;
  b.reply.data(16);
  b.reply.trim(0, 40);
  EXPECT_EQ(b.reply.parts[0].length, 16u);
  b.reply.trim(0, 3);
  EXPECT_EQ(b.reply.parts[0].length, 3u);
}

}  // namespace
