// Says whether the board support read a usable system password, and how long it is, without
// showing it.
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/startup/boot_modules.h"

const char* BSP_GetSystemPassword();

namespace {

int Report() {
  const char* password = BSP_GetSystemPassword();
  if (!password) KernelPrintf("[no system password]");
  else KernelPrintf("[system password of %d characters]", int(strlen(password)));
  return 0;
}

BootModule report = {Report, nullptr, "Password Check", nullptr, 0, nullptr, 0, 0, 0};

}  // namespace

BOOT_MODULE(81, report);
