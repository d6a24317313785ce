// The PPP items of the PPP images' configuration device (included by the test
// "ConfigurationIODevice" when PPP_SCENARIO is set), and the access row that gives the line
// "SerialDev1" to the TCP/IP server's AddressSpace (4): only these images have one.
//   1: the server form requiring CHAP of the peer "peer" (secret "s3cret");
//   2: the server form requiring PAP of "peer" (password "opensesame");
//   3: the client form: "probe" answers CHAP with "s3cret" and PAP with "pw";
//   4 and 5: the server form without authentication on the scripted "SerialDev2"
//   (scripted_serial.cpp), which acknowledges the transmit mode in 4 and never in 5.
// Every scenario puts this end at 198.51.100.1, and the board's Ethernet (unit 0) at
// 192.0.2.10/24, whose subnet a peer may not take.  String items answer their length (without
// the terminating zero) as a register and their text as a status.
#pragma once

#include <stdint.h>
#include <string.h>

namespace {

struct PppItemTable {
  const char* userName;     // 0x42
  const char* papPassword;  // 0x43
  const char* clientName;   // 0x44
  const char* clientSecret; // 0x45
  const char* chapSecret;   // 0x46
  uint32_t requireChap;     // 0x47
  uint32_t requirePap;      // 0x49
};

#if PPP_SCENARIO == 1
const PppItemTable PppItems = {"peer", "", "", "", "s3cret", 1, 0};
#elif PPP_SCENARIO == 2
const PppItemTable PppItems = {"peer", "opensesame", "", "", "", 0, 1};
#elif PPP_SCENARIO == 3
const PppItemTable PppItems = {"probe", "pw", "probe", "", "s3cret", 0, 0};
#else
const PppItemTable PppItems = {"", "", "", "", "", 0, 0};
#endif
constexpr uint32_t kPppPort = PPP_SCENARIO >= 4 ? 2 : 1;

const char* PppItemText(uint32_t number) {
  switch (number) {
    case 0x42: return PppItems.userName;
    case 0x43: return PppItems.papPassword;
    case 0x44: return PppItems.clientName;
    case 0x45: return PppItems.clientSecret;
    case 0x46: return PppItems.chapSecret;
    default: return nullptr;
  }
}

bool PppItemRegister(uint32_t number, uint32_t* value) {
  if (const char* text = PppItemText(number)) {
    *value = uint32_t(strlen(text));
    return true;
  }
  switch (number) {
    case 0x5C: *value = kPppPort; return true;
    case 0x47: *value = PppItems.requireChap; return true;
    case 0x49: *value = PppItems.requirePap; return true;
    case 0x4A: *value = 0xC6336401u; return true;  // 198.51.100.1
    case 0x78: *value = 0xC000020Au; return true;  // unit 0: 192.0.2.10
    case 0x79: *value = 0xFFFFFF00u; return true;  // /24
    default: return false;
  }
}

bool PppItemStatus(uint32_t number, void* buffer, uint32_t length) {
  const char* text = PppItemText(number);
  if (!text) return false;
  uint32_t n = uint32_t(strlen(text)) + 1;
  memcpy(buffer, text, length < n ? length : n);
  return true;
}

constexpr uint32_t kPppIp4Server = 4;
RESOURCE_ACCESS_ROWS(ppp_serial_names) = {
    {"SerialDev1", kResourceProcurer, kPppIp4Server},
};

}  // namespace
