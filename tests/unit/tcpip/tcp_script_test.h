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

}  // namespace tcp_scripts
