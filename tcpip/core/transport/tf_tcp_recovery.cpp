// Loss recovery with the peer's SACK blocks (RFC 6675): the scoreboard of what the peer holds,
// which holes count as lost, the estimate of the data still in the network (the pipe), and the
// choice of the next segment to send while recovery lasts.  The routines work on a copy of the
// peer's blocks in sequence order, so that they can be checked on their own.
#include "tcpip/core/transport/tf_tcp.h"

namespace {
bool tfSeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
uint32_t tfMin(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A hole is lost once three separate blocks, or more than two segments' worth of held data,
// lie above it (the duplicate threshold of three).
constexpr uint32_t kDupThresh = 3;

// Blocks and held bytes above the unacknowledged byte `seq` (a byte no block holds).
bool tfTcpHeldAbove(const TcpScoreboard* b, uint32_t seq) {
  uint32_t blocks = 0, bytes = 0;
  for (uint32_t i = 0; i < b->count; ++i) {
    if (!tfSeqLt(seq, b->blocks[i][1])) continue;
    uint32_t from = tfSeqLt(seq, b->blocks[i][0]) ? b->blocks[i][0] : seq + 1;
    bytes += b->blocks[i][1] - from;
    ++blocks;
  }
  return blocks >= kDupThresh || bytes > (kDupThresh - 1) * b->mss;
}
}  // namespace

void tfTcpScoreboardSort(TcpScoreboard* b) {
  // Clipped to what is outstanding, then in sequence order (a few dozen blocks at most).
  uint32_t n = 0;
  for (uint32_t i = 0; i < b->count; ++i) {
    uint32_t first = b->blocks[i][0], end = b->blocks[i][1];
    if (tfSeqLt(first, b->una)) first = b->una;
    if (tfSeqLt(b->max, end)) end = b->max;
    if (!tfSeqLt(first, end)) continue;
    uint32_t j = n++;
    for (; j > 0 && tfSeqLt(first, b->blocks[j - 1][0]); --j) {
      b->blocks[j][0] = b->blocks[j - 1][0];
      b->blocks[j][1] = b->blocks[j - 1][1];
    }
    b->blocks[j][0] = first;
    b->blocks[j][1] = end;
  }
  b->count = n;
}

bool tfTcpIsLost(const TcpScoreboard* b, uint32_t seq) {
  for (uint32_t i = 0; i < b->count; ++i)
    if (!tfSeqLt(seq, b->blocks[i][0]) && tfSeqLt(seq, b->blocks[i][1])) return false;  // held
  return tfTcpHeldAbove(b, seq);
}

// Each hole between the blocks, and the one above the last block up to what was sent, in
// sequence order: `visit` returns true to stop the walk.
template <typename Visit>
static void tfTcpEachHole(const TcpScoreboard* b, Visit visit) {
  uint32_t at = b->una;
  for (uint32_t i = 0; i <= b->count; ++i) {
    uint32_t end = i < b->count ? b->blocks[i][0] : b->max;
    if (tfSeqLt(at, end) && visit(at, end, i < b->count)) return;
    if (i < b->count) at = b->blocks[i][1];
  }
}

uint32_t tfTcpPipe(const TcpScoreboard* b) {
  uint32_t pipe = 0;
  uint32_t rxt = tfSeqLt(b->highRxt, b->una) ? b->una : b->highRxt;
  tfTcpEachHole(b, [&](uint32_t first, uint32_t end, bool) {
    // A hole presumed lost has left the network; one resent in this recovery is back in it.
    if (!tfTcpHeldAbove(b, first)) pipe += end - first;
    if (tfSeqLt(first, rxt)) pipe += tfMin(end, rxt) - first;
    return false;
  });
  return pipe;
}

int32_t tfTcpNextSegment(const TcpScoreboard* b, uint32_t unsent, uint32_t room, bool rescue,
                         uint32_t* seq, uint32_t* length) {
  uint32_t rxt = tfSeqLt(b->highRxt, b->una) ? b->una : b->highRxt;
  // The first hole not yet resent below the highest held byte: lost ones first (1), new data
  // next (2), then holes not yet counted lost (3).
  for (int32_t pass = 1; pass <= 3; pass += 2) {
    bool found = false;
    tfTcpEachHole(b, [&](uint32_t first, uint32_t end, bool below_held) {
      if (!below_held) return true;
      uint32_t from = tfSeqLt(first, rxt) ? rxt : first;
      if (!tfSeqLt(from, end)) return false;
      if (pass == 1 && !tfTcpHeldAbove(b, from)) return false;
      *seq = from;
      *length = tfMin(b->mss, end - from);
      found = true;
      return true;
    });
    if (found) return pass;
    if (pass == 1 && unsent && room) {
      *seq = b->max;
      *length = tfMin(b->mss, tfMin(unsent, room));
      return 2;
    }
  }
  // Nothing else to send: once in each recovery, the last segment of the highest hole goes
  // again (the rescue), so that a loss at the tail of the flight, which no block above can
  // show, does not wait for the timer.  A hole already resent in this recovery is left alone.
  if (!rescue) return 0;
  uint32_t last_first = 0, last_end = 0;
  bool any = false;
  tfTcpEachHole(b, [&](uint32_t first, uint32_t end, bool) {
    last_first = tfSeqLt(first, rxt) ? rxt : first;
    last_end = end;
    any = tfSeqLt(last_first, end);
    return false;
  });
  if (!any) return 0;
  *seq = last_end - last_first > b->mss ? last_end - b->mss : last_first;
  *length = last_end - *seq;
  return 4;
}
