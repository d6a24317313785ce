// The server's Ethernet interfaces: at start every linked device driver describes itself, each
// of its devices is opened and becomes a stack interface "et%d" on the Ethernet link layer,
// and the glue below is that interface's driver (send, receive, ioctl, physical address),
// with the receive-buffer refill, the interrupt job, the link poll and the DHCP start-up.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "tcpip/glue/standard_iodevice.h"

struct NetInterface;
struct NetPacket;

// The server's link-time list of driver init routines (".list.n0_net_drivers.*", ending with a
// null entry); the image's copy is the linker's, a host test supplies its own.
const NetDriverInit* NetDriverList();
#define NET_DRIVER_SECTION(order) ".list.n0_net_drivers." order
#define NET_DRIVER_ENTRY(order, routine)                                                   \
  __attribute__((section(NET_DRIVER_SECTION("1" #order)), used)) const NetDriverInit       \
      routine##_driver_entry = routine

constexpr uint32_t kGlueDescriptors = 6, kGlueInterfaces = 5;

typedef void (*EtherLinkRoutine)(NetInterface* interface, int32_t state);
struct EtherLinkCallback {
  EtherLinkRoutine routine;
  EtherLinkCallback* next;
};

// A stack receive buffer on its way through the device.
struct EtherReceiveDescriptor {
  EtherReceiveDescriptor* next;
  NetPacket* packet;
  uint8_t* data;
  uint32_t length;  // what was posted
};

constexpr uint32_t kGlueBusySend = 1, kGlueBusyEvents = 2;

struct EtherGlueRecord {
  void* context;
  NetDriverDescriptor* descriptor;
  Error (*postReceive)(void*, uint32_t, MessageBuffer*, NetDeviceCallback, uint32_t);
  Error (*transmit)(void*, uint32_t, NetDeviceCallback, uint32_t, MessageBuffer*);
  Error (*getObject)(void*, Object*);
  Error (*handleEvents)(void*);
  EtherGlueRecord* self;
  NetDeviceInfo* info;
  NetDeviceDescription* description;
  NetInterface* interface;
  MessageBuffer inlineDescriptor;
  MessageBuffer* descriptors;
  uint32_t descriptorCount;
  uint32_t nextDescriptor;
  Object activity, deviceObject;
  uint32_t receiveTarget, receivePosted;
  EtherReceiveDescriptor* freeDescriptors;
  EtherReceiveDescriptor* currentReceive;
  uint32_t busy;
  uint16_t configurationFlags;
  uint32_t buffersPerRequest;
  EtherLinkCallback* linkCallbacks;
  uint32_t lastLinkState;
};

struct EtherGlueState {
  NetDriverDescriptor descriptors[kGlueDescriptors];
  uint32_t descriptorsUsed;
  EtherGlueRecord records[kGlueInterfaces];
  uint32_t interfaces;
  uint32_t largestReceiveAlignment, largestTransmitAlignment;
};
extern EtherGlueState EtherGlue;
// Forgets every interface record (host tests start each case from nothing).
void etherGlueReset();

Error SetupInterfaces();
void etherGluePollLinks();
uint32_t etherGlueRefillAll();
int32_t etherGlueAddLinkCallback(NetInterface* interface, EtherLinkRoutine routine);
int32_t etherGlueRemoveLinkCallback(NetInterface* interface, EtherLinkRoutine routine);
int32_t etherGlueSetFlags(NetInterface* interface, uint32_t flags);
int32_t etherGlueGetSettings(NetInterface* interface, uint32_t* flags, uint32_t* unused,
                             uint32_t* buffers);
void* etherGlueFindRecord(NetInterface* interface);
int32_t etherGlueInterfaceNumber(NetInterface* interface);
void etherGlueApplyDefaultRoute();

// The interface's driver operations.
int32_t etherGlueOpen(NetInterface* interface);
int32_t etherGlueClose(NetInterface* interface);
int32_t etherGlueSend(NetInterface* interface, uint8_t* data, uint32_t length, int32_t last);
int32_t etherGlueReceive(NetInterface* interface, uint8_t** data, uint32_t* length,
                         NetPacket** packet);
void etherGlueFreeReceiveBuffer(NetInterface* interface, void* buffer);
int32_t etherGlueIoctl(NetInterface* interface, int32_t command, void* addresses, int32_t count);
int32_t etherGlueGetPhysicalAddress(NetInterface* interface, uint8_t* out);

// The device's completions.
void etherGlueReceiveDone(uint32_t descriptor, int32_t length, void* owner);
void etherGlueSendComplete(uint32_t argument, int32_t length, void* owner);
// The interrupt job's handler (argument: the record).
void etherGlueInterrupt(uint32_t record);

// DHCP and link-local addresses (dhcp_glue.cpp): the link callback of DHCP interfaces, their
// configuration callback (the client's result for address slot 0) and the result routine of
// the link-local candidates' probes.
void dhcpLinkEvent(NetInterface* interface, int32_t state);
void etherGlueDhcpEvent(NetInterface* interface, int32_t error, int32_t slot);
int32_t etherGlueAutoIpResult(NetInterface* interface, uint32_t address, int32_t result,
                              uint32_t* argument);

constexpr int32_t kGlueIoctlMulticastList = 0x800, kGlueIoctlAllMulticast = 0x1000;
