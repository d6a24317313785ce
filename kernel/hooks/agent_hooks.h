// The debug agent's hooks: its start, the word that says who owns the shared serial line, and
// the serial steps the board's serial layer hands it.  The agent includes this header when it
// defines them; until it is linked every one is null and its step is skipped.
#pragma once

#include <stdint.h>

#define AGENT_HOOK __attribute__((weak))

// Who owns the serial line the agent shares with the console.
enum AgentTransportValue : uint32_t {
  kAgentTransportUdp = 0,       // UDP or no transport: the console may use the line
  kAgentTransportSerial = 1,    // the agent owns the line (set by every received character)
  kAgentTransportHandBack = 2,  // hand the line back once the pending output has left
};
extern uint32_t AgentTransport AGENT_HOOK;

void AgentStart() AGENT_HOOK;
void AgentSerialReceiveChar(uint32_t c) AGENT_HOOK;
void AgentSerialTransmitNext() AGENT_HOOK;
int32_t AgentHostSystemCall(uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) AGENT_HOOK;
const char* AgentBannerText() AGENT_HOOK;
