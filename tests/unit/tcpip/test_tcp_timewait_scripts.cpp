// TIME_WAIT and a new connection of the same four-tuple, as scripts in virtual time: an active
// open takes a TIME_WAIT record over and starts beyond its sequence space, a live connection
// keeps its four-tuple, and a SYN from the peer in TIME_WAIT goes to a listener or is only
// acknowledged (see tcp_script.h for the line format).
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/tcpip/tcp_script.h"
#include "tests/unit/tcpip/tcp_script_test.h"

namespace {
using tcp_scripts::kAcceptAll;
using tcp_scripts::Script;
using tcp_scripts::ScriptName;
using tcp_scripts::TcpScript;

// The node opens a connection from a port the next socket can share, and closes it first: the
// record sits in TIME_WAIT (its descriptor already gone).  Its last sequence number is 2 (SYN
// and FIN), the peer's next is 2.
const std::string kActiveThenTimeWait = R"(
call socket
call option reuseaddr
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
< S. 0:0(0) ack 1 win 65535 <mss 1460,sackOK,TS val 500 ecr *,nop,wscale 2>
> . 1:1(0) ack 1 hl 32 <nop,nop,TS val * ecr 500>
call close = 0
> FP. 1:1(0) ack 1
< F. 1:1(0) ack 2 win 65535 <nop,nop,TS val 501 ecr *>
> . 2:2(0) ack 2
+1
)";

// A second socket on the same local port, towards the same peer and port.
const std::string kSamePortAgain = R"(
call socket
call option reuseaddr
call bind same = 0
)";

// The new ISN is the old connection's last sequence number (2) plus 250 per ms of the 10 ms
// tick plus up to 15 random bits.
const std::string kIsnBeyondTheOld = R"(
call check isnstep >= 2502
call check isnstep <= 35269
)";

// The passive side: a listener on port 80 accepts, the node closes first, TIME_WAIT.
const std::string kPassiveThenTimeWait = kAcceptAll + R"(
call close = 0
> FP. 1:1(0) ack 1
< F. 1:1(0) ack 2 win 1024 <nop,nop,TS val 102 ecr *>
> . 2:2(0) ack 2
+1
)";

const Script kScripts[] = {
    {"ActiveOpenTakesOverTimeWait", kActiveThenTimeWait + kSamePortAgain + R"(
call mark
call again
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
)" + kIsnBeyondTheOld + R"(
# The old record has left the tree: the peer's answer reaches the new connection.
call owner
< S. 500000:500000(0) ack 1 win 65535 <mss 1460,sackOK,TS val 600 ecr *,nop,wscale 2>
> . 1:1(0) ack 500001 hl 32 <nop,nop,TS val * ecr 600>
call state ESTABLISHED
call option nodelay
call send 10 = 10
> P. 1:11(10) ack 500001 hl 32
< . 500001:500001(0) ack 11 win 65535 <nop,nop,TS val 601 ecr *>
# Its timer has let go of it: the old record is freed.
+0.02
call check tcpfreed >= 1
+60
call state ESTABLISHED
)"},
    {"ActiveOpenAgainstALiveConnectionIsRefused", R"(
call socket
call option reuseaddr
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
< S. 0:0(0) ack 1 win 65535 <mss 1460,sackOK,TS val 500 ecr *,nop,wscale 2>
> . 1:1(0) ack 1 hl 32 <nop,nop,TS val * ecr 500>
)" + kSamePortAgain + R"(
call connect 40000 = -1 err 248
> none
call state CLOSED
# The first connection keeps its four-tuple and carries on.
call use earlier
call state ESTABLISHED
call owner
call option nodelay
call send 10 = 10
> P. 1:11(10) ack 1 hl 32
)"},
    {"ActiveOpenAgainstFinWait2IsRefused", R"(
call socket
call option reuseaddr
call connect 40000 = -1 err 236
> S 0:0(0) hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 0>
< S. 0:0(0) ack 1 win 65535 <mss 1460,sackOK,TS val 500 ecr *,nop,wscale 2>
> . 1:1(0) ack 1 hl 32 <nop,nop,TS val * ecr 500>
call shutdown 1 = 0
> FP. 1:1(0) ack 1
< . 1:1(0) ack 2 win 65535 <nop,nop,TS val 501 ecr *>
call state FIN_WAIT2
)" + kSamePortAgain + R"(
call connect 40000 = -1 err 248
> none
call use earlier
call state FIN_WAIT2
)"},
    {"PeerSynInTimeWaitGoesToTheListenerBeyondTheOld", kPassiveThenTimeWait + R"(
call again
< S 100000:100000(0) win 65535 <mss 1460,sackOK,TS val 200 ecr 0,nop,wscale 7>
> S. 0:0(0) ack 100001 hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 200>
)" + kIsnBeyondTheOld + R"(
< . 100001:100001(0) ack 1 win 1024 <nop,nop,TS val 201 ecr *>
call accept
call state ESTABLISHED
)"},
    {"PeerSynInTimeWaitRefusedByAFullBacklogLeavesNoSequenceBehind", R"(
call socket
call listen 80 1 = 0
< S 0:0(0) win 65535 <mss 1460,sackOK,TS val 100 ecr 0,nop,wscale 7>
> S. 0:0(0) ack 1 hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 100>
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 101 ecr *>
call accept
call close = 0
> FP. 1:1(0) ack 1
< F. 1:1(0) ack 2 win 1024 <nop,nop,TS val 102 ecr *>
> . 2:2(0) ack 2
# A second peer port fills the backlog of 1 (not accepted).
call again
< S 0:0(0) port 40001 win 65535 <mss 1460,sackOK,TS val 300 ecr 0,nop,wscale 7>
> S. 0:0(0) ack 1 hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 300>
< . 1:1(0) ack 1 port 40001 win 1024 <nop,nop,TS val 301 ecr *>
call use listener
call check queued == 1
+1
# The new SYN on the TIME_WAIT four-tuple goes to the listener, which has no room for it.
< S 100000:100000(0) win 65535 <mss 1460,sackOK,TS val 200 ecr 0,nop,wscale 7>
> none
call check queued == 1
call check iss == 0
)"},
    {"PeerSynInTimeWaitBelowItsSequenceIsOnlyAcknowledged", kPassiveThenTimeWait + R"(
< S 0:0(0) win 65535 <mss 1460,sackOK,TS val 200 ecr 0,nop,wscale 7>
> . 2:2(0) ack 2
call tuple TIME_WAIT
call use listener
call check embryonic == 0
)"},
    {"PeerSynInTimeWaitWithoutAListenerIsOnlyAcknowledged", kActiveThenTimeWait + R"(
< S 100000:100000(0) win 65535 <mss 1460,sackOK,TS val 600 ecr 0,nop,wscale 2>
> . 2:2(0) ack 2
# The record stays in TIME_WAIT with its four-tuple, and leaves the tree when the wait ends.
call tuple TIME_WAIT
+60
> none
call tuple none
)"},
};
INSTANTIATE_TEST_SUITE_P(TimeWait, TcpScript, ::testing::ValuesIn(kScripts), ScriptName);
}  // namespace
