// The kernel's PHY part table: the linker-collected KERNEL_LIST_PHY.
#include "bsp/ethernet/phy_library.h"
#include "kernel_services/startup/registration_lists.h"

const PhyTableEntry* const* phyTable() {
  return reinterpret_cast<const PhyTableEntry* const*>(KernelPhyList);
}
