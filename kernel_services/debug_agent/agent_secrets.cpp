// The kernel's secrets besides the link key, which no read of the link serves, whatever the
// access mode: the board's system password (the kernel's copy; the board support says where),
// the Resource Manager's digest key, and the PPP dial-out password and secret.  Each owner may
// be absent from an image: its secret then is not there either.
#include <stdint.h>

#include "kernel/hooks/board_hooks.h"
#include "kernel_services/debug_agent/agent_monitor.h"
#include "kernel_services/resource_manager/resource_manager.h"
#include "kernel_services/resource_manager/resource_registry.h"
#include "kernel_services/shell/network_commands.h"

ResourceRegistry* ResourceManagerRegistry() __attribute__((weak));
extern PppSettings KernelPppSettings __attribute__((weak));

namespace {

struct SecretRange {
  uint32_t First, Size;
};

template <typename T>
SecretRange RangeOf(const T& object) {
  return {uint32_t(uintptr_t(&object)), uint32_t(sizeof object)};
}

}  // namespace

uint32_t AgentSecretRanges(uint32_t index, uint32_t* first, uint32_t* size) {
  SecretRange ranges[4];
  uint32_t count = 0;
  uint32_t at = 0, length = 0;
  if (BSP_SystemPasswordRange && BSP_SystemPasswordRange(&at, &length)) ranges[count++] = {at, length};
  if (ResourceManagerRegistry) ranges[count++] = RangeOf(ResourceManagerRegistry()->DigestKey);
  if (&KernelPppSettings) {
    ranges[count++] = RangeOf(KernelPppSettings.Password);
    ranges[count++] = RangeOf(KernelPppSettings.Secret);
  }
  if (index >= count) return 0;
  *first = ranges[index].First;
  *size = ranges[index].Size;
  return 1;
}
