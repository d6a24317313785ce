/*
 * Checks the SHA-256 and keyed digest routines against published digests, and the comparison of
 * two digests. Digests are turned into lower-case hex text, so that a mismatch prints both values
 * readably. A hash runs in the order start, add, finish, with its state held by the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel_services/resource_manager/password_digest.h"

namespace {

// Writes the high four bits of each byte first, so 0x0b becomes "0b"; the result is twice
// kDigestBytes characters long.
std::string Hex(const uint8_t* d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < kDigestBytes; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

TEST(Sha256, KnownDigests) {
  const struct { std::string input; const char* digest; } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    Sha256 h;
    Sha256Start(&h);
    Sha256Add(&h, c.input.data(), uint32_t(c.input.size()));
    uint8_t d[kDigestBytes];
    Sha256Finish(&h, d);
    EXPECT_EQ(Hex(d), c.digest) << c.input.size() << " bytes";
  }
}

TEST(KeyedDigest, HmacVectors) {
  // RFC 4231 cases 1, 2 and 6 (a key longer than the block).
  const std::string key1(20, '\x0b'), key6(131, '\xaa');
  const struct { std::string key, data; const char* mac; } cases[] = {
      {key1, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {key6, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    uint8_t d[kDigestBytes];
    KeyedDigest(reinterpret_cast<const uint8_t*>(c.key.data()), uint32_t(c.key.size()),
                c.data.data(), uint32_t(c.data.size()), d);
    EXPECT_EQ(Hex(d), c.mac) << c.data;
  }
}

TEST(DigestsEqual, AnyDifferingByteCounts) {
  // Both start as zeros. One byte of b differs in each round, at the first, an inner and the last
  // position, and is set back to 0 afterwards, so a comparison that stopped early or skipped an
  // end would be caught.
  uint8_t a[kDigestBytes] = {}, b[kDigestBytes] = {};
  EXPECT_TRUE(DigestsEqual(a, b));
  for (uint32_t i : {0u, 17u, kDigestBytes - 1}) {
    b[i] = 1;
    EXPECT_FALSE(DigestsEqual(a, b)) << i;
    b[i] = 0;
  }
}

}  // namespace
