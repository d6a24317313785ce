// The HMAC over SHA-256 for the Resource Manager's password digests.
#include "kernel_services/resource_manager/password_digest.h"

// Hashes the data behind the key XORed with one pad, then hashes that result behind the key XORed
// with a second, restarting the same Sha256 state for each pass.
void KeyedDigest(const uint8_t* key, uint32_t key_length, const void* data, uint32_t length,
                 uint8_t digest[kDigestBytes]) {
  uint8_t block[64] = {};
  Sha256 h;
  // A 100-byte key is replaced by its digest; a 64-byte one is used as is. Zeros fill what is left
  // of the block.
  if (key_length > 64) {
    Sha256Start(&h);
    Sha256Add(&h, key, key_length);
    Sha256Finish(&h, block);
  } else {
    for (uint32_t i = 0; i < key_length; i++) block[i] = key[i];
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x36;
  uint8_t inner[kDigestBytes];
  Sha256Start(&h);
  Sha256Add(&h, pad, 64);
  Sha256Add(&h, data, length);
  Sha256Finish(&h, inner);
  for (int i = 0; i < 64; i++) pad[i] = block[i] ^ 0x5c;
  Sha256Start(&h);
  Sha256Add(&h, pad, 64);
  Sha256Add(&h, inner, kDigestBytes);
  Sha256Finish(&h, digest);
}
