// The fake controller of the client's tests (fake_device.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bsp/usb_server/udc_client.h"
#include "tests/unit/usb_server/fake_kernel.h"

namespace fake {

struct Pending {
  uint32_t flags;
  Object region;
  uint32_t address, length;
};

struct Started {
  bool receive;
  uint32_t endpoint, flags, length;
};

struct Device {
  std::map<uint32_t, uint32_t> registers = {{0x12, 0}, {0x13, 64}, {0x14, 16}, {2, 1}, {0x15, 2}};
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  uint32_t fail_register = 0;
  std::vector<UdcEndpointConfig> configs;
  std::deque<std::array<uint8_t, 16>> events;
  std::map<uint32_t, Pending> in, out;
  std::vector<Started> started;
  std::set<uint32_t> halted;  // endpoint, | 0x100 for OUT
  std::string console;
  std::vector<Error> check_failures;

  void Post(uint32_t type, uint32_t flags, uint32_t length, uint32_t id);
  // The host's side of endpoint 0 and the bulk endpoints: each answers the transfer the
  // client has running and posts its completion; false when nothing runs there.
  bool HostSetup(const uint8_t setup[8]);
  bool HostIn(uint32_t endpoint, std::vector<uint8_t>* data);
  bool HostOut(uint32_t endpoint, const std::vector<uint8_t>& data);
  // Register writes of one number, in order.
  std::vector<uint32_t> Written(uint32_t number) const {
    std::vector<uint32_t> v;
    for (auto& [n, value] : writes)
      if (n == number) v.push_back(value);
    return v;
  }
};

extern Device* device;
void ResetDevice();

}  // namespace fake
