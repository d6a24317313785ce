// The Ethernet IODevice layer: each registered Ethernet chip driver becomes the kernel IODevice
// "EtherDev" (the first) or "EtherDev%d" (unit + 1 for the later ones).  The layer owns the
// port's packet buffers (16 receive and 16 transmit buffers of the buffer size, inside the
// physical region "__qrv_tcpip_buffers" that the TCP/IP server maps too), the hand-over of
// buffers between driver and user, the event records, the statistics and link words, and the
// register, status and block calls.  While no AddressSpace has started a port, its frames
// belong to the kernel's network mini-stack, which sends with etherDevSendRaw.
#pragma once

#include <stdint.h>

#include "kernel/devices/iodevice.h"
#include "kernel/objects/error.h"
#include "kernel/objects/types.h"

struct EtherDevice;

// The driver's registration block, copied at registration (17 words).
struct EtherDriverConfig;
struct EtherDriverOps {
  Error (*Receive)(EtherDevice* d, const MessageBuffer* list, uint32_t count, uint32_t cookie);
  Error (*Transmit)(EtherDevice* d, const MessageBuffer* list, uint32_t count, uint32_t cookie,
                    uint32_t source);
  void (*Reset)(EtherDevice* d);
  uint32_t ReceiveAddressMask, ReceiveLengthMask, TransmitAddressMask, TransmitLengthMask;
  uint16_t MaximumReceiveBuffers, MaximumTransmitBuffers;
  uint32_t RequiresCoherentMemory;
  uint32_t NeedsCacheMaintenance;
  uint32_t Capabilities;  // kEtherKeepsLink, kEtherKeepsSpeed, kEtherKeepsDuplex
  uint32_t (*GetMacAddress)(EtherDevice* d, uint8_t* out);
  Error (*Start)(EtherDevice* d);
  Error (*AddFilter)(EtherDevice* d, const uint8_t* address);
  Error (*Control)(EtherDevice* d, uint32_t number, uint32_t value);
  Error (*LinkStatus)(EtherDevice* d, uint32_t* link, uint32_t* speed, uint32_t* duplex);
  const EtherDriverConfig* Config;
};
static_assert(sizeof(EtherDriverOps) == 17 * 4, "EtherDriverOps is 17 words");

constexpr uint32_t kEtherKeepsLink = 2, kEtherKeepsSpeed = 4, kEtherKeepsDuplex = 8;

struct EtherDriverConfig {
  uint32_t DeviceWord;
  uint16_t Version;  // 0, 1 or 2
  Error (*Configure)(EtherDevice* d, uint32_t value);  // register 0x55; absent below version 1
  uint32_t ReceiveDataOffset;   // from version 2
  uint32_t TransmitDataOffset;  // from version 2
};
static_assert(sizeof(EtherDriverConfig) == 20, "EtherDriverConfig is 20 bytes");

// Transmit sources.
constexpr uint32_t kEtherSourceMiniStack = 0, kEtherSourcePool = 1, kEtherSourceCaller = 2;
// The last entry of a buffer list.
constexpr uint32_t kEtherLastBuffer = 0x80;

struct EtherDevEvent {
  uint32_t Type, A, B, C;
};
static_assert(sizeof(EtherDevEvent) == 16, "event records are 16 bytes");
constexpr uint32_t kEtherReadBlockComplete = 1, kEtherWriteBlockComplete = 2,
                   kEtherRegisterWriteComplete = 4, kEtherReadAborted = 0xD,
                   kEtherWriteAborted = 0xE, kEtherDeviceReset = 0x13;

constexpr uint32_t kEtherPoolBuffers = 16;
constexpr uint32_t kEtherReceiveCredits = 15;
constexpr uint32_t kEtherEvents = 64;
constexpr uint32_t kEtherMaximumDevices = 5;
constexpr uint32_t kEtherInterfaceRecordBytes = 0x32C;

// Register numbers (EthernetRegister).
namespace EthernetRegister {
constexpr uint32_t Start = 5, Control = 7, TransmitBuffers = 0x16, ReceiveCredits = 0x17,
                   LinkState = 0x18, LinkSpeed = 0x19, ReceivedBytes = 0x1a,
                   TransmittedBytes = 0x1b, ReceivedFrames = 0x1c, TransmittedFrames = 0x1d,
                   PoolOffset = 0x2a, ReceiveAddressMask = 0x32, TransmitAddressMask = 0x33,
                   Duplex = 0x36, Sixteen = 0x37, ReceiveBuffers = 0x38, DeviceWord = 0x39,
                   ReceiveLengthMask = 0x3c, TransmitLengthMask = 0x3d,
                   MaximumReceiveBuffers = 0x3e, MaximumTransmitBuffers = 0x3f,
                   BufferSize = 0x52, Configure = 0x55, ReceiveDataOffset = 0x56,
                   TransmitDataOffset = 0x57, Unit = 0x5f;
}  // namespace EthernetRegister

struct EtherDevice {
  IODeviceRecord Record;
  EtherDriverOps Ops;
  EtherDriverConfig Config;
  const char* DriverName;
  char Name[16];
  uint32_t Unit;
  uint32_t TransmitPool[kEtherPoolBuffers];
  uint32_t ReceivePool[kEtherPoolBuffers];
  uint32_t ReceiveReturns, FramesToUser;
  volatile uint32_t TransmitTake, TransmitReturn;
  uint32_t ReceiveCredits;
  EtherDevEvent Events[kEtherEvents];
  volatile uint32_t EventRead, EventWrite;
  uint8_t EventsPending;
  uint32_t ExternalRing;  // 0: none
  uint32_t ExternalMask;
  uint32_t ExternalHeader;
  volatile uint32_t ExternalWrite;
  uint8_t Started;
  volatile uint32_t ReceiveClaim;
  uint32_t ReceivedBytes, TransmittedBytes, ReceivedFrames, TransmittedFrames;
  uint32_t LinkState, LinkSpeed, LinkDuplex;
  volatile uint32_t ResetInProgress;
  // Beyond the documented record.  DriverHeld: the receive pool buffers the driver holds (bit
  // n: buffer n), so that no buffer is ever posted to the driver twice.  TransmitsOwed: user
  // transmits accepted and not yet reported, each owing one event (as each unit of the receive
  // claim does), so that a request is refused while its event could find the internal ring
  // full.  EventsLost: events that still found it full (none that a request owes).
  // UserTaken: transmit pool buffers the user took (status 4) and has not written yet, oldest
  // first, which WriteMemoryRegion must hand over in that order.
  volatile uint32_t DriverHeld;
  volatile uint32_t TransmitsOwed;
  uint32_t EventsLost;
  uint32_t UserTaken[kEtherPoolBuffers];
  uint32_t UserTakenFirst, UserTakenCount;
};

extern EtherDevice* EtherDevices[kEtherMaximumDevices];
extern uint32_t EtherDeviceCount;
extern uint32_t EtherBufferSize;

// Operations for the driver.
Error etherDevRegisterDriver(EtherDevice* device, const EtherDriverOps* ops,
                             const char* driver_name);
uint32_t etherDevReceiveComplete(EtherDevice* d, uint32_t buffer, uint32_t length,
                                 uint32_t index);
uint32_t etherDevReceiveAborted(EtherDevice* d, uint32_t cookie, uint32_t status);
void etherDevTransmitComplete(EtherDevice* d, uint32_t length, uint32_t source, uint32_t cookie);
void etherDevTransmitAborted(EtherDevice* d, uint32_t source, uint32_t cookie, uint32_t status);
void etherDevResetDone(EtherDevice* d);
void etherDevSetLinkStatus(EtherDevice* d, uint32_t link, uint32_t speed, uint32_t duplex);
void etherDevSignal(EtherDevice* d);
uint32_t etherDevGetMacAddress(EtherDevice* d, uint8_t* out);
void etherDevPostAllReceiveBuffers(EtherDevice* d);

// For the kernel mini-stack: never fails; a frame without a device or a free buffer is lost.
void etherDevSendRaw(uint32_t unit, const uint8_t* frame, uint32_t length);

// The link-time list of buffer-size declarations (KERNEL_LIST_ETHERNET), each entry a pointer
// to a u32 byte count, ending with a null pointer.  The kernel's copy is the linker's; a host
// test links its own.
const uint32_t* const* etherBufferSizeList();
// The maximum transfer unit the layer starts from (the kernel's word), and where the layer
// stores the buffer size back, so that AddressSpaces asking the kernel learn the stride.
uint32_t etherStartingTransferUnit();
void etherStoreTransferUnit(uint32_t bytes);
