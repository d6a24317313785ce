// The keyed digest under which the Resource Manager keeps passwords: HMAC-SHA-256 with a key
// of the running system, so that no password is kept as its text.
#pragma once

#include <stdint.h>

#include "oslib/digest/sha256.h"

void KeyedDigest(const uint8_t* key, uint32_t key_length, const void* data, uint32_t length,
                 uint8_t digest[kDigestBytes]);
