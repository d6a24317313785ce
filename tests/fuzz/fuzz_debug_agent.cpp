// The debug agent's link under arbitrary input: bytes into the serial receiver (with ticks
// among them) or datagrams into DriverPacketReceived, then the service step.  Whatever came,
// after a second of silence and the end of any console line the agent still answers the
// reset packet.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "tests/unit/debug_agent/agent_fakes.h"

using namespace agent_fakes;

namespace {

void Service() {
  AgentServiceLink();
  Pump();
}

void Silence() {
  for (uint32_t t = 0; t <= kTickRate; t++) {
    Tick();
    Service();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reset();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  AccessMode = mode & 0x80 ? 0 : kAccessRestricted | kAccessChecking;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  if (mode & 1) {
    AgentUdpSession.Send = AgentUdpSend;  // as the UDP inputs set it
    // Datagrams: a length byte, then that many bytes (cut at the input's end).
    while (n) {
      size_t length = p[0];
      p++, n--;
      if (length > n) length = n;
      DriverPacketReceived(p, uint32_t(length));
      Service();
      p += length, n -= length;
    }
  } else {
    // Serial bytes; a byte 0xFF followed by k lets k ticks pass.
    for (size_t i = 0; i < n; i++) {
      if (p[i] == 0xFF && i + 1 < n) {
        for (uint32_t t = 0; t < p[i + 1]; t++) Tick();
        i++;
        continue;
      }
      AgentSerialReceiveChar(p[i]);
      if (i % 7 == 0) Service();
    }
  }
  Service();
  Silence();
  if (!(mode & 1)) {
    SendText("\r");
    Service();
    Silence();
  }
  Wire.clear();
  Datagrams.clear();
  const uint8_t reset[] = {0x00, 0x02, 0x00, 0xFF, 0xF0, 0x12, 0x00};
  if (mode & 1) DriverPacketReceived(reset, sizeof reset);
  else SendSerial(std::vector<uint8_t>(reset, reset + sizeof reset));
  for (int i = 0; i < 4; i++) Service();
  std::vector<uint8_t> out = Wire;
  for (const auto& d : Datagrams) out.insert(out.end(), d.begin(), d.end());
  // A reply on channel 0 with sequence 0 is somewhere in what went out.
  for (size_t i = 0; i + 5 <= out.size(); i++)
    if (out[i] == 0 && out[i + 2] == 0 && out[i + 1] > 0 && i + 5 + out[i + 1] <= out.size())
      return 0;
  abort();
}
