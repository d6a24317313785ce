// Says whether the board support read a usable system password, and how long it is, without
// showing it; without one, how many bytes of a rejected secret the kernel's copy still holds.
#include <stdint.h>
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"

const char* BSP_GetSystemPassword();
uint32_t BSP_SystemPasswordRange(uint32_t* first, uint32_t* size);

namespace {

int Report() {
  const char* password = BSP_GetSystemPassword();
  if (password) {
    KernelPrintf("[system password of %d characters]", int(strlen(password)));
    return 0;
  }
  uint32_t first = 0, size = 0;
  BSP_SystemPasswordRange(&first, &size);
  const char* copy = reinterpret_cast<const char*>(uintptr_t(first));
  int left = 0;
  for (uint32_t i = 0; i < size; i++) left += copy[i] != 0;
  KernelPrintf("[no system password, %d bytes left of it]", left);
  return 0;
}

BootModule report = {Report, nullptr, "Password Check", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(81, report);
