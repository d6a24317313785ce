// The parameterised test that runs named scripts: each script file instantiates TcpScript with
// its own tables (the test body is in test_tcp_scripts.cpp, linked into the same binary).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/tcpip/tcp_script.h"

namespace tcp_scripts {

struct Script {
  const char* name;
  std::string text;
};

inline std::string ScriptName(const ::testing::TestParamInfo<Script>& i) { return i.param.name; }

class TcpScript : public ::testing::TestWithParam<Script> {};

// The peer's SYN with every option, and the handshake of a listener on port 80 that answers it.
inline const std::string kAcceptAll = R"(
call socket
call listen 80 5 = 0
< S 0:0(0) win 65535 <mss 1460,sackOK,TS val 100 ecr 0,nop,wscale 7>
> S. 0:0(0) ack 1 hl 44 <mss 1460,nop,wscale *,nop,nop,sackOK,TS val * ecr 100>
< . 1:1(0) ack 1 win 1024 <nop,nop,TS val 101 ecr *>
call accept
call state ESTABLISHED
)";

// After the handshake: one short exchange (the round-trip estimate short), then four full
// segments in flight: 11, 1459, 2907 and 4355.
inline const std::string kFourInFlightAfterOneExchange = R"(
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

}  // namespace tcp_scripts
