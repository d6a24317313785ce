// Says whether the board support read a usable system password, how long it is and how often
// the kernel's data, heap and stacks hold it besides its one kept copy (the modules before this
// one have published under it), without showing it; without one, how many bytes of a rejected
// secret the kernel's copy still holds.
#include <stdint.h>
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"

const char* BSP_GetSystemPassword();
uint32_t BSP_SystemPasswordRange(uint32_t* first, uint32_t* size);
extern "C" char __data_start[], __image_end[];

namespace {

// The password's copies in [from, to), not counting the kept one at kept.
int CopiesIn(const char* from, const char* to, const char* password, const char* kept) {
  size_t length = strlen(password);
  int copies = 0;
  for (const char* at = from; at + length <= to; at++)
    if (at != kept && memcmp(at, password, length) == 0) copies++;
  return copies;
}

int Report() {
  const char* password = BSP_GetSystemPassword();
  uint32_t first = 0, size = 0;
  BSP_SystemPasswordRange(&first, &size);
  if (password) {
    // The image's writable part: its data, the start-up's stacks, .bss with the heap, and the
    // console's ring.
    int copies = CopiesIn(__data_start, __image_end, password, password);
    KernelPrintf("[system password of %d characters, %d other copies]", int(strlen(password)),
                 copies);
    return 0;
  }
  const char* copy = reinterpret_cast<const char*>(uintptr_t(first));
  int left = 0;
  for (uint32_t i = 0; i < size; i++) left += copy[i] != 0;
  KernelPrintf("[no system password, %d bytes left of it]", left);
  return 0;
}

BootModule report = {Report, nullptr, "Password Check", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(81, report);
