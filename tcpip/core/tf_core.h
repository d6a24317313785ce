#pragma once
// Records, settings and calls of the protocol core's lower half: OS layer, timers, random
// numbers, locks and lists, the allocator and stack start, interfaces, the device path, the
// link layers, routing, ARP, IPv4 with fragments and checksums, and ICMP.
#include <stddef.h>
#include <stdint.h>

#include "tcpip/core/tf_port.h"

// ---------------------------------------------------------------------------------------------
// Stack error codes: 0, or 200 plus a BSD errno number; 301-304 for conditions ICMP reports.
enum : int32_t {
  TF_OK = 0,
  TF_EPERM = 201,
  TF_ENOENT = 202,
  TF_EIO = 205,
  TF_ENXIO = 206,
  TF_EINVAL = 222,
  TF_ENOSPC = 228,
  TF_EWOULDBLOCK = 235,
  TF_EINPROGRESS = 236,
  TF_EALREADY = 237,
  TF_EDESTADDRREQ = 239,
  TF_EMSGSIZE = 240,
  TF_EPROTOTYPE = 241,
  TF_ENOPROTOOPT = 242,
  TF_EPROTONOSUPPORT = 243,
  TF_EAFNOSUPPORT = 247,
  TF_EADDRNOTAVAIL = 249,
  TF_ENETDOWN = 250,
  TF_ENOBUFS = 255,
  TF_EHOSTDOWN = 264,
  TF_EHOSTUNREACH = 265,
  TF_ICMP_UNREACH_OTHER = 301,
  TF_ICMP_SOURCE_QUENCH = 302,
  TF_ICMP_TTL_EXCEEDED = 303,
  TF_ICMP_REASSEMBLY_EXCEEDED = 304,
};
// Codes of the device and link paths that the table above does not name.
enum : int32_t { TF_EHEADER = 212, TF_EIPHDR = 214, TF_ENORESOLVE = 219 };

constexpr uint32_t TF_INFINITE = 0x7FFFFFFF;

// 64-bit statistics counter: a high and a low word.
struct TfCounter64 {
  uint32_t high;
  uint32_t low;
};
void tfCounterAdd(TfCounter64* counter, uint32_t amount);
inline uint64_t tfCounterValue(const TfCounter64& c) {
  return (static_cast<uint64_t>(c.high) << 32) | c.low;
}

// ---------------------------------------------------------------------------------------------
// OS layer: reports, heap, static buffer classes, events.
[[noreturn]] void tfOsFatal(const char* function, const char* message);
void tfOsWarning(const char* function, const char* message);
void* tfOsHeapAlloc(uint32_t size);
void tfOsHeapFree(void* block);

struct StaticBufferClass {
  uint32_t blockSize;
  uint32_t minimumCount;
  uint32_t carveLimit;
  uint32_t carvedCount;
  uint32_t freeCount;
  void* freeList;
};
constexpr uint32_t TF_STATIC_CLASSES = 9;
constexpr uint32_t TF_STATIC_AREA_BYTES = 0xA0000;
constexpr uint32_t TF_STATIC_HEADER = 8;

struct TfStaticAllocator {
  StaticBufferClass classes[TF_STATIC_CLASSES];
  uint32_t pageSize;
  uint32_t lineSize;
  void (*freeHook)(void* block);
  uint8_t* area;  // TF_STATIC_AREA_BYTES of the server's data
};
extern TfStaticAllocator tfStaticState;

void tfStaticInit(void);
void initialize_buffer_allocator(void);
void* tfStaticAlloc(uint32_t size, uint32_t* usable);
void tfStaticFree(void* block);
int32_t tfStaticSetFreeHook(void (*hook)(void* block));
int32_t tfKernelCreateEvent(uint32_t* event);
int32_t tfKernelPendEvent(uint32_t event);
int32_t tfKernelTaskPostEvent(uint32_t event);

// ---------------------------------------------------------------------------------------------
// Locks, wait queues and lists.
struct TfSemaphoreSlot {
  uint32_t semaphore;
  TfSemaphoreSlot* next;
};
static_assert(sizeof(TfSemaphoreSlot) == 8);

struct TfLock {
  volatile uint32_t count;
  TfSemaphoreSlot* slot;
  uint8_t hasSemaphore;
};

struct TfWaitQueue {
  TfSemaphoreSlot* slot;
  uint16_t result;
  uint8_t waiters;
  uint8_t pending;
};

void tfLockInitPool(void);
void tfLock(TfLock* lock);
void tfUnlock(TfLock* lock);
int32_t tfLockWait(TfLock* lock, int32_t block);
void tfLockRelease(TfLock* lock);
uint16_t tfWaitQueueWait(TfWaitQueue* queue, TfLock* lock);
void tfWaitQueuePost(TfWaitQueue* queue, TfLock* lock, uint16_t value);

struct TfListNode {
  TfListNode* next;
  TfListNode* prev;
};
struct TfList {
  TfListNode* first;  // the head is the ring's sentinel: {first, last} stand for {next, prev}
  TfListNode* last;
  uint32_t count;
};
void tfListInit(TfList* list);
void tfListPushFront(TfList* list, TfListNode* node);
void tfListAppend(TfList* list, TfListNode* node);
void tfListInsertBefore(TfList* list, TfListNode* before, TfListNode* node);
void tfListRemove(TfListNode* node, TfList* list);
void tfListReplace(TfListNode* old_node, TfListNode* new_node);
TfListNode* tfListFind(TfList* list, int32_t (*match)(TfListNode* node, void* key), void* key);
void tfListFreeAll(TfList* list);

// ---------------------------------------------------------------------------------------------
// Timers and the stack clock.
struct StackTimer;
typedef void (*TfTimerRoutine)(StackTimer* timer, uint32_t* first, uint32_t* second);
typedef void (*TfTimerRelease)(StackTimer* timer);

enum : uint8_t {
  TF_TIMER_PERIODIC = 0x01,
  TF_TIMER_SUSPENDED = 0x02,  // a call flag only: starts the timer suspended
  TF_TIMER_CALLER_RECORD = 0x04,
  TF_TIMER_ON_LIST = 0x08,
  TF_TIMER_RUNNING = 0x10,
};

struct StackTimer {
  StackTimer* next;
  TfTimerRoutine routine;
  TfTimerRelease release;
  uint32_t first;
  uint32_t second;
  uint32_t start;
  uint32_t period;
  uint16_t pendingReleases;
  uint8_t flags;
  uint8_t expired;
  uint8_t cancelled;
  uint8_t suspended;
};
static_assert(sizeof(StackTimer) <= 36, "a timer fits its record kind");

struct TfClock {
  uint32_t now;
  uint32_t tickPeriod;
  uint32_t wraps;
};
extern TfClock tfClock;

StackTimer* tfTimerStart(StackTimer* timer, TfTimerRoutine routine, TfTimerRelease release,
                         const uint32_t* first, const uint32_t* second, uint32_t period,
                         uint8_t flags);
StackTimer* tfTimerStartSimple(TfTimerRoutine routine, const uint32_t* first,
                               const uint32_t* second, uint32_t period, uint8_t flags);
void tfTimerRestart(StackTimer* timer, uint32_t period);
uint32_t tfTimerRemaining(const StackTimer* timer);
void tfTimerCancel(StackTimer* timer);
void tfTimerTick(void);
void tfTimerRunDue(void);
void tfTimerSetPassLimit(uint32_t limit);
void tfTimerReset(void);

// ---------------------------------------------------------------------------------------------
// Random numbers.  The shift-register pair is cheap and stirred by time: enough for jitter.
// Everything an attacker must not guess (sequence numbers, ports, transaction ids,
// challenges) comes from tfRandomSecure, a ChaCha20 stream keyed from the port's entropy.
struct TfRandomState {
  uint16_t x;
  uint16_t y;
};
extern TfRandomState tfRandomState;
void tfRandomSeed(uint16_t a, uint16_t b);
void tfRandomStep(void);
uint32_t tfRandom(void);
void tfRandomSecureInit(void);
void tfRandomSecureBytes(void* buffer, uint32_t length);
uint32_t tfRandomSecure(void);
uint64_t tfSipHash24(const uint32_t key[4], const uint8_t* data, uint32_t length);
void tfChaCha20Block(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3],
                     uint8_t out[64]);
void tfMixStep(uint16_t* a_register, uint16_t* b_register, uint16_t a, uint16_t b);

// ---------------------------------------------------------------------------------------------
// Packets.
struct NetInterface;
struct RouteEntry;
struct LinkLayer;

struct PacketDataBlock {
  void* ownerSocket;
  NetInterface* ownerInterface;
  void* driverBuffer;
  RouteEntry* route;
  uint8_t linkAddress[6];
  uint8_t pad0[2];
  uint8_t* start;
  uint8_t* end;
  volatile uint32_t references;
  uint16_t protocolTag[2];
  uint16_t blockFlags;
  uint8_t protocolBytes[2];
  uint32_t protocolWord;
  uint32_t requestedSize;
  uint32_t addressWords[2];
  void* freeCallback;
  TfList attachedRecords;
};
static_assert(sizeof(PacketDataBlock) == 76, "the data-block header is 76 bytes");

enum : uint16_t {
  TF_BLOCK_FREE_CALLBACK = 0x0010,
  TF_BLOCK_SOCKET_SEND = 0x0020,
  TF_BLOCK_DRIVER_BUFFER = 0x0040,
  TF_BLOCK_LINK_HEADER_VALID = 0x0400,
  TF_BLOCK_SOCKET_REFERENCE = 0x0800,
  TF_BLOCK_RECYCLE = 0x1000,
};

struct NetPacket {
  NetPacket* nextSegment;
  uint8_t* data;
  uint32_t segmentLength;
  uint32_t totalLength;
  int32_t extraSegments;
  PacketDataBlock* shared;
  NetPacket* nextPacket;
  NetInterface* interface;
  NetInterface* loopInterface;
  uint32_t protocolStamp;
  uint16_t flags;
  uint16_t destFlags;
  uint16_t moreFlags;
  uint16_t addressIndex;
  uint8_t ipHeaderLength;
  uint8_t linkProtocol;
};
static_assert(sizeof(NetPacket) <= 52, "a descriptor fits its record kind");

enum : uint16_t {  // destFlags
  TF_DEST_UNICAST = 0x0001,
  TF_DEST_LINK_BROADCAST = 0x0002,
  TF_DEST_LINK_MULTICAST = 0x0004,
  TF_DEST_ROUTED = 0x0008,
  TF_DEST_THIS_HOST = 0x0010,
  TF_DEST_IP_BROADCAST = 0x0020,
  TF_DEST_IP_MULTICAST = 0x0040,
  TF_DEST_FORWARD = 0x0080,
  TF_DEST_DELIVER = 0x0100,
  TF_DEST_ROUTE_BOUND = 0x0200,
  TF_DEST_INTERFACE_CHOSEN = 0x0400,
  TF_DEST_LINK_KNOWN = 0x0800,
};
enum : uint16_t {  // moreFlags
  TF_MORE_NEXT_HOP_KEY = 0x0008,
  TF_MORE_ROOM_BEFORE = 0x0010,
  TF_MORE_HEADER_BUILT = 0x0040,  // the sender built the IPv4 header: its identification and
                                  // fragment field stay (tfIpSocketSend, a socket's own header)
  TF_MORE_BIND_ONLY = 0x2000,
  TF_MORE_KEEP_ZERO_SOURCE = 0x4000,
  TF_MORE_NO_GATHER = 0x8000,
};
enum : uint8_t { TF_LINK_IPV4 = 0, TF_LINK_PPP_IP = 1, TF_LINK_ARP = 2, TF_LINK_PPP_CONTROL = 3 };

// Allocator: raw buffers, record kinds, packets.
enum : uint32_t {
  TF_RECORD_TIMER = 0,
  TF_RECORD_PACKET = 1,
  TF_RECORD_ROUTE = 2,
  TF_RECORD_SOCKET = 3,
  TF_RECORD_TCP_SOCKET = 4,
};
extern const uint32_t tfRecordSizes[5];

void* tfHeapAlloc(uint32_t size);
int32_t tfMemoryTrim(uint32_t minimum, uint32_t maximum);
void* tfRawAlloc(uint32_t size);
void tfRawFree(void* buffer);
uint32_t tfRawClassOf(uint32_t size);  // 0 when the size has no class
void* tfRecordAlloc(uint32_t kind);
void tfRecordFree(void* record, uint32_t kind);
uint32_t tfMemoryCachedBytes(void);
NetPacket* tfPacketAlloc(uint32_t leading, uint32_t size, uint16_t flags);
NetPacket* tfPacketDuplicate(NetPacket* segment);
NetPacket* tfPacketDuplicateChain(NetPacket* packet);
void tfPacketFreeSegment(NetPacket* segment, int32_t lockHeld);
void tfPacketFree(NetPacket* packet);
void tfPacketFreeQueue(NetPacket* packet);
int32_t tfPacketCopy(NetPacket* source, NetPacket* destination);

// Packet data operations and the Internet checksum.
void tfPacketTrimTo(NetPacket* packet, uint32_t length);
void tfPacketTrimFront(NetPacket* packet, uint32_t bytes);
int32_t tfPacketAppendZeros(NetPacket* packet, uint32_t bytes);
int32_t tfPacketMakeRoom(NetPacket** packet, uint32_t header_bytes, uint32_t front_room,
                         uint32_t tail_room);
uint32_t tfPacketCopyOut(const NetPacket* packet, uint32_t offset, void* out, uint32_t length);
uint16_t tfPacketChecksum(const NetPacket* packet, uint32_t length, const uint8_t* pseudo,
                          int32_t use_pseudo);
constexpr uint8_t kIpProtocolTcp = 6, kIpProtocolUdp = 17;
// The checksum of a TCP or UDP segment of `length` bytes (header and data) over its IPv4
// pseudo-header, built apart so that the IP header stays untouched.
uint16_t tfTransportChecksum(const NetPacket* packet, uint32_t source, uint32_t destination,
                             uint8_t protocol, uint32_t length);
uint16_t tfChecksumAdd(uint16_t checksum, uint16_t delta);
uint32_t tfChecksumCore(uint32_t halfwords, const uint8_t* address, uint32_t sum);
// The Internet checksum of `length` bytes of a chain, starting from a partial sum (a cached
// pseudo-header sum, for example).
uint16_t tfPacketChecksumFrom(const NetPacket* packet, uint32_t length, uint32_t initial);
uint16_t tfIpHeaderChecksum(const uint8_t* header);

// ---------------------------------------------------------------------------------------------
// Link layers.
struct LinkLayer {
  int32_t (*addressOpen)(NetInterface* interface, int32_t index, int32_t command);
  int32_t (*close)(NetInterface* interface);
  int32_t (*send)(NetPacket* packet);
  int32_t (*receive)(NetInterface* interface, NetPacket* packet);
  int32_t (*control)(NetInterface* interface, int32_t code, void* argument);
  int32_t (*error)(NetInterface* interface, int32_t code);
  int32_t (*resolve)(NetPacket* packet);
  void (*flush)(NetInterface* interface, uint32_t address, uint32_t netmask);
  int32_t (*announce)(NetInterface* interface, int32_t index, uint32_t address, int32_t flags);
  int32_t (*multicastMap)(NetInterface* interface, uint32_t group, uint8_t* link_address);
  int32_t (*deviceSend)(NetPacket* packet);
  int32_t (*notify)(NetInterface* interface, int32_t event);
  LinkLayer* next;
  uint16_t flags;
  uint8_t broadcastAddress[6];
  char name[16];
  uint16_t mtu;
  uint8_t headerLength;
  uint8_t addressLength;
};

enum : uint16_t {
  TF_LINKF_POINT_TO_POINT = 0x0100,
  TF_LINKF_RESOLVES = 0x0200,
  TF_LINKF_BROADCAST = 0x0400,
  TF_LINKF_BYPASS_QUEUE = 0x0800,
  TF_LINKF_NO_TRANSMIT_QUEUE = 0x1000,
  TF_LINKF_PPP = 0x2000,
  TF_LINKF_ALIGN = 0x4000,
  TF_LINK_NULL_FLAGS = 0x0404,
  TF_LINK_ETHDIX_FLAGS = 0xC600,
  TF_LINK_PPP_FLAGS = 0x3101,
};

// Registers a link layer by name (or finds the one registered): `fill` sets a new record's
// flags and slots.
LinkLayer* tfLinkRegister(const char* name, void (*fill)(LinkLayer* link));
LinkLayer* tfLinkNullRegister(void);
LinkLayer* tfLinkEthDixRegister(void);
int32_t tfLinkLayerIsRegistered(const LinkLayer* link);
int32_t tfLinkSetConfigured(NetInterface* interface, int32_t index, int32_t command);
int32_t tfLoopbackStart(void);
int32_t tfLinkNullReceive(NetInterface* interface, NetPacket* packet);
int32_t tfLinkNullDeviceSend(NetPacket* packet);
int32_t tfLinkEthDixSend(NetPacket* packet);
int32_t tfLinkEthDixReceive(NetInterface* interface, NetPacket* packet);
int32_t tfLoopbackDriverSend(NetInterface* interface, uint8_t* data, uint32_t length,
                             int32_t last);
int32_t tfLoopbackDriverReceive(NetInterface* interface, uint8_t** data, uint32_t* length,
                                NetPacket** packet);
int32_t tfStreamLoopDriverSend(NetInterface* interface, uint8_t* data, uint32_t length,
                               int32_t last);
// Delivers the frames the loopback drivers queued, each up its interface's link layer, until
// none is left; answers how many.  Called where the caller holds no stack lock: the end of a
// device receive, of a timer pass and of every socket call.  A call made while another
// delivery runs returns at once (that one takes the newcomers too).
uint32_t tfLoopbackDeliver(void);
// Frames queued on loopback drivers and not yet delivered.
uint32_t tfLoopbackPending(void);
// Most frames one interface's loopback queue holds.
constexpr uint32_t TF_LOOP_QUEUE_LIMIT = 512;

// ---------------------------------------------------------------------------------------------
// Network interfaces.
typedef int32_t (*TfDriverOpen)(NetInterface* interface);
typedef int32_t (*TfDriverClose)(NetInterface* interface);
typedef int32_t (*TfDriverSend)(NetInterface* interface, uint8_t* data, uint32_t length,
                                int32_t last);
typedef int32_t (*TfDriverReceive)(NetInterface* interface, uint8_t** data, uint32_t* length,
                                   NetPacket** packet);
typedef void (*TfDriverFreeReceive)(NetInterface* interface, void* buffer);
typedef int32_t (*TfDriverIoctl)(NetInterface* interface, int32_t code, void* argument,
                                 int32_t length);
typedef int32_t (*TfDriverGetPhysical)(NetInterface* interface, uint8_t* buffer);

struct TfDhcpHooks {
  int32_t (*operation)(NetInterface* interface, int32_t command, int32_t index);
  void* replyHandler;
  void* configurationCallback;
};

struct NetInterfaceIpStats {
  TfCounter64 delivered;
  uint32_t headerErrors;
  uint32_t addressErrors;
  uint32_t noRoutes;
  uint32_t forwarded;
  uint32_t sent;
  uint32_t reassemblyRequests;
  uint32_t reassemblyOk;
  uint32_t reassemblyFailures;
  uint32_t fragmentsOk;
  uint32_t fragmentFailures;
  uint32_t fragmentsCreated;
  uint32_t discards;
  uint32_t ownSource;  // datagrams from the wire that claimed one of our own addresses
};

struct NetInterface {
  NetInterface* prev;
  NetInterface* next;
  NetInterface* hashNext;
  TfDriverOpen driverOpen;
  TfDriverClose driverClose;
  TfDriverSend driverSend;
  TfDriverSend savedDriverSend;
  TfDriverReceive driverReceive;
  TfDriverFreeReceive driverFreeReceive;
  TfDriverIoctl driverIoctl;
  void (*transmitReady)(NetInterface* interface);
  TfDriverGetPhysical driverGetPhysical;
  TfDhcpHooks dhcpHooks;
  TfDhcpHooks bootpHooks;
  NetPacket* assembly;
  NetPacket* sendQueueHead;
  NetPacket* sendQueueTail;
  NetPacket* lastToDriver;
  void* transmitQueue;
  uint8_t* assemblyWrite;
  NetInterface* loopReceive;
  void* dhcpClientTables[2];
  uint32_t* extraWords[2];
  TfList memberships;
  StackTimer* igmpRouterTimer;
  uint16_t* multicastCounts;
  LinkLayer* linkLayer;
  int32_t (*ipHook)(NetInterface* interface, NetPacket* packet, int32_t direction);
  void* linkPrivate;
  void* linkExtension;
  void* userContext;
  TfCounter64 datagramsIn;
  TfCounter64 octetsIn;
  NetInterfaceIpStats ip;
  TfCounter64 packetsOut;
  TfCounter64 octetsOut;
  TfCounter64 multicastPacketsIn;
  TfCounter64 multicastOctetsIn;
  TfCounter64 multicastPacketsOut;
  TfCounter64 multicastOctetsOut;
  TfCounter64 broadcastPacketsIn;
  TfCounter64 broadcastPacketsOut;
  uint32_t configuredTime;
  uint32_t inUnknownProtocol;
  uint32_t outNoBuffer;
  uint32_t outErrors;
  uint32_t sendQueueLength;
  uint32_t unicastFramesIn;
  uint32_t inDiscards;
  uint32_t inErrors;
  uint32_t unicastFramesOut;
  uint32_t linkQuality[4];
  uint32_t inRunts;          // frames too short for the link header
  uint32_t outGatherFailures;  // frames dropped because one of their segments was refused
  uint32_t arpDropped;       // ARP packets refused as malformed or foreign
  uint32_t address[4];
  uint32_t netmask[4];
  uint8_t prefixLength[4];
  uint8_t addressFlags[4];
  uint32_t broadcast[4];
  TfLock interfaceLock;
  TfLock deviceLock;
  int32_t gatherLimit;
  int32_t pendingError;
  uint32_t extraCount;
  int32_t index;
  int32_t deferredCompletions;
  uint8_t physical[8];
  char name[16];
  uint16_t flags;
  uint16_t mtu;
  uint16_t hookFlags;
  uint16_t alignment;
  uint16_t copyThreshold;
  uint16_t assemblyCount;
  uint16_t multicastUsed;
  uint16_t multicastCapacity;
  uint16_t linkFlags;
  uint16_t slotsInUse;
  uint8_t physicalLength;
  uint8_t linkHeaderLength;
  uint8_t dhcpRetryBase;
  int32_t dhcpRetryLimit;
  uint8_t multicastGrowSteps;
  uint8_t allMulticastCount;
  uint8_t igmpVersion;
  uint8_t routesEnabled;
  uint8_t running;
  uint8_t maskRequestOutstanding;  // an address-mask request is waiting for its reply
  // Frames a loopback driver took in a send, waiting to be delivered once that send has
  // returned (under the device lock).
  NetPacket* loopQueueHead;
  NetPacket* loopQueueTail;
  uint32_t loopQueueLength;
  uint32_t loopQueueDrops;  // looped frames refused because the queue was full
};

enum : uint16_t {  // NetInterface::flags
  TF_IFF_TRANSMIT_TASK = 0x0001,
  TF_IFF_OPENED = 0x0002,
  TF_IFF_CONFIGURING = 0x0004,
  TF_IFF_CONFIGURED = 0x0008,
  TF_IFF_NO_TRANSMIT_READY = 0x0010,
  TF_IFF_BOOTP = 0x0040,
  TF_IFF_DHCP = 0x0080,
  TF_IFF_GATHER = 0x0100,
  TF_IFF_MULTICAST = 0x0200,
  TF_IFF_FORWARD = 0x0400,
  TF_IFF_DIRECTED_BROADCAST = 0x0800,
  TF_IFF_ACCEPT_ALL = 0x1000,
};
enum : uint8_t {  // addressFlags
  TF_ADDR_CONFIGURED = 0x01,
  TF_ADDR_CONFIGURING = 0x02,
  TF_ADDR_KEEP = 0x20,
  TF_ADDR_BOOTP = 0x40,
  TF_ADDR_DHCP = 0x80,
};

NetInterface* tfNetIfAdd(const char* name, LinkLayer* link, TfDriverOpen open,
                         TfDriverClose close, TfDriverSend send, TfDriverReceive receive,
                         TfDriverFreeReceive free_receive, TfDriverIoctl ioctl,
                         TfDriverGetPhysical get_physical, int32_t* error);
int32_t tfNetIfIsValid(const NetInterface* interface);
int32_t tfNetIfOpen(NetInterface* interface, int32_t buffers);
int32_t tfNetIfConfigure(NetInterface* interface, uint32_t address, uint32_t netmask,
                         uint16_t flags, int32_t buffers, int32_t index);
int32_t tfNetIfConfigureFinish(NetInterface* interface, int32_t index, int32_t command);
int32_t tfNetIfSetMaskBroadcast(NetInterface* interface, int32_t index);
int32_t tfNetIfUnconfigure(NetInterface* interface, int32_t index);
int32_t tfNetIfUnconfigureFamily(NetInterface* interface, int32_t family, int32_t index);
int32_t tfNetIfClose(NetInterface* interface);
NetInterface* tfNetIfForEach(int32_t (*function)(NetInterface*, void*, void*), void* a,
                             void* b);
int32_t tfNetIfFindAddress(NetInterface* interface, uint32_t address, int32_t* index);
int32_t tfNetIfFindFlags(NetInterface* interface, uint16_t* selector);
int32_t tfNetIfAddressState(NetInterface* interface, int32_t index);
int32_t tfNetIfFreeIndex(NetInterface* interface, int32_t family);
int32_t tfNetIfCount(void);
int32_t tfNetIfGetPhysical(NetInterface* interface, uint32_t length, uint8_t* buffer);
int32_t tfNetIfGetAddress(NetInterface* interface, uint32_t* address, int32_t slot);
// One word of a configured slot, read by `read` under the interface lock: 222 without an
// interface or an out word, else the slot's state (tfNetIfAddressState) when it is not 0.
int32_t tfNetIfReadSlot(NetInterface* interface, int32_t slot,
                        uint32_t (*read)(const NetInterface* interface, int32_t slot),
                        uint32_t* out);
int32_t tfNetIfRoutesOn(NetInterface* interface);
int32_t tfNetIfRoutesOff(NetInterface* interface);
uint32_t tfNetIfPeerAddress(NetInterface* interface);
NetInterface* tfNetIfFindByIndex(int32_t index);
NetInterface* tfNetIfFindByName(const char* name);
// Configures a slot from an IPv4 socket address (family byte 2, the address at byte 4) and a
// prefix length 0..32: 222 without an address or for a longer prefix, 247 for another family.
int32_t tfNetIfConfigureAddr(NetInterface* interface, const uint8_t* sockaddr,
                             uint32_t prefix_length, uint16_t flags, int32_t buffers,
                             int32_t index);
// The first slot holding the socket address's IPv4 address; -1 when none (always for a
// family other than 2).
int32_t tfNetIfIndexOfSockaddr(NetInterface* interface, const uint8_t* sockaddr);
NetInterface* tfNetIfOwningAddress(uint32_t address, int32_t* index);
NetInterface* tfNetIfFirst(void);
uint32_t tfNetmaskOfPrefix(uint32_t prefix);
uint8_t tfPrefixOfNetmask(uint32_t netmask);

// Device path.
int32_t tfDeviceSend(NetPacket* packet);
int32_t tfDeviceGatherSend(NetPacket* packet);
void tfDeviceSendComplete(NetInterface* interface, int32_t lock_held);
void tfDeviceSendCompleteDrain(NetInterface* interface);
int32_t tfDeviceReceive(NetInterface* interface);
int32_t tfDeviceReceiveLocked(NetInterface* interface, int32_t lock_held);
void tfDeviceReleaseReceive(NetInterface* interface, NetPacket* packet, void* buffer);
int32_t tfPacketReleaseDriver(NetPacket* packet);

// ---------------------------------------------------------------------------------------------
// Routing.
enum : uint16_t {
  RoutePathMtu = 0x0001,
  RouteGateway = 0x0002,
  RouteMtuLocked = 0x0004,
  RouteLinkValid = 0x0008,
  RouteInterface = 0x0010,
  RouteStatic = 0x0020,
  RouteRedirect = 0x0080,
  RouteRouterAdvert = 0x0100,
  RouteCloning = 0x0200,
  RouteLinkEntry = 0x0400,
  RouteNeighbour = 0x0800,
  RouteReject = 0x1000,
  RouteMulticast = 0x4000,
  RouteBroadcast = 0x8000,
};
constexpr uint16_t TF_ROUTE_DYNAMIC_MASK = 0x21C1;
enum : uint16_t { TF_RSTATE_LINKED = 0x0001, TF_RSTATE_HOST = 0x0004, TF_RSTATE_DETACHED = 0x8000 };
enum : uint8_t { TF_RSOURCE_DHCP = 2, TF_RSOURCE_ICMP = 3, TF_RSOURCE_INTERFACE = 4 };

// The table keeps its entries in one chain ordered by key, then by prefix length (longest
// first), which is the order of the walk and of the duplicate chains; lookups scan it for
// the longest matching prefix.
struct RouteEntry {
  RouteEntry* tableNext;
  RouteEntry* tablePrev;
  uint32_t key;
  uint32_t netmask;
  uint16_t prefixLength;
  uint8_t nodeFlags;
  uint8_t linkAddressLength;
  NetInterface* interface;
  union {
    uint32_t gateway;
    uint8_t linkAddress[8];
  };
  uint32_t stamp;
  RouteEntry* gatewayEntry;
  RouteEntry* listNext;  // table list links
  RouteEntry* listPrev;
  volatile uint32_t references;
  uint32_t cloneMask;
  uint32_t hops;
  uint32_t lifetime;
  uint16_t pathMtu;
  uint16_t flags;
  uint16_t entryState;
  uint16_t multihomeIndex;
  uint8_t tableListIndex;
  uint8_t refreshDue;
  uint8_t source;
  uint8_t sourceDetail;
};
static_assert(sizeof(RouteEntry) <= 116, "a route entry fits its record kind");

struct RouteCache {
  uint32_t destination;
  NetInterface* interface;
  RouteEntry* route;
  uint32_t generation;  // tfRouteGeneration when the route was looked up
};
// Counts the routes added to and removed from the table (link-layer entries aside).  A cache
// filled before the latest change looks its destination up again at its next use, so that a
// more specific route added beside the one a running flow uses takes its next datagram.
extern uint32_t tfRouteGeneration;
// The cache still answers for `destination`: same destination, its route still in the table,
// and no route added or removed since the lookup.
inline bool tfRouteCacheCurrent(const RouteCache* cache, uint32_t destination) {
  return cache->route && cache->destination == destination &&
         (cache->route->entryState & TF_RSTATE_LINKED) && cache->generation == tfRouteGeneration;
}

// The four table lists: link-layer entries, routes, TCP sockets, UDP sockets.
struct TfTableList {
  void* first;
  void* last;
  TfLock lock;
  uint32_t changes;
};
extern TfTableList tfTableLists[4];
extern uint32_t tfTableRouteCount;
void tfTableListInit(void);
void tfTableListAddRoute(RouteEntry* entry, uint8_t list);
void tfTableListRemoveRoute(RouteEntry* entry);

struct TfRouteTree {
  RouteEntry* first;  // ordered chain of linked entries
  TfLock lock;
  uint16_t pendingRouteMask;
  uint16_t pendingFamilyMask;
  uint32_t dynamicCount;
  StackTimer* routeAgingTimer;
  uint32_t linkCount;
  StackTimer* linkAgingTimer;
  uint32_t refusedDynamic;
};
extern TfRouteTree tfRouteTree;

void tfRouteTreeInit(void);
void tfRouteTreeLock(void);
void tfRouteTreeUnlock(void);
RouteEntry* tfRouteLookup(uint32_t destination);
RouteEntry* tfRouteFindExact(uint32_t key, uint32_t mask);
RouteEntry* tfRouteLookupClone(uint32_t destination);
RouteEntry* tfRouteClone(RouteEntry* parent, uint32_t destination);
int32_t tfRouteAdd(NetInterface* interface, uint32_t destination, uint32_t netmask,
                   uint32_t gateway, uint16_t multihome, uint32_t hops, uint32_t lifetime,
                   uint16_t flags, int32_t take_lock, uint8_t source);
int32_t tfRouteAddInterface(NetInterface* interface, uint32_t network, uint32_t netmask,
                            uint32_t own_address, uint16_t multihome);
int32_t tfRouteAddLinkEntry(NetInterface* interface, uint32_t address, const uint8_t* hardware,
                            uint8_t length, uint16_t multihome, uint32_t lifetime, uint16_t flags);
int32_t tfRouteDelete(uint32_t destination, uint32_t netmask, uint16_t flag_mask);
void tfRouteRemove(RouteEntry* entry);
void tfRouteExpire(RouteEntry* entry);
void tfRouteRelease(RouteEntry* entry);
void tfRouteHold(RouteEntry* entry);
int32_t tfRouteWalk(int32_t (*callback)(RouteEntry* entry, void* argument), void* argument,
                    int32_t take_lock);
int32_t tfRouteCacheFill(RouteCache* cache);
void tfRouteCacheClear(RouteCache* cache, uint16_t route_mask);
void tfRouteCachesFlush(uint16_t route_mask, uint16_t family_mask, int32_t wait);
NetInterface* tfRouteInterfaceFor(uint32_t destination);
int32_t tfRouteDefaultGateway(uint32_t* address);
void tfRouteRefresh(uint32_t destination);
int32_t tfRouteLinkUpdate(uint32_t destination, const uint8_t* hardware, uint32_t lifetime,
                          uint8_t length);
int32_t tfRouteSetLinkAddress(RouteEntry* entry, const uint8_t* hardware, uint32_t lifetime,
                              uint8_t length);
struct TfLinkRequest {
  uint8_t hardware[6];
  uint8_t length;
  uint8_t command;
  uint32_t address;
  uint32_t lifetime;
  uint32_t interfaceIndex;
};
int32_t tfRouteLinkCommand(TfLinkRequest* request);
int32_t tfRoutePathMtu(uint32_t destination, uint32_t mtu, const uint8_t* header);
int32_t tfRouteRedirect(NetInterface* interface, uint16_t multihome, uint32_t destination,
                        uint32_t new_gateway, uint32_t old_gateway);
void tfRouteSetInterfaceMtu(NetInterface* interface, uint16_t mtu, uint16_t family_mask);
uint32_t tfRoutePlateau(uint32_t value, int32_t upward);
int32_t tfRouteSetHostMtu(RouteEntry* entry, uint32_t destination, uint32_t lifetime,
                          uint16_t flags, uint32_t mtu);
int32_t tfRouteAddStatic(NetInterface* interface, uint32_t destination, uint32_t netmask,
                         uint32_t gateway, uint32_t hops, uint8_t source, uint16_t extra_flags);
void tfRouteLinkAgingPass(void);
void tfRouteAgingPass(void);

// ---------------------------------------------------------------------------------------------
// ARP.
struct ArpPending {
  ArpPending* next;
  ArpPending* prev;
  NetPacket* queue;
  StackTimer* timer;
  StackTimer timerStorage;
  NetInterface* interface;
  uint32_t retriesLeft;
  uint8_t references;
};
int32_t tfArpInput(NetPacket* packet);
int32_t tfArpResolve(NetPacket* packet);
int32_t tfArpRequest(NetInterface* interface, int32_t multihome, uint32_t target,
                     RouteEntry* route);
void tfArpFlush(NetInterface* interface, uint32_t address, uint32_t mask);
int32_t tfArpReply(NetPacket* packet, NetInterface* interface);
uint32_t tfArpPendingCount(NetInterface* interface);
typedef void (*TfArpMonitor)(uint16_t operation, uint32_t sender, uint32_t target,
                             const uint8_t* sender_hardware);
extern TfArpMonitor tfArpMonitor;

// ---------------------------------------------------------------------------------------------
// IPv4.
struct TfIpStats {
  TfCounter64 received;
  TfCounter64 delivered;
  uint32_t headerErrors;
  uint32_t addressErrors;
  uint32_t noRoutes;
  uint32_t forwarded;
  uint32_t sent;
  uint32_t routeFailures;
  uint32_t reassemblyRequests;
  uint32_t reassemblyOk;
  uint32_t reassemblyFailures;
  uint32_t fragmentsOk;
  uint32_t fragmentFailures;
  uint32_t fragmentsCreated;
  uint32_t arpDropped;
  uint32_t ownSource;  // datagrams from the wire that claimed one of our own addresses
  uint32_t reassemblyEvicted;  // datagrams given up unfinished to make room for a newer one
};
extern TfIpStats tfIpStats;
extern RouteCache tfIpSendCache;
extern RouteCache tfIpForwardCache;

void tfIpInput(NetPacket* packet);
int32_t tfIpSend(NetPacket* packet, TfLock* caller_lock);
// The next value of the datagram identifier.
uint16_t tfIpNextIdentifier(void);
// A copy of a multicast datagram about to leave on `packet->interface` goes to the loopback
// interface first (remembering the real one), for the sending host's own members: when it is
// not already on the loopback and total length + 40 fits 9216.
void tfIpLoopMulticast(NetPacket* packet);
int32_t tfIpRoute(NetPacket* packet, uint32_t source, uint32_t destination, uint8_t tos,
                  RouteCache* cache, uint8_t* header);
void tfIpForwardPacket(NetPacket* packet, uint32_t kinds, uint8_t* source_route_slot,
                       uint8_t* record_route_slot, uint8_t* timestamp_slot);
int32_t tfIpCacheFill(RouteCache* cache, uint32_t destination);
int32_t tfIpLinkClass(uint32_t destination, NetInterface* interface, uint16_t multihome,
                      uint8_t* link_address);
int32_t tfIpBroadcastIndex(NetInterface* interface, uint32_t address, int32_t* index);
int32_t tfIpSubnetIndex(NetInterface* interface, uint32_t address, int32_t* index);
int32_t tfIpZeroNetIndex(NetInterface* interface, uint32_t address, int32_t* index);
uint32_t tfIpTimestamp(void);
int32_t tfIpReverseSourceRoute(uint8_t* header, uint32_t header_length, uint32_t address,
                               uint8_t* copy);
uint32_t tfIpSourceRouteFinal(const uint8_t* options, uint32_t length);
int32_t tfLinkMulticastUpdate(NetInterface* interface, const uint8_t* link_address,
                              int32_t operation);
NetInterface* tfLoopbackInterface(void);

// Fragments.
int32_t tfIpFragment(NetPacket* packet, uint32_t mtu);
NetPacket* tfIpReassemble(NetPacket* packet);
uint32_t tfIpReassemblyRecords(void);
void tfIpReassemblyTimerPass(void);

// ---------------------------------------------------------------------------------------------
// ICMP.
struct TfIcmpStats {
  uint32_t in;
  uint32_t inErrors;
  uint32_t inType[19];
  uint32_t out;
  uint32_t outType[19];
  uint32_t allocationFailures;
  uint32_t ignoredMaskReplies;
};
extern TfIcmpStats tfIcmpStats;
void tfIcmpInput(NetPacket* packet);
void tfIcmpError(NetPacket* packet, uint8_t type, uint8_t code, uint32_t pointer,
                 NetInterface* interface, uint32_t gateway);
void tfIcmpReply(NetPacket* packet, int32_t adjust);
int32_t tfIcmpSendControl(NetInterface* interface, uint16_t multihome, uint16_t dest_flags,
                          uint32_t source, uint32_t destination, uint8_t type, uint8_t code,
                          uint32_t parameter);

// ---------------------------------------------------------------------------------------------
// Settings and global state.
struct TfSettings {
  uint32_t timerTick;
  uint32_t maximumSockets;
  uint32_t maximumTcpSockets;
  uint32_t locking;
  uint32_t linkHeaderReserve;
  uint32_t arpRetries;
  uint32_t arpRetryInterval;
  uint32_t arpRejectTime;
  uint32_t arpLearnAll;
  uint32_t linkEntryLimit;
  uint32_t linkEntryLifetime;
  uint32_t linkAgingPeriod;
  uint32_t dynamicRouteLimit;
  uint32_t routeAgingPeriod;
  uint32_t dynamicLifetime;
  uint32_t pathMtuLifetime;
  uint32_t pathMtuRaiseLifetime;
  uint32_t forwarding;
  uint32_t directedBroadcastForwarding;
  uint32_t fragmentation;
  uint32_t defaultTtl;
  uint32_t defaultTos;
  uint32_t reassemblyRecords;
  uint32_t reassemblyTime;
  uint32_t reassemblyTick;
  uint32_t reassemblyBytes;
  uint32_t fragmentsPerDatagram;
  uint32_t icmpIgnoreRedirects;
  uint32_t icmpAnswerMask;
  uint32_t icmpRouteReplies;
  uint32_t icmpErrorSourceFromDestination;
  uint32_t defaultSendBuffer;
  uint32_t defaultReceiveBuffer;
  uint32_t datagramSendQueueLimit;
  uint32_t datagramReceiveQueueLimit;
  uint32_t defaultOptionFlags;
  uint32_t receiveCopyFraction;
  uint32_t tcpSendAppendSize;
  uint32_t tcpReceiveCopyFraction;
  uint32_t lingerTime;
  uint32_t udpSendChecksums;
  uint32_t udpVerifyChecksums;
  uint32_t tcpVerifyChecksums;
  uint32_t delayedAckTime;
  uint32_t connectionTime;
  uint32_t initialRto;
  uint32_t minimumRto;
  uint32_t maximumRto;
  uint32_t persistMinimum;
  uint32_t persistMaximum;
  uint32_t maximumRetransmissions;
  uint32_t finWait2Time;
  uint32_t timeWaitTime;
  uint32_t keepAliveIdle;
  uint32_t keepAliveInterval;
  uint32_t keepAliveProbes;
  uint32_t defaultMss;
  uint32_t defaultTcpOptions;
  uint32_t linkLocalCandidate;
  uint32_t interfaceExtraWords;
  uint32_t igmpSwitch;
  uint32_t igmpUnsolicitedInterval;
  uint32_t igmpV1RouterTimeout;
  uint32_t blockingCallsAllowed;
  uint32_t dataAlignment;
};
extern TfSettings tfSettings;

struct TfSetting {
  const char* name;
  uint32_t TfSettings::*field;
  uint32_t defaultValue;
};
extern const TfSetting tfSettingTable[];
extern const uint32_t tfSettingCount;

constexpr uint32_t TF_INIT_MAGIC = 0xF0A55A0F;
struct TfGlobals {
  uint32_t globalStateFlag;  // TF_INIT_MAGIC: the global state was set up explicitly
  uint32_t settingsFlag;     // TF_INIT_MAGIC: the settings were set explicitly
  uint32_t running;
  uint32_t started;
  uint8_t linkBroadcast[6];
  NetInterface* loopback;
  TfCounter64 octetsIn;
  TfCounter64 octetsOut;
  TfCounter64 packetsOut;
  TfCounter64 multicastPacketsOut;
  TfCounter64 multicastOctetsOut;
  TfCounter64 broadcastPacketsOut;
  uint32_t unicastFramesOut;
};
extern TfGlobals tfGlobals;

int32_t tfStackStart(void);
void tfStackClearInitFlag(void);
void tfStackInitGlobalState(void);
void tfStackSetDefaults(void);

// Big-endian access to packet bytes.
inline uint16_t tfGet16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t tfGet32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void tfPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void tfPut32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
