// The rows of the PHY part table.  Each row is also an entry of the kernel's PHY list, so that
// a driver built into the image can add parts of its own behind these.
#include "bsp/ethernet/phy_library.h"
#include "kernel_services/startup/registration_lists.h"

const PhyTableEntry PhyTableRows[kPhyTableRowCount] = {
    {0x01410C62, phyStatusJ}, {0x01410CC1, phyStatusJ}, {0x01410CD4, phyStatusJ},
    {0x0181B881, phyStatusK}, {0x0015F430, phyStatusA}, {0x02A80150, phyStatusB},
    {0x78100003, phyStatusC}, {0x001378E1, phyStatusD}, {0x20005C10, phyStatusE},
    {0x00225541, phyStatusF}, {0x00406212, phyStatusH}, {0x004061E0, phyStatusG},
    {0x00406320, phyStatusG}, {0x002060E1, phyStatusI}, {0x00221619, phyStatusL},
    {0x000FC413, phyStatusM},
};

#define PHY_ROW(order, index)                                                                \
  __attribute__((section(KERNEL_LIST_SECTION(KERNEL_LIST_PHY, "1" #order)), used))           \
  const PhyTableEntry* const phy_row_##order##_list_entry = &PhyTableRows[index]

PHY_ROW(01, 0); PHY_ROW(02, 1); PHY_ROW(03, 2); PHY_ROW(04, 3);
PHY_ROW(05, 4); PHY_ROW(06, 5); PHY_ROW(07, 6); PHY_ROW(08, 7);
PHY_ROW(09, 8); PHY_ROW(10, 9); PHY_ROW(11, 10); PHY_ROW(12, 11);
PHY_ROW(13, 12); PHY_ROW(14, 13); PHY_ROW(15, 14); PHY_ROW(16, 15);
