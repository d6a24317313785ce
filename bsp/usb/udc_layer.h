// The kernel side of "USBDeviceController": the chip-independent layer between the IODevice
// calls and a USB device-controller chip driver.  It keeps every endpoint's state and the
// transfer in progress on it, checks and translates the IODevice operations into calls of the
// driver's UdcChipOps, and queues completions and bus events for the client in a ring of 32.
// The driver creates it at start-up and reports progress from its interrupt handler through
// the Udc* routines below.
#pragma once

#include <stdint.h>

#include "bsp/usb/usb_device_controller.h"
#include "kernel/devices/iodevice.h"
#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

struct UsbDeviceController;

// The driver's operations block (24 words), copied at creation; optional slots may be null.
struct UdcChipOps {
  uint32_t Reserved;
  Error (*StartOutTransfer)(UsbDeviceController* d, uint32_t endpoint, uint32_t total);
  Error (*StartInTransfer)(UsbDeviceController* d, uint32_t endpoint);
  uint32_t (*GetAddress)(UsbDeviceController* d);
  Error (*SetAddress)(UsbDeviceController* d, uint32_t address);           // optional
  uint32_t (*GetBusPower)(UsbDeviceController* d);                         // optional
  void (*SetSoftConnect)(UsbDeviceController* d, uint32_t on);             // optional
  uint32_t (*GetFrameNumber)(UsbDeviceController* d);                      // optional
  uint32_t (*GetFullSpeed)(UsbDeviceController* d);
  uint32_t (*GetControlPacketSize)(UsbDeviceController* d);
  Error (*SetControlPacketSize)(UsbDeviceController* d, uint32_t size);    // optional
  Error (*StallControl)(UsbDeviceController* d, uint32_t endpoint);
  Error (*SetHalt)(UsbDeviceController* d, uint32_t endpoint, uint32_t is_in);
  Error (*ClearHalt)(UsbDeviceController* d, uint32_t endpoint, uint32_t is_in);
  Error (*AbortOut)(UsbDeviceController* d, uint32_t endpoint);
  Error (*AbortIn)(UsbDeviceController* d, uint32_t endpoint);
  Error (*ConfigureEndpoint)(UsbDeviceController* d, UdcEndpointConfig* copy);
  Error (*SetTestMode)(UsbDeviceController* d, uint32_t mode);             // optional
  Error (*ResetController)(UsbDeviceController* d);
  uint32_t HaltedTransfersAllowed;  // 0: transfers on a halted endpoint answer UserSuspended
  uint32_t InfoWord4, InfoWord5, InfoWord6;
  uint32_t NeedsCoherentMemory;
};
static_assert(sizeof(UdcChipOps) == 24 * 4, "UdcChipOps is 24 words");

struct UdcEndpointState {
  uint32_t Configured;
  uint32_t Halted;
  uint32_t Busy;
  uint32_t MaximumPacketSize;
  uint32_t Type;
  uint32_t ShortFlag;       // OUT: end on a short packet; IN: a zero-length packet is owed
  uint32_t ZeroLengthSent;  // IN: the owed zero-length packet has gone to the chip
  uint32_t SetupFlag;       // OUT: the transfer is receiving a setup packet
  MessageBuffer Buffers[kUdcMaximumBuffers];  // Transferred: bytes done in that buffer
  uint32_t CurrentBuffer;
  uint32_t TransferId;
  uint32_t Transferred;
};

struct UsbDeviceController {
  IODeviceRecord Record;
  UdcChipOps Ops;
  uint32_t LastConfiguredEndpoint;
  uint32_t Connected;
  UdcEvent Events[kUdcEventRingRecords];
  volatile uint32_t WriteCount, ReadCount;
  volatile uint32_t BusResetPending, SuspendPending, ResumePending;
  UdcEndpointState In[kUdcEndpoints];
  UdcEndpointState Out[kUdcEndpoints];
  void* ChipContext;
};

Error CreateUsbDeviceController(UsbDeviceController* device, const UdcChipOps* ops,
                                const char* name, void* chip_context);
void UdcResetEndpoints(UsbDeviceController* d);

// Progress routines for the chip driver; none validates its arguments.
void UdcBusReset(UsbDeviceController* d);
void UdcBusSuspend(UsbDeviceController* d);
void UdcBusResume(UsbDeviceController* d);
void UdcGetOutBuffer(UsbDeviceController* d, uint32_t endpoint, uint32_t setup_flag,
                     uint32_t* address, uint32_t* length, uint32_t ahead);
void UdcOutDataReceived(UsbDeviceController* d, uint32_t endpoint, uint32_t count,
                        uint32_t flags);
void UdcOutShortPacket(UsbDeviceController* d, uint32_t endpoint);
uint32_t UdcOutCopyPacket(UsbDeviceController* d, uint32_t endpoint, uint32_t setup_flag,
                          const uint8_t* source, uint32_t count, uint32_t flags);
void UdcGetInBuffer(UsbDeviceController* d, uint32_t endpoint, uint32_t* address,
                    uint32_t* length, uint32_t* zero_length_owed, uint32_t ahead);
void UdcInDataSent(UsbDeviceController* d, uint32_t endpoint, uint32_t count);
void UdcInDataUnsent(UsbDeviceController* d, uint32_t endpoint, uint32_t count);
void UdcInComplete(UsbDeviceController* d, uint32_t endpoint);
void UdcEndTransfer(UsbDeviceController* d, uint32_t endpoint, uint32_t is_in);
uint32_t UdcTransferBusy(UsbDeviceController* d, uint32_t endpoint, uint32_t is_in);
void UdcPostEvent(UsbDeviceController* d, const UdcEvent* event);
void UdcPrint(const char* format, ...);
