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

}  // namespace tcp_scripts
