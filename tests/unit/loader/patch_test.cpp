// The patch applier on patches written here byte by byte: the command kinds, both group kinds,
// the offset limits, the stream's end, and the checks of the lengths against the region.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_services/loader/patch.h"

namespace {

// The tests build a patch as bytes, run ApplyPatch on an image held in a larger region, and
// compare its result, the image and the reported texts with what they expect. Patch assembles the
// commands, Apply puts the header before them and runs the patch, and Collect receives each text.
// This vector is shared by all the tests: Apply empties it before a run, while a test that calls
// ApplyPatch itself must empty it before it checks the texts.
std::vector<std::string> messages;
void Collect(const char* text) { messages.push_back(text); }

// Appends fields high byte first and returns itself, so that a command can be written as one
// chain. U8 keeps the low byte of its argument, which lets U16 and U32 pass shifted values
// unmasked: U32(uint32_t(-2)) appends FF FF FF FE. Bytes adds no length, so a count field may
// disagree with the data on purpose.
struct Patch {
  std::vector<uint8_t> b;
  Patch& U8(uint32_t v) {
    b.push_back(uint8_t(v));
    return *this;
  }
  Patch& U16(uint32_t v) { return U8(v >> 8).U8(v); }
  Patch& U32(uint32_t v) { return U16(v >> 16).U16(v); }
  Patch& Bytes(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

uint32_t Sum(const std::vector<uint8_t>& v, size_t n) { return PatchChecksum(v.data(), uint32_t(n)); }

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Applies body (the commands) to old, in a region of region bytes, expecting the result want
// (its length is NewLength).  Answers ApplyPatch's result; *image gets the region.
uint32_t Apply(const std::string& old, const std::string& want, const Patch& body,
               std::vector<uint8_t>* image, uint32_t region = 64) {
  *image = Text(old);
  // The bytes after the old image are zeros up to the region's end, giving a patch room to grow
  // the image.
  image->resize(region, 0);
  std::vector<uint8_t> w = Text(want);
  w.resize(region, 0);
  Patch p;
  // The 16-byte header holds the old and the new checksum, then the old and the new length; the
  // commands follow it directly.
  p.U32(Sum(*image, old.size())).U32(Sum(w, want.size())).U32(uint32_t(old.size()));
  p.U32(uint32_t(want.size()));
  p.b.insert(p.b.end(), body.b.begin(), body.b.end());
  messages.clear();
  return ApplyPatch(image->data(), region, p.b.data(), uint32_t(p.b.size()), Collect);
}

TEST(PatchChecksum, RotatesBySevenAndAddsEachByte) {
  const uint8_t bytes[] = {1, 2, 0xFF};
  uint32_t sum = 0;
  // The sum turns left by 7 bits before each byte is added: 1, then 128 + 2 = 130, then 130 * 128
  // + 255 = 16895.
  for (uint8_t c : bytes) sum = ((sum << 7) | (sum >> 25)) + c;
  EXPECT_EQ(PatchChecksum(bytes, 3), sum);
  EXPECT_EQ(PatchChecksum(bytes, 0), 0u);
  // Five bytes carry the first one's bits round past bit 31 to the bottom.
  const uint8_t high[] = {0xFF, 0, 0, 0, 0};
  // The first byte is followed by four turns, 28 bits in all, so 0xFF ends as 0xF000000F.
  EXPECT_EQ(PatchChecksum(high, 5), 0xFFu << 28 | 0xFFu >> 4);
}

TEST(ApplyPatch, CommandsAndGroups) {
  // Copy and set carry a group count, then per group a block count; the second group is relative,
  // with a 32-bit base and one-byte steps. In the set case base 0 and steps 2, 3, 2 reach offsets
  // 2, 5 and 7. A move has a count, then source, length and displacement: 2, 4, 1 shifts "cdef" to
  // offset 3, over its own source.
  struct Case {
    const char* what;
    std::string old, want;
    Patch body;
    uint32_t result;
  } cases[] = {
      {"no commands, equal images", "abcdef", "abcdef", Patch(), 0},
      {"copy, one absolute group", "abcdef", "aXYdef",
       Patch().U8(1).U16(1).U16(1).U32(1).U32(2).Bytes("XY"), 0},
      {"copy, an absolute and a relative group", "abcdefgh", "aXcdeYZh",
       Patch().U8(1).U16(2).U16(1).U32(1).U32(1).Bytes("X").U16(1).U32(3).U8(2).U8(2).Bytes("YZ"),
       0},
      {"set, absolute then relative blocks", "abcdefgh", "Pbcdefgh",
       Patch().U8(2).U16(1).U16(1).U32(0).U8('P'), 0},
      {"set, relative offsets add up", "abcdefgh", "abQdeRgS",
       Patch().U8(2).U16(2).U16(0).U16(3).U32(0).U8(2).U8('Q').U8(3).U8('R').U8(2).U8('S'), 0},
      {"move forward grows the image", "abcdef", "abccdef",
       Patch().U8(3).U16(1).U32(2).U32(4).U32(1), 0},
      {"move with a negative displacement", "abcdef", "abef",
       Patch().U8(3).U16(1).U32(4).U32(2).U32(uint32_t(-2)), 0},
      {"opcode as the last byte ends the run", "abc", "abc", Patch().U8(1), 0},
      {"opcode 0 is refused (the final checksum decides)", "abc", "abc", Patch().U8(0).U8(1), 0},
      {"opcode 0 before a needed copy", "abc", "aXc",
       Patch().U8(0).U8(1).U16(1).U16(1).U32(1).U32(1).Bytes("X"), 1},
      {"copy at the offset limit", "abc", "abc", Patch().U8(1).U16(1).U16(1).U32(3).U32(0), 0},
      {"copy one above the limit", "abc", "abc", Patch().U8(1).U16(1).U16(1).U32(4).U32(0), 0},
      {"a truncated copy", "abcdef", "aXYdef",
       Patch().U8(1).U16(1).U16(1).U32(1).U32(2).Bytes("X"), 1},
      {"a copy past the region", "abc", "abc",
       Patch().U8(1).U16(1).U16(1).U32(2).U32(0xFFFFFFFF).Bytes("X"), 0},
      {"a copy whose end wraps round past the region", "abc", "abc",
       Patch().U8(1).U16(1).U16(1).U32(3).U32(0xFFFFFFFE).Bytes(std::string(1100, 'Z')), 0},
      {"a move past the region", "abc", "abc",
       Patch().U8(3).U16(1).U32(0).U32(3).U32(63), 0},
      {"a move before the region", "abc", "abc",
       Patch().U8(3).U16(1).U32(1).U32(1).U32(uint32_t(-2)), 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image;
    EXPECT_EQ(Apply(c.old, c.want, c.body, &image), c.result) << c.what;
    // A refused command does not by itself make the result 1: the final checksum decides, so a
    // case whose image is already right still expects 0.
    if (c.result == 0) {
      // Only the new length counts. The move by -2 leaves "abefef" in the region, of which "abef"
      // is the image.
      EXPECT_EQ(std::string(image.begin(), image.begin() + long(c.want.size())), c.want)
          << c.what;
    }
  }
}

TEST(ApplyPatch, TextsOfTheFailures) {
  std::vector<uint8_t> image;
  // The byte after opcode 0 is needed, since an opcode in last place would end the run without a
  // text.
  Apply("abc", "abc", Patch().U8(0).U8(1), &image);
  EXPECT_EQ(messages, std::vector<std::string>{"Error: unrecognized command\n"});
  // An opcode that is the patch's last byte is not read as a command at all.
  Apply("abc", "abc", Patch().U8(0), &image);
  EXPECT_TRUE(messages.empty());
  Apply("abc", "abc", Patch().U8(1).U16(1).U16(1).U32(4).U32(0), &image);
  EXPECT_EQ(messages, std::vector<std::string>{"Error: invalid offset\n"});
  // With no commands the image stays "abc", so the header's checksum of "abX" cannot match.
  Apply("abc", "abX", Patch(), &image);
  EXPECT_EQ(messages, std::vector<std::string>{"Error: final checksums do not match!\n"});
}

TEST(ApplyPatch, AWrongInitialChecksumLeavesTheImageAlone) {
  std::vector<uint8_t> image = Text("abcdef");
  image.resize(64, 0);
  const std::vector<uint8_t> before = image;
  Patch p;
  // One above the true checksum; the copy below is well formed and would put XYZ over the first
  // three bytes if commands ran before this check.
  p.U32(PatchChecksum(image.data(), 6) + 1).U32(0).U32(6).U32(6);
  p.U8(1).U16(1).U16(1).U32(0).U32(3).Bytes("XYZ");
  messages.clear();
  EXPECT_EQ(ApplyPatch(image.data(), 64, p.b.data(), uint32_t(p.b.size()), Collect), 1u);
  EXPECT_EQ(image, before);
  EXPECT_EQ(messages, std::vector<std::string>{"Error: initial checksums do not match!\n"});
}

// Lengths above the region are refused before anything is read of the image: the checksum
// would run past the region otherwise.
TEST(ApplyPatch, LengthsAboveTheRegionAreRefused) {
  struct Case {
    uint32_t old_length, new_length;
  } cases[] = {{65, 6}, {6, 65}, {0xFFFFFFFF, 6}};
  for (const Case& c : cases) {
    std::vector<uint8_t> image(64, 'a');
    const std::vector<uint8_t> before = image;
    Patch p;
    // The checksum is right for 6 bytes, so in the second case the old image passes and the new
    // length of 65 is the fault.
    p.U32(PatchChecksum(image.data(), 6)).U32(0).U32(c.old_length).U32(c.new_length);
    EXPECT_EQ(ApplyPatch(image.data(), 64, p.b.data(), uint32_t(p.b.size()), Collect), 1u);
    EXPECT_EQ(image, before);
  }
}

TEST(ApplyPatch, EmptyAndShortStreamsFail) {
  std::vector<uint8_t> image(64, 0);
  // 15 is one byte less than the header. The zeros would not mismatch as checksums, since the sum
  // of no bytes is 0.
  for (uint32_t n : {0u, 1u, 15u}) {
    std::vector<uint8_t> p(n, 0);
    EXPECT_EQ(ApplyPatch(image.data(), 64, p.data(), n, Collect), 1u) << n;
  }
  EXPECT_EQ(ApplyPatch(image.data(), 64, nullptr, 0, Collect), 1u);
}

TEST(ApplyPatch, LongCopiesGoInPieces) {
  std::string old(3000, 'a'), want(3000, 'a');
  // Capitals with a period of 26 against a background of 'a' show a piece put at a wrong place as
  // well as a copy that starts or ends wrongly; the first one, at 100, is 'W'.
  for (size_t i = 100; i < 2600; i++) want[i] = char('A' + i % 26);
  Patch body;
  body.U8(1).U16(1).U16(1).U32(100).U32(2500).Bytes(want.substr(100, 2500));
  std::vector<uint8_t> image;
  EXPECT_EQ(Apply(old, want, body, &image, 4096), 0u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 3000), want);
}

}  // namespace
