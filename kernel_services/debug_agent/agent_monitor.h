// The monitor: the 47 rows the host debugger names by number (or "he" in a console line), each
// with its template of request and reply fields, the handlers that live here, the access mode
// with its link key, and the two notification formats.
#pragma once

#include <stdint.h>

#include "kernel_services/debug_agent/agent_operations.h"

constexpr uint32_t kMonitorRows = 47;

struct MonitorCommand {
  MonitorHandler Handler;  // 0: the row has no handler
  const char* Format;      // 0: the row has no template
  uint8_t Flag;            // 1: allowed while restricted
};

extern MonitorCommand MonitorTable[kMonitorRows];

// Access mode: bit 0 restricted (rows whose Flag is 0 are refused), bit 1 password checking.
// The agent starts restricted with checking on.
constexpr uint32_t kAccessRestricted = 1, kAccessChecking = 2;
extern uint32_t AccessMode;

// Console lines the shell may run while the link is restricted: listings and look-ups only.
bool MonitorTextLineAllowed(const uint8_t* line, uint32_t length);

// The link key: K = HMAC-SHA-256(password, "link"), from the board's provisioned link password
// (its read-only window) or set by "cs" type 2.  Without one every "cs" unlock fails.
constexpr uint32_t kLinkKeyBytes = 32;
constexpr uint32_t kLinkPasswordMax = 16;
void MonitorSetLinkPassword(const uint8_t* password, uint32_t length);
bool MonitorHasLinkKey();
// The random bytes of the challenges (agent_random.cpp; the host tests give their own).  An
// image without a generator gives no challenge, and so nothing unlocks.
void AgentRandomBytes(uint8_t* buffer, uint32_t length) __attribute__((weak));
// Reads the board's link password into the key (once, at the monitor build).
void AgentLoadLinkPassword();
// Memory the link must never read while serving the host, besides the key: the board's
// secrets and the kernel's key words.  Answers true when [address, address + length) touches
// one of them.
bool AgentProtectedRange(uint32_t address, uint32_t length);

// Whether a task's memory is kernel memory (the "System" pseudo task and KernelSpace tasks).
bool AgentTaskReachesKernel(uint32_t task);
// The kernel's secrets besides the link key, by index: 1 and the range while there is one
// (agent_secrets.cpp; absent from the host's builds).
uint32_t AgentSecretRanges(uint32_t index, uint32_t* first, uint32_t* size) AGENT_HOOK;

// Notifications on channel 1: 1 when sent, 0 when the channel was busy.
uint32_t NotifySystemCall(uint32_t task, uint32_t count, const uint32_t* arguments);
uint32_t NotifyProcessEvent(uint32_t task, uint32_t code, uint32_t xtra1, uint32_t xtra2,
                            uint32_t pc, uint32_t changed, const uint32_t* registers);
