// TCP behaviour as scripts in virtual time: one script per behaviour, run by the scripted
// runner over the frame harness (see tcp_script.h for the line format).
#include <gtest/gtest.h>

#include <string>

#include "tcpip/core/tf_tcp.h"
#include "tests/unit/tcpip/tcp_script.h"

namespace {
// The peer's SYN with every option, and the handshake of a listener on port 80 that answers it.
const std::string kAcceptAll = R"(
call socket
call listen 80 5 = 0
< S 0:0(0) win 65535 <mss 1460,sackOK,TS val 100 ecr 0,nop,wscale 7>
> S. 0:0(0) ack 1 hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 100>
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 101 ecr *>
call accept
call state ESTABLISHED
)";

struct Script {
  const char* name;
  std::string text;
};

std::string name(const ::testing::TestParamInfo<Script>& i) { return i.param.name; }

class TcpScript : public ::testing::TestWithParam<Script> {};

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
INSTANTIATE_TEST_SUITE_P(Handshakes, TcpScript, ::testing::ValuesIn(kHandshakes), name);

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
INSTANTIATE_TEST_SUITE_P(Transfer, TcpScript, ::testing::ValuesIn(kTransfer), name);

}  // namespace
