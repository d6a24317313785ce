// The kernel's side of the layer's link-time inputs: the buffer-size declarations
// (KERNEL_LIST_ETHERNET) and the kernel's maximum transfer unit, read and raised.
#include "bsp/ethernet/ether_device.h"
#include "kernel/memory/address_space.h"
#include "kernel_services/startup/registration_lists.h"
#include "oslib/diagnostics/diagnostics.h"

const uint32_t* const* etherBufferSizeList() {
  return reinterpret_cast<const uint32_t* const*>(KernelEthernetList);
}

uint32_t etherStartingTransferUnit() { return GetMaximumTransferUnit(); }
void etherStoreTransferUnit(uint32_t bytes) { KernelMaximumTransferUnit = bytes; }
