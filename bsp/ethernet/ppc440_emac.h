// The PPC440GX Ethernet driver: EMAC ports on the MAL with two 256-descriptor rings each, the
// PHY found through the PHY library over EMAC0's MDIO, the link watched once a second by the
// task "ppc440_phy_poll", and recovery from DMA errors and link changes by stopping, resetting
// and restarting the port.  Each port registers with the Ethernet IODevice layer as
// "ppc440_ethernet"; this board attaches EMAC2 (with TAH0), which becomes "EtherDev".
#pragma once

#include <stdint.h>

#include "bsp/ethernet/ether_device.h"
#include "bsp/ethernet/mal_ring.h"
#include "bsp/ethernet/phy_library.h"
#include "kernel/scheduling/callback.h"

constexpr uint32_t kPpc440Ports = 4;

struct Ppc440Port {
  EtherDevice Device;  // first: the layer's record of the port
  PhyHandle Phy;
  MalRing Tx, Rx;
  uint32_t TxPhysical, RxPhysical;
  uint8_t Station[6];
  uint32_t StationCount;
  uint32_t RxCompleted, TxCompleted, SystemErrors, SavedRxCount, StalledTicks;
  uint32_t SavedRxValid;
  uint32_t ResetState;        // 0 running, 1 EMAC soft reset, 2 TAH soft reset, 3 going idle
  volatile uint32_t RxState;  // kRxStopped, kRxRunning, or kRxSystemError
  uint32_t FrameBoundary, UserResetPending;
  uint32_t Instance, MinimumReceiveLength, EmacBase, TahBase, Attached;
  KernelCallback SerrCallback, RxCallback, TxCallback, ResetCallback;
  uint32_t LastSpeed, LastLink, LastDuplex;
  uint32_t PollBackoff;
  // Bytes of the gathered frame whose leading descriptors have completed and whose last has
  // not: a frame's report gives its whole length.
  uint32_t TxFrameBytes;
};

constexpr uint32_t kRxStopped = 0, kRxRunning = 1, kRxSystemError = 0xFFFFFFFFu;

extern Ppc440Port Ppc440Ports[kPpc440Ports];

Error malInit(uint32_t serr_vector, uint32_t tx_eob_vector, uint32_t rx_eob_vector,
              uint32_t tx_de_vector, uint32_t rx_de_vector);
Error ppc440EtherAttach(uint32_t emac_vector, uint32_t emac_base, uint32_t instance,
                        uint32_t tx_ring, uint32_t tx_ring_physical, int32_t phy_address);
PhyHandle* ppc440GetPhyHandle(uint32_t instance);
void ppc440StopAll();
int ppc440EthBootInit();
