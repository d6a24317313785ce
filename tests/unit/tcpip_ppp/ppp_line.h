#pragma once
// The peer's side of RFC 1662 framing, written apart from the link's own (a bitwise FCS, no
// table), so that each checks the other: the PPP harness, the serial glue's tests and the PPP
// fuzz target frame and read their line bytes with it.  It needs nothing of the stack.
#include <stddef.h>
#include <stdint.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

// One frame read off the line by the peer.
struct PppFrame {
  uint16_t protocol = 0;
  Bytes info;  // what follows the protocol field
  bool fcsGood = false;
  bool acfc = false;  // the frame came without 0xFF 0x03
  bool pfc = false;   // its protocol came in one byte
};

// The peer's framing.
uint16_t pppTestFcs(const Bytes& data);  // bitwise FCS-16 residue, initial 0xFFFF
Bytes pppTestFrame(uint16_t protocol, const Bytes& info, uint32_t accm = 0xFFFFFFFFu,
                   bool acfc = false, bool pfc = false);
std::vector<PppFrame> pppTestDeframe(const Bytes& line);
