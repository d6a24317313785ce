#pragma once
// An Ethernet driver for the protocol core over a TAP descriptor: one write per frame, then
// the completion; non-blocking reads; frames longer than the link allows are dropped and
// counted.  Used by the TAP node and the benchmark relay.
#include <stdint.h>

#include "machine/backends/tap_open.h"
#include "tcpip/core/tf_core.h"

struct TapDriver {
  int fd = -1;
  uint8_t mac[6] = {};
  uint8_t frame[2048];
  uint32_t frameLength = 0;
  uint64_t framesIn = 0, framesOut = 0, oversized = 0, writeErrors = 0;
  NetInterface* ifp = nullptr;
};

// Adds `name` on ETHDIX over the driver; the interface's userContext is the driver.
NetInterface* tapAddInterface(TapDriver* driver, const char* name, int32_t* error);
// Reads and hands every waiting frame to the stack; answers the number of frames taken.
uint32_t tapReceiveAll(TapDriver* driver);
