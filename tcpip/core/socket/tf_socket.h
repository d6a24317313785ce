#pragma once
// The socket layer of the stack: the socket record, the descriptor table, the lookup tree of
// bound sockets, the per-socket queues and owner notification, datagram (UDP and raw)
// delivery, and the socket calls that the server's client manager and the stack's own users
// (the DHCP client, the glue) make.
//
// Ports and addresses in the socket record and in every call below are host-order numbers (the
// lower half hands them over as read from the headers); socket addresses passed in and out of
// the calls are 16-byte records in network order.
#include <stdint.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/tf_upper.h"

struct SocketMembership {
  NetInterface* interface;
  uint32_t group;
};

typedef void (*TfSocketCallback)(int32_t descriptor, int32_t events);
typedef void (*TfSocketCallbackArg)(int32_t descriptor, uint32_t argument, int32_t events);

struct StackSocket {
  StackSocket* treeGreater;
  NetInterface* multicastInterface;
  uint16_t stateFlags;
  uint16_t optionFlags;
  uint32_t remoteAddress;
  uint32_t localAddress;
  NetInterface* boundInterface;
  uint16_t remotePort;
  uint16_t localPort;
  uint32_t treeKey;
  uint32_t sendQueueBytes;
  uint32_t sendBufferSize;
  uint32_t sendLowWater;
  uint16_t sendQueueLimit;
  uint16_t sendQueueCount;
  uint32_t receiveQueueBytes;
  uint32_t receiveBufferSize;
  uint32_t receiveLowWater;
  uint16_t receiveQueueLimit;
  uint16_t receiveQueueCount;
  uint32_t urgentMark;
  NetPacket* receiveHead;
  NetPacket* receiveTail;
  NetPacket* sendHead;
  NetPacket* sendTail;
  StackSocket* chainNext;
  StackSocket* chainPrev;
  StackSocket* parentListener;
  StackSocket* treeParent;
  StackSocket* treeLess;
  StackSocket* listNext;
  StackSocket* listPrev;
  TfSocketCallback eventCallback;
  TfSocketCallbackArg eventCallbackWithArg;
  uint32_t eventCallbackArg;
  void* selectRecord;
  TfWaitQueue sendWaiters;
  TfWaitQueue receiveWaiters;
  TfWaitQueue closeWaiters;
  TfLock lock;
  RouteCache routeCache;
  uint32_t routingId;
  SocketMembership* memberships;
  uint16_t membershipCount;
  uint16_t membershipCapacity;
  volatile int32_t references;
  uint16_t descriptor;
  uint16_t listenBacklog;
  uint16_t queuedConnections;
  uint16_t lingerSeconds;
  uint16_t selectEvents;
  uint16_t receiveError;
  uint16_t sendError;
  uint16_t callbackEvents;
  uint16_t sendAppendSize;
  uint16_t receiveCopyFraction;
  uint16_t routingGroups;
  uint16_t treeMode;
  uint16_t multicastIndex;
  uint8_t protocol;
  uint8_t treeColour;
  uint8_t family;
  uint8_t bindFlags;
  uint8_t listIndex;
  uint8_t inChain;
  uint8_t ttl;
  uint8_t multicastTtl;
  uint8_t multicastLoop;
  uint8_t tos;
  uint8_t receiveOptions;
  uint8_t ipOptions[40];
  uint8_t ipOptionsLength;
  // The last ICMP error about a datagram of this socket: recorded always; only a socket that
  // the error plainly concerns (a connected one whose peer it names) also gets it as its error.
  uint8_t icmpPending;
  uint8_t icmpType;
  uint8_t icmpCode;
  uint32_t icmpSender;
};
static_assert(sizeof(void*) != 4 || sizeof(StackSocket) <= 288, "a socket fits its record kind");

enum : uint16_t {  // stateFlags
  TF_SS_IN_TABLE = 0x0001,
  TF_SS_IN_TREE = 0x0002,
  TF_SS_CONNECTED = 0x0004,
  TF_SS_CLOSED = 0x0010,
  TF_SS_BOUND = 0x0020,
  TF_SS_NONBLOCKING = 0x0080,
  TF_SS_NO_RECEIVE = 0x0100,
  TF_SS_NO_SEND = 0x0200,
  TF_SS_CALLBACK_ARG = 0x1000,
  TF_SS_LISTENING = 0x2000,
};
enum : uint16_t {  // optionFlags
  TF_SO_REUSEADDR = 0x0004,
  TF_SO_KEEPALIVE = 0x0008,
  TF_SO_DONTROUTE = 0x0010,
  TF_SO_BROADCAST = 0x0020,
  TF_SO_LINGER = 0x0080,
  TF_SO_OOBINLINE = 0x0100,
  TF_SO_HDRINCL = 0x0800,
};
enum : uint16_t {  // tree and lookup flags
  TF_TREE_REUSE = 0x0004,
  TF_TREE_PICK_ON_REFUSAL = 0x0800,
  TF_TREE_MODE_MASK = 0x3000,
  TF_TREE_LOCK_HELD = 0x4000,
  TF_TREE_KEEP_LOCK = 0x8000,
  TF_LOOKUP_NO_ANY = 0x4000,
  TF_LOOKUP_CHAIN_HEAD = 0x8000,
};
enum : uint16_t { TF_NO_DESCRIPTOR = 0x7FFF, TF_RAW_PORT = 0x7FFF, TF_ANY_PORT = 0xFFFF };
enum : int32_t {
  TF_EBADF = 209,
  TF_ENOMEM_TEMP = 212,
  TF_ENOTUSERBUF = 214,
  TF_EMFILE = 224,
  TF_EOPNOTSUPP = 245,
  TF_EADDRINUSE = 248,
  TF_ENETUNREACH = 251,
  TF_EISCONN = 256,
  TF_ENOTCONN = 257,
  TF_ESHUTDOWN = 258,
};

// Socket table and lookup.
struct TfSocketCounts {
  uint32_t sockets;
  uint32_t socketLimit;
  uint32_t tcpSockets;
  uint32_t tcpLimit;
};
extern TfSocketCounts tfSocketCounts;
uint32_t tfSocketTableSize(void);
uint32_t tfSocketTableError(void);
uint16_t tfSocketDescriptorError(int32_t descriptor);
StackSocket* tfSocketAlloc(uint8_t protocol, int32_t* error);
void tfSocketCountRelease(void);
void tfSocketFree(StackSocket* socket);
uint16_t tfDescriptorAlloc(StackSocket* socket);
void tfDescriptorFree(StackSocket* socket);
StackSocket* tfSocketFromDescriptor(int32_t descriptor);
StackSocket* tfSocketFromDescriptorAddr(int32_t descriptor, const uint8_t* address, uint32_t length,
                                        int32_t* error);
StackSocket* tfSocketFromDescriptorFamily(int32_t descriptor, const uint8_t* address,
                                          uint32_t length, int32_t* error);
int32_t tfSocketFinishAddr(StackSocket* socket, int32_t descriptor, uint8_t* address, int32_t error,
                           int32_t result, int32_t which);
void tfSocketSetError(int32_t descriptor, int32_t error);
void tfSocketRelease(StackSocket* socket);  // drops a reference and the lock
int32_t tfSocketQueueSend(StackSocket* socket, NetPacket* packet, uint32_t length, int32_t flags);
// The datagram output of raw sockets: a header of the socket's own (header length below 20
// bytes: 214; a zero identification filled; its identification and fragment field kept) or
// one built here with the socket's IP options, protocol and TTL (the multicast TTL for a
// group); the route step with the socket's cache; a multicast copy to the loopback when the
// socket loops multicast back; the ICMP socket counters.  Consumes the packet.
int32_t tfIpSocketSend(StackSocket* socket, NetPacket* packet, uint32_t destination);
int32_t tfSocketRoute(StackSocket* socket, uint32_t* destination);
int32_t tfSocketBindInsert(StackSocket* socket, uint16_t flags);
int32_t tfSocketUnbind(StackSocket* socket, uint16_t flags);
int32_t tfSocketRebind(StackSocket* socket, uint32_t local_address, uint16_t local_port,
                       uint32_t remote_address, uint16_t remote_port, uint16_t flags);
uint16_t tfPickEphemeralPort(StackSocket* socket, uint16_t flags);
void tfSocketTreeLock(void);
void tfSocketTreeUnlock(void);
// The next member of a same-key chain, locked and referenced, when `current` is still bound;
// `current`'s reference and lock are dropped either way.
StackSocket* tfSocketChainNext(StackSocket* current);
int32_t tfSocketIsMember(StackSocket* socket, uint32_t group);

// UDP and raw delivery.
struct TfUdpStats {
  TfCounter64 delivered;
  uint32_t noPorts;
  uint32_t inErrors;
  TfCounter64 sent;
};
extern TfUdpStats tfUdpStats;
int32_t tfUdpOutput(StackSocket* socket, NetPacket* packet);
void tfUdpCacheDrop(StackSocket* socket);

// Socket calls.
struct TfIoVec {
  void* base;
  uint32_t length;
};
struct TfMsgHdr {
  void* name;
  uint32_t nameLength;
  TfIoVec* vector;
  int32_t count;
  void* control;
  uint32_t controlLength;
  uint32_t flags;
};
int32_t tfSendMsg(int32_t descriptor, const TfMsgHdr* message, int32_t flags);
int32_t tfRecvMsg(int32_t descriptor, TfMsgHdr* message, int32_t flags);
int32_t tfSocket(int32_t family, int32_t type, int32_t protocol);
int32_t tfBind(int32_t descriptor, const uint8_t* address, int32_t length);
int32_t tfConnect(int32_t descriptor, const uint8_t* address, int32_t length);
int32_t tfSend(int32_t descriptor, const void* data, int32_t length, int32_t flags);
int32_t tfSendTo(int32_t descriptor, const void* data, int32_t length, int32_t flags,
                 const uint8_t* address, int32_t address_length);
int32_t tfRecv(int32_t descriptor, void* buffer, int32_t length, int32_t flags);
int32_t tfRecvFrom(int32_t descriptor, void* buffer, int32_t length, int32_t flags,
                   uint8_t* address, int32_t* address_length);
int32_t tfClose(int32_t descriptor);
int32_t tfGetSockName(int32_t descriptor, uint8_t* address, int32_t* length);
int32_t tfGetPeerName(int32_t descriptor, uint8_t* address, int32_t* length);
int32_t tfSetSockOpt(int32_t descriptor, int32_t level, int32_t option, const void* value,
                     int32_t length);
int32_t tfGetSockOpt(int32_t descriptor, int32_t level, int32_t option, void* value,
                     int32_t* length);
int32_t tfIoctl(int32_t descriptor, int32_t request, void* argument);
int32_t tfGetSocketError(int32_t descriptor);
int32_t tfSocketSelect(int32_t descriptor, void* record, int32_t events);
int32_t tfSocketSelectCancel(int32_t descriptor, int32_t events);
int32_t tfSetSocketCallback(int32_t descriptor, TfSocketCallback function, int32_t events);
int32_t tfSetSocketCallbackArg(int32_t descriptor, TfSocketCallbackArg function, uint32_t argument,
                               int32_t events);
int32_t tfShutdown(int32_t descriptor, int32_t how);
int32_t tfListen(int32_t descriptor, int32_t backlog);
int32_t tfAccept(int32_t descriptor, uint8_t* address, int32_t* length);
NetPacket* tfGetUserBuffer(uint32_t size, uint32_t alignment, uint8_t** data);
int32_t tfFreeUserBuffer(NetPacket* buffer);
int32_t tfSendUserBuffer(int32_t descriptor, NetPacket* buffer, int32_t length, int32_t flags);
int32_t tfSendToUserBuffer(int32_t descriptor, NetPacket* buffer, int32_t length, int32_t flags,
                           const uint8_t* address, int32_t address_length);
int32_t tfRecvFromUserBuffer(int32_t descriptor, NetPacket** buffer, uint8_t** data, int32_t length,
                             int32_t flags, uint8_t* address, int32_t* address_length);

// Socket address helpers (network order records of 16 bytes).
void tfSocketAddressPut(uint8_t* address, uint16_t port, uint32_t ip);

// Interface, route and buffer calls.
int32_t tfNetIfSetMtu(NetInterface* interface, uint32_t mtu);
// A configured slot's directed broadcast on a link that resolves addresses, else its netmask.
int32_t tfNetIfGetMaskOrBroadcast(NetInterface* interface, uint32_t* address, int32_t slot);
// A configured slot's prefix length; 247 for a family other than 2.
int32_t tfNetIfGetPrefixLength(NetInterface* interface, uint8_t* length, int32_t family,
                               int32_t slot);
// A configured slot's address as a 16-byte socket address (zeroed, the family set first).
int32_t tfNetIfGetSockaddr(NetInterface* interface, uint8_t* sockaddr, int32_t family,
                           int32_t slot);
// Slot 0's address (the loopback interface's too) as a socket address; family 2 only (222),
// 202 when the slot holds none.
int32_t tfNetIfAddressSockaddr(uint8_t* sockaddr, NetInterface* interface, int32_t family);
// Copies the 16-byte name of the interface of that index into buffer and answers buffer, or
// null; the code (222 without a buffer, 206 for an unknown index, else 0) goes to the table's
// error word (tfSocketTableError).
char* tfNetIfIndexToName(int32_t index, char* buffer);
// Gives a slot that was configured to keep its address without routes (address flag 0x20)
// its address and netmask and finishes its configuration: 222 for a slot above 3, 201 without
// that flag, 237 when the slot is already configured.  The short form sets slot 0.
int32_t tfNetIfSetAddress(NetInterface* interface, uint32_t address, uint32_t netmask,
                          int32_t slot);
int32_t tfNetIfSetAddress(NetInterface* interface, uint32_t address, uint32_t netmask);
int32_t tfNetIfGetMtu(NetInterface* interface, uint32_t* mtu);
int32_t tfNetIfSetContext(NetInterface* interface, void* context);
void* tfNetIfGetContext(NetInterface* interface);
int32_t tfRouteAddPrefix(NetInterface* interface, const uint8_t* destination, uint32_t prefix,
                         const uint8_t* gateway, uint32_t hops, uint8_t source, uint16_t extra);
int32_t tfRouteSetDefault(NetInterface* interface, uint32_t gateway, uint8_t source);
int32_t tfRouteDeleteDefault(uint32_t gateway);
int32_t tfRouteAddMulticast(NetInterface* interface, uint32_t group, uint32_t netmask, uint16_t slot);
int32_t tfRouteAddMulticastDefault(NetInterface* interface, uint16_t slot);
uint8_t* tfGetDriverBuffer(NetPacket** packet, uint32_t size, uint32_t alignment);
void* tfGetSmallBuffer(uint32_t size);

// IGMP and multicast membership.
struct TfIgmpStats {
  uint32_t received;
  uint32_t dropped;  // too short, from the loopback interface or with a bad checksum
  uint32_t sent;
};
extern TfIgmpStats tfIgmpStats;
int32_t tfIgmpJoin(StackSocket* socket, uint32_t group, NetInterface* interface, uint16_t index);
int32_t tfIgmpLeave(StackSocket* socket, uint32_t group, NetInterface* interface);
int32_t tfIgmpIsMember(StackSocket* socket, uint32_t group);
int32_t tfIgmpSetOption(StackSocket* socket, int32_t option, const void* value, int32_t length);
int32_t tfIgmpGetOption(StackSocket* socket, int32_t option, void* value, int32_t* length);
void tfIgmpDropMemberships(StackSocket* socket);
int32_t tfLinkEthDixMulticast(NetInterface* interface, uint32_t group, int32_t operation, void* argument);
int32_t tfNetIfSetTransmitQueue(NetInterface* interface, int32_t entries);
