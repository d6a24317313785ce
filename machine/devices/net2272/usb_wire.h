// The byte format of the board's USB link (--usb unix:PATH): one host on a stream socket plays
// the bus towards the Net2272 model.  Shared by the board and by tools/usbhost; README.md
// beside this file describes it for other peers.
//
// Every message is a 6-byte header and a payload:
//   byte 0  kind
//   byte 1  USB device address (tokens; 0 otherwise)
//   byte 2  endpoint number 0-15 (tokens; 0 otherwise)
//   byte 3  argument (VBUS: 0 off, 1 on; RESET: 0 full speed, 1 high speed; else 0)
//   byte 4-5  payload length, big-endian, at most kMaximumPayload
// The host sends requests; the board answers each with exactly one reply, in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usbwire {

constexpr size_t kHeaderBytes = 6;
constexpr size_t kMaximumPayload = 1024;

// Requests (host to board).
enum Request : uint8_t {
  kVbus = 0x01,     // argument 0/1: the cable's bus power           -> kDone
  kReset = 0x02,    // argument 0 full speed, 1 high speed          -> kDone
  kSuspend = 0x03,  //                                               -> kDone
  kResume = 0x04,   //                                               -> kDone
  kSof = 0x05,      // payload: frame number (u16, 11 bits used)     -> kDone
  kState = 0x06,    // the device side as the bus sees it            -> kStateReply
  kSetup = 0x10,    // payload: the 8 setup bytes                    -> kAck or kNone
  kIn = 0x11,       //                                               -> kData, kNak, kStall, kNone
  kOut = 0x12,      // payload: the packet (0 to 512 bytes)          -> kAck, kNak, kStall, kNone
};

// Replies (board to host).
enum Reply : uint8_t {
  kAck = 0x80,
  kNak = 0x81,
  kStall = 0x82,
  kData = 0x83,        // payload: the packet
  kNone = 0x84,        // no handshake: nothing answered at that address, or a babble
  kDone = 0x85,
  kStateReply = 0x86,  // payload: kStateBytes, below
  kError = 0x87,       // a malformed request; payload: a one-line reason.  The link stays up.
};

// kStateReply payload.
constexpr size_t kStateBytes = 4;
enum StateByte : size_t {
  kStateAttached = 0,   // 1: the device's pull-up is on (soft connect) and VBUS is present
  kStateVbus = 1,       // 1: bus power on
  kStateSpeed = 2,      // 0 full, 1 high (the last reset's)
  kStateSuspended = 3,  // 1: suspended
};

struct Header {
  uint8_t kind, address, endpoint, argument;
  uint16_t length;
};

inline void encode(const Header& h, uint8_t* out) {
  out[0] = h.kind;
  out[1] = h.address;
  out[2] = h.endpoint;
  out[3] = h.argument;
  out[4] = uint8_t(h.length >> 8);
  out[5] = uint8_t(h.length);
}

inline Header decode(const uint8_t* in) {
  return Header{in[0], in[1], in[2], in[3], uint16_t((in[4] << 8) | in[5])};
}

inline const char* reply_name(uint8_t kind) {
  switch (kind) {
    case kAck: return "ACK";
    case kNak: return "NAK";
    case kStall: return "STALL";
    case kData: return "DATA";
    case kNone: return "no answer";
    case kDone: return "done";
    case kStateReply: return "state";
    case kError: return "error";
    default: return "unknown reply";
  }
}

}  // namespace usbwire
