// The TCP/IP server's driver for the kernel's Ethernet IODevices ("EtherDev", "EtherDev%d"):
// the StandardIODevice.  It opens a device by number and moves frames either directly (the
// device reads into and sends from the stack's own buffers) or through the device's pool
// buffers in the shared packet-buffer region, copying them (block calls).  The interface
// set-up (ether_glue.h) reaches it only through its 64-byte descriptor.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"

// A completion: (argument, length or -1, owner).  Receive callbacks get the frame's length;
// transmit callbacks the length sent (0 for a frame that was copied out at once).
typedef void (*NetDeviceCallback)(uint32_t argument, int32_t length, void* owner);

// What the driver tells the set-up about a device.
struct NetDeviceInfo {
  uint16_t version;  // 1
  uint16_t zero;
  uint32_t receiveMask;   // address bits a receive buffer must not have (direct mode)
  uint32_t transmitMask;  // the same for a transmitted buffer
  uint32_t receiveTarget;      // stack buffers to keep posted
  uint32_t buffersPerRequest;  // entries one transmit may carry
  uint32_t deviceWord;         // register 0x39, recorded only
  uint32_t receiveCopyOffset;  // where in a stack buffer a received frame starts
};

constexpr uint8_t kNetBusIODevice = 3, kNetBusPci = 0;
struct NetDeviceDescription {
  const char* driverName;
  uint32_t unit;
  uint8_t busKind;
  uint8_t zero;
  uint16_t pad;
  uint32_t number;
  uint32_t location;  // the device number again for an IODevice; bus:device:function for PCI
  uint32_t deviceId;  // PCI only
};

// The descriptor: the name and fifteen operation slots (slot 5 empty).
struct NetDriverDescriptor {
  const char* name;
  Error (*open)(void* owner, uint32_t number, void** context, NetDeviceInfo** info,
                NetDeviceDescription** description);
  Error (*postReceive)(void* context, uint32_t unused, MessageBuffer* list,
                       NetDeviceCallback callback, uint32_t argument);
  Error (*transmit)(void* context, uint32_t unused, NetDeviceCallback callback,
                    uint32_t argument, MessageBuffer* list);
  Error (*postPoolBuffers)(void* context);
  void* empty;
  Error (*getObject)(void* context, Object* object);
  Error (*handleEvents)(void* context);
  const uint8_t* (*getMac)(void* context);
  Error (*readStatistic)(void* context, uint32_t which, uint32_t* value);
  Error (*writeStatistic)(void* context, uint32_t which, uint32_t value);
  Error (*getLink)(void* context, uint32_t* link, uint32_t* speed, uint32_t* duplex);
  Error (*setLink)(void* context, uint32_t link, uint32_t speed, uint32_t duplex);
  Error (*start)(void* context);
  Error (*addMulticast)(void* context, const uint8_t* address);
  Error (*setReceiveMode)(void* context, uint32_t enable, uint32_t value);
};
static_assert(sizeof(NetDriverDescriptor) == 16 * sizeof(void*), "sixteen slots");

// The driver's init routine, the entry of the server's link-time driver list.
typedef uint32_t (*NetDriverInit)(NetDriverDescriptor* descriptor);
uint32_t StandardIODeviceInit(NetDriverDescriptor* descriptor);
uint32_t StandardIODeviceMapBuffers();

constexpr uint32_t kStandardDevices = 6;
constexpr uint32_t kSlotBase = 0x20000000;
constexpr uint32_t kCopyQueueEntries = 32;

// One device's state (one context per device number 0-5).
struct PoolBuffer {
  uint32_t serverAddress;
  uint32_t physical;
};
struct SlotEntry {
  uint32_t argument;
  NetDeviceCallback callback;
  uint32_t length;  // the room of the buffer posted (receive slots)
};
struct CopyEntry {
  uint32_t address;
  uint32_t length;
  uint32_t slot;
};
struct StandardIODeviceContext {
  Object device;
  int32_t receiveLimit;
  uint32_t savedLimit;
  uint32_t restorePending;
  uint32_t copyPut, copyTake;
  CopyEntry copyQueue[kCopyQueueEntries];
  uint32_t direct;
  uint32_t receiveSlotMap, transmitSlotMap;
  SlotEntry receiveSlots[32], transmitSlots[32];
  PoolBuffer* receivePool;
  PoolBuffer* transmitPool;
  uint32_t receivePoolEntries, transmitPoolEntries;
  uint32_t stride;  // the distance between two pool buffers (register 0x52)
  void* owner;
  uint32_t transmitOffset, receiveOffset;
  uint32_t* ringHeader;  // {reset word, write index}
  uint8_t* ringEntries;
  uint32_t ringRead;
  uint32_t eventSource;  // 1 status reads, 2 the external ring
  void* ringBlock;
  uint32_t receivePoolCount;
  NetDeviceInfo info;
  NetDeviceDescription description;
  char driverName[32];
  uint8_t mac[6];
  uint32_t number;
  // What the glue refused rather than trusted: received frames whose buffer index or length
  // lies outside what was posted, and block-call frames longer than a pool buffer holds.
  uint32_t droppedReceives;
  uint32_t oversizedTransmits;
};

extern StandardIODeviceContext StandardIODeviceContexts[kStandardDevices];

Error StandardIODeviceOpen(void* owner, uint32_t number, void** context, NetDeviceInfo** info,
                           NetDeviceDescription** description);
Error StandardIODevicePostReceive(void* context, uint32_t unused, MessageBuffer* list,
                                  NetDeviceCallback callback, uint32_t argument);
Error StandardIODeviceTransmit(void* context, uint32_t unused, NetDeviceCallback callback,
                               uint32_t argument, MessageBuffer* list);
Error StandardIODevicePostPoolBuffers(void* context);
Error StandardIODeviceGetObject(void* context, Object* object);
Error StandardIODeviceHandleEvents(void* context);
const uint8_t* StandardIODeviceGetMac(void* context);
Error StandardIODeviceReadStatistic(void* context, uint32_t which, uint32_t* value);
Error StandardIODeviceWriteStatistic(void* context, uint32_t which, uint32_t value);
Error StandardIODeviceGetLink(void* context, uint32_t* link, uint32_t* speed, uint32_t* duplex);
Error StandardIODeviceSetLink(void* context, uint32_t link, uint32_t speed, uint32_t duplex);
Error StandardIODeviceStart(void* context);
Error StandardIODeviceAddMulticast(void* context, const uint8_t* address);
Error StandardIODeviceSetReceiveMode(void* context, uint32_t enable, uint32_t value);

// The packet-buffer region as the glue sees it, and the count of devices opened.
struct StandardIODeviceRegion {
  Object region;
  uint32_t physical;
  uint32_t server;
  uint32_t opened;
  uint32_t lineSize, pageSize;
};
extern StandardIODeviceRegion StandardIODeviceBuffers;
// Forgets every context and the region (host tests start each case from nothing).
void StandardIODeviceReset();
