// The peer's selective acknowledgements, as scripts in virtual time: what the peer says it holds
// is not sent again when the node goes back after a time-out (see tcp_script.h for the line
// format).
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/tcpip/tcp_script.h"
#include "tests/unit/tcpip/tcp_script_test.h"

namespace {
using tcp_scripts::kAcceptAll;
using tcp_scripts::Script;
using tcp_scripts::ScriptName;
using tcp_scripts::TcpScript;

// A listener's connection with every option agreed and one exchange behind it (the round-trip
// estimate short), then four full segments in flight: 11, 1459, 2907 and 4355.
const std::string kFourInFlight = kAcceptAll + R"(
call option nodelay
call send 10 = 10
> P. 1:11(10) ack 1
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 102 ecr *>
call send 5792 = 5792
> . 11:1459(1448) ack 1
> . 1459:2907(1448) ack 1
> . 2907:4355(1448) ack 1
> P. 4355:5803(1448) ack 1
)";

const Script kScripts[] = {
    {"HeldDataIsNotResentAfterATimeOut", kFourInFlight + R"(
# The first and third segments are lost; the peer says it holds the second and the fourth.
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *,sack 1459:2907 4355:5803>
> none
+0.2 > . 11:1459(1448) ack 1
< . 1:1(0) ack 2907 win 1024 <nop,nop,TS val 104 ecr *,sack 4355:5803>
> . 2907:4355(1448) ack 1
< . 1:1(0) ack 5803 win 1024 <nop,nop,TS val 105 ecr *>
> none
)"},
    {"NewSackBlocksStartFastRetransmitWhateverTheWindowDoes", kFourInFlight + R"(
# The first segment is lost.  The peer's acknowledgements tell of more and more held data and
# offer a growing window, as a receiver's do: each is a duplicate, and once three segments'
# worth above the hole is held the hole is sent again at once, not after the time-out.
< . 1:1(0) ack 11 win 1030 <nop,nop,TS val 103 ecr *,sack 1459:4355>
> none
< . 1:1(0) ack 11 win 1031 <nop,nop,TS val 104 ecr *,sack 1459:5803>
> . 11:1459(1448) ack 1
< . 1:1(0) ack 5803 win 1032 <nop,nop,TS val 105 ecr *>
> none
)"},
    {"AnAckWithNothingNewIsNoSackDuplicateOnceTheWindowMoves", kFourInFlight + R"(
# The same blocks again with another window say nothing new: not a duplicate, so the three
# duplicates of the plain rule are not reached and the time-out resends.
< . 1:1(0) ack 11 win 1030 <nop,nop,TS val 103 ecr *,sack 1459:2907>
< . 1:1(0) ack 11 win 1031 <nop,nop,TS val 104 ecr *,sack 1459:2907>
< . 1:1(0) ack 11 win 1032 <nop,nop,TS val 105 ecr *,sack 1459:2907>
> none
+0.2 > . 11:1459(1448) ack 1
)"},
};
INSTANTIATE_TEST_SUITE_P(PeerSack, TcpScript, ::testing::ValuesIn(kScripts), ScriptName);
}  // namespace
