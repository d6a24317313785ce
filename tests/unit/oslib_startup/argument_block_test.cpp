/*
 * Checks how RelocateArgumentBlock turns a block of counts, offsets and strings into usable arrays
 * inside the same memory. BlockBuilder lays out a valid block, and the tests relocate it and read
 * the result back through ArgumentBlock, or spoil one word or the size first and expect a refusal.
 * Offsets count from the start of the block. A refused block must stay byte for byte as it was,
 * and the reason comes back through an optional third argument.
 */
#include "oslib/startup/argument_block.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "probe/lib/pb_byteorder.h"

namespace {

// Builds a block as a loader writes it: header, descriptor entries, argv and envp offset
// arrays with their spare slots, then the strings.
struct BlockBuilder {
  std::vector<std::string> argv, envp;
  std::vector<std::pair<int16_t, int16_t>> fds;

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> b(24);
    // Looks up b[at] on each call, so it stays valid after the vector has grown and moved.
    auto word = [&](uint32_t at, uint32_t v) { pb_be32_store(&b[at], v); };
    uint32_t fd_at = b.size();
    for (auto [n, k] : fds) {
      b.resize(b.size() + 4);
      pb_be16_store(&b[b.size() - 4], static_cast<uint16_t>(n));
      pb_be16_store(&b[b.size() - 2], static_cast<uint16_t>(k));
    }
    uint32_t argv_at = b.size();
    // The extra slot is zero from resize and becomes the null that ends the relocated array; it is
    // there even for an empty list.
    b.resize(b.size() + 4 * (argv.size() + 1));
    uint32_t envp_at = b.size();
    b.resize(b.size() + 4 * (envp.size() + 1));
    auto strings = [&](const std::vector<std::string>& list, uint32_t array) {
      for (size_t i = 0; i < list.size(); i++) {
        uint32_t at = b.size();
        b.insert(b.end(), list[i].begin(), list[i].end());
        b.push_back(0);
        word(array + 4 * i, at);
      }
    };
    // The argument strings go first, so the environment's last string ends the block, which the
    // case of the unended environment string relies on.
    strings(argv, argv_at);
    strings(envp, envp_at);
    word(0, argv.size());
    word(4, envp.size());
    word(8, fds.size());
    word(12, fds.empty() ? 0 : fd_at);
    word(16, argv.empty() ? 0 : argv_at);
    word(20, envp.empty() ? 0 : envp_at);
    while (b.size() % 4) b.push_back(0);
    return b;
  }
};

TEST(ArgumentBlock, RelocatesArraysAndDescriptorsInPlace) {
  BlockBuilder builder{{"tool", "-v", "x y"}, {"HOME=/", "TERM=vt100"}, {{0, 6}, {1, 5}, {2, 7}}};
  std::vector<uint8_t> b = builder.Build();
  ASSERT_EQ(RelocateArgumentBlock(b.data(), b.size()), Success);
  auto* block = reinterpret_cast<ArgumentBlock*>(b.data());
  ASSERT_EQ(block->ArgumentCount, 3);
  ASSERT_EQ(block->EnvironmentCount, 2);
  // Each 4-byte offset slot is read back as a char*, so the test needs 32-bit pointers.
  char** argv = reinterpret_cast<char**>(block->Arguments);
  char** envp = reinterpret_cast<char**>(block->Environment);
  EXPECT_STREQ(argv[0], "tool");
  EXPECT_STREQ(argv[2], "x y");
  EXPECT_EQ(argv[3], nullptr);
  EXPECT_STREQ(envp[1], "TERM=vt100");
  EXPECT_EQ(envp[2], nullptr);
  auto* fds = reinterpret_cast<ArgumentDescriptor*>(block->Descriptors);
  ASSERT_EQ(block->DescriptorCount, 3);
  EXPECT_EQ(fds[1].Descriptor, 1);
  EXPECT_EQ(fds[1].Kind, kArgumentKindHostOutput);
}

TEST(ArgumentBlock, ZeroCountsGiveNullArraysAndWriteNoSlot) {
  BlockBuilder builder{{}, {}, {}};
  std::vector<uint8_t> b = builder.Build();
  std::vector<uint8_t> before = b;
  ASSERT_EQ(RelocateArgumentBlock(b.data(), b.size()), Success);
  auto* block = reinterpret_cast<ArgumentBlock*>(b.data());
  EXPECT_EQ(block->Arguments, 0u);
  EXPECT_EQ(block->Environment, 0u);
  EXPECT_EQ(block->Descriptors, 0u);
  // Past the 24-byte header lie just the two spare slots, 8 bytes in all, and relocation must not
  // touch them.
  EXPECT_TRUE(std::equal(b.begin() + 24, b.end(), before.begin() + 24));
}

TEST(ArgumentBlock, NullBlock) { EXPECT_EQ(RelocateArgumentBlock(nullptr, 64), MustNotBeNULL); }

// Each malformed block is refused with its reason and left untouched.
TEST(ArgumentBlock, MalformedBlocksAreRefusedUnchanged) {
  // Built, this block is 64 bytes: the descriptor at 24, the argv array at 28, the envp array at
  // 40, strings from 48 and padding from 61. An argv offset of 60 thus has no room for its slots,
  // and a count of 0x40000000 times 4 wraps to 0 in 32 bits.
  BlockBuilder good{{"tool", "arg"}, {"A=1"}, {{1, 1}}};
  struct Case {
    const char* why;
    // May shorten size without shrinking the vector, so the declared end can fall inside the real
    // storage.
    void (*spoil)(std::vector<uint8_t>& b, uint32_t& size);
  } cases[] = {
      {"shorter than its header", [](std::vector<uint8_t>&, uint32_t& size) { size = 20; }},
      {"negative count", [](std::vector<uint8_t>& b, uint32_t&) { pb_be32_store(&b[0], -1); }},
      {"argv outside", [](std::vector<uint8_t>& b, uint32_t&) { pb_be32_store(&b[0], 0x40000000); }},
      {"argv outside", [](std::vector<uint8_t>& b, uint32_t& size) { pb_be32_store(&b[16], size - 4); }},
      {"envp outside", [](std::vector<uint8_t>& b, uint32_t&) { pb_be32_store(&b[20], 0xFFFFFFFC); }},
      {"descriptors outside", [](std::vector<uint8_t>& b, uint32_t&) { pb_be32_store(&b[8], 1000); }},
      {"misaligned", [](std::vector<uint8_t>& b, uint32_t&) { pb_be32_store(&b[12], 26); }},
      {"argument string not ended",
       [](std::vector<uint8_t>& b, uint32_t& size) { pb_be32_store(&b[pb_be32_load(&b[16])], size); }},
      {"environment string not ended",
       [](std::vector<uint8_t>& b, uint32_t& size) {
         // The last string (the environment's) runs to the section's end without its NUL.
         size = b.size();
         while (b[size - 1] == 0) size--;
       }},
      {"negative descriptor number",
       [](std::vector<uint8_t>& b, uint32_t&) { pb_be16_store(&b[pb_be32_load(&b[12])], 0x8001); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good.Build();
    uint32_t size = b.size();
    c.spoil(b, size);
    // Taken after the spoiling, so the final comparison shows just what relocation wrote.
    std::vector<uint8_t> before = b;
    const char* why = nullptr;
    EXPECT_EQ(RelocateArgumentBlock(b.data(), size, &why), ArgumentError) << c.why;
    ASSERT_NE(why, nullptr) << c.why;
    EXPECT_NE(strstr(why, c.why), nullptr) << c.why << " got: " << why;
    EXPECT_EQ(b, before) << c.why;
  }
}

}  // namespace
