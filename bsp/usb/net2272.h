// The Net2272 USB 2.0 device-controller driver: owns the chip on external-bus bank 2
// (0xC0100000, vector 55), services its interrupt, moves packet data between the chip's
// endpoint buffers and the transfers of the USBDeviceController layer by programmed I/O, and
// implements the layer's UdcChipOps.  The chip has the control endpoint and three further
// physical endpoints; the 15 logical endpoints per direction get one of them on demand, when
// the host uses them (the chip's virtual-endpoint interrupts), and lose it again to another
// that needs it, their state and buffered data going with them through the shadows below and
// the OUT stashes.
#pragma once

#include <stdint.h>

#include "bsp/interrupts/exception_forwarder.h"
#include "bsp/usb/udc_layer.h"
#include "kernel/objects/error.h"

constexpr uint32_t kNet2272Base = 0xC0100000u;
constexpr uint32_t kNet2272Vector = 55;
constexpr uint32_t kNet2272NoChipEndpoint = 4;
constexpr uint32_t kNet2272PacketBytes = 512;
// How many reads a wait for a chip bit to clear makes before it gives up.
constexpr uint32_t kNet2272WaitReads = 1000;

struct Net2272Endpoint {
  uint32_t Allocated;
  uint32_t Number;
  uint32_t Direction;  // 1 IN, 0 OUT
  uint32_t MaximumPacketSize;
  uint32_t PacketCount;   // packets moved since the record got its chip endpoint
  uint32_t ChipEndpoint;  // 0-3, or kNet2272NoChipEndpoint
  uint8_t ConfigShadow;     // register 0x2A, with the enable bit
  uint8_t InterruptShadow;  // register 0x0B
  uint8_t ResponseShadow;   // register 0x0F
};

struct Net2272OutStash {
  uint32_t Count;  // 0-2; the oldest packet is in slot 2 - Count
  uint32_t Lengths[2];
  uint8_t Packets[2][kNet2272PacketBytes];
};

struct Net2272Controller {
  uint32_t Vector;
  ForwardedInterruptHandler Handler;
  Net2272Endpoint In[kUdcEndpoints];
  Net2272Endpoint Out[kUdcEndpoints];
  Net2272OutStash Stash[kUdcEndpoints];
  uint32_t OutDataStageExpected;  // the last setup packet had bmRequestType bit 7 clear
  uint32_t SetupPending;          // delivered, and the chip still holds its status phase
  uint32_t Ep0InEndPending;       // the next endpoint-0 transmitted interrupt ends the IN
  volatile uint32_t LockDepth;
  volatile uint32_t Deferred;
  volatile uint32_t MaskDepth;
  uint32_t LastVictim;
  Net2272Endpoint* ChipMap[4];
  uint32_t PageCache;
  uint8_t InterruptEnable0, InterruptEnable1;  // shadows of registers 0x20 and 0x21
  uint32_t InHandler;
  UsbDeviceController Udc;
};

Error net2272Initialize(uint32_t vector);
Error net2272Start(Net2272Controller* c, uint32_t vector);
int net2272InterruptHandler(ExceptionFrame* frame, ForwardedInterruptHandler* handler);
// The one instance (for tests and the board's inspection).
extern Net2272Controller Net2272Instance;
