// Loss recovery with SACK: scoreboards of what the peer holds, the pipe they leave and the
// segment chosen next.  Ten segments of 1000 bytes are outstanding in every row (0 to 10000,
// relative to SND.UNA); each row runs at two places in sequence space, one across the wrap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcpip/core/transport/tf_tcp.h"

namespace {

struct Block {
  uint32_t first, end;
};

struct Row {
  const char* what;
  std::vector<Block> held;  // as the peer reported them, in any order
  uint32_t highRxt;         // one past the highest byte resent so far
  uint32_t unsent, room;    // queued bytes not yet sent, room left in the peer's window
  bool rescue;              // the rescue of this recovery not yet used
  uint32_t pipe;
  int32_t kind;  // of the next segment: 1 lost hole, 2 new data, 3 hole, 4 rescue, 0 none
  uint32_t seq, length;
};

const Row kRows[] = {
    {"one hole with three segments held above it is lost and goes first",
     {{1000, 4000}}, 0, 5000, 20000, true, 6000, 1, 0, 1000},
    {"once that hole is resent it is back in the pipe, and new data follows",
     {{1000, 4000}}, 1000, 5000, 20000, true, 7000, 2, 10000, 1000},
    {"new data is cut to the room the peer's window leaves",
     {{1000, 4000}}, 1000, 5000, 300, true, 7000, 2, 10000, 300},
    {"holes with three blocks above are lost; the next one not yet resent goes",
     {{7000, 8000}, {1000, 2000}, {5000, 6000}, {3000, 4000}}, 1000, 0, 20000, true, 5000, 1,
     2000, 1000},
    {"with the lost holes resent and nothing new, the first hole not lost goes",
     {{1000, 2000}, {3000, 4000}, {5000, 6000}, {7000, 8000}}, 3000, 0, 20000, true, 6000, 3,
     4000, 1000},
    {"a hole longer than a segment is resent a segment at a time, from HighRxt",
     {{3000, 7000}}, 1000, 0, 20000, true, 4000, 1, 1000, 1000},
    {"two segments' worth held above is not yet a loss (more than two are needed)",
     {{1000, 3000}}, 0, 0, 20000, true, 8000, 3, 0, 1000},
    {"nothing below the highest held byte is left: the rescue takes the tail",
     {{1000, 9000}}, 1000, 0, 20000, true, 2000, 4, 9000, 1000},
    {"the rescue takes the last segment of a tail longer than a segment",
     {{1000, 5000}}, 1000, 0, 20000, true, 6000, 4, 9000, 1000},
    {"the rescue leaves a hole already resent alone",
     {{1000, 10000}}, 1000, 0, 20000, true, 1000, 0, 0, 0},
    {"the rescue goes once in a recovery",
     {{1000, 9000}}, 1000, 0, 20000, false, 2000, 0, 0, 0},
    {"new data goes before holes not yet lost, and before the rescue",
     {{1000, 9000}}, 1000, 4000, 20000, true, 2000, 2, 10000, 1000},
    {"blocks are clipped to what is outstanding",
     {{9500, 10600}, {1000, 4000}}, 1000, 0, 20000, true, 6500, 3, 4000, 1000},
    {"no blocks: nothing is lost, everything is in the pipe, the rescue is the tail",
     {}, 0, 0, 20000, true, 10000, 4, 9000, 1000},
};

class TcpRecoveryTable : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TcpRecoveryTable, ScoreboardsGiveThePipeAndTheNextSegment) {
  uint32_t base = GetParam();
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.what) + " (SND.UNA " + std::to_string(base) + ")");
    TcpScoreboard b{};
    b.una = base;
    b.max = base + 10000;
    b.highRxt = base + row.highRxt;
    b.mss = 1000;
    for (const Block& h : row.held) {
      b.blocks[b.count][0] = base + h.first;
      b.blocks[b.count][1] = base + h.end;
      ++b.count;
    }
    tfTcpScoreboardSort(&b);
    EXPECT_EQ(tfTcpPipe(&b), row.pipe);
    uint32_t seq = 0, length = 0;
    int32_t kind = tfTcpNextSegment(&b, row.unsent, row.room, row.rescue, &seq, &length);
    EXPECT_EQ(kind, row.kind);
    if (kind) {
      EXPECT_EQ(seq - base, row.seq);
      EXPECT_EQ(length, row.length);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Places, TcpRecoveryTable, ::testing::Values(0u, 1000000u, 0xFFFFF000u));

TEST(TcpRecovery, LostMeansUnheldWithThreeBlocksOrMoreThanTwoSegmentsAbove) {
  TcpScoreboard b{};
  b.una = 0xFFFFFF00u;  // across the wrap
  b.max = b.una + 10000;
  b.mss = 1000;
  const Block held[] = {{1000, 1500}, {2000, 2500}, {3000, 3500}, {6000, 8000}};
  for (const Block& h : held) {
    b.blocks[b.count][0] = b.una + h.first;
    b.blocks[b.count][1] = b.una + h.end;
    ++b.count;
  }
  tfTcpScoreboardSort(&b);
  const struct {
    uint32_t seq;
    bool lost;
  } cases[] = {
      {0, true},      // four blocks above
      {1200, false},  // held
      {1600, true},   // three blocks above
      {2600, true},   // 500 + 2000 bytes above: more than two segments
      {3600, false},  // 2000 bytes above, one block: not more than two segments
      {8500, false},  // nothing above
  };
  for (const auto& c : cases) EXPECT_EQ(tfTcpIsLost(&b, b.una + c.seq), c.lost) << c.seq;
}

}  // namespace
