// The 16550 driver.  Queue entries are filled before they are published (the put index moves
// last, with interrupts masked), so the service routine never sees a half-made request.
#include "bsp/serial/uart16550.h"

#include "bsp/board/soc.h"
#include "kernel/processor/exception.h"
#include "kernel/processor/processor.h"

Uart16550WriteLogEntry Uart16550WriteLog[64];
uint32_t Uart16550WriteLogCount;
Uart16550Port Uart16550Ports[2];

namespace {

constexpr uint32_t kData = 0, kIer = 1, kIir = 2, kFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5,
                   kMsr = 6;
constexpr uint32_t kIerReceive = 0x01, kIerTransmit = 0x02;

struct Masked {
  uint32_t state;
  Masked() : state(GetInterruptState()) { DisableInterrupts(); }
  ~Masked() { SetInterruptState(state); }
};

inline Uart16550Port* P(SerialDevice* d) { return reinterpret_cast<Uart16550Port*>(d); }

uint8_t In(Uart16550Port* p, uint32_t reg) { return BSP_ReadByte(p->Base + reg); }
void Out(Uart16550Port* p, uint32_t reg, uint32_t value) {
  if (Uart16550WriteLogCount < 64) Uart16550WriteLog[Uart16550WriteLogCount++] = {p->Base + reg, value};
  BSP_WriteByte(uint8_t(value), p->Base + reg);
}

void SetIer(Uart16550Port* p, uint32_t value) {
  p->IerShadow = value;
  Out(p, kIer, value);
}
void TransmitInterrupt(Uart16550Port* p, bool on) {
  SetIer(p, on ? (p->IerShadow | kIerTransmit) : (p->IerShadow & ~kIerTransmit));
}
// The received-data interrupt is on only while a receive request is queued: with none, the
// bytes stay in the chip's FIFO (and the line holds the rest back) until the layer queues the
// next one, instead of being read out and dropped.
void ReceiveInterrupt(Uart16550Port* p) {
  bool want = p->Receive.Take != p->Receive.Put;
  bool on = p->IerShadow & kIerReceive;
  if (want != on) SetIer(p, want ? (p->IerShadow | kIerReceive) : (p->IerShadow & ~kIerReceive));
}

Error Queue(Uart16550Queue& q, const MessageBuffer* list, uint32_t count, uint32_t type,
            uint32_t cookie) {
  if (q.Put + count - q.Take > kUartQueueEntries) return TooManyOutstandingRequests;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t slot = (q.Put + i) % kUartQueueEntries;
    q.Entries[slot] = {list[i].Flags, list[i].Address, list[i].Length, 0};
    q.Types[slot] = type;
    q.Cookies[slot] = cookie;
  }
  q.Put += count;  // published only once every entry is filled
  return Success;
}

Error Receive(SerialDevice* d, const MessageBuffer* list, uint32_t count, uint32_t type,
              uint32_t cookie) {
  Uart16550Port* p = P(d);
  Masked m;
  Error e = Queue(p->Receive, list, count, type, cookie);
  // Inside a control call the interrupt enables are put back at its end.
  if (e == Success && !d->InControl) ReceiveInterrupt(p);
  return e;
}

Error Transmit(SerialDevice* d, const MessageBuffer* list, uint32_t count, uint32_t type,
               uint32_t cookie) {
  Uart16550Port* p = P(d);
  Masked m;
  bool was_on = p->IerShadow & kIerTransmit;
  TransmitInterrupt(p, false);
  Error e = Queue(p->Transmit, list, count, type, cookie);
  if (e == Success) {
    Uart16550Request& first = p->Transmit.Entries[p->Transmit.Take % kUartQueueEntries];
    if (p->TransmitterIdle && first.Length) {
      p->TransmitterIdle = 0;
      Out(p, kData, *reinterpret_cast<uint8_t*>(uintptr_t(first.Address + first.Transferred)));
    }
    TransmitInterrupt(p, true);
  } else if (was_on) {
    TransmitInterrupt(p, true);
  }
  return e;
}

Error SetLine(SerialDevice* d, const SerialLineSettings* s) {
  Uart16550Port* p = P(d);
  Masked m;
  bool was_on = p->IerShadow & kIerTransmit;
  Error e = uart16550ApplyLine(p, s);
  if (was_on && !p->TransmitterIdle) TransmitInterrupt(p, true);
  return e;
}

uint32_t Service(Uart16550Port* p, bool poll);

uint32_t Poll(SerialDevice* d) {
  Uart16550Port* p = P(d);
  Masked m;
  p->Polling = 1;
  Service(p, true);
  p->Polling = 0;
  return 0;
}

void AbortQueue(Uart16550Port* p, bool receive) {
  Uart16550Queue& q = receive ? p->Receive : p->Transmit;
  while (q.Take != q.Put) {
    uint32_t slot = q.Take % kUartQueueEntries;
    q.Take++;
    if (receive) SerialReceiveAborted(&p->Device, q.Types[slot], q.Cookies[slot], 2);
    else SerialTransmitAborted(&p->Device, q.Types[slot], q.Cookies[slot], 2, q.Entries[slot].Transferred);
  }
}

void Control(SerialDevice* d, uint32_t mask) {
  Uart16550Port* p = P(d);
  Masked m;
  uint32_t before = p->IerShadow;
  SetIer(p, 0);
  if (mask & 2) AbortQueue(p, true);
  if (mask & 1) AbortQueue(p, false);
  SerialDeferredWork(d);
  SerialSignal(d);
  if (mask & 1) {
    p->TransmitterIdle = 1;
    SetIer(p, before & ~kIerTransmit);
  } else {
    SetIer(p, before);
  }
  ReceiveInterrupt(p);
}

const SerialChipOps kOps = {1,       Receive, Transmit, nullptr, SetLine, Poll, Control,
                            0,       0,       0,        0,       0,       0,    0,
                            nullptr, nullptr, nullptr,  0};

// One pass of the service routine; answers whether the port had work.
bool ServicePass(Uart16550Port* p, uint8_t iir) {
  bool worked = false;
  (void)In(p, kMsr);
  uint8_t lsr = In(p, kLsr);
  Uart16550Queue& q = p->Receive;
  // A byte is read out only into a queued request; the rest wait in the FIFO.
  while ((lsr & 0x01) && q.Take != q.Put) {
    uint8_t c = In(p, kData);
    worked = true;
    uint32_t slot = q.Take % kUartQueueEntries;
    Uart16550Request& r = q.Entries[slot];
    *reinterpret_cast<uint8_t*>(uintptr_t(r.Address + r.Transferred)) = c;
    if (++r.Transferred == r.Length) {
      q.Take++;
      SerialReceiveDone(&p->Device, r.Address, r.Length, q.Types[slot], q.Cookies[slot]);
    }
    lsr = In(p, kLsr);
  }
  ReceiveInterrupt(p);
  if (((lsr & 0x20) || (iir & 0x0E) == 0x02) && (p->IerShadow & kIerTransmit)) {
    worked = true;
    TransmitInterrupt(p, false);
    Uart16550Queue& q = p->Transmit;
    if (q.Take != q.Put) {
      uint32_t slot = q.Take % kUartQueueEntries;
      Uart16550Request& r = q.Entries[slot];
      if (++r.Transferred >= r.Length) {
        q.Take++;
        SerialTransmitDone(&p->Device, r.Length, q.Types[slot], q.Cookies[slot]);
      }
    }
    if (q.Take != q.Put) {
      Uart16550Request& r = q.Entries[q.Take % kUartQueueEntries];
      Out(p, kData, *reinterpret_cast<uint8_t*>(uintptr_t(r.Address + r.Transferred)));
      TransmitInterrupt(p, true);
    } else {
      p->TransmitterIdle = 1;
    }
  }
  return worked;
}

uint32_t Service(Uart16550Port* p, bool poll) {
  bool any = false;
  for (uint32_t pass = 0;; pass++) {
    uint8_t iir = In(p, kIir);
    // Bit 0 says nothing is pending, whatever the FIFO bits beside it.
    if ((iir & 0x01) && !poll) {
      if (pass == 0) return 1;
      break;
    }
    if (ServicePass(p, iir)) any = true;
    if (poll) break;
  }
  if (any) SerialSignal(&p->Device);
  return 0;
}

}  // namespace

int uart16550Interrupt(ExceptionFrame*, ForwardedInterruptHandler* handler) {
  Uart16550Port* p = reinterpret_cast<Uart16550Port*>(uintptr_t(handler->Argument));
  return int(Service(p, false));
}

Error uart16550ApplyLine(Uart16550Port* p, const SerialLineSettings* s) {
  // Everything is checked before the chip is touched, so a refusal changes nothing.
  uint32_t lcr;
  switch (s->DataBits) {
    case 5: lcr = 0; break;
    case 6: lcr = 1; break;
    case 7: lcr = 2; break;
    case 8: lcr = 3; break;
    default: return Failure;
  }
  if (s->StopBits == 1) {
    if (s->DataBits != 5) return Failure;
    lcr |= 0x04;
  } else if (s->StopBits == 2) {
    if (s->DataBits == 5) return Failure;
    lcr |= 0x04;
  } else if (s->StopBits != 0) {
    return Failure;
  }
  if (s->Parity == 1) lcr |= 0x08;
  else if (s->Parity == 2) lcr |= 0x18;
  else if (s->Parity != 0) return Failure;
  uint32_t divisor = 0;
  for (uint32_t i = 0; i < p->BaudCount; i++)
    if (p->Bauds[i].Baud == s->Baud) divisor = p->Bauds[i].Divisor;
  // A rate the table lacks would leave the chip on the old rate while the caller records the
  // new one.
  if (!divisor) return Failure;

  SetIer(p, 0);
  Out(p, kFcr, 6);
  Out(p, kLcr, lcr);
  Out(p, kMcr, 0x0F);
  Out(p, kFcr, 0x01);
  Out(p, kFcr, 0x81);
  Out(p, kLcr, lcr | 0x80);
  Out(p, kData, divisor & 0xFF);
  Out(p, kIer, (divisor >> 8) & 0xFF);
  Out(p, kLcr, lcr);
  (void)In(p, kMsr);
  (void)In(p, kIir);
  (void)In(p, kLsr);
  SetIer(p, 0x0B);
  SetIer(p, p->IerShadow & ~kIerTransmit);
  ReceiveInterrupt(p);
  return Success;
}

Error uart16550Init(uint32_t port, uint32_t vector, uint32_t base, const BaudDivisor* bauds,
                    uint32_t baud_count) {
  Uart16550Port* p = nullptr;
  for (Uart16550Port& candidate : Uart16550Ports)
    if (!candidate.InUse) {
      p = &candidate;
      break;
    }
  if (!p) return MaximumNumberOfResourcesExceeded;
  p->TransmitterIdle = 1;
  p->Base = base;
  p->Bauds = bauds;
  p->BaudCount = baud_count;
  p->Carrier = In(p, kMsr) & 0x80;
  p->Handler = {uart16550Interrupt, uint32_t(uintptr_t(p)), vector, nullptr, 0, nullptr, nullptr};
  Error e = InstallForwardedInterruptHandler(&p->Handler);
  if (e != Success) return e;
  SetForwardedInterruptEnabled(&p->Handler, 1);
  e = SerialDevCreate(&p->Device, &kOps, port, "16550");
  if (e != Success) return e;
  p->InUse = 1;
  return uart16550ApplyLine(p, &p->Device.Line);
}
