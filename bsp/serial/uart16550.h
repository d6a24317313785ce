// The chip driver of the board's 16550 UARTs: line set-up, the interrupt service (or a poll),
// and the queues of buffer requests between the chip and the serial IODevice layer.
#pragma once

#include <stdint.h>

#include "bsp/board/board_startup.h"
#include "bsp/interrupts/exception_forwarder.h"
#include "bsp/serial/serial_device.h"

struct Uart16550Request {
  uint32_t Flags, Address, Length, Transferred;
};
constexpr uint32_t kUartQueueEntries = 32;
struct Uart16550Queue {
  Uart16550Request Entries[kUartQueueEntries];
  uint32_t Types[kUartQueueEntries];
  uint32_t Cookies[kUartQueueEntries];
  uint32_t Put, Take;
};

struct Uart16550Port {
  SerialDevice Device;  // first: the layer's record is the port's
  uint32_t Base;
  uint32_t IerShadow;
  uint32_t TransmitterIdle;
  uint32_t Polling;
  uint32_t Carrier;
  const BaudDivisor* Bauds;
  uint32_t BaudCount;
  Uart16550Queue Receive, Transmit;
  ForwardedInterruptHandler Handler;
  uint32_t InUse;
};

struct Uart16550WriteLogEntry {
  uint32_t Address, Value;
};
extern Uart16550WriteLogEntry Uart16550WriteLog[64];
extern uint32_t Uart16550WriteLogCount;
extern Uart16550Port Uart16550Ports[2];

Error uart16550Init(uint32_t port, uint32_t vector, uint32_t base, const BaudDivisor* bauds,
                    uint32_t baud_count);
// Validates the settings, then programs the line; Failure (chip untouched) when refused.
Error uart16550ApplyLine(Uart16550Port* p, const SerialLineSettings* s);
int uart16550Interrupt(ExceptionFrame* frame, ForwardedInterruptHandler* handler);
