#pragma once
// The routing socket (family 31) and the table walk behind its route dump.
//
// Requests written to a routing socket are link, address and route messages in the netlink
// route layout, every field wider than a byte big-endian: a 16-byte header {length, type,
// flags, sequence, port id}, a fixed part of the message's kind, then attributes {u16 length
// including their 4-byte head, u16 type, value} at 4-byte steps.  Answers (dump records, end
// records, acknowledgements and errors) are queued on the socket as datagrams of at most 8192
// bytes.
#include <stdint.h>

#include "tcpip/core/socket/tf_socket.h"

enum : uint16_t {  // message types
  TF_RTM_NOOP = 1,
  TF_RTM_ERROR = 2,
  TF_RTM_DONE = 3,
  TF_RTM_NEWLINK = 16,
  TF_RTM_DELLINK = 17,
  TF_RTM_GETLINK = 18,
  TF_RTM_NEWADDR = 20,
  TF_RTM_DELADDR = 21,
  TF_RTM_GETADDR = 22,
  TF_RTM_NEWROUTE = 24,
  TF_RTM_DELROUTE = 25,
  TF_RTM_GETROUTE = 26,
};
enum : uint16_t {  // message flags
  TF_RTMF_REQUEST = 0x0001,
  TF_RTMF_MULTI = 0x0002,
  TF_RTMF_ACK = 0x0004,
  TF_RTMF_ECHO = 0x0008,
  TF_RTMF_ROOT = 0x0100,
  TF_RTMF_CREATE = 0x0400,
};
constexpr uint32_t TF_RTM_BUFFER_BYTES = 8192;
constexpr uint32_t TF_RTM_BUFFER_RESERVE = 256;

// Handles the requests in `length` bytes written to routing socket `socket` (locked by the
// caller; released while each request runs).  Answers are queued on the socket.
void tfRouteMessageInput(StackSocket* socket, const uint8_t* data, uint32_t length);

// Device information of an interface for its link record (attribute 100: duplex, speed, link
// state, the driver's name in 32 bytes, 4 zero bytes): the Ethernet glue installs it; 0 when
// `out` was filled.
typedef int32_t (*TfLinkInfoHook)(NetInterface* interface, uint8_t out[48]);
extern TfLinkInfoHook tfLinkInfoHook;

// Rows of the table walk, built in a zeroed 120-byte buffer.
struct TfRouteRow {
  uint8_t destination[16];  // socket address
  uint32_t references;
  uint32_t multihome;
  char interfaceName[16];
  NetInterface* interface;
  uint8_t gateway[16];  // socket address
  uint8_t linkAddress[6];
  uint16_t rowFlags;
  uint32_t mtu;
  uint32_t hops;
  uint32_t lifetime;
  uint8_t prefixLength;
  uint8_t clonePrefixLength;
  uint8_t source;
  uint8_t sourceDetail;
};
enum : uint16_t {  // TfRouteRow::rowFlags
  TF_ROW_LINKED = 0x0001,
  TF_ROW_HOST = 0x0002,
  TF_ROW_GATEWAY = 0x0004,
  TF_ROW_DYNAMIC = 0x0008,
  TF_ROW_REJECT = 0x0010,
  TF_ROW_REDIRECT = 0x0020,
  TF_ROW_CLONING = 0x0040,
  TF_ROW_LINK_ENTRY = 0x0080,
  TF_ROW_STATIC = 0x0100,
  TF_ROW_LINK_VALID = 0x0200,
  TF_ROW_MULTICAST = 0x0400,
  TF_ROW_BROADCAST = 0x0800,
  TF_ROW_INTERFACE = 0x1000,
};
struct TfLinkRow {
  uint8_t address[16];  // socket address
  uint8_t hardware[6];  // zeros unless valid
  uint8_t hardwareLength;
  uint8_t hardwareType;  // 0 on links that resolve addresses, else 3
  NetInterface* interface;
  uint32_t references;
  char interfaceName[16];
  uint32_t lifetime;
};
struct TfUdpRow {
  uint32_t receiveQueueBytes, sendQueueBytes, receiveBufferSize, sendBufferSize;
  uint8_t local[16];
  uint16_t references;
  uint16_t descriptor;
};
struct TfTcpRow {
  uint32_t receiveQueueBytes, sendQueueBytes, receiveBufferSize, sendBufferSize;
  uint8_t local[16];
  uint8_t remote[16];
  uint32_t rto, backoff, sndUna, iss, sndNxt, sndMax, irs, sndWl1, sndWl2, maxSndWnd, rcvNxt,
      rcvWnd, rcvAdv, cwnd, ssthresh;
  uint16_t descriptor, references, options, queuedConnections;
  uint8_t dupAcks, recoveryPhase, state;
};
struct TfInterfaceRow {
  char name[16];
  uint8_t hardware[8];
  struct {
    uint32_t address;
    uint8_t prefixLength;
    uint8_t configured;
    uint8_t index;
    uint8_t method;  // 0 none, 1 manual, 2 BOOTP, 3 DHCP
  } slots[4];
  uint16_t mtu;
  uint8_t hardwareLength;
  uint8_t state;  // 0 closed, 1 open, 2 configuring, 3 configured
  uint8_t routesEnabled;
};
constexpr uint32_t TF_TABLE_ROW_BYTES = 120;
static_assert(sizeof(TfRouteRow) <= TF_TABLE_ROW_BYTES && sizeof(TfLinkRow) <= TF_TABLE_ROW_BYTES &&
                  sizeof(TfUdpRow) <= TF_TABLE_ROW_BYTES && sizeof(TfTcpRow) <= TF_TABLE_ROW_BYTES &&
                  sizeof(TfInterfaceRow) <= TF_TABLE_ROW_BYTES,
              "every row fits the walk's buffer");

enum : int32_t {  // kinds of tfTableWalk
  TF_WALK_LINK_ENTRIES = 0,
  TF_WALK_ROUTES = 1,
  TF_WALK_TCP = 2,
  TF_WALK_UDP = 3,
  TF_WALK_INTERFACES = 4,
};
// Walks one table, calling callback(row, &a, &b) with fresh copies of a and b for each row and
// no table lock held; 0, 222 without a callback or for an unknown kind, or the first non-zero
// answer of the callback.
int32_t tfTableWalk(int32_t kind, int32_t (*callback)(const void* row, uint32_t* a, uint32_t* b),
                    uint32_t a, uint32_t b);

// The socket lists: TCP sockets on list 2, UDP on list 3, ordered by local address and port
// (and for TCP the remote ones); others on none.
void tfTableSocketAdd(StackSocket* socket);
void tfTableSocketRemove(StackSocket* socket);
