// The peer's selective acknowledgements, as scripts in virtual time: what the peer says it holds
// is not sent again when the node goes back after a time-out, and recovery resends every hole
// the peer shows lost as the data in flight allows (see tcp_script.h for the line format).
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/tcpip/tcp_script.h"
#include "tests/unit/tcpip/tcp_script_test.h"

namespace {
using tcp_scripts::kAcceptAll;
using tcp_scripts::Script;
using tcp_scripts::ScriptName;
using tcp_scripts::TcpScript;

// A listener's connection with every option agreed, four full segments in flight.
const std::string kFourInFlight = kAcceptAll + tcp_scripts::kFourInFlightAfterOneExchange;

// Ten full segments in flight with a congestion window of ten: 1, 1449, ... 13033.
const std::string kTenInFlight = kAcceptAll + R"(
call option nodelay
call option sndbuf 65536
call option cwnd 14480
call send 14480 = 14480
> . 1:1449(1448) ack 1
> . 1449:2897(1448) ack 1
> . 2897:4345(1448) ack 1
> . 4345:5793(1448) ack 1
> . 5793:7241(1448) ack 1
> . 7241:8689(1448) ack 1
> . 8689:10137(1448) ack 1
> . 10137:11585(1448) ack 1
> . 11585:13033(1448) ack 1
> P. 13033:14481(1448) ack 1
)";

const Script kScripts[] = {
    {"EveryLostHoleIsResentWithinTheRoundTrip", kTenInFlight + R"(
# The first, fourth and seventh segments are lost.  Recovery halves the window to five
# segments and sends whatever the scoreboard shows lost as soon as the data still in flight
# leaves room: each hole goes on the peer's news of it, not one hole per round trip.
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 102 ecr *,sack 1449:4345>
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 103 ecr *,sack 1449:4345 5793:7241>
> . 1:1449(1448) ack 1
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 104 ecr *,sack 1449:4345 5793:8689>
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 105 ecr *,sack 1449:4345 5793:8689 10137:11585>
> . 4345:5793(1448) ack 1
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 106 ecr *,sack 1449:4345 5793:8689 10137:13033>
> . 8689:10137(1448) ack 1
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 107 ecr *,sack 1449:4345 5793:8689 10137:14481>
> none
< . 1:1(0) ack 4345 win 1024 <nop,nop,TS val 108 ecr *,sack 5793:8689 10137:14481>
> none
< . 1:1(0) ack 14481 win 1024 <nop,nop,TS val 109 ecr *>
> none
call state ESTABLISHED
)"},
    {"TheFirstTwoDuplicatesEachLetANewSegmentGo", kAcceptAll + R"(
# Four segments fill the congestion window and four more wait.  The first is lost: each of the
# first two duplicates sends one waiting segment beyond the window (limited transmit), so that
# a window this small still brings the news that starts recovery.
call option nodelay
call send 10 = 10
> P. 1:11(10) ack 1
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 102 ecr *>
call option cwnd 5792
call send 11584 = 11584
> . 11:1459(1448) ack 1
> . 1459:2907(1448) ack 1
> . 2907:4355(1448) ack 1
> . 4355:5803(1448) ack 1
> none
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *,sack 1459:2907>
> . 5803:7251(1448) ack 1
> none
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 104 ecr *,sack 1459:4355>
> . 7251:8699(1448) ack 1
> none
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 105 ecr *,sack 1459:5803>
> . 11:1459(1448) ack 1
)"},
    {"AResentHoleLostAgainGoesOnceThePeerHoldsWhatWasSentAfterIt", kTenInFlight + R"(
# Three more segments wait.  The first is lost and resent; the resent copy is lost too.  New
# data sent after it reaches the peer: once more than two segments' worth of it is held, the
# copy cannot still be on its way, and the hole goes once more, not after the time-out.
call send 4344 = 4344
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 102 ecr *,sack 1449:5793>
> . 1:1449(1448) ack 1
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 103 ecr *,sack 1449:8689>
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 104 ecr *,sack 1449:10137>
> . 14481:15929(1448) ack 1
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 105 ecr *,sack 1449:11585>
> . 15929:17377(1448) ack 1
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 106 ecr *,sack 1449:13033>
> P. 17377:18825(1448) ack 1
# Nothing new is left: the rescue sends the tail once.
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 107 ecr *,sack 1449:14481>
> P. 17377:18825(1448) ack 1
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 108 ecr *,sack 1449:15929>
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 109 ecr *,sack 1449:17377>
> none
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 110 ecr *,sack 1449:18825>
> . 1:1449(1448) ack 1
< . 1:1(0) ack 18825 win 1024 <nop,nop,TS val 111 ecr *>
> none
)"},
    {"ALostTailGoesAgainWithTheRescueNotAfterTheTimeOut", kTenInFlight + R"(
# The first and the last segments are lost: no block can show the tail lost, so once the hole
# is resent and nothing else is left the tail goes once more, at once.
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 102 ecr *,sack 1449:13033>
> . 1:1449(1448) ack 1
> P. 13033:14481(1448) ack 1
> none
< . 1:1(0) ack 13033 win 1024 <nop,nop,TS val 103 ecr *>
> none
< . 1:1(0) ack 14481 win 1024 <nop,nop,TS val 104 ecr *>
> none
)"},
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
