// The board's system password: the per-board secret that provisioning wrote and the board
// serves read-only in its secret window (a length word, then the bytes).  Read once, kept in
// kernel data, handed only to the code that registers the kernel's objects; never printed.
#include <stdint.h>

#include "bsp/board/soc.h"

#include "kernel/hooks/board_hooks.h"

namespace {

constexpr uint32_t kSecretWindow = 0xE0000E00;  // the board's secret window, in the peripheral page
constexpr uint32_t kSecretLength = kSecretWindow + 0x00, kSecretBytes = kSecretWindow + 0x04;
// The longest password the Resource Manager takes.
constexpr uint32_t kPasswordLimit = 32;

char password[kPasswordLimit + 1];
bool read_once;

// Zeroes a secret's bytes through a volatile pointer: on the path that rejects a secret nothing
// reads them again, and the compiler may not drop these stores as dead.
void ClearSecret(char* bytes, uint32_t size) {
  volatile char* at = bytes;
  for (uint32_t i = 0; i < size; i++) at[i] = 0;
}

}  // namespace

// 0 when the board has no secret (or one that cannot be a password: too long, or holding a NUL
// or white space, which would cut or split the field it is sent in).  A rejected secret leaves
// none of its bytes behind: the kernel's copy is cleared whole, not only cut at its start.
const char* BSP_GetSystemPassword() {
  if (!read_once) {
    read_once = true;
    uint32_t length = BSP_ReadWord(kSecretLength);
    bool ok = length > 0 && length <= kPasswordLimit;
    for (uint32_t i = 0; ok && i < length; i++) {
      uint8_t c = BSP_ReadByte(kSecretBytes + i);
      if (c <= ' ' || c >= 0x7F) ok = false;
      password[i] = char(c);
    }
    if (ok) password[length] = 0;
    else ClearSecret(password, sizeof password);
  }
  return password[0] ? password : nullptr;
}

// Where the kernel's copy lies: the debug agent never serves a read of it.
uint32_t BSP_SystemPasswordRange(uint32_t* first, uint32_t* size) {
  *first = uint32_t(uintptr_t(password));
  *size = sizeof password;
  return 1;
}
