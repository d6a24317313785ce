#pragma once
// The parts of TCP built so far: initial sequence numbers and the option parser of received
// segments.  The connection record, the state machine and the segment paths build on these.
#include <stdint.h>

#include "tcpip/core/tf_core.h"

// What a segment's options said.  `present` has a bit per option seen with a valid length.
struct TcpParsedOptions {
  uint16_t present;
  uint16_t mss;
  uint8_t windowShift;
  uint8_t sackBlocks;
  uint8_t malformed;  // parsing stopped at an option whose length did not fit its kind or header
  uint8_t pad;
  uint32_t timestampValue;
  uint32_t timestampEcho;
  uint32_t sack[4][2];
};
enum : uint16_t {
  TF_TCPOPT_MSS = 0x01,
  TF_TCPOPT_WINDOW_SCALE = 0x02,
  TF_TCPOPT_SACK_PERMITTED = 0x04,
  TF_TCPOPT_TIMESTAMP = 0x08,
  TF_TCPOPT_SACK = 0x10,
};

struct TfTcpStats {
  uint32_t badOptions;    // segments whose options stopped at a malformed one
  uint32_t segmentsIn;
  uint32_t badSegments;   // too short, a bad header length, or SYN with FIN
  uint32_t badChecksums;
  uint32_t noConnection;  // segments for which no connection exists
  uint32_t resetsSent;
  uint32_t resetsLost;    // resets not sent for want of a buffer
};
extern TfTcpStats tfTcpStats;

// The ISN clock (250 per ms of stack time) and the secret keying the per-connection offset.
struct TfIsnState {
  uint32_t clock;
  uint32_t lastUse;
  uint32_t secret[4];
};
extern TfIsnState tfIsnState;

// Parses `length` option bytes of a TCP header.
void tfTcpParseOptions(const uint8_t* options, uint32_t length, TcpParsedOptions* out);
// The initial send sequence of a connection with this four-tuple.
uint32_t tfTcpChooseIss(uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                        uint16_t remote_port);
// The initial sequence of a connection that takes over a TIME_WAIT record ending at snd_nxt.
uint32_t tfTcpTimeWaitIss(uint32_t snd_nxt);
