// The PPC440 EMAC/MAL driver.
#include "bsp/ethernet/ppc440_emac.h"

#include <string.h>

#include "bsp/board/soc.h"
#include "bsp/ethernet/ppc440_mdio.h"
#include "bsp/interrupts/interrupt_controller.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"
#include "kernel_services/startup/boot_modules.h"
#include "kernel_services/startup/registration_lists.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"
#include "kernel/activities/activity.h"

Ppc440Port Ppc440Ports[kPpc440Ports];

namespace {

// EMAC registers (offsets from the port's base).
constexpr uint32_t MR0 = 0x00, MR1 = 0x04, TMR0 = 0x08, TMR1 = 0x0C, RMR = 0x10, ISR = 0x14,
                   ISER = 0x18, IAHR = 0x1C, IALR = 0x20, TRTR = 0x60, RWMR = 0x64;
constexpr uint32_t kMr0RxIdle = 0x80000000, kMr0Idle = 0xC0000000, kMr0SoftReset = 0x20000000,
                   kMr0TxEnable = 0x10000000, kMr0RxEnable = 0x08000000;
constexpr uint32_t kRmrDefault = 0x40C00000, kRmrPromiscuous = 0x01000000;
constexpr uint32_t kTahMode = 0x60, kTahSoftReset = 0x40000000;
constexpr uint32_t kZmiiBase = 0xE0000780, kRgmiiBase = 0xE0000790;
// MAL DCRs.
constexpr uint32_t MAL_ESR = 0x181, MAL_IER = 0x182, MAL_TXCASR = 0x184, MAL_TXCARR = 0x185,
                   MAL_TXEOBISR = 0x186, MAL_TXDEIR = 0x187, MAL_TXTATTR = 0x189,
                   MAL_RXCASR = 0x190, MAL_RXCARR = 0x191, MAL_RXEOBISR = 0x192,
                   MAL_RXDEIR = 0x193, MAL_RXTATTR = 0x195, MAL_TXCTP0 = 0x1A0,
                   MAL_RXCTP0 = 0x1C0, MAL_RCBS0 = 0x1E0;

volatile uint32_t PendingRxChannels;
uint32_t EmptyEmacInterrupts, PortResets;
KernelCallback WatchdogNode;

// Driver diagnostics go to a hook that drops them.
void trace(const char*, ...) {}

uint32_t channelBit(uint32_t n) { return 0x80000000u >> n; }
uint32_t dcr(uint32_t n) { return BoardOperations->ReadDCR(n); }
void dcr(uint32_t n, uint32_t v) { BoardOperations->WriteDCR(n, v); }
uint32_t emac(const Ppc440Port* p, uint32_t r) { return BSP_ReadWord(p->EmacBase + r); }
void emac(const Ppc440Port* p, uint32_t r, uint32_t v) { BSP_WriteWord(p->EmacBase + r, v); }
Ppc440Port* portOf(EtherDevice* d) { return reinterpret_cast<Ppc440Port*>(d); }
bool transmitEnabled(const Ppc440Port* p) { return emac(p, MR0) & kMr0TxEnable; }

void kickTransmitter(Ppc440Port* p) {
  if (malRingOutstanding(&p->Tx) && transmitEnabled(p)) emac(p, TMR0, 0x80000000);
}

void enableReceive(Ppc440Port* p) {
  dcr(MAL_RXCASR, channelBit(p->Instance));
  if (p->RxState == kRxRunning) emac(p, MR0, emac(p, MR0) | kMr0RxEnable);
}

void resetStep(uint32_t argument);
void etherResetPort(Ppc440Port* p);

// ---- link ----

Error applyLinkMode(Ppc440Port* p) {
  if (p->LastLink == 1) {
    uint32_t ssr = BSP_ReadWord(kZmiiBase + 4);
    uint32_t bitv = ppc440ZmiiSpeedBit(p->Instance);
    BSP_WriteWord(kZmiiBase + 4, p->LastSpeed == 100 ? ssr | bitv : ssr & ~bitv);
    if (p->Instance == 2 || p->Instance == 3) {
      uint32_t shift = p->Instance == 2 ? 0 : 8;
      uint32_t rgmii = BSP_ReadWord(kRgmiiBase + 4) & ~(7u << shift);
      BSP_WriteWord(kRgmiiBase + 4, rgmii | ppc440RgmiiSpeedField(p->LastSpeed) << shift);
    }
  }
  emac(p, MR1, ppc440ModeRegister1(p->LastSpeed, p->LastDuplex));
  return Success;
}

bool smiiMode(const Ppc440Port* p) {
  return BSP_ReadWord(kZmiiBase) & ppc440ZmiiSmiiBit(p->Instance);
}

Error linkCheck(Ppc440Port* p, bool force, Error (*on_change)(Ppc440Port*)) {
  uint32_t speed = 0, link = 0, duplex = 0;
  if (smiiMode(p)) {
    uint32_t status = BSP_ReadWord(kZmiiBase + 8) >> (8 * p->Instance);
    link = (status & 0x08000000) ? 1 : 0;
    duplex = (status & 0x04000000) ? 1 : 0;
    speed = (status & 0x02000000) ? 100 : 10;
  } else {
    if (!p->Phy.status) return Failure;
    Error e = p->Phy.status(&p->Phy, &speed, &link, &duplex);
    if (e != Success) return e;
  }
  if (!force && speed == p->LastSpeed && link == p->LastLink && duplex == p->LastDuplex)
    return Success;
  p->LastSpeed = speed;
  p->LastLink = link;
  p->LastDuplex = duplex;
  etherDevSetLinkStatus(&p->Device, link, speed, duplex);
  return on_change ? on_change(p) : Success;
}

Error resetOnChange(Ppc440Port* p) {
  etherResetPort(p);
  return Success;
}

Error phyAttach(Ppc440Port* p) {
  if (p->Phy.status || smiiMode(p)) return Success;
  p->Phy.context = 0;
  p->Phy.read = ppc440MdioRead;
  p->Phy.write = ppc440MdioWrite;
  if (p->Phy.address >= 0) {
    if (phyIdentify(&p->Phy) != Success) {
      trace("using generic phy driver");
      p->Phy.status = phyGenericStatus;
    }
    return Success;
  }
  Error e = Failure;
  for (int tries = 0; tries < 10; ++tries) {
    e = phySearch(&p->Phy);
    if (e == Success) return Success;
    SpinDelay(2);
  }
  trace("phySearch repeatedly failed\n");
  return e;
}

// ---- rings and completions ----

uint32_t receiveDone(Ppc440Port* p) {
  kickTransmitter(p);
  uint32_t handled = 0;
  p->FrameBoundary = 1;
  while (p->Rx.Tail != p->Rx.Head && !(malDescriptorControl(&p->Rx, p->Rx.Tail) & kMalEmpty)) {
    uint32_t slot = p->Rx.Tail;
    uint16_t control = malDescriptorControl(&p->Rx, slot);
    uint32_t length = malDescriptorLength(&p->Rx, slot) & 0xFFF;
    uint32_t buffer = malDescriptorAddress(&p->Rx, slot);
    uint32_t cookie = p->Rx.Cookie[slot];
    ++handled;
    ++p->RxCompleted;
    p->FrameBoundary = (control & kMalLast) ? 1 : 0;
    uint32_t kept;
    // Every buffer holds a whole frame (it is the transfer unit's size), so a descriptor that
    // did not end its frame holds a frame cut short (a system error inside it): it is posted
    // again unseen, as a bad frame is, never handed over as if it were the frame.
    if ((control & kMalRxBad) || length == 0 || !(control & kMalLast))
      kept = etherDevReceiveAborted(&p->Device, cookie, 1);
    else
      kept = etherDevReceiveComplete(&p->Device, buffer, length, cookie);
    p->Rx.Tail = (slot + 1) & 0xFF;
    if (kept == 0 && malRingAppendReceive(&p->Rx, buffer, cookie) != Success)
      etherDevReceiveAborted(&p->Device, cookie, 2);
  }
  return handled;
}

void transmitDone(Ppc440Port* p) {
  if (p->Tx.Tail != p->Tx.Head && (malDescriptorControl(&p->Tx, p->Tx.Tail) & kMalReady))
    kickTransmitter(p);
  while (p->Tx.Tail != p->Tx.Head) {
    uint32_t slot = p->Tx.Tail;
    uint16_t control = malDescriptorControl(&p->Tx, slot);
    if (control & kMalReady) {
      kickTransmitter(p);
      break;
    }
    ++p->TxCompleted;
    uint32_t source = p->Tx.Source[slot];
    uint32_t length = malDescriptorLength(&p->Tx, slot) & 0xFFF;
    p->Tx.Tail = (slot + 1) & 0xFF;
    if (source == kMalGatherPart) {  // reported with its frame's last descriptor
      p->TxFrameBytes += length;
      continue;
    }
    uint32_t frame_bytes = p->TxFrameBytes + length;
    p->TxFrameBytes = 0;
    if (control & kMalTxFailed)
      etherDevTransmitAborted(&p->Device, source, p->Tx.Cookie[slot], 1);
    else
      etherDevTransmitComplete(&p->Device, frame_bytes, source, p->Tx.Cookie[slot]);
  }
}

void flushRings(Ppc440Port* p) {
  receiveDone(p);
  transmitDone(p);
  p->SavedRxValid = 0;
  p->StalledTicks = 0;
  if (!p->UserResetPending) {
    malRingCompact(&p->Rx);
    return;
  }
  for (uint32_t s = p->Rx.Tail; s != p->Rx.Head; s = (s + 1) & 0xFF)
    etherDevReceiveAborted(&p->Device, p->Rx.Cookie[s], 2);
  for (uint32_t s = p->Tx.Tail; s != p->Tx.Head; s = (s + 1) & 0xFF)
    if (p->Tx.Source[s] != kMalGatherPart)
      etherDevTransmitAborted(&p->Device, p->Tx.Source[s], p->Tx.Cookie[s], 2);
  malRingClear(&p->Rx);
  malRingClear(&p->Tx);
  p->TxFrameBytes = 0;
}

// ---- reset and start ----

Error etherStart(Ppc440Port* p) {
  uint32_t units = GetMaximumTransferUnit() / 16;
  if (units > 255) units = 255;
  if (p->Instance == 2) {
    Error e = phyAttach(p);
    if (e != Success) return e;
  }
  Error e = linkCheck(p, true, applyLinkMode);
  if (e != Success) return e;
  emac(p, TMR1, 0x88190000);
  emac(p, TRTR, 0x80000000);
  emac(p, RWMR, 0x10801680);
  dcr(MAL_TXTATTR, 0);
  dcr(MAL_RXTATTR, 0);
  if (p->StationCount == 1) {
    emac(p, IAHR, uint32_t(p->Station[0]) << 8 | p->Station[1]);
    emac(p, IALR, uint32_t(p->Station[2]) << 24 | uint32_t(p->Station[3]) << 16 |
                      uint32_t(p->Station[4]) << 8 | p->Station[5]);
  }
  dcr(MAL_TXCTP0 + p->Instance, p->TxPhysical);
  dcr(MAL_RXCTP0 + p->Instance, p->RxPhysical);
  dcr(MAL_RCBS0 + p->Instance, units);
  p->MinimumReceiveLength = units * 16;
  if (!p->UserResetPending) {
    malRingCompact(&p->Rx);
    malRingCompact(&p->Tx);
  } else {
    p->Rx.Head = p->Rx.Tail = p->Tx.Head = p->Tx.Tail = 0;
    p->TxFrameBytes = 0;
  }
  dcr(MAL_TXCASR, channelBit(p->Instance));
  dcr(MAL_IER, 0xF7);
  emac(p, RMR, kRmrDefault);
  if (malRingOutstanding(&p->Rx)) {
    p->RxState = kRxRunning;
    dcr(MAL_RXCASR, channelBit(p->Instance));
    emac(p, MR0, kMr0TxEnable | kMr0RxEnable);
  } else {
    p->RxState = kRxStopped;
    emac(p, MR0, kMr0TxEnable);
  }
  kickTransmitter(p);
  p->ResetState = 0;
  return Success;
}

Error etherInit(Ppc440Port* p, bool clear_rings) {
  dcr(MAL_TXCARR, channelBit(p->Instance));
  dcr(MAL_RXCARR, channelBit(p->Instance));
  emac(p, MR0, kMr0SoftReset);
  if (p->TahBase) BSP_WriteWord(p->TahBase + kTahMode, kTahSoftReset);
  if (clear_rings) {
    malRingClear(&p->Rx);
    malRingClear(&p->Tx);
    p->TxFrameBytes = 0;
  }
  if (p->Instance != 2) {
    Error e = phyAttach(p);
    if (e != Success) return e;
  }
  p->ResetState = p->TahBase ? 2 : 1;
  resetStep(uint32_t(uintptr_t(p)));
  return Success;
}

void resetStep(uint32_t argument) {
  Ppc440Port* p = reinterpret_cast<Ppc440Port*>(uintptr_t(argument));
  switch (p->ResetState) {
    case 1:
      if (emac(p, MR0) & kMr0SoftReset)
        PostKernelCallbackAtTick(&p->ResetCallback, argument);
      else
        etherStart(p);
      break;
    case 2:
      if (BSP_ReadWord(p->TahBase + kTahMode) & kTahSoftReset) {
        PostKernelCallbackAtTick(&p->ResetCallback, argument);
      } else if (emac(p, MR0) & kMr0SoftReset) {
        p->ResetState = 1;
        PostKernelCallbackAtTick(&p->ResetCallback, argument);
      } else {
        etherStart(p);
      }
      break;
    case 3:
      if ((emac(p, MR0) & kMr0Idle) == kMr0Idle) {
        flushRings(p);
        etherInit(p, false);
      } else {
        PostKernelCallbackAtTick(&p->ResetCallback, argument);
      }
      break;
    default: break;
  }
  // A user's reset completes once the port runs with its link up.
  if (p->ResetState == 0 && p->UserResetPending && p->LastLink == 1) {
    p->UserResetPending = 0;
    etherDevResetDone(&p->Device);
  }
}

void etherResetPort(Ppc440Port* p) {
  ++PortResets;
  p->ResetState = 3;
  emac(p, MR0, emac(p, MR0) & ~(kMr0TxEnable | kMr0RxEnable));
  AtomicUpdate(&p->RxState, 0xFFFFFFFFu, kRxStopped);
  resetStep(uint32_t(uintptr_t(p)));
}

// ---- the layer's operations ----

Error opReceive(EtherDevice* d, const MessageBuffer* list, uint32_t count, uint32_t cookie) {
  Ppc440Port* p = portOf(d);
  for (uint32_t i = 0; i < count; ++i) {
    Error e = list[i].Length < p->MinimumReceiveLength ? IllegalLength
                                                      : malRingAppendReceive(&p->Rx, list[i].Address, cookie);
    if (e != Success) {
      etherDevReceiveAborted(d, cookie, 2);
      return e;
    }
  }
  if (p->ResetState != 3 && CompareAndSwap(&p->RxState, kRxStopped, kRxRunning) == 0)
    enableReceive(p);
  return Success;
}

Error opTransmit(EtherDevice* d, const MessageBuffer* list, uint32_t count, uint32_t cookie,
                 uint32_t source) {
  Ppc440Port* p = portOf(d);
  Error e = malRingAppendTransmit(&p->Tx, list, count, cookie, source);
  if (e != Success) return e;
  IOSynchronize();
  if (transmitEnabled(p)) emac(p, TMR0, 0x80000000);
  return Success;
}

void opReset(EtherDevice* d) {
  Ppc440Port* p = portOf(d);
  p->UserResetPending = 1;
  etherResetPort(p);
}

uint32_t opGetMac(EtherDevice*, uint8_t*) { return Failure; }
Error opClearFilters(EtherDevice* d) {
  portOf(d)->StationCount = 0;
  return Success;
}
Error opAddFilter(EtherDevice* d, const uint8_t* a) {
  Ppc440Port* p = portOf(d);
  if (a[0] & 1) return Success;  // multicast: all are taken in
  if (p->StationCount != 0) return Failure;
  memcpy(p->Station, a, 6);
  p->StationCount = 1;
  return Success;
}
Error opSetStation(EtherDevice* d, uint32_t, uint32_t) {
  Ppc440Port* p = portOf(d);
  if (p->StationCount != 1) return Failure;
  emac(p, IAHR, uint32_t(p->Station[0]) << 8 | p->Station[1]);
  emac(p, IALR, uint32_t(p->Station[2]) << 24 | uint32_t(p->Station[3]) << 16 |
                    uint32_t(p->Station[4]) << 8 | p->Station[5]);
  return Success;
}
Error opLinkStatus(EtherDevice* d, uint32_t* link, uint32_t* speed, uint32_t* duplex) {
  Ppc440Port* p = portOf(d);
  *link = p->LastLink;
  *speed = p->LastSpeed;
  *duplex = p->LastDuplex;
  return Success;
}
Error opPromiscuous(EtherDevice* d, uint32_t value) {
  Ppc440Port* p = portOf(d);
  uint32_t rmr = emac(p, RMR);
  emac(p, RMR, value ? rmr | kRmrPromiscuous : rmr & ~kRmrPromiscuous);
  return Success;
}

const EtherDriverConfig kConfigWithTah = {0xE, 1, opPromiscuous, 0, 0};
const EtherDriverConfig kConfigPlain = {0, 1, opPromiscuous, 0, 0};

EtherDriverOps driverOps(bool tah) {
  EtherDriverOps ops{};
  ops.Receive = opReceive;
  ops.Transmit = opTransmit;
  ops.Reset = opReset;
  ops.MaximumReceiveBuffers = 1;
  // One frame may be gathered from up to eight buffers (the TCP/IP glue sizes its lists so).
  ops.MaximumTransmitBuffers = 8;
  ops.NeedsCacheMaintenance = 1;
  ops.GetMacAddress = opGetMac;
  ops.Start = opClearFilters;
  ops.AddFilter = opAddFilter;
  ops.Control = opSetStation;
  ops.LinkStatus = opLinkStatus;
  ops.Config = tah ? &kConfigWithTah : &kConfigPlain;
  return ops;
}

// ---- interrupts and callbacks ----

int serrHandler(ExceptionFrame*, uint32_t) {
  uint32_t status = dcr(MAL_ESR);
  if (status != 0) {
    Ppc440Port* p = &Ppc440Ports[(status >> 25) & 3];
    if ((status & 0xC0000000) == 0x80000000) INTERRUPT_Panic(nullptr, 1203);
    if (p->Attached) {
      emac(p, MR0, emac(p, MR0) & ~kMr0RxEnable);
      AtomicUpdate(&p->RxState, 0xFFFFFFFFu, kRxSystemError);
      PostKernelCallback(&p->SerrCallback, uint32_t(uintptr_t(p)));
    }
    dcr(MAL_ESR, status);
  }
  return 0;
}

int txEobHandler(ExceptionFrame*, uint32_t) {
  uint32_t status = dcr(MAL_TXEOBISR);
  dcr(MAL_TXEOBISR, status);
  for (uint32_t n = 0; n < kPpc440Ports; ++n)
    if ((status & channelBit(n)) && Ppc440Ports[n].Attached)
      PostKernelCallback(&Ppc440Ports[n].TxCallback, uint32_t(uintptr_t(&Ppc440Ports[n])));
  return 0;
}

int rxEobHandler(ExceptionFrame*, uint32_t) {
  uint32_t status = dcr(MAL_RXEOBISR);
  dcr(MAL_RXEOBISR, status);
  for (;;) {
    uint32_t old = PendingRxChannels;
    if (CompareAndSwap(&PendingRxChannels, old, old | status) == 0) break;
  }
  for (uint32_t n = 0; n < kPpc440Ports; ++n)
    if ((status & channelBit(n)) && Ppc440Ports[n].Attached) {
      PostKernelCallback(&Ppc440Ports[n].RxCallback, 0);
      break;
    }
  return 0;
}

int txDescriptorErrorHandler(ExceptionFrame*, uint32_t) {
  dcr(MAL_TXDEIR, dcr(MAL_TXDEIR));
  return 0;
}
int rxDescriptorErrorHandler(ExceptionFrame*, uint32_t) {
  dcr(MAL_RXDEIR, dcr(MAL_RXDEIR));
  return 0;
}

int emacHandler(ExceptionFrame*, uint32_t argument) {
  Ppc440Port* p = reinterpret_cast<Ppc440Port*>(uintptr_t(argument));
  uint32_t status = emac(p, ISR);
  emac(p, ISR, status);
  if (status == 0) ++EmptyEmacInterrupts;
  return 0;
}

void rxCallback(uint32_t) {
  for (uint32_t n = 0; n < kPpc440Ports; ++n) {
    uint32_t b = channelBit(n);
    if (!(PendingRxChannels & b)) continue;
    for (;;) {
      uint32_t old = PendingRxChannels;
      if (CompareAndSwap(&PendingRxChannels, old, old & ~b) == 0) break;
    }
    receiveDone(&Ppc440Ports[n]);
    etherDevSignal(&Ppc440Ports[n].Device);
  }
}

void txCallback(uint32_t argument) {
  Ppc440Port* p = reinterpret_cast<Ppc440Port*>(uintptr_t(argument));
  transmitDone(p);
  etherDevSignal(&p->Device);
}

void serrCallback(uint32_t argument) {
  Ppc440Port* p = reinterpret_cast<Ppc440Port*>(uintptr_t(argument));
  if (p->RxState != kRxSystemError) return;
  ++p->SystemErrors;
  emac(p, MR0, emac(p, MR0) & ~kMr0RxEnable);
  bool idle = false;
  for (uint32_t i = 0; i < 100000 && !idle; ++i) idle = emac(p, MR0) & kMr0RxIdle;
  if (!idle) {
    etherResetPort(p);
    return;
  }
  receiveDone(p);
  malRingCompact(&p->Rx);
  p->SavedRxCount = p->RxCompleted;
  p->SavedRxValid = 1;
  if (!p->FrameBoundary) {
    etherResetPort(p);
    return;
  }
  p->ResetState = 0;
  if (malRingOutstanding(&p->Rx)) {
    p->RxState = kRxRunning;
    dcr(MAL_RXCTP0 + p->Instance, p->RxPhysical);
    enableReceive(p);
  } else {
    p->RxState = kRxStopped;
  }
  etherDevSignal(&p->Device);
}

void rxWatchdog(uint32_t) {
  for (uint32_t n = 0; n < kPpc440Ports; ++n) {
    Ppc440Port* p = &Ppc440Ports[n];
    if (!p->Attached || p->ResetState != 0 || malRingOutstanding(&p->Rx) == 0) continue;
    if (!(dcr(MAL_RXCASR) & channelBit(n))) {
      IOSynchronize();
      if (CompareAndSwap(&p->RxState, kRxStopped, kRxRunning) == 0 || p->RxState == kRxRunning)
        enableReceive(p);
    } else if (p->SavedRxValid) {
      if (p->RxCompleted == p->SavedRxCount) {
        if (++p->StalledTicks > 60) etherResetPort(p);
      } else {
        p->SavedRxValid = 0;
        p->StalledTicks = 0;
      }
    }
  }
}

void phyPollTask() {
  for (uint32_t n = 0; n < kPpc440Ports; ++n) Ppc440Ports[n].PollBackoff = 0;
  for (;;) {
    for (uint32_t n = 0; n < kPpc440Ports; ++n) {
      Ppc440Port* p = &Ppc440Ports[n];
      if (!p->Attached || p->ResetState != 0) continue;
      if (p->PollBackoff == 0) {
        if (linkCheck(p, false, resetOnChange) != Success) {
          trace("phy poll failed");
          p->PollBackoff = 60;
        }
      } else {
        --p->PollBackoff;
      }
    }
    SleepSeconds(1);
  }
}

}  // namespace

// The driver's buffer size, for the layer's stride.
const uint32_t ppc440_buffer_size = 2048;
KERNEL_LIST_ENTRY(KERNEL_LIST_ETHERNET, 10, const uint32_t, ppc440_buffer_size);

Error malInit(uint32_t serr, uint32_t tx_eob, uint32_t rx_eob, uint32_t tx_de, uint32_t rx_de) {
  for (Ppc440Port& p : Ppc440Ports) p.Tx.Head = p.Tx.Tail = p.Rx.Head = p.Rx.Tail = 0;
  struct {
    uint32_t vector;
    int (*routine)(ExceptionFrame*, uint32_t);
    const char* name;
  } handlers[] = {{serr, serrHandler, "mal serr handler"},
                  {tx_eob, txEobHandler, "mal tx handler"},
                  {rx_eob, rxEobHandler, "mal rx handler"},
                  {tx_de, txDescriptorErrorHandler, "mal tx desc err handler"},
                  {rx_de, rxDescriptorErrorHandler, "mal rx desc err handler"}};
  for (const auto& h : handlers) {
    SetExceptionHandler(h.vector, h.routine, 0, h.name);
    EnableInterrupt(h.vector);
  }
  return Success;
}

Error ppc440EtherAttach(uint32_t emac_vector, uint32_t emac_base, uint32_t instance,
                        uint32_t tx_ring, uint32_t tx_ring_physical, int32_t phy_address) {
  if (instance >= kPpc440Ports) return Failure;
  Ppc440Port* p = &Ppc440Ports[instance];
  uint32_t low = emac_base & 0xFFF;
  uint32_t tah = low == 0xC00 ? (emac_base & ~0xFFFu) | 0xB00
                 : low == 0xE00 ? (emac_base & ~0xFFFu) | 0xD00 : 0;
  EtherDriverOps ops = driverOps(tah != 0);
  Error e = etherDevRegisterDriver(&p->Device, &ops, "ppc440_ethernet");
  if (e != Success) return e;
  p->Instance = instance;
  p->EmacBase = emac_base;
  p->TahBase = tah;
  SetExceptionHandler(emac_vector, emacHandler, uint32_t(uintptr_t(p)), "ppc440 ethernet");
  uint8_t mac[6];
  if (etherDevGetMacAddress(&p->Device, mac) == 0) {
    p->StationCount = 0;
    opAddFilter(&p->Device, mac);
  }
  p->Phy = {0, ppc440MdioRead, ppc440MdioWrite, phy_address, nullptr};
  p->Tx.Descriptors = reinterpret_cast<uint8_t*>(uintptr_t(tx_ring));
  p->Rx.Descriptors = reinterpret_cast<uint8_t*>(uintptr_t(tx_ring + kMalRingBytes));
  p->TxPhysical = tx_ring_physical;
  p->RxPhysical = tx_ring_physical + kMalRingBytes;
  InitializeKernelCallback(&p->SerrCallback, serrCallback, "malSERR");
  InitializeKernelCallback(&p->RxCallback, rxCallback, "malRx");
  InitializeKernelCallback(&p->TxCallback, txCallback, "malTx");
  InitializeKernelCallback(&p->ResetCallback, resetStep, "440EthernetReset");
  p->Attached = 1;
  e = etherInit(p, true);
  if (e != Success) return e;
  etherDevPostAllReceiveBuffers(&p->Device);
  p->UserResetPending = 0;
  emac(p, ISER, 0);
  EnableInterrupt(emac_vector);
  return Success;
}

PhyHandle* ppc440GetPhyHandle(uint32_t instance) {
  return instance < kPpc440Ports ? &Ppc440Ports[instance].Phy : nullptr;
}

void ppc440StopAll() {
  for (uint32_t n = 0; n < kPpc440Ports; ++n) {
    if (!Ppc440Ports[n].Attached) continue;
    dcr(MAL_TXCARR, channelBit(n));
    dcr(MAL_RXCARR, channelBit(n));
  }
}

int ppc440EthBootInit() {
  Object task = 0;
  if (CreateTaskWithHeapStack(128, uint32_t(uintptr_t(phyPollTask)), 4096, "ppc440_phy_poll",
                              &task) == Success)
    RunTask(task);
  AddTickRoutine(&WatchdogNode, rxWatchdog, 0, "ppc440RxWatchdog");
  return 0;
}
