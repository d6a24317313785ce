// The kernel mini-stack's frame input in a test build: it takes the frames of the hook type
// (ethtest_protocol.h) and leaves every other frame to the device's user.  Each one taken is
// counted and answered through etherDevSendRaw with "hook N", N the count so far, so that a
// peer sees both that the frame reached the mini-stack and that the mini-stack's sends leave
// the port, before and after an AddressSpace starts it.
#include <stdint.h>
#include <string.h>

#include "bsp/board/network_settings.h"
#include "bsp/ethernet/ether_device.h"
#include "tests/machine/ethernet_program/ethtest_protocol.h"

namespace {
uint32_t hook_frames;
}

uint32_t NetReceiveFrame(uint8_t* frame, uint32_t unit, uint32_t) {
  if ((uint16_t(frame[12] << 8 | frame[13])) != kEthtestHookType) return 0;
  ++hook_frames;
  uint8_t answer[60];
  memset(answer, 0, sizeof answer);
  memcpy(answer, frame + 6, 6);
  memcpy(answer + 6, NetInterfaceConfigs[unit].MacAddress, 6);
  answer[12] = uint8_t(kEthtestHookType >> 8);
  answer[13] = uint8_t(kEthtestHookType);
  char* text = reinterpret_cast<char*>(answer + 14);
  memcpy(text, "hook ", 5);
  // The count in decimal (it stays far below ten digits in a test).
  char digits[12];
  uint32_t n = hook_frames, used = 0;
  do {
    digits[used++] = char('0' + n % 10);
    n /= 10;
  } while (n);
  for (uint32_t i = 0; i < used; i++) text[5 + i] = digits[used - 1 - i];
  etherDevSendRaw(unit, answer, sizeof answer);
  return 1;
}
