#pragma once
// Shared pieces of the probe library's host tests: a fixture that starts every test from a
// clean port and library state, and a small composer of IFF chunks for package tests.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "tests/unit/probe_lib/fake_port.h"

class ProbeLibTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }
};

namespace iffw {

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++)
    s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// A chunk with its pad byte; `length` overrides the length field (to damage it).
inline std::string chunk(const std::string& id, const std::string& data, int64_t length = -1) {
  std::string s = id + be32(static_cast<uint32_t>(length < 0 ? data.size() : length)) + data;
  if (data.size() & 1)
    s += '\0';
  return s;
}

inline std::string group(const std::string& id, const std::string& type, const std::string& body) {
  return chunk(id, type + body);
}

}  // namespace iffw
