// The PHY part table as the kernel's linker collects it, for the host tests that identify PHYs.
#include "bsp/ethernet/phy_library.h"

const PhyTableEntry* const* phyTable() {
  static const PhyTableEntry* table[kPhyTableRowCount + 1] = {};
  for (unsigned i = 0; i < kPhyTableRowCount; ++i) table[i] = &PhyTableRows[i];
  return table;
}
