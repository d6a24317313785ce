// The board's Ethernet start-up (device step 3): EMAC2 through the bridges on the MAL, with the
// PHY's board-specific registers; and the driver's boot module.
#include <stdint.h>

#include "bsp/board/board_info.h"
#include "bsp/board/network_settings.h"
#include "bsp/board/soc.h"
#include "bsp/ethernet/ppc440_emac.h"
#include "bsp/interrupts/uic.h"
#include "bsp/memory/memory_map.h"
#include "kernel/processor/exception.h"
#include "kernel_services/startup/boot_modules.h"

namespace {

constexpr uint32_t kEmac0Mr1 = 0xE0000804, kEmac2Mr1 = 0xE0000C04, kEmac2Base = 0xE0000C00;
constexpr uint32_t kZmii = 0xE0000780, kRgmii = 0xE0000790;
constexpr uint32_t kBootFlagPhyLeds = 0x0008;
// The board's PHY sits at MDIO address 1; with the address known the PHY's board registers can
// be written here, before the port's first start identifies it.
constexpr int32_t kBoardPhyAddress = 1;

void must(Error e, const char* what) {
  if (e == Success) return;
  if (CheckSuccess) CheckSuccess(e, what);
  KernelHalt(what);
}

}  // namespace

void BSP_InitEthernetBridge(uint32_t window, uint32_t window_physical) {
  uint32_t mode = (ReadSdr(0x4101) >> 22) & 7;
  switch (mode) {
    case 1:
      BSP_WriteWord(kZmii, 0xA2000000);
      BSP_WriteWord(kZmii + 4, 0x11000000);
      break;
    case 3:
      BSP_WriteWord(kZmii, 0xA0000000);
      BSP_WriteWord(kZmii + 4, 0x10000000);
      BSP_WriteWord(kRgmii, 5);
      break;
    case 4:
      BSP_WriteWord(kZmii, 0xC4000000);
      BSP_WriteWord(kZmii + 4, 0x11110000);
      BSP_WriteWord(kRgmii, 5 | 0x50);
      BSP_WriteWord(kRgmii + 4, 0x202);
      break;
    default: break;
  }
  must(malInit(0x40, 0x2A, 0x2B, 0x41, 0x42), "malInit");
  must(ppc440EtherAttach(BSP_GetUicFirstVector(5), kEmac2Base, 2, window + 0x2000,
                         window_physical + 0x2000, kBoardPhyAddress),
       "ppc440EtherAttach");
}

void BSP_InitEthernet() {
  // Interface 0's record is the network-boot mini-stack's to fill when it starts, before this
  // step; a firmware without one still needs the port's address (the port filters on it and
  // a user's start is refused without it), so it is made from the serial number here, as the
  // mini-stack's settings would make it, when the record holds none.
  uint8_t* mac = NetInterfaceConfigs[0].MacAddress;
  bool any = false, all_ones = true;
  for (int i = 0; i < 6; ++i) {
    any |= mac[i] != 0;
    all_ones &= mac[i] == 0xFF;
  }
  if ((!any || all_ones) && BSP_MacFromSerial(BSP_OtpSerial(), mac) != 0)
    BSP_MacFromSerial(9999, mac);
  BSP_WriteWord(kEmac2Mr1, (BSP_ReadWord(kEmac2Mr1) & ~0x7C0u) | 0x1C0);
  BSP_WriteWord(kEmac0Mr1, BSP_ReadWord(kEmac0Mr1) | 0xC0);
  // The kernel reaches the descriptor memory at its physical address on this board.
  uint32_t descriptors = BSP_DescriptorMemoryFirst();
  BSP_InitEthernetBridge(descriptors, descriptors);
  PhyHandle* phy = ppc440GetPhyHandle(2);
  if (!phy || !phy->write) return;
  static const uint16_t kWrites[][2] = {{0x1F, 0x2A30}, {8, 0x10},      {0x1F, 0},
                                        {0x1C, 4},      {0x16, 0x2000}, {0x17, 0x1300}};
  for (const auto& w : kWrites) phy->write(phy->context, phy->address, w[0], w[1]);
  if (BSP_GetBootFlags() & kBootFlagPhyLeds) {
    uint16_t value = 0;
    if (phy->read(phy->context, phy->address, 0x18, &value) == Success)
      phy->write(phy->context, phy->address, 0x18, uint16_t(value | 0x6000));
  }
}

namespace {
BootModule ppc440_eth_boot = {ppc440EthBootInit, nullptr, "ppc440_ethBoot", nullptr, 0, nullptr, 0, 0, 0};
}
BOOT_MODULE(BOOT_ORDER_ETH_BOOT, ppc440_eth_boot);
