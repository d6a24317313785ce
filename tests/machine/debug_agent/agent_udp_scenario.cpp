// The debug agent's UDP inputs on the board, without the wire: a kernel task hands it
// datagrams by both inputs (whole Ethernet frames, and a datagram's payload with its source)
// and the mini-stack's send, which this scenario defines, takes the replies.  The session locks
// to the host of a successful "in"; another host, even restarting with sequence 0, is not heard
// until "qu"; a host silent for ten minutes is let go; UDP lengths below the header or past the
// frame are dropped; a datagram longer than a packet is an overrun.
#include <string.h>

#include "kernel/clocks/clock.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "debug_agent_udp";

namespace {

constexpr uint32_t kHostA = 0x0A000001, kHostB = 0x0A000009;
constexpr uint16_t kPortA = 4000, kPortB = 5000;

struct Sent {
  uint32_t address, port, count;
  uint8_t bytes[256];
};
Sent sent[64];
uint32_t sent_count;

// A link packet with the additive check (the check of a session's first packets).
uint32_t MakePacket(uint8_t* out, uint8_t sequence, const uint8_t* payload, uint32_t n) {
  uint32_t sum = n + sequence;
  for (uint32_t i = 0; i < n; i++) sum -= payload[i];
  out[0] = 0;
  out[1] = uint8_t(n);
  out[2] = sequence;
  out[3] = uint8_t(sum >> 8);
  out[4] = uint8_t(sum);
  memcpy(out + 5, payload, n);
  return 5 + n;
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// An Ethernet frame of an IPv4 UDP datagram to the agent's port; udp_length 0 means the right
// one.
uint32_t MakeFrame(uint8_t* out, uint32_t source, uint16_t port, const uint8_t* payload,
                   uint32_t n, uint32_t udp_length) {
  static const uint8_t kHead[] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 0, 0x08, 0x00,
                                  0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0};
  memcpy(out, kHead, sizeof kHead);
  out[11] = uint8_t(source);
  uint8_t* ip = out + 14;
  Put16(ip + 12, source >> 16);
  Put16(ip + 14, source);
  Put16(ip + 16, 0x0A00);
  Put16(ip + 18, 0x0002);
  uint8_t* udp = ip + 20;
  Put16(udp, port);
  Put16(udp + 2, kAgentUdpPort);
  Put16(udp + 4, udp_length ? udp_length : 8 + n);
  Put16(udp + 6, 0);
  memcpy(udp + 8, payload, n);
  return 14 + 20 + 8 + n;
}

enum Input { kFrame, kDatagram };
constexpr int kNotTaken = -2, kNoReply = -1;

// One request by an input: the reply's status, kNoReply when none came in the ticks a reply
// takes (the agent answers on its tick), kNotTaken when the input refused it.
int Ask(Input input, uint32_t host, uint16_t port, uint8_t sequence, const uint8_t* payload,
        uint32_t n, uint32_t udp_length = 0) {
  uint8_t packet[256], frame[320];
  uint32_t length = MakePacket(packet, sequence, payload, n);
  uint32_t before = sent_count;
  uint32_t taken =
      input == kFrame
          ? AgentUdpFrameInput(frame, MakeFrame(frame, host, port, packet, length, udp_length))
          : AgentUdpDatagramInput(host, port, packet, length);
  if (!taken) return kNotTaken;
  for (uint32_t t = 0; t < 30; t++) {
    for (uint32_t i = before; i < sent_count; i++) {
      const Sent& s = sent[i];
      if (s.count > 5 && s.bytes[0] == 0 && s.bytes[2] == sequence)
        return s.address == host && s.port == port ? s.bytes[5] : kNoReply;
    }
    SleepScenarioTicks(1);
  }
  return kNoReply;
}

const uint8_t kIn[] = {18, 0}, kQuit[] = {12, 0}, kRow47[] = {47, 0};

void Driver(uint32_t) {
  // Before "in" anyone is heard; "in" locks the session to its host.
  Check(Ask(kFrame, kHostA, kPortA, 0, kIn, sizeof kIn) == 0, "in from a frame");
  Check(AgentUdpSession.Locked == 1 && AgentUdpHostAddress() == kHostA, "the session locks");
  Check(Ask(kDatagram, kHostB, kPortB, 0, kIn, sizeof kIn) == kNotTaken,
        "another host's in (sequence 0) is not heard");
  Check(Ask(kDatagram, kHostB, kPortB, 1, kRow47, sizeof kRow47) == kNotTaken,
        "nor its requests");
  Check(Ask(kDatagram, kHostA, kPortA, 1, kRow47, sizeof kRow47) == kNotTaken,
        "nor the locked host's by the other input");
  Check(Ask(kFrame, kHostA, kPortA, 1, kRow47, sizeof kRow47) == 8, "the locked host is answered");
  // UDP lengths below the header or past the frame: dropped, nothing answered.
  Check(Ask(kFrame, kHostA, kPortA, 2, kRow47, sizeof kRow47, 7) == kNoReply, "UDP length 7");
  Check(Ask(kFrame, kHostA, kPortA, 2, kRow47, sizeof kRow47, 8 + 5 + 2 + 1) == kNoReply,
        "a UDP length past the frame");
  Check(Ask(kFrame, kHostA, kPortA, 2, kQuit, sizeof kQuit) == 0, "qu");
  Check(AgentUdpSession.Locked == 0, "qu lets the session go");
  // Free again: the other host by the other input.
  Check(Ask(kDatagram, kHostB, kPortB, 0, kIn, sizeof kIn) == 0, "in from a datagram");
  Check(Ask(kFrame, kHostA, kPortA, 0, kIn, sizeof kIn) == kNotTaken,
        "the first host is not heard now");
  // A datagram longer than a packet can be: an overrun, said in a datagram of text.
  uint8_t big[5 + 221] = {0, 221};
  uint32_t before = sent_count;
  Check(AgentUdpDatagramInput(kHostB, kPortB, big, sizeof big) == 1, "an over-long datagram");
  static const char kOverrun[] = "Protocol Error: Channel packet overrun!\r\n";
  bool said = false;
  for (uint32_t t = 0; t < 30 && !said; t++) {
    for (uint32_t i = before; i < sent_count && !said; i++)
      said = sent[i].count == sizeof kOverrun - 1 && !memcmp(sent[i].bytes, kOverrun, sent[i].count);
    if (!said) SleepScenarioTicks(1);
  }
  Check(said, "is an overrun");
  // A host silent for ten minutes is let go, as by "qu".
  Check(Ask(kDatagram, kHostB, kPortB, 1, kRow47, sizeof kRow47) == 8, "still answered");
  SleepScenarioTicks(kAgentUdpIdleSeconds * AgentTickRate() - 2 * AgentTickRate());
  Check(AgentUdpSession.Locked == 1, "held through nine minutes and 58 seconds");
  SleepScenarioTicks(4 * AgentTickRate());
  Check(AgentUdpSession.Locked == 0 && DebugSessionWord == 0, "and let go after ten minutes");
  Check(Ask(kFrame, kHostA, kPortA, 0, kIn, sizeof kIn) == 0, "then another host's in locks");
  FinishScenario();
}

}  // namespace

// The mini-stack's UDP send to the session's host: here, the scenario's record of it.
void NetSendAgentUdp(uint32_t address, uint32_t port, const uint8_t* bytes, uint32_t count,
                     bool) {
  if (sent_count == 64) return;
  Sent& s = sent[sent_count++];
  s.address = address;
  s.port = port;
  s.count = count < sizeof s.bytes ? count : uint32_t(sizeof s.bytes);
  memcpy(s.bytes, bytes, s.count);
}

void ScenarioMain() {
  AgentStart();
  CreateScenarioTask("driver", Driver, 0, 100, 1, 1);
}
