#pragma once
// The DHCP client of the stack.
//
// One `DhcpClient` record per interface address slot configured by DHCP (kind 0) and per user
// slot (kind 1, results to its own callback only); a table-driven state machine with the
// states of RFC 2131 runs each record, and every record shares one UDP socket on port 68.  A
// granted address is probed for conflicts first where the link resolves addresses, then
// written into the interface with its netmask and a default route through the router, and the
// interface's owner hears the outcome through its configuration callback.
//
// Every entry point below expects the interface lock unless it says otherwise; callbacks to
// the owner run with it released.  Addresses are host-order numbers.
#include <stdint.h>

#include "tcpip/core/tf_core.h"
#include "tcpip/core/ipv4/tf_probe.h"

enum : uint8_t {  // DhcpClient::state
  TF_DHCP_INIT = 0,
  TF_DHCP_SELECTING = 1,
  TF_DHCP_REQUESTING = 2,
  TF_DHCP_INIT_REBOOT = 3,
  TF_DHCP_REBOOTING = 4,
  TF_DHCP_BOUND = 5,
  TF_DHCP_RENEWING = 6,
  TF_DHCP_REBINDING = 7,
};
enum : int32_t {  // events of tfDhcpRunEvent
  TF_DHCP_EV_START = 0,
  TF_DHCP_EV_OFFER = 1,
  TF_DHCP_EV_TIMEOUT = 2,
  TF_DHCP_EV_NO_RETRIES = 3,
  TF_DHCP_EV_ACK = 4,
  TF_DHCP_EV_NAK = 5,
};
enum : uint8_t { TF_DHCP_KIND_SLOT = 0, TF_DHCP_KIND_USER = 1 };
enum : uint8_t { TF_DHCP_TYPE_DHCP = 0, TF_DHCP_TYPE_BOOTP = 1 };
enum : uint8_t {  // userFlags
  TF_DHCP_USER_CLIENT_ID = 0x01,
  TF_DHCP_USER_REQUEST_ADDRESS = 0x02,
  TF_DHCP_USER_NO_CLIENT_ID = 0x04,
};
enum : uint8_t {  // leaseFlags
  TF_DHCP_LEASE_TIME = 0x01,
  TF_DHCP_LEASE_T1 = 0x02,
  TF_DHCP_LEASE_T2 = 0x04,
  TF_DHCP_LEASE_RENEWAL = 0x08,
};
// Results besides the stack's usual codes: 236 start accepted (the outcome follows through
// the callback), 237 started while running, 201 slot not marked for DHCP / NAK / parameters
// changed while running, 202 bind waits for its probe, 222 offer without an address, 249 bad
// requested address, 255 no memory, 260 no answer within the retry limit or lease expired.
enum : int32_t { TF_DHCP_GAVE_UP = 260 };

// Flags of tfDhcpSetOptions.
enum : uint32_t {
  TF_DHCP_OPT_INIT_REBOOT = 0x01,      // start in INIT-REBOOT with the requested address
  TF_DHCP_OPT_REQUEST_ADDRESS = 0x02,  // ask for `requested`
  TF_DHCP_OPT_NO_CLIENT_ID = 0x04,     // send no client identifier
  TF_DHCP_OPT_HOST_NAME = 0x40,        // the data is the host name (alone)
};

// The interface's configuration callback: (interface, result, slot), with the interface lock
// released.  Result 0 bound, 201 refused by the server, 260 gave up or lease lost.
typedef void (*TfDhcpConfigCallback)(NetInterface* interface, int32_t error, int32_t slot);
// A user slot's result routine.
typedef void (*TfDhcpUserCallback)(NetInterface* interface, int32_t error);

// An option kept for sending or taken from the last ACK: code, length and data.
struct TfDhcpOption {
  TfListNode link;
  uint8_t code;
  uint8_t length;
  uint8_t data[2];  // `length` bytes (the node is allocated to fit)
};

// What a lease holds; zeroed at every reset.  tfDhcpGetLease answers a pointer to it.
struct TfDhcpLease {
  uint32_t nextServer;  // siaddr of the last ACK
  uint32_t dns[2];
  uint32_t yourAddress;  // offered or leased address, or the requested one
  uint32_t netmask;
  uint32_t router;     // in use
  uint32_t newRouter;  // of the latest ACK
  uint32_t serverId;
  uint32_t requestTime;  // stack time (ms) of the last REQUEST built
  uint32_t leaseTime;    // seconds as received; once the lease is set, ms still to run
  uint32_t t1Time;
  uint32_t t2Time;
  uint16_t bootFileSize;
  uint16_t secs;
  uint32_t netbiosServers[2];
  uint8_t netbiosCount;
  uint8_t clientIdLength;
  uint8_t hostNameLength;
  uint8_t receivedHostNameLength;
  uint8_t clientId[16];
  uint8_t hostName[32];
  uint8_t receivedHostName[16];
  char domainName[64];
  char serverName[64];
  char bootFile[128];
};

enum : uint32_t {  // DhcpClient::timers
  TF_DHCP_TIMER_RETRANSMIT = 0,
  TF_DHCP_TIMER_LEASE = 1,
  TF_DHCP_TIMER_DECLINE = 2,
  TF_DHCP_TIMER_SPARE = 3,
};

struct DhcpClient {
  NetInterface* interface;
  StackTimer* timers[4];
  TfDhcpUserCallback userCallback;
  TfDhcpLease lease;
  uint32_t xid;
  TfList userOptions;      // TfDhcpOption nodes added to DISCOVER and REQUEST
  TfList receivedOptions;  // other options of the last ACK
  uint32_t userRequestedAddress;
  uint8_t userClientId[16];
  uint8_t userHostName[32];
  StackTimer timerRecords[4];
  uint16_t slot;
  uint8_t userClientIdLength;
  uint8_t userHostNameLength;
  uint8_t userFlags;
  uint8_t leaseFlags;
  uint8_t state;
  uint32_t retries;
  uint8_t kind;
  uint8_t type;
};

// The client socket's descriptor, -1 while closed.
extern int32_t tfDhcpSocket;

// Turns DHCP on for an interface (called without the interface lock): the slot table, the
// client socket, and the hooks with `callback` as configuration callback.  0, 222 for an
// unknown interface, 255 without memory, or the socket's error.
int32_t tfDhcpEnable(NetInterface* interface, TfDhcpConfigCallback callback);
// The interface's start/stop hook: command 1 starts the slot's client (236 while the result
// is pending), any other command releases it.
int32_t tfDhcpStartStop(NetInterface* interface, int32_t command, int32_t slot);
// Finds or creates a record (none when memory is short or the table is absent).
DhcpClient* tfDhcpGetClient(NetInterface* interface, int32_t slot, uint8_t kind, uint8_t type);
// Finds a record only.
DhcpClient* tfDhcpFindClient(NetInterface* interface, int32_t slot, uint8_t kind, uint8_t type);
// A user slot's record with its result routine (called without the interface lock).
int32_t tfDhcpNewUserClient(NetInterface* interface, TfDhcpUserCallback callback, int32_t slot,
                            uint8_t kind, uint8_t type);
// Gives up the lease (RELEASE to the server when bound) and returns the record to INIT.
int32_t tfDhcpRelease(DhcpClient* client);
// A received reply as the state machine reads it: the BOOTP message (at least 244 bytes) and
// the server identifier the reply handler found in it.
struct TfDhcpMessage {
  const uint8_t* data;
  uint32_t length;
  uint32_t serverId;
};
// One event of the state machine; `message` is the reply for events 1, 4 and 5.
int32_t tfDhcpRunEvent(DhcpClient* client, const TfDhcpMessage* message, int32_t event);
// The reply handler (the interface's hook): the message type and server identifier of a
// reply for this record, dispatched as an event.  The caller keeps the message.
int32_t tfDhcpReplyHandler(DhcpClient* client, const uint8_t* data, uint32_t length);
// Receives what waits on the client socket and hands each reply to its record (the socket's
// receive callback calls it; tests may call it directly).
void tfDhcpReceive(void);

// Per-slot settings before a start, under the interface lock they take themselves: mode 0 an
// address slot below 4, mode 1 a user slot; 222 bad flags or data, 249 a bad requested
// address, 255 no record, 201 the record is running.  The short form is mode 0.
int32_t tfDhcpSetOptions(NetInterface* interface, int32_t index, uint32_t flags,
                         uint32_t requested, const uint8_t* data, uint32_t length, int32_t mode);
int32_t tfDhcpSetOptions(NetInterface* interface, int32_t index, uint32_t flags,
                         uint32_t requested, const uint8_t* data, uint32_t length);
// The lease of a bound record: mode 0 an address slot, other modes a user slot; `type` 0
// DHCP, 1 BOOTP.  None when not bound.
TfDhcpLease* tfDhcpGetLease(NetInterface* interface, int32_t index, int32_t mode, int32_t type);
// DHCP's lease of an address slot, else BOOTP's.
TfDhcpLease* tfDhcpGetAnyLease(NetInterface* interface, int32_t index);

// Sets an interface's retransmission base (seconds) and limit (unsigned compare: -1 none).
// Nothing in the server changes them; tests and the test service do.
int32_t tfDhcpSetRetry(NetInterface* interface, uint8_t base, int32_t limit);
