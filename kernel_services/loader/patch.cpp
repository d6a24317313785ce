// The patch applier.
#include "kernel_services/loader/patch.h"

#include <string.h>

namespace {

// Rebuilds an image in place from a stream of patch commands. ApplyPatch reads the four header
// words, compares the old image's checksum, runs the commands and then compares the new image's
// checksum. RunPatchCommands hands each group to ForEachPatchBlock, which reads the block headers
// and calls CopyBlock, SetByte or MoveBlock. They share one PatchStream through Run, so each step
// must consume exactly its own operands or the next one reads from the wrong place. A false result
// stops the run, yet the final checksum alone decides the outcome.
enum Opcode : uint32_t { kCopy = 1, kSet = 2, kMove = 3 };

struct Run {
  uint8_t* image;
  uint32_t region;
  PatchStream* stream;
  void (*message)(const char*);
  void Say(const char* text) const {
    if (message) message(text);
  }
  // The block [offset, offset + length) lies in the region.
  bool Inside(uint32_t offset, uint32_t length) const {
    // Subtracting avoids a wrapping sum: offset 0xFFFFFFF0 with length 0x20 would add up to 0x10
    // and seem to fit.
    return offset <= region && length <= region - offset;
  }
};

bool CopyBlock(const Run& r, uint32_t offset, uint32_t length) {
  if (!r.Inside(offset, length)) {
    r.Say("Error: invalid offset\n");
    return false;
  }
  // The bytes come from the patch in pieces, each checked to be there before it is written.
  for (uint32_t done = 0; done < length;) {
    // A length of 2500 goes in pieces of 1024, 1024 and 452; a length of 0 reads nothing and
    // succeeds.
    uint32_t n = length - done < kPatchCopyPiece ? length - done : kPatchCopyPiece;
    const uint8_t* from = r.stream->ReadBytes(n);
    if (!from) return false;
    memcpy(r.image + offset + done, from, n);
    done += n;
  }
  return true;
}

bool SetByte(const Run& r, uint32_t offset) {
  if (!r.Inside(offset, 1)) {
    r.Say("Error: invalid offset\n");
    return false;
  }
  uint32_t value = r.stream->Read8();
  // Read8 also gives 0 at the end of the patch, so only the flag tells a missing value from a real
  // zero.
  if (r.stream->Exhausted) return false;
  r.image[offset] = uint8_t(value);
  return true;
}

bool MoveBlock(const Run& r, uint32_t offset, uint32_t length) {
  int32_t displacement = int32_t(r.stream->Read32());
  if (r.stream->Exhausted) return false;
  // In 64 bits a displacement below the image stays negative: offset 0x100 moved by -0x200 gives
  // -0x100 and is refused.
  const int64_t to = int64_t(offset) + displacement;
  if (!r.Inside(offset, length) || to < 0 || to > int64_t(r.region) ||
      int64_t(length) > int64_t(r.region) - to) {
    r.Say("Error: invalid offset\n");
    return false;
  }
  // Source and destination overlap when a block moves by less than its length, which memcpy does
  // not allow.
  memmove(r.image + uint32_t(to), r.image + offset, length);
  return true;
}

// One group of blocks; the action runs for each.
bool ForEachPatchBlock(const Run& r, uint32_t op, bool relative, uint32_t limit) {
  PatchStream& s = *r.stream;
  const uint32_t count = s.Read16();
  uint32_t offset = relative ? s.Read32() : 0;
  if (s.Exhausted) return false;
  for (uint32_t i = 0; i < count; i++) {
    // Increments add up from block start to block start: base 0x100 with increments 4 and 10 gives
    // 0x104 and 0x10E.
    offset = relative ? offset + s.Read8() : s.Read32();
    if (s.Exhausted) return false;
    // Only the start is held to limit. The end is checked against the region, so a copy may begin
    // at the current end and extend the image.
    if (offset > limit) {
      r.Say("Error: invalid offset\n");
      return false;
    }
    bool ok;
    if (op == kSet) {
      ok = SetByte(r, offset);
    } else {
      uint32_t length = relative ? s.Read8() : s.Read32();
      if (s.Exhausted) return false;
      ok = op == kCopy ? CopyBlock(r, offset, length) : MoveBlock(r, offset, length);
    }
    if (!ok) return false;
  }
  return true;
}

void RunPatchCommands(const Run& r, uint32_t old_length, uint32_t new_length) {
  PatchStream& s = *r.stream;
  uint32_t current = old_length;
  while (s.Remaining) {
    const uint32_t op = s.Read8();
    if (!s.Remaining) return;  // an opcode as the last byte ends the run
    // With lengths 100 old and 120 new, a set before the move may start no higher than 100, and
    // after it no higher than 120.
    const uint32_t limit = op == kMove && new_length > current ? new_length : current;
    bool ok = true;
    if (op == kCopy || op == kSet) {
      const uint32_t groups = s.Read16();
      if (s.Exhausted) return;
      for (uint32_t g = 0; g < groups && ok; g++) ok = ForEachPatchBlock(r, op, g != 0, limit);
    } else if (op == kMove) {
      ok = ForEachPatchBlock(r, op, false, limit);
      current = new_length;
    } else {
      r.Say("Error: unrecognized command\n");
      return;
    }
    if (!ok) return;
  }
}

}  // namespace

// A failed read drops whatever remained, so a shorter read after it cannot succeed on leftover
// bytes.
uint32_t PatchStream::Read8() {
  if (Remaining < 1) {
    Exhausted = true;
    Remaining = 0;
    return 0;
  }
  Remaining--;
  return *Current++;
}

uint32_t PatchStream::Read16() {
  if (Remaining < 2) {
    Exhausted = true;
    Remaining = 0;
    return 0;
  }
  uint32_t v = uint32_t(Current[0]) << 8 | Current[1];
  Current += 2;
  Remaining -= 2;
  return v;
}

uint32_t PatchStream::Read32() {
  if (Remaining < 4) {
    Exhausted = true;
    Remaining = 0;
    return 0;
  }
  // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 does
  // not fit.
  uint32_t v = uint32_t(Current[0]) << 24 | uint32_t(Current[1]) << 16 |
               uint32_t(Current[2]) << 8 | Current[3];
  Current += 4;
  Remaining -= 4;
  return v;
}

const uint8_t* PatchStream::ReadBytes(uint32_t n) {
  if (Remaining < n) {
    Exhausted = true;
    Remaining = 0;
    return nullptr;
  }
  const uint8_t* at = Current;
  Current += n;
  Remaining -= n;
  return at;
}

// Rotating left by 7 before each addition makes byte order count: 1, 2 gives 130, while 2, 1 gives
// 257. No bytes give 0.
uint32_t PatchChecksum(const uint8_t* bytes, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i++) sum = ((sum << 7) | (sum >> 25)) + bytes[i];
  return sum;
}

uint32_t ApplyPatch(uint8_t* image, uint32_t region_size, const uint8_t* patch, uint32_t length,
                    void (*message)(const char* text)) {
  // A null patch becomes an empty stream, so the header reads exhaust it and the call returns 1.
  PatchStream s{patch, patch, patch ? length : 0, false};
  const uint32_t initial = s.Read32(), final_sum = s.Read32(), old_length = s.Read32();
  const uint32_t new_length = s.Read32();
  Run r{image, region_size, &s, message};
  // Lengths beyond the region name bytes that are not the image's.
  if (s.Exhausted || old_length > region_size || new_length > region_size) return 1;
  if (PatchChecksum(image, old_length) != initial) {
    r.Say("Error: initial checksums do not match!\n");
    return 1;
  }
  RunPatchCommands(r, old_length, new_length);
  // The outcome is the new image's checksum, whatever the run said.
  if (PatchChecksum(image, new_length) != final_sum) {
    r.Say("Error: final checksums do not match!\n");
    return 1;
  }
  return 0;
}
