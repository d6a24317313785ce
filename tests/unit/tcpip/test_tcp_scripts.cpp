// TCP behaviour as scripts in virtual time: one script per behaviour, run by the scripted
// runner over the frame harness (see tcp_script.h for the line format).
#include <gtest/gtest.h>

#include <string>

#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/transport/tf_tcp.h"
#include "tests/unit/tcpip/tcp_script.h"
#include "tests/unit/tcpip/tcp_script_test.h"

namespace {
using tcp_scripts::kAcceptAll;
using tcp_scripts::kFourInFlightAfterOneExchange;
using tcp_scripts::Script;
using tcp_scripts::ScriptName;
using tcp_scripts::TcpScript;


TEST_P(TcpScript, Runs) {
  TcpScriptResult r = tfRunTcpScript(GetParam().text);
  EXPECT_TRUE(r.ok) << r.message;
}

const Script kHandshakes[] = {
    {"PassiveOpenAgreesEveryOptionAndSendsMssLessTwelve", kAcceptAll + R"(
# Window 1024 << 7 leaves room for several segments; each carries 1448 bytes (1460 less the
# timestamp option) under a 32-byte header.
call option nodelay
call send 3000 = 3000
> . 1:1449(1448) ack 1 hl 32 <nop,nop,TS val * ecr 101>
> . 1449:2897(1448) ack 1 hl 32 <nop,nop,TS val * ecr 101>
> P. 2897:3001(104) ack 1 hl 32 <nop,nop,TS val * ecr 101>
< . 1:1(0) ack 3001 win 1024 <nop,nop,TS val 102 ecr *>
> none
)"},
    {"ActiveOpenSendsTheFullSyn", R"(
call socket
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
call state SYN_SENT
< S. 0:0(0) ack 1 win 65535 <mss 1400,sackOK,TS val 500 ecr *,nop,wscale 2>
> . 1:1(0) ack 1 hl 32 <nop,nop,TS val * ecr 500>
call state ESTABLISHED
call send 2000 = 2000
> . 1:1389(1388) ack 1 hl 32 <nop,nop,TS val * ecr 500>
# The short tail waits while the first segment is unacknowledged.
> none
< . 1:1(0) ack 1389 win 65535 <nop,nop,TS val 501 ecr *>
> P. 1389:2001(612) ack 1 hl 32 <nop,nop,TS val * ecr 501>
)"},
    {"PeerWithoutOptionsGetsPlainHeadersAnd536", R"(
call socket
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
< S. 0:0(0) ack 1 win 8192
> . 1:1(0) ack 1 hl 20
call send 1500 = 1500
> . 1:537(536) ack 1 hl 20
)"},
    {"ResetInSynSentNeedsAnAcceptableAck", R"(
call socket
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
< R 0:0(0) win 0
call state SYN_SENT
< R. 0:0(0) ack 1 win 0
call state CLOSED
call error 261
)"},
    {"AckAboveWhatWasSentInSynSentIsReset", R"(
call socket
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
< S. 0:0(0) ack 5 win 8192
> R 5:5(0)
call state SYN_SENT
)"},
    {"StateErrorsOfTheCalls", kAcceptAll + R"(
call connect 40000 = -1 err 256
call use listener
call connect 40000 = -1 err 201
)"},
};
INSTANTIATE_TEST_SUITE_P(Handshakes, TcpScript, ::testing::ValuesIn(kHandshakes), ScriptName);

const Script kTransfer[] = {
    {"InOrderDataIsReadAndTheWindowReopens", kAcceptAll + R"(
call option nodelayedack
< P. 1:1001(1000) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 1001 hl 32 <nop,nop,TS val * ecr 102>
call recv 400 = 400
call recv 4000 = 600
call recv 10 = -1 err 235
)"},
    {"NagleHoldsASecondSmallWrite", kAcceptAll + R"(
call send 100 = 100
> P. 1:101(100) ack 1
call send 100 = 100
> none
< . 1:1(0) ack 101 win 1024 <nop,nop,TS val 102 ecr *>
> P. 101:201(100) ack 1
)"},
    {"NoDelaySendsEverySmallWrite", kAcceptAll + R"(
call option nodelay
call send 100 = 100
> P. 1:101(100) ack 1
call send 100 = 100
> P. 101:201(100) ack 1
)"},
    {"PeerFinThenOurClose", kAcceptAll + R"(
< F. 1:1(0) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 2
call state CLOSE_WAIT
call recv 10 = 0
call close = 0
> FP. 1:1(0) ack 2
< . 2:2(0) ack 2 win 1024 <nop,nop,TS val 103 ecr *>
)"},
    {"TheSegmentThatFillsTheGapIsTakenWhateverTheQueueHolds", kAcceptAll + R"(
# The out-of-order queue is at its cap (a small receive buffer): a segment beyond the gap is
# dropped, but the one at RCV.NXT is always taken, and with it what was held.
call option rcvbuf 300
< . 101:201(100) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 1
< . 201:301(100) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 1
< . 1:101(100) ack 1 win 1024 <nop,nop,TS val 104 ecr *>
> . 1:1(0) ack 201
call recv 200 = 200
)"},
    {"AResetInTheWindowButNotAtRcvNxtIsChallenged", kAcceptAll + R"(
< R. 500:500(0) ack 1 win 0
> . 1:1(0) ack 1
call state ESTABLISHED
< R. 1:1(0) ack 1 win 0
> none
call state CLOSED
)"},
    {"ASynOnAnEstablishedConnectionIsChallenged", kAcceptAll + R"(
< S 700:700(0) win 65535 <mss 1460>
> . 1:1(0) ack 1
call state ESTABLISHED
< S. 0:0(0) ack 1 win 65535 <mss 1460>
> . 1:1(0) ack 1
call state ESTABLISHED
call send 10 = 10
> P. 1:11(10) ack 1
)"},
    {"ChallengeAcksAreLimitedPerConnectionAndSecond", kAcceptAll + R"(
# Ten a second are answered; the rest are dropped unanswered until the next second.
< R. 100:100(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 101:101(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 102:102(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 103:103(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 104:104(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 105:105(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 106:106(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 107:107(0) ack 1 win 0
> . 1:1(0) ack 1
< R. 108:108(0) ack 1 win 0
> . 1:1(0) ack 1
< S 109:109(0) win 65535
> . 1:1(0) ack 1
< R. 110:110(0) ack 1 win 0
> none
< S 111:111(0) win 65535
> none
call state ESTABLISHED
+1
< R. 112:112(0) ack 1 win 0
> . 1:1(0) ack 1
call state ESTABLISHED
)"},
    {"AWindowBelowASegmentIsProbedWithWhatItAllows", kAcceptAll + R"(
# The peer's window falls to 256 bytes (2 << 7), below a segment and below a quarter of the
# largest it offered: nothing goes at once, but the persist timer sends what the window
# allows, so that a lost window update cannot leave the connection silent for ever.
call option nodelay
call send 2000 = 2000
> . 1:1449(1448) ack 1
> P. 1449:2001(552) ack 1
< . 1:1(0) ack 2001 win 2 <nop,nop,TS val 102 ecr *>
call send 1000 = 1000
> none
+0.5 > . 2001:2257(256) ack 1
< . 1:1(0) ack 2257 win 2 <nop,nop,TS val 103 ecr *>
+0.5 > . 2257:2513(256) ack 1
< . 1:1(0) ack 2513 win 1024 <nop,nop,TS val 104 ecr *>
> P. 2513:3001(488) ack 1
)"},
    {"EndOfStreamStillReadsOnceTheCloseIsDone", kAcceptAll + R"(
# The peer finishes, we finish too and the peer acknowledges before we read: the stream's end
# is still the end (0), not an error because the record has gone on to CLOSED.
< F. 1:1(0) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 2
call shutdown 1 = 0
> FP. 1:1(0) ack 2
< . 2:2(0) ack 2 win 1024 <nop,nop,TS val 103 ecr *>
call state CLOSED
call recv 10 = 0
)"},
    {"OurFinThenThePeersAndTimeWait", kAcceptAll + R"(
call shutdown 1 = 0
> FP. 1:1(0) ack 1
call state FIN_WAIT1
< . 1:1(0) ack 2 win 1024 <nop,nop,TS val 102 ecr *>
call state FIN_WAIT2
< F. 1:1(0) ack 2 win 1024 <nop,nop,TS val 103 ecr *>
> . 2:2(0) ack 2
call state TIME_WAIT
+30
< F. 1:1(0) ack 2 win 1024 <nop,nop,TS val 104 ecr *>
> . 2:2(0) ack 2
+59
call state TIME_WAIT
+1.1
call state CLOSED
)"},
};
INSTANTIATE_TEST_SUITE_P(Transfer, TcpScript, ::testing::ValuesIn(kTransfer), ScriptName);

// After one exchange with timestamps the round-trip estimate is short (one tick), so that the
// timers below start from their lower bounds.
const std::string kMeasured = kAcceptAll + R"(
call option nodelay
call send 10 = 10
> P. 1:11(10) ack 1
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 102 ecr *>
)";

// The retransmissions of one unanswered segment: 3 s, then doubling up to the 60 s bound.
std::string unansweredData() {
  std::string s = kAcceptAll + "call option nodelay\ncall send 100 = 100\n> P. 1:101(100) ack 1\n";
  uint32_t rto = 3000;
  for (int i = 1; i <= 14; ++i) {
    s += "+" + std::to_string(rto / 1000.0) + " > P. 1:101(100) ack 1\n";
    rto = rto * 2 > 60000 ? 60000 : rto * 2;
  }
  s += "+" + std::to_string(rto / 1000.0 - 0.05) + "\ncall state ESTABLISHED\n";
  s += "+0.06 > R 101:101(0)\ncall state CLOSED\ncall recv 10 = -1 err 260\n";
  return s;
}

std::string keepalive() {
  std::string s = kAcceptAll + "call option keepalive\n+7199.9\n> none\n+0.1 > . 0:0(0) ack 1\n";
  for (int i = 0; i < 7; ++i) s += "+75 > . 0:0(0) ack 1\n";
  s += "+74.9\ncall state ESTABLISHED\n+0.1 > R 1:1(0)\ncall state CLOSED\ncall recv 10 = -1 err 260\n";
  return s;
}

// Many tiny out-of-order segments: what is held stays within the receive buffer.
std::string flood() {
  std::string s = kAcceptAll + "call option nodelayedack\n";
  for (int i = 0; i < 1200; ++i) s += "< P. " + std::to_string(3 + 2 * i) + ":" + std::to_string(4 + 2 * i) + "(1) ack 1 win 1024\n";
  s += "call check dropped > 0\ncall check held <= 33304\ncall state ESTABLISHED\n";
  return s;
}

const Script kTimers[] = {
    {"SynRetriesThenTimesOut", R"(
call socket
call connect 40000 = -1 err 236
> S 0:0(0) hl 44
+3 > S 0:0(0) hl 44
+6 > S 0:0(0) hl 44
+12 > S 0:0(0) hl 44
+24 > S 0:0(0) hl 44
+29.9
call state SYN_SENT
+0.1
call state CLOSED
call error 260
)"},
    {"FourteenRetransmissionsThenTimesOut", unansweredData()},
    {"KeepAliveProbesThenTimesOut", keepalive()},
    {"PersistProbesOneByteWithBackoff", kMeasured + R"(
< . 1:1(0) ack 11 win 0 <nop,nop,TS val 103 ecr *>
call send 100 = 100
> none
+0.5 > . 11:12(1) ack 1
+0.5 > . 11:12(1) ack 1
+0.5 > . 11:12(1) ack 1
+0.5 > . 11:12(1) ack 1
+0.5 > . 11:12(1) ack 1
# Then the interval doubles.
+0.6
> none
+0.3
> . 11:12(1) ack 1
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 104 ecr *>
> P. 11:111(100) ack 1
)"},
    {"TimeWaitSynGoesToTheListener", kAcceptAll + R"(
call close = 0
> FP. 1:1(0) ack 1
< F. 1:1(0) ack 2 win 1024 <nop,nop,TS val 102 ecr *>
> . 2:2(0) ack 2
+1
< S 100000:100000(0) win 65535 <mss 1460,sackOK,TS val 200 ecr 0,nop,wscale 7>
> S. *:*(0) ack 100001 hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 200>
call use listener
call check embryonic == 1
)"},
};
INSTANTIATE_TEST_SUITE_P(Timers, TcpScript, ::testing::ValuesIn(kTimers), ScriptName);

const Script kRecovery[] = {
    {"ThirdDuplicateAckRetransmitsAndTheWindowStaysAtSsthresh", kAcceptAll + kFourInFlightAfterOneExchange + R"(
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *,sack 1459:2907>
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *,sack 1459:4355>
> none
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *,sack 1459:5803>
> . 11:1459(1448) ack 1
# With SACK the estimate of what is in flight stands for the duplicates: no inflation.
call check ssthresh == 65536
call check cwnd == 65536
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *,sack 1459:5803>
call check cwnd == 65536
# The new acknowledgement ends recovery at ssthresh, then grows by one segment.
< . 1:1(0) ack 5803 win 1024 <nop,nop,TS val 104 ecr *>
call check cwnd == 66984
)"},
    {"CongestionAvoidanceGrowsByTheBytesAcknowledged", kAcceptAll + kFourInFlightAfterOneExchange + R"(
# Above ssthresh the window grows by a segment for each window's worth of bytes acknowledged:
# an acknowledgement of two segments counts twice what one of a single segment does, so a
# receiver that acknowledges every second segment does not halve the growth.
call option ssthresh 2896
call option cwnd 14480
< . 1:1(0) ack 1459 win 1024 <nop,nop,TS val 103 ecr *>
call check cwnd == 14624
< . 1:1(0) ack 4355 win 1024 <nop,nop,TS val 104 ecr *>
call check cwnd == 14910
)"},
    {"WithoutSackTheThirdDuplicateRetransmitsAndLaterOnesInflate", R"(
call socket
call listen 80 5 = 0
< S 0:0(0) win 65535 <mss 1460,TS val 100 ecr 0,nop,wscale 7>
> S. 0:0(0) ack 1 <mss 1460,nop,wscale *,TS val * ecr 100>
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 101 ecr *>
call accept
)" + kFourInFlightAfterOneExchange + R"(
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *>
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *>
> none
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *>
> . 11:1459(1448) ack 1
call check ssthresh == 65536
call check cwnd == 69880
< . 1:1(0) ack 11 win 1024 <nop,nop,TS val 103 ecr *>
call check cwnd == 71328
< . 1:1(0) ack 5803 win 1024 <nop,nop,TS val 104 ecr *>
call check cwnd == 66984
)"},
    {"OutOfOrderSegmentIsSackedThenBothDelivered", kAcceptAll + R"(
< P. 101:201(100) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 1 <nop,nop,TS val * ecr 101,nop,nop,sack 1>
< P. 1:101(100) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 201
call recv 500 = 200
)"},
    {"OutOfOrderFloodIsCappedByTheReceiveBuffer", flood()},
    {"FragmentationNeededShrinksSegmentsAndKeepsTheConnection", "call gateway\n" + kMeasured + R"(
call send 3000 = 3000
> . 11:1459(1448) ack 1
> . 1459:2907(1448) ack 1
> P. 2907:3011(104) ack 1
call icmp-fragneeded 1000 11
call state ESTABLISHED
call check sendmss == 948
> . 11:959(948) ack 1
)"},
    {"BadOptionLengthsAreCountedAndTheConnectionCarriesOn", kAcceptAll + R"(
call option nodelayedack
< P. 1:11(10) ack 1 win 1024 <raw 2 3 5 1>
> . 1:1(0) ack 11
call check badoptions >= 1
< P. 11:21(10) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 21
call recv 100 = 20
)"},
    {"BadChecksumIsDroppedAndCounted", kAcceptAll + R"(
< P. 1:11(10) ack 1 win 1024 badsum
> none
call check badsums >= 1
call recv 10 = -1 err 235
)"},
};
INSTANTIATE_TEST_SUITE_P(Recovery, TcpScript, ::testing::ValuesIn(kRecovery), ScriptName);

const Script kListeners[] = {
    {"SixthSynDropsTheOldestEmbryonicChild", R"(
call socket
call listen 80 5 = 0
< S 0:0(0) win 65535 port 40001 <mss 1460>
> S. *:*(0) ack 1
< S 0:0(0) win 65535 port 40002 <mss 1460>
> S. *:*(0) ack 1
< S 0:0(0) win 65535 port 40003 <mss 1460>
> S. *:*(0) ack 1
< S 0:0(0) win 65535 port 40004 <mss 1460>
> S. *:*(0) ack 1
< S 0:0(0) win 65535 port 40005 <mss 1460>
> S. *:*(0) ack 1
call check embryonic == 5
< S 0:0(0) win 65535 port 40006 <mss 1460>
> R *:*(0)
> S. *:*(0) ack 1
call check embryonic == 5
call check queued == 5
call accept = -1 err 235
)"},
    {"CloseInSynRecvWithoutDataSendsFinAtOnce", R"(
call socket
call connect 40000 = -1 err 236
> S 0:0(0) hl 44
< S 0:0(0) win 65535 <mss 1460>
> S. 0:0(0) ack 1
call state SYN_RECV
call close = 0
> FP. 1:1(0) ack 1
call state FIN_WAIT1
)"},
    {"CloseInSynRecvWithDataWaitsForTheHandshake", R"(
call socket
call connect 40000 = -1 err 236
> S 0:0(0) hl 44
< S 0:0(0) win 65535 <mss 1460>
> S. 0:0(0) ack 1
call send 100 = 100
call close = 0
> none
call state SYN_RECV
< . 1:1(0) ack 1 win 65535
> FP. 1:101(100) ack 1
call state FIN_WAIT1
)"},
    {"SecondCloseIsRefused", kAcceptAll + R"(
call close = 0
> FP. 1:1(0) ack 1
call close = -1 err 237
)"},
};

// The message and user-buffer calls on a connection carry the same bytes as send and recv; the
// runner checks every byte read against what the peer sent.
const Script kMessageCalls[] = {
    {"SendMsgGathersTheVectorIntoOneStream", kAcceptAll + R"(
call option nodelay
# A call that may not block hands the entries over one by one, as sends of their own.
call sendmsg 10 0 300 90 = 400
> P. 1:11(10) ack 1
> P. 11:311(300) ack 1
> P. 311:401(90) ack 1
< . 1:1(0) ack 401 win 1024 <nop,nop,TS val 102 ecr *>
call option blocking
call sendmsg 1 2 300 = 303
> P. 401:704(303) ack 1
)"},
    {"SendMsgWithoutRoomSendsThePrefixThatFits", kAcceptAll + R"(
call option nodelay
call option sndbuf 300
# The third entry finds 50 bytes of room, below the low-water mark: the call reports the two
# entries sent and leaves "would block" on the descriptor.
call sendmsg 200 50 100 = 250 err 235
> P. 1:201(200) ack 1
> P. 201:251(50) ack 1
< . 1:1(0) ack 251 win 1024 <nop,nop,TS val 102 ecr *>
call sendmsg 100 = 100
> P. 251:351(100) ack 1
)"},
    {"SendMsgBeforeTheConnectionIsRefused", R"(
call socket
call sendmsg 10 = -1 err 239
)"},
    {"RecvMsgScattersTheStreamAndNamesThePeer", kAcceptAll + R"(
call option nodelayedack
< P. 1:701(700) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 701 hl 32 <nop,nop,TS val * ecr 102>
call recvmsg 100 0 250 = 350
call recvmsg 1000 1000 = 350
call recvmsg 10 = -1 err 235
< F. 701:701(0) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 702
call recvmsg 10 = 0
)"},
    {"UserBuffersCarryStreamBytes", kAcceptAll + R"(
call option nodelay
call option nodelayedack
call sendub 500 = 500
> P. 1:501(500) ack 1
< P. 1:301(300) ack 501 win 1024 <nop,nop,TS val 102 ecr *>
> . 501:501(0) ack 301
call recvub 200 = 200
call recvub 200 = 100
call recvub 200 = -1 err 235
)"},
};
INSTANTIATE_TEST_SUITE_P(MessageCalls, TcpScript, ::testing::ValuesIn(kMessageCalls), ScriptName);

// Zero-copy calls: a user buffer is queued itself (the runner checks that the send queue holds
// the caller's block) and a read hands over the received packet itself.
const Script kZeroCopy[] = {
    {"UserBufferIsSentFromWhereItLies", kAcceptAll + R"(
call option nodelay
call sendub 3000 = 3000
> . 1:1449(1448) ack 1 hl 32 <nop,nop,TS val * ecr 101>
> . 1449:2897(1448) ack 1 hl 32
> P. 2897:3001(104) ack 1 hl 32
< . 1:1(0) ack 3001 win 1024 <nop,nop,TS val 102 ecr *>
> none
)"},
    {"SocketLayerQueuesAStreamPacketAndSendsIt", kAcceptAll + R"(
call option nodelay
call queuesend 100 = 0
> P. 1:101(100) ack 1
call queuesend 10 oob = 0
> UP. 101:111(10) ack 1 urg 9
< . 1:1(0) ack 111 win 1024 <nop,nop,TS val 102 ecr *>
> none
)"},
    {"UserBufferBeyondTheRoomIsQueuedInPieces", kAcceptAll + R"(
call option nodelay
call option sndbuf 2000
call option sndlowat 500
# Only the room is taken (a piece over the buffer's first 2000 bytes); the rest is dropped.
call sendub 3000 = 2000
> . 1:1449(1448) ack 1
> P. 1449:2001(552) ack 1
call sendub 100 = -1 err 235
< . 1:1(0) ack 1449 win 1024 <nop,nop,TS val 102 ecr *>
# 1448 bytes of room, above the low-water mark: one piece of exactly the room.
call sendub 1500 = 1448
> P. 2001:3449(1448) ack 1
call option sndlowat 0
< . 1:1(0) ack 3449 win 1024 <nop,nop,TS val 103 ecr *>
call option sndbuf 1000
call sendub 1000 = 1000
> P. 3449:4449(1000) ack 1
# A low-water mark of 0 does not queue empty pieces into a full buffer.
call sendub 10 = -1 err 235
)"},
    {"BlockingUserBufferSendWaitsForRoomPieceByPiece", kAcceptAll + R"(
call option nodelay
call option sndbuf 2000
call option sndlowat 500
# The first 2000 bytes go in one piece; the call then waits until an acknowledgement makes room.
call sendubwait 3000
> . 1:1449(1448) ack 1
> P. 1449:2001(552) ack 1
< . 1:1(0) ack 2001 win 1024 <nop,nop,TS val 102 ecr *>
call sendubdone = 3000
> P. 2001:3001(1000) ack 1
< . 1:1(0) ack 3001 win 1024 <nop,nop,TS val 103 ecr *>
> none
)"},
    {"OutOfBandUserBufferMayPassTheSendBuffer", kAcceptAll + R"(
call option nodelay
call option sndbuf 1000
call sendub 1000 = 1000
> P. 1:1001(1000) ack 1
call sendub 300 = -1 err 235
# Urgent data may take 512 bytes beyond the buffer; its last byte is the urgent one.
call sendub 300 oob = 300
> UP. 1001:1301(300) ack 1 urg 299
call sendub 300 oob = -1 err 235
)"},
    {"ReceivedSegmentIsHandedOverItself", kAcceptAll + R"(
call option nodelayedack
< P. 1:301(300) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 301
call recvub 500 peek own = 300
call recvub 500 own = 300
call recvub 500 = -1 err 235
< P. 301:601(300) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 601
# Shorter than the segment: copied, unless flag 0x400 asks for its first bytes in place.
call recvub 100 copy = 100
call recvub 100 whole own = 100
call recvub 500 own = 100
< F. 601:601(0) ack 1 win 1024 <nop,nop,TS val 104 ecr *>
> . 1:1(0) ack 602
call recvub 100 = 0
)"},
    {"PacketByPacketReaderOffersTheWindowOnceTheQueueIsEmpty", kAcceptAll + R"(
call option nodelayedack
< . 1:1449(1448) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 1449
< . 1449:2897(1448) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 2897
< . 2897:4345(1448) ack 1 win 1024 <nop,nop,TS val 104 ecr *>
> . 1:1(0) ack 4345
# Two packets read free two segments of window, but the reader is coming back for the rest:
# no update for each pair read, one when the queue is empty.
call recvub 2000 own = 1448
call recvub 2000 own = 1448
> none
call recvub 2000 own = 1448
> . 1:1(0) ack 4345
)"},
    {"ZeroCopyCallsRefuseBadArguments", kAcceptAll + R"(
call badub plain = -1 err 214
call badub chain = -1 err 222
call badub long = -1 err 222
call badub zero = -1 err 222
call badub minus = -1 err 222
call badub flags = -1 err 222
call badub to = -1 err 241
call recvub 0 = -1 err 222
> none
call shutdown 1 = 0
> FP. 1:1(0) ack 1
call sendub 10 = -1 err 258
)"},
    {"ZeroCopySendNeedsAConnection", R"(
call socket
call sendub 10 = -1 err 257
call badub plain = -1 err 214
)"},
};
INSTANTIATE_TEST_SUITE_P(ZeroCopy, TcpScript, ::testing::ValuesIn(kZeroCopy), ScriptName);

// Small received segments are copied into the room after the queue's last data instead of
// each holding a buffer; a segment that fills much of its own buffer is queued as it is.  The
// device copies frames of up to 200 bytes into buffers of the stack's (a driver's own buffer
// is never written into).
const std::string kThreeSmallSegments = R"(
call option nodelayedack
call option copysmall 200
< P. 1:11(10) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 11
< P. 11:21(10) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 21
< P. 21:31(10) ack 1 win 1024 <nop,nop,TS val 104 ecr *>
> . 1:1(0) ack 31
)";
// `count` segments of `size` bytes from the peer from sequence `from`, each acknowledged.
std::string smallSegments(uint32_t from, int count, uint32_t size) {
  std::string s;
  for (int i = 0; i < count; ++i, from += size) {
    s += "< P. " + std::to_string(from) + ":" + std::to_string(from + size) + "(" + std::to_string(size) +
         ") ack 1 win 1024 <nop,nop,TS val " + std::to_string(105 + i) + " ecr *>\n";
    s += "> . 1:1(0) ack " + std::to_string(from + size) + "\n";
  }
  return s;
}
const Script kReceiveQueue[] = {
    {"SmallSegmentsShareOneBuffer", kAcceptAll + kThreeSmallSegments + R"(
call check rqpackets == 1
< P. 31:1031(1000) ack 1 win 1024 <nop,nop,TS val 105 ecr *>
> . 1:1(0) ack 1031
call check rqpackets == 2
call recv 2000 = 1030
)"},
    {"SegmentsThatOverflowTheRoomArePartlyCopiedAndStayInOrder", kAcceptAll + kThreeSmallSegments +
         "# Thirty more small segments run past the room of the buffers they are copied into:\n"
         "# each copies what fits and queues its rest; the stream reads back whole and in order.\n" +
         smallSegments(31, 30, 40) + R"(
call check rqpackets > 1
call check rqpackets < 30
call recv 2000 = 1230
)"},
    {"SegmentsStayApartWhenCoalescingIsOff", kAcceptAll + "call option nocoalesce\n" +
                                                 kThreeSmallSegments + R"(
call check rqpackets == 3
call recv 100 = 30
)"},
};
INSTANTIATE_TEST_SUITE_P(ReceiveQueue, TcpScript, ::testing::ValuesIn(kReceiveQueue), ScriptName);

// The header cache: what is cached (addresses, route, ports) follows the route, and what belongs
// to each segment (TTL, timestamps, acknowledgement) is never taken from an earlier one.
const Script kHeaderCache[] = {
    {"RouteChangeRebuildsTheHeaderForTheNewNextHop", "call gateway\n" + kMeasured + R"(
call check nexthop == 11
# Beyond a router with the MSS left to the stack, segments ask not to be fragmented.
call check df == 1
call reroute 253
call send 10 = 10
> P. 11:21(10) ack 1
call check nexthop == 253
call check df == 1
< . 1:1(0) ack 21 win 1024 <nop,nop,TS val 103 ecr *>
call send 10 = 10
> P. 21:31(10) ack 1
call check nexthop == 253
)"},
    {"TtlSetMidConnectionShowsInTheNextSegment", kMeasured + R"(
call check ttl == 64
call check df == 0
call ttl 7 = 0
call send 10 = 10
> P. 11:21(10) ack 1
call check ttl == 7
)"},
    {"TimestampEchoAndAcknowledgementAreEachSegmentsOwn", kMeasured + R"(
call option nodelayedack
< P. 1:101(100) ack 11 win 1024 <nop,nop,TS val 200 ecr *>
> . 11:11(0) ack 101 <nop,nop,TS val * ecr 200>
+1
< P. 101:201(100) ack 11 win 1024 <nop,nop,TS val 300 ecr *>
> . 11:11(0) ack 201 <nop,nop,TS val * ecr 300>
call send 2000 = 2000
> . 11:1459(1448) ack 201 <nop,nop,TS val * ecr 300>
> P. 1459:2011(552) ack 201 <nop,nop,TS val * ecr 300>
)"},
};
INSTANTIATE_TEST_SUITE_P(HeaderCache, TcpScript, ::testing::ValuesIn(kHeaderCache), ScriptName);

const Script kLinger[] = {
    {"LingeringCloseEndsWithTheConnection", kAcceptAll + R"(
call lingerclose 5
> FP. 1:1(0) ack 1
call lingering
< F. 1:2(0) ack 2 win 1024 <nop,nop,TS val 102 ecr *>
> . 2:2(0) ack 2
call closed = 0
)"},
    {"LingeringCloseGivesUpWhenItsTimeRunsOut", kAcceptAll + R"(
# The FIN goes unacknowledged: nothing but the linger time can end the wait.
call lingerclose 5
> FP. 1:1(0) ack 1
+4.9
call lingering
+0.1
call closed = -1 err 260
)"},
    {"LingerOfZeroResetsAndForgetsTheConnection", kAcceptAll + R"(
call option nodelay
call send 100 = 100
> P. 1:101(100) ack 1
call option linger0
call close = 0
> R 101:101(0)
> none
< . 1:1(0) ack 101 win 1024 <nop,nop,TS val 102 ecr *>
> R 101:101(0)
)"},
};
INSTANTIATE_TEST_SUITE_P(Linger, TcpScript, ::testing::ValuesIn(kLinger), ScriptName);

// Urgent data: by default the pointer names the urgent byte itself (its offset from the
// segment's sequence), which a reader takes apart from the stream (flag 0x01) once its reads
// reach the mark.  Bytes 99 and 149 of the peer's pattern are 184 and 22.
const Script kUrgent[] = {
    {"OutOfBandSendMarksItsLastByte", kAcceptAll + R"(
call option nodelay
call sendoob 100 = 100
> UP. 1:101(100) ack 1 urg 99
< . 1:1(0) ack 101 win 1024 <nop,nop,TS val 102 ecr *>
call send 10 = 10
> P. 101:111(10) ack 1 urg 0
)"},
    {"UrgentByteIsReadApartAndReadsStopAtTheMark", kAcceptAll + R"(
call option nodelayedack
< UP. 1:101(100) ack 1 win 1024 urg 99 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 101
call check mark == 99
call recvoob peek = 1
call recvoob = 1
call check oob == 184
call recvoob = -1 err 222
call recv 200 = 99
call check mark == 0
call skip 1
< P. 101:151(50) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 151
call recv 200 = 50
)"},
    {"UrgentByteBeforeItArrivesWouldBlock", kAcceptAll + R"(
call option nodelayedack
# The pointer reaches past this segment: the mark is set, the byte comes with the next one.
< UP. 1:101(100) ack 1 win 1024 urg 149 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 101
call check mark == 149
call recvoob = -1 err 235
call recv 200 = 100
< P. 101:151(50) ack 1 win 1024 <nop,nop,TS val 103 ecr *>
> . 1:1(0) ack 151
call recvoob = 1
call check oob == 22
call recv 200 = 49
call skip 1
)"},
    {"InlineUrgentByteStaysInTheStream", kAcceptAll + R"(
call option nodelayedack
call option oobinline
< UP. 1:101(100) ack 1 win 1024 urg 99 <nop,nop,TS val 102 ecr *>
> . 1:1(0) ack 101
call recvoob = -1 err 222
call recv 200 = 99
call recv 200 = 1
)"},
    {"NoOutOfBandByteWithoutUrgentData", kAcceptAll + R"(
< P. 1:11(10) ack 1 win 1024 <nop,nop,TS val 102 ecr *>
call recvoob = -1 err 222
call recv 20 = 10
)"},
};
INSTANTIATE_TEST_SUITE_P(Urgent, TcpScript, ::testing::ValuesIn(kUrgent), ScriptName);
INSTANTIATE_TEST_SUITE_P(Listeners, TcpScript, ::testing::ValuesIn(kListeners), ScriptName);

}  // namespace

// TCP-level options: the fields they set, their bounds and the states they need.
TEST(TcpOptionsLevel, SetAndGetWithTheirBoundsAndStates) {
  tfTestStartStack();
  int32_t d = tfSocket(2, 1, 6);
  ASSERT_GE(d, 0);
  auto set = [&](int32_t option, int32_t v) {
    int32_t r = tfSetSockOpt(d, 6, option, &v, 4);
    return r == 0 ? 0 : static_cast<int32_t>(tfSocketDescriptorError(d));
  };
  auto get = [&](int32_t option) {
    int32_t v = -12345, length = 4;
    return tfGetSockOpt(d, 6, option, &v, &length) == 0 ? v : -12345;
  };
  struct Row {
    const char* what;
    int32_t option, value, result, readBack;
  } rows[] = {
      {"no delay", 0x0001, 1, 0, 1},
      {"MSS while closed", 0x0002, 1000, 0, 1000},
      {"keep-alive interval 601 is refused", 0x4004, 601, 222, 75},
      {"keep-alive interval 600", 0x4004, 600, 0, 600},
      {"keep-alive interval 75", 0x4004, 75, 0, 75},
      {"probes beyond the idle time", 0x4005, 97, 222, 8},
      {"retransmit for ever", 0x0010, -1, 0, -1},
      {"a maximum retransmission time", 0x0010, 30, 0, 30},
      {"an unknown option", 0x7777, 1, 242, -12345},
      {"window limit outside LISTEN", 0x400D, 1000, 201, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(set(r.option, r.value), r.result) << r.what;
    EXPECT_EQ(get(r.option), r.readBack) << r.what;
  }
  int32_t length = 2, v;
  EXPECT_EQ(tfGetSockOpt(d, 6, 0x0001, &v, &length), -1) << "a short buffer";
  // Once the socket has left CLOSED, the interval and the SYN options stay as they are.
  uint8_t a[16];
  tfSocketAddressPut(a, 8080, 0);
  ASSERT_EQ(tfBind(d, a, 16), 0);
  ASSERT_EQ(tfListen(d, 5), 0);
  EXPECT_EQ(set(0x4004, 75), 201);
  EXPECT_EQ(set(0x0040, 0), 201);
  EXPECT_EQ(set(0x400D, 1000), 0) << "the window limit is a listener's";
  EXPECT_EQ(get(0x400D), 1000);
  int32_t udp = tfSocket(2, 2, 17);
  int32_t one = 1;
  EXPECT_EQ(tfSetSockOpt(udp, 6, 1, &one, 4), -1);
  EXPECT_EQ(tfSocketDescriptorError(udp), 222) << "TCP options on a UDP socket";
  tfClose(udp);
  tfClose(d);
}
