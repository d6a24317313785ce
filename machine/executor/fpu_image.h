// The task's floating-point state in the control page's form (the host's 32-bit signal-frame
// image: a 112-byte x87 environment and register file, then the FXSR area without its
// software-reserved tail), made from and turned into the processor's own FXSAVE area.
//
// The signal path gets and gives the page's form from the host.  The call gate saves and loads
// the state itself with FXSAVE and FXRSTOR, and keeps the page in the same form, so that a task
// may leave by one path and come back by the other.  The host rebuilds the FXSR area's
// environment and x87 registers from the first part when it restores a signal frame, so both
// parts are written.
//
// Header-only, so that its host test uses this very code.
#pragma once

#include <cstdint>
#include <cstring>

namespace machine {

constexpr unsigned kFxsaveSize = 512;
constexpr unsigned kFpuLegacySize = 112;   // the x87 environment and registers of the image
constexpr unsigned kFpuFxsrPart = 464;     // the FXSR area the image carries

// The full x87 tag word of an FXSAVE area, whose own tag byte says only empty or not: each
// non-empty register is valid, zero or special by its contents, as FSTENV would report it.
// Physical register i holds stack register (i - top) mod 8.
inline uint32_t full_tag_word(const uint8_t* fx) {
  uint16_t fsw;
  memcpy(&fsw, fx + 2, 2);
  unsigned top = (fsw >> 11) & 7;
  uint8_t abridged = fx[4];
  uint32_t tags = 0;
  for (unsigned i = 0; i < 8; i++) {
    uint32_t tag = 3;  // empty
    if (abridged & (1u << i)) {
      const uint8_t* reg = fx + 32 + 16 * ((i - top) & 7);
      uint64_t significand;
      uint16_t exponent;
      memcpy(&significand, reg, 8);
      memcpy(&exponent, reg + 8, 2);
      exponent &= 0x7fff;
      if (exponent == 0x7fff) tag = 2;
      else if (exponent == 0) tag = significand == 0 ? 1 : 2;
      else tag = (significand >> 63) ? 0 : 2;
    }
    tags |= tag << (2 * i);
  }
  return tags | 0xffff0000u;
}

// The page's image (kFpuLegacySize + kFpuFxsrPart bytes) of an FXSAVE area.
inline void image_from_fxsave(const uint8_t* fx, uint8_t* image) {
  uint16_t fcw, fsw, fop, fcs, fds;
  uint32_t fip, fdp;
  memcpy(&fcw, fx + 0, 2);
  memcpy(&fsw, fx + 2, 2);
  memcpy(&fop, fx + 6, 2);
  memcpy(&fip, fx + 8, 4);
  memcpy(&fcs, fx + 12, 2);
  memcpy(&fdp, fx + 16, 4);
  memcpy(&fds, fx + 20, 2);
  uint32_t env[7] = {uint32_t(fcw) | 0xffff0000u,
                     uint32_t(fsw) | 0xffff0000u,
                     full_tag_word(fx),
                     fip,
                     uint32_t(fcs) | (uint32_t(fop & 0x7ff) << 16),
                     fdp,
                     uint32_t(fds) | 0xffff0000u};
  memcpy(image, env, sizeof env);
  for (unsigned i = 0; i < 8; i++) memcpy(image + 28 + 10 * i, fx + 32 + 16 * i, 10);
  uint16_t status_magic[2] = {fsw, 0};  // 0: an FXSR area follows
  memcpy(image + 108, status_magic, 4);
  memcpy(image + kFpuLegacySize, fx, kFpuFxsrPart);
}

// The FXSAVE area to load for a page image: its FXSR part, with the control and status
// register's reserved bits (which would make FXRSTOR fault) cleared.  The tail past the
// image is left as it was.
inline void fxsave_from_image(const uint8_t* image, uint32_t mxcsr_mask, uint8_t* fx) {
  memcpy(fx, image + kFpuLegacySize, kFpuFxsrPart);
  uint32_t mxcsr;
  memcpy(&mxcsr, fx + 24, 4);
  mxcsr &= mxcsr_mask;
  memcpy(fx + 24, &mxcsr, 4);
}

// Whether two FXSAVE areas hold the same state for the task: the control, status and tag
// words, the control and status register and every x87 and SSE register.  The last
// instruction's pointers are left out: they are what the host and the processor fill in
// differently, and nothing the task computes depends on them.
inline bool same_fpu_state(const uint8_t* a, const uint8_t* b) {
  return !memcmp(a, b, 5) && !memcmp(a + 24, b + 24, 4) && !memcmp(a + 32, b + 32, 256);
}

}  // namespace machine
