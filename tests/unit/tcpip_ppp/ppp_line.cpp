/*
 * Builds and parses PPP frames as the peer would. pppTestFrame computes the checksum over the
 * plain bytes and escapes afterwards; pppTestDeframe unescapes first, then checks, and returns a
 * frame with a bad checksum marked rather than dropping it.
 */
#include "tests/unit/tcpip_ppp/ppp_line.h"

uint16_t pppTestFcs(const Bytes& data) {
  uint16_t fcs = 0xFFFF;
  for (uint8_t b : data) {
    fcs ^= b;
    for (int i = 0; i < 8; ++i) fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<uint16_t>(fcs >> 1);
  }
  return fcs;
}

Bytes pppTestFrame(uint16_t protocol, const Bytes& info, uint32_t accm, bool acfc, bool pfc) {
  Bytes raw;
  if (!acfc) raw = {0xFF, 0x03};
  if (!pfc || (protocol >> 8) != 0) raw.push_back(static_cast<uint8_t>(protocol >> 8));
  raw.push_back(static_cast<uint8_t>(protocol));
  raw.insert(raw.end(), info.begin(), info.end());
  uint16_t fcs = static_cast<uint16_t>(~pppTestFcs(raw));
  raw.push_back(static_cast<uint8_t>(fcs));
  raw.push_back(static_cast<uint8_t>(fcs >> 8));
  Bytes out{0x7E};
  for (uint8_t b : raw) {
    // An escaped byte has bit 5 flipped, so 0x7E goes out as 7D 5E.
    if (b == 0x7E || b == 0x7D || (b < 0x20 && (accm & (1u << b)))) {
      out.push_back(0x7D);
      out.push_back(b ^ 0x20);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0x7E);
  return out;
}

std::vector<PppFrame> pppTestDeframe(const Bytes& line) {
  std::vector<PppFrame> frames;
  Bytes cur;
  bool in_frame = false, escape = false;
  for (uint8_t b : line) {
    if (b == 0x7E) {
      // One flag can close a frame and open the next, so back-to-back flags yield nothing.
      if (in_frame && cur.size() >= 4) {
        PppFrame f;
        // Running the checksum over the data and its complemented checksum leaves this constant
        // when intact.
        f.fcsGood = pppTestFcs(cur) == 0xF0B8;
        size_t at = 0;
        if (cur[0] == 0xFF && cur[1] == 0x03) at = 2; else f.acfc = true;
        // An odd byte ends the protocol field: 21 stands alone, while C0 needs a second byte.
        if (cur[at] & 1) {
          f.protocol = cur[at];
          f.pfc = true;
          at += 1;
        } else {
          f.protocol = static_cast<uint16_t>((cur[at] << 8) | cur[at + 1]);
          at += 2;
        }
        f.info.assign(cur.begin() + static_cast<long>(at), cur.end() - 2);
        frames.push_back(f);
      }
      cur.clear();
      in_frame = true;
      escape = false;
      continue;
    }
    if (!in_frame) continue;
    if (b == 0x7D) {
      escape = true;
      continue;
    }
    cur.push_back(escape ? b ^ 0x20 : b);
    escape = false;
  }
  return frames;
}
