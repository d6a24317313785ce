// The patch applier: turns the image the last download left in the download region into a new
// image by a short stream of commands (copy bytes from the patch, set single bytes, move
// blocks), checked by a checksum of the old image before and of the new one after.  Pure code:
// it builds for the host tests, the fuzzers and the benchmark too.
//
// Patch (big-endian): InitialChecksum, FinalChecksum, OldLength, NewLength (u32 each), then
// commands until the end:
//   1 copy  u16 groups; each block's bytes follow it
//   2 set   u16 groups; each block's one value byte follows it
//   3 move  one group; each block's s32 displacement follows it; then the length is NewLength
// A group is a u16 block count and blocks; the first group of a copy or set, and a move's,
// is absolute ({u32 offset, u32 length}, a set block only the offset); later groups are
// relative (a u32 base offset, then {u8 offset increment, u8 length}, a set block only the
// increment).
#pragma once

#include <stdint.h>

// A reader over the patch's bytes.  A value read past the end reads 0 and marks the stream
// exhausted, which ends the command run.
struct PatchStream {
  const uint8_t* Start;
  const uint8_t* Current;
  uint32_t Remaining;
  bool Exhausted;
  uint32_t Read8();
  uint32_t Read16();
  uint32_t Read32();
  // The next n bytes, or 0 (and exhausted) when fewer remain.
  const uint8_t* ReadBytes(uint32_t n);
};

uint32_t PatchChecksum(const uint8_t* bytes, uint32_t length);

// Applies the patch of length bytes to the image at image, inside a region of region_size
// bytes: 0 when the new image is in place and its checksum holds, 1 otherwise.  A failure
// before the commands leaves the image untouched; a failure after may leave it partly
// changed.  Each reason is one text handed to message (may be 0).
uint32_t ApplyPatch(uint8_t* image, uint32_t region_size, const uint8_t* patch, uint32_t length,
                    void (*message)(const char* text));

constexpr uint32_t kPatchCopyPiece = 1024;
