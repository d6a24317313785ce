// The DHCP client: records per address slot and user slot, the state machine with its action
// lists, the messages and their options, retransmission with back-off, the lease timetable,
// conflict probes of granted addresses, release and reset, and the one client socket.
//
// Where this client is stricter than the letter of its description:
// - the socket never blocks: the stack runs in one task, so a send that waited for room would
//   wait on itself; a send that would block is simply skipped and the next retransmission (or
//   lease timer) sends again;
// - the transaction identifier's random bits are drawn from the unpredictable generator at
//   every exchange that leaves INIT, so an off-path host cannot guess the next one;
// - an option whose length runs past the end of its field ends that field, and the options of
//   the previous ACK are freed before the new ones are kept;
// - the `file` and `sname` fields give the boot file and server name only when they are not
//   carrying options (overload), and are always ended within their own length;
// - a renewal whose ACK names no router keeps the router of the lease;
// - a lease that ends takes its default route with it.
#include <stddef.h>
#include <string.h>

#include "tcpip/core/ipv4/tf_dhcp.h"
#include "tcpip/core/socket/tf_socket.h"

// Leases are driven by events: tfDhcpStartStop, timer expiries and received replies call
// tfDhcpRunEvent, which looks up state and event in kTable, moves the record on and runs a list
// from kActions. The actions send messages, start timers and configure the interface. Replies
// arrive on one shared socket, where tfDhcpReceive finds the record by its transaction identifier
// and calls the interface's reply handler. Once a lease is bound, tfDhcpLeaseExpiry changes states
// directly. Records are worked on under the interface lock, but sends, route changes and callbacks
// release it for a while, so a record may have changed afterwards.
static_assert(sizeof(void*) == sizeof(uint32_t),
              "user slots keep their record in a word of the interface");

// Negative while no socket is open. The timer routines test it before they run an event, and
// tfDhcpStartStop opens the socket again when needed.
int32_t tfDhcpSocket = -1;

namespace {
constexpr uint32_t kMagicCookie = 0x63825363;
// 576 bytes, the datagram size a host must be able to accept, less 20 for the IP header and 8 for
// UDP.
constexpr uint32_t kMessageBytes = 548;
constexpr uint32_t kMinimumLength = 300;
constexpr uint32_t kReceiveBytes = 4096;
// The 240 bytes before the options and four more, so the fixed fields and the cookie can be read
// once this length is checked.
constexpr uint32_t kShortestReply = 244;
constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
// In milliseconds, as timer periods are here.
constexpr uint32_t kDeclineWait = 10000;
// In milliseconds: the wait between renewal attempts is halved only while the half is at least a
// minute.
constexpr uint32_t kRenewFloor = 60000;

// BOOTP layout.
constexpr uint32_t kOpOffset = 0, kXidOffset = 4, kSecsOffset = 8, kCiaddrOffset = 12,
                   kYiaddrOffset = 16, kSiaddrOffset = 20, kChaddrOffset = 28, kSnameOffset = 44,
                   kFileOffset = 108, kCookieOffset = 236, kOptionsOffset = 240;
constexpr uint32_t kSnameBytes = 64, kFileBytes = 128;

enum : uint8_t {
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
};
enum : uint8_t {
  kOptPad = 0,
  kOptSubnetMask = 1,
  kOptRouter = 3,
  kOptDns = 6,
  kOptHostName = 12,
  kOptBootFileSize = 13,
  kOptDomainName = 15,
  kOptForwarding = 19,
  kOptNetbios = 44,
  kOptRequestedAddress = 50,
  kOptLeaseTime = 51,
  kOptOverload = 52,
  kOptMessageType = 53,
  kOptServerId = 54,
  kOptParameterList = 55,
  kOptT1 = 58,
  kOptT2 = 59,
  kOptClientId = 61,
  kOptTftpServer = 66,
  kOptBootFile = 67,
  kOptEnd = 255,
};
const uint8_t kParameterList[] = {kOptDns, kOptRouter, kOptSubnetMask, kOptDomainName,
                                  kOptTftpServer, kOptBootFile, kOptBootFileSize, kOptNetbios};

// ----------------------------------------------------------------------------------------------
// Records and their tables.
DhcpClient** tfDhcpTable(NetInterface* ifp, uint8_t type) {
  return static_cast<DhcpClient**>(ifp->dhcpClientTables[type]);
}

// Answers the place where the record's pointer is kept, not the record, so that tfDhcpGetClient
// can fill an empty place. Null means that the slot cannot exist: a wrong type or kind, an index
// out of range, or a table not yet allocated.
DhcpClient** tfDhcpSlotOf(NetInterface* ifp, int32_t slot, uint8_t kind, uint8_t type) {
  if (type > 1 || slot < 0) return nullptr;
  if (kind == TF_DHCP_KIND_SLOT) {
    DhcpClient** table = tfDhcpTable(ifp, type);
    return table && slot < 4 ? &table[slot] : nullptr;
  }
  if (kind != TF_DHCP_KIND_USER || !ifp->extraWords[type] ||
      static_cast<uint32_t>(slot) >= ifp->extraCount) {
    return nullptr;
  }
  return reinterpret_cast<DhcpClient**>(&ifp->extraWords[type][slot]);
}

// The upper 14 bits are random; below them bit 17 holds the kind, bit 16 the type and the low 16
// bits the slot. Kind 1, type 0, slot 3 ends in 0x20003, so records of one interface cannot
// collide whatever the random part is.
void tfDhcpNewXid(DhcpClient* c) {
  c->xid = (tfRandomSecure() & 0xFFFC0000u) +
           (static_cast<uint32_t>(c->kind) * 2u + c->type) * 0x10000u + c->slot;
}

// Frees each option through its list node, which works only while the link is the first member of
// TfDhcpOption.
void tfDhcpFreeOptions(TfList* list) {
  while (list->count) {
    TfListNode* n = list->first;
    tfListRemove(n, list);
    tfOsHeapFree(n);
  }
}

// The index steps back from this timer's record to the first of the array, and the array's offset
// then leads to the client. A wrong index would give a wrong record.
DhcpClient* tfDhcpOfTimer(StackTimer* timer, uint32_t which) {
  auto* base = reinterpret_cast<uint8_t*>(timer - which);
  return reinterpret_cast<DhcpClient*>(base - offsetof(DhcpClient, timerRecords));
}

// Clearing the pointer matters as much as the cancel: an expiry already waiting for the lock
// compares it with its own timer and then does nothing.
void tfDhcpDeleteTimer(DhcpClient* c, uint32_t which) {
  if (c->timers[which]) {
    tfTimerCancel(c->timers[which]);
    c->timers[which] = nullptr;
  }
}

void tfDhcpDeleteTimers(DhcpClient* c) {
  for (uint32_t i = 0; i < 4; ++i) tfDhcpDeleteTimer(c, i);
}

// Passes the timer's index as the first argument, from which the expiry routine finds its record.
// It does not stop a timer running in the same place; callers see to that first.
void tfDhcpStartTimer(DhcpClient* c, uint32_t which, TfTimerRoutine routine, uint32_t period,
                      uint8_t flags) {
  uint32_t first = which;
  c->timers[which] =
      tfTimerStart(&c->timerRecords[which], routine, nullptr, &first, nullptr, period, flags);
}

// This also wipes the client identifier, the host name and the seconds count inside the lease, so
// tfDhcpReset has to fill them in again before the next exchange.
void tfDhcpClearLease(DhcpClient* c) {
  memset(&c->lease, 0, sizeof c->lease);
  tfDhcpFreeOptions(&c->receivedOptions);
}

// The reset before each start; the complete form also forgets the lease and the timers.
void tfDhcpReset(DhcpClient* c, bool complete) {
  if (complete) {
    tfDhcpClearLease(c);
    tfDhcpDeleteTimers(c);
    // After a refusal or a conflict the user's wished address is not asked for again.
    c->userFlags &= static_cast<uint8_t>(~TF_DHCP_USER_REQUEST_ADDRESS);
  }
  TfDhcpLease& l = c->lease;
  if (c->userFlags & TF_DHCP_USER_CLIENT_ID) {
    l.clientIdLength = c->userClientIdLength;
    memcpy(l.clientId, c->userClientId, sizeof l.clientId);
  } else if (c->userFlags & TF_DHCP_USER_NO_CLIENT_ID) {
    l.clientIdLength = 0;
  } else {
    // Hardware type 0, then the interface's address, the kind and the slot: unique per slot.
    l.clientId[0] = 0;
    memcpy(l.clientId + 1, c->interface->physical, 6);
    l.clientId[7] = c->kind;
    tfPut16(l.clientId + 8, c->slot);
    // One type byte, six address bytes, one for the kind and two for the slot.
    l.clientIdLength = 10;
  }
  memcpy(l.hostName, c->userHostName, sizeof l.hostName);
  l.hostNameLength = c->userHostNameLength;
  // Until a server grants something, yourAddress carries the wish; tfDhcpSend turns it into the
  // requested-address option.
  if (c->userFlags & TF_DHCP_USER_REQUEST_ADDRESS) l.yourAddress = c->userRequestedAddress;
}

// ----------------------------------------------------------------------------------------------
// The client socket.
void tfDhcpSocketEvent(int32_t, int32_t) { tfDhcpReceive(); }

// Does nothing when the socket is already open. The descriptor is published only after each setup
// step has succeeded, and a failed setup closes it, so a later call can try afresh.
int32_t tfDhcpOpenSocket(void) {
  if (tfDhcpSocket >= 0) return 0;
  int32_t d = tfSocket(2, 2, 17);
  if (d < 0) return TF_EMFILE;
  uint8_t any[16];
  tfSocketAddressPut(any, kClientPort, 0);
  uint32_t on = 1;
  int32_t code = 0;
  if (tfSetSockOpt(d, 0xFFFF, TF_SO_BROADCAST, &on, 4) != 0 ||
      tfSetSockOpt(d, 0, 20, &on, 4) != 0 ||  // the receiving interface with each datagram
      tfIoctl(d, 1, &on) != 0 ||               // never block: the stack's own task sends
      tfBind(d, any, 16) != 0 || tfSetSocketCallback(d, tfDhcpSocketEvent, 0x004) != 0) {
    code = tfGetSocketError(d);
    // A failure for which the socket recorded no error must still not look like success.
    if (code == 0) code = TF_EINVAL;
    tfClose(d);
    return code;
  }
  tfDhcpSocket = d;
  return 0;
}

// ----------------------------------------------------------------------------------------------
// Messages.
struct Builder {
  uint8_t* buffer;
  // Offset of the next free byte in the message, counted from its start and not from the options.
  uint32_t at;
  // Takes an option whole or refuses it; tfDhcpSend goes on without a refused one. At offset 500 a
  // value of 45 bytes just fits (500 + 2 + 45 + 1 = 548), and 46 bytes are refused.
  bool put(uint8_t code, const void* data, uint32_t length) {
    // One byte stays free for the end option.
    if (length > 255 || at + 2 + length + 1 > kMessageBytes) return false;
    buffer[at++] = code;
    buffer[at++] = static_cast<uint8_t>(length);
    if (length) memcpy(buffer + at, data, length);
    at += length;
    return true;
  }
  bool put32(uint8_t code, uint32_t value) {
    uint8_t v[4];
    tfPut32(v, value);
    return put(code, v, 4);
  }
};

bool tfDhcpHasUserOption(const DhcpClient* c, uint8_t code) {
  // The walk stops at a null link as well as on coming back to the list head, which is not an
  // option.
  for (TfListNode* n = c->userOptions.first; n && n != reinterpret_cast<const TfListNode*>(&c->userOptions);
       n = n->next) {
    if (reinterpret_cast<TfDhcpOption*>(n)->code == code) return true;
  }
  return false;
}

// The interval of retransmission `n` in seconds: base x 2^n, at most 64.
uint32_t tfDhcpInterval(const NetInterface* ifp, uint32_t n) {
  uint32_t base = ifp->dhcpRetryBase;
  // Cut off before the shift, which is undefined once the count reaches the width of the type.
  // With a base of 4 the intervals are 4, 8, 16, 32 and then 64 seconds.
  if (n >= 32) return 64;
  uint64_t v = static_cast<uint64_t>(base) << n;
  return (v == 0 || v > 64) ? 64 : static_cast<uint32_t>(v);
}

void tfDhcpRetransmitExpiry(StackTimer* timer, uint32_t*, uint32_t*);

// Builds and sends one message; with `retransmit` the retransmission timer is set first, so
// that a message the socket cannot take now goes at the next retry.  Expects the interface
// lock, and releases it while the socket takes the datagram.
int32_t tfDhcpSend(DhcpClient* c, uint8_t type, bool retransmit) {
  NetInterface* ifp = c->interface;
  TfDhcpLease& l = c->lease;
  bool renewing = c->state == TF_DHCP_RENEWING || c->state == TF_DHCP_REBINDING;
  // Adds the wait that has just passed. With a base of 4 the first discover says 0 seconds, the
  // second 4 and the third 12. Requests after an offer repeat the last value, and the sum is
  // capped because the field has 16 bits.
  if (retransmit && (c->state == TF_DHCP_INIT || c->state == TF_DHCP_SELECTING) && c->retries > 0) {
    uint32_t grown = static_cast<uint32_t>(l.secs) + tfDhcpInterval(ifp, c->retries - 1);
    l.secs = static_cast<uint16_t>(grown > 0xFFFF ? 0xFFFF : grown);
  }
  // With a limit of 3 the first message and two retries go out, each with a timer; the third
  // expiry finds retries equal to the limit and raises TF_DHCP_EV_NO_RETRIES.
  if (retransmit && c->retries < static_cast<uint32_t>(ifp->dhcpRetryLimit)) {
    uint32_t interval = tfDhcpInterval(ifp, c->retries);
    c->retries++;
    tfDhcpDeleteTimer(c, TF_DHCP_TIMER_RETRANSMIT);
    // Up to 1023 milliseconds taken from the clock are added, so that hosts started together do
    // not all repeat at the same moment.
    tfDhcpStartTimer(c, TF_DHCP_TIMER_RETRANSMIT, tfDhcpRetransmitExpiry,
                     interval * 1000u + (tfClock.now % 1024u), 0);
  }

  uint8_t* m = static_cast<uint8_t*>(tfHeapAlloc(kMessageBytes));
  if (!m) return TF_ENOBUFS;
  memset(m, 0, kMessageBytes);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  tfPut32(m + kXidOffset, c->xid);
  tfPut16(m + kSecsOffset, l.secs);
  // Only a host that already uses its address may name it here. tfDhcpRelease moves a bound record
  // to RENEWING first so that its message carries the address too.
  if (renewing) tfPut32(m + kCiaddrOffset, l.yourAddress);
  memcpy(m + kChaddrOffset, ifp->physical, 6);
  tfPut32(m + kCookieOffset, kMagicCookie);
  Builder b{m, kOptionsOffset};
  b.put(kOptMessageType, &type, 1);
  if (!(c->userFlags & TF_DHCP_USER_NO_CLIENT_ID) && l.clientIdLength) {
    b.put(kOptClientId, l.clientId, l.clientIdLength);
  }
  // A renewal names its address in the header instead, and a discover asks for one only if the
  // user wished it.
  bool ask = !renewing && (c->state != TF_DHCP_SELECTING || (c->userFlags & TF_DHCP_USER_REQUEST_ADDRESS));
  if (ask && l.yourAddress) b.put32(kOptRequestedAddress, l.yourAddress);
  // Names the server whose offer was chosen. tfDhcpDecline sets this state on purpose, so that its
  // message carries the server and the address.
  if (c->state == TF_DHCP_REQUESTING || type == kRelease) b.put32(kOptServerId, l.serverId);
  bool asking = type == kDiscover || type == kRequest;
  if (asking && l.hostNameLength) {
    // A name given with its terminating NUL goes without it.
    uint32_t n = l.hostNameLength > sizeof l.hostName ? sizeof l.hostName : l.hostNameLength;
    while (n > 0 && l.hostName[n - 1] == 0) --n;
    if (n) b.put(kOptHostName, l.hostName, n);
  }
  // A parameter list set by the user replaces the built-in one; two would contradict each other.
  if (asking && !tfDhcpHasUserOption(c, kOptParameterList)) {
    b.put(kOptParameterList, kParameterList, sizeof kParameterList);
  }
  for (TfListNode* n = c->userOptions.first; n && n != reinterpret_cast<TfListNode*>(&c->userOptions);
       n = n->next) {
    auto* o = reinterpret_cast<TfDhcpOption*>(n);
    if (o->code == kOptParameterList && !asking) continue;
    b.put(o->code, o->data, o->length);
  }
  m[b.at++] = kOptEnd;
  // Rounds up to a multiple of four, for example 301 to 304. The buffer's 548 bytes are such a
  // multiple, so the rounding stays inside it, and the bytes added are zero, the pad option.
  uint32_t length = (b.at + 3u) & ~3u;
  if (length < kMinimumLength) length = kMinimumLength;

  uint8_t* data = nullptr;
  NetPacket* p = tfGetUserBuffer(length, 0, &data);
  if (!p) {
    tfOsHeapFree(m);
    return TF_ENOBUFS;
  }
  memcpy(data, m, length);
  tfOsHeapFree(m);
  // The datagram leaves on this record's interface, from its slot's address.
  p->interface = ifp;
  p->destFlags |= TF_DEST_INTERFACE_CHOSEN;
  p->addressIndex = c->kind == TF_DHCP_KIND_SLOT ? c->slot : 0;
  if (c->kind == TF_DHCP_KIND_USER && !renewing) p->moreFlags |= TF_MORE_KEEP_ZERO_SOURCE;
  // Only a renewal goes to the lease's own server; rebinding and the other states broadcast, so
  // that another server can hear them.
  uint32_t destination = c->state == TF_DHCP_RENEWING ? l.serverId : 0xFFFFFFFFu;
  if (destination != 0xFFFFFFFFu) {
    // A unicast follows the routing table.
    p->destFlags &= static_cast<uint16_t>(~TF_DEST_INTERFACE_CHOSEN);
    p->interface = nullptr;
  }
  uint8_t to[16];
  tfSocketAddressPut(to, kServerPort, destination);
  // Read before the lock is released, so that the send and the error check below use the same
  // descriptor.
  int32_t d = tfDhcpSocket;
  tfUnlock(&ifp->interfaceLock);
  int32_t r = d >= 0 ? tfSendToUserBuffer(d, p, static_cast<int32_t>(length), 0x80, to, 16) : -1;
  int32_t code = 0;
  if (d < 0) {
    // With no socket nobody has taken the buffer over, so it is freed here.
    tfPacketFree(p);
    code = TF_EBADF;
  } else if (r < 0) {
    code = tfGetSocketError(d);
  }
  tfLock(&ifp->interfaceLock);
  // A full socket queue is not a failure of the exchange: the next retry sends again.
  return code == TF_EWOULDBLOCK ? 0 : code;
}

// ----------------------------------------------------------------------------------------------
// Options of a reply.  The options field comes first; an overload option then adds the `file`
// field (1), the `sname` field (2) or both (3).  An option that runs past its field ends it.
template <typename Visit>
void tfDhcpWalkField(const uint8_t* data, uint32_t begin, uint32_t end, uint8_t* overload,
                     Visit& visit) {
  uint32_t at = begin;
  while (at < end) {
    uint8_t code = data[at];
    if (code == kOptPad) {
      ++at;
      continue;
    }
    if (code == kOptEnd) return;
    // A code in the field's last byte has no length byte; reading one would leave the field.
    if (at + 1 >= end) return;
    uint32_t length = data[at + 1];
    if (at + 2 + length > end) return;
    const uint8_t* value = data + at + 2;
    // Only the options field passes a place for the overload, so the two other fields cannot
    // announce further ones.
    if (overload && code == kOptOverload && length == 1) *overload = value[0];
    if (!visit(code, value, length)) return;
    at += 2 + length;
  }
}

// Calls visit(code, value, length) for each option until it answers false.
template <typename Visit>
uint8_t tfDhcpWalkOptions(const uint8_t* data, uint32_t length, Visit visit) {
  uint8_t overload = 0;
  // Remembers a visitor's stop beyond the end of one field; otherwise the walk would carry on in
  // the next field.
  bool go = true;
  auto guarded = [&](uint8_t code, const uint8_t* value, uint32_t n) {
    go = visit(code, value, n);
    return go;
  };
  tfDhcpWalkField(data, kOptionsOffset, length, &overload, guarded);
  if (go && (overload & 1)) tfDhcpWalkField(data, kFileOffset, kFileOffset + kFileBytes, nullptr, guarded);
  if (go && (overload & 2)) tfDhcpWalkField(data, kSnameOffset, kSnameOffset + kSnameBytes, nullptr, guarded);
  return overload;
}

// Room counts the terminating NUL and must be at least 1. A longer value is cut to room - 1 bytes,
// and the source needs no terminator.
void tfDhcpCopyName(char* out, uint32_t room, const uint8_t* value, uint32_t length) {
  if (length >= room) length = room - 1;
  memcpy(out, value, length);
  out[length] = 0;
}

// Reads an ACK into the lease.  At a bind the netmask and the router are taken; at a
// renewal the router of the ACK goes to `newRouter` only.
void tfDhcpReadAck(DhcpClient* c, const TfDhcpMessage* msg, bool bind) {
  TfDhcpLease& l = c->lease;
  // These are cleared first, so that a value the new ACK leaves out does not survive from the
  // previous one.
  l.dns[0] = l.dns[1] = 0;
  memset(l.domainName, 0, sizeof l.domainName);
  memset(l.receivedHostName, 0, sizeof l.receivedHostName);
  l.receivedHostNameLength = 0;
  tfDhcpFreeOptions(&c->receivedOptions);
  bool have_tftp = false, have_boot = false;
  uint8_t state = c->state;
  uint8_t overload = tfDhcpWalkOptions(msg->data, msg->length, [&](uint8_t code, const uint8_t* v, uint32_t n) {
    switch (code) {
      case kOptSubnetMask:
        if (bind && n == 4) l.netmask = tfGet32(v);
        break;
      case kOptRouter:
        if (n >= 4) {
          // Only the first router of a list is used. During a renewal it stays apart from the
          // router in use, so that tfDhcpConfigure can compare the two.
          l.newRouter = tfGet32(v);
          if (bind) l.router = l.newRouter;
        }
        break;
      case kOptDns:
        if (n >= 4) l.dns[0] = tfGet32(v);
        if (n >= 8) l.dns[1] = tfGet32(v + 4);
        break;
      case kOptHostName:
        // This name is kept without a terminator; only its length tells where it ends.
        if (n <= sizeof l.receivedHostName) {
          memcpy(l.receivedHostName, v, n);
          l.receivedHostNameLength = static_cast<uint8_t>(n);
        }
        break;
      case kOptBootFileSize:
        if (n == 2) l.bootFileSize = tfGet16(v);
        break;
      case kOptDomainName:
        if (n <= 63) tfDhcpCopyName(l.domainName, sizeof l.domainName, v, n);
        break;
      case kOptForwarding:
        // This is a setting of the whole stack and not of this interface or lease.
        if (n == 1) tfSettings.forwarding = v[0] ? 1 : 0;
        break;
      case kOptNetbios:
        l.netbiosCount = 0;
        // Keeps two servers at most and leaves out an incomplete last one: 6 bytes give one
        // server, 12 bytes give two.
        for (uint32_t i = 0; i + 4 <= n && l.netbiosCount < 2; i += 4) {
          l.netbiosServers[l.netbiosCount++] = tfGet32(v + i);
        }
        break;
      case kOptLeaseTime:
      case kOptT1:
      case kOptT2:
        if (n == 4) {
          uint32_t value = tfGet32(v);
          if (code == kOptLeaseTime) {
            l.leaseTime = value;
            // The flags record which times this ACK really carried; tfDhcpSetLeaseTimers uses them
            // and clears them.
            c->leaseFlags |= TF_DHCP_LEASE_TIME;
          } else if (code == kOptT1) {
            l.t1Time = value;
            c->leaseFlags |= TF_DHCP_LEASE_T1;
          } else {
            l.t2Time = value;
            c->leaseFlags |= TF_DHCP_LEASE_T2;
          }
        }
        break;
      case kOptServerId:
        if (n == 4 && (bind || state == TF_DHCP_SELECTING || state == TF_DHCP_REBINDING)) {
          l.serverId = tfGet32(v);
        }
        break;
      case kOptTftpServer:
        if (n <= 63) {
          tfDhcpCopyName(l.serverName, sizeof l.serverName, v, n);
          have_tftp = true;
        }
        break;
      case kOptBootFile:
        if (n <= 127) {
          tfDhcpCopyName(l.bootFile, sizeof l.bootFile, v, n);
          have_boot = true;
        }
        break;
      case kOptOverload:
      case kOptMessageType:
        break;
      default: {
        // Options without a case of their own are kept whole, with the value directly behind the
        // record in one allocation. The length comes from a single byte, so it fits the field.
        auto* o = static_cast<TfDhcpOption*>(tfHeapAlloc(static_cast<uint32_t>(sizeof(TfDhcpOption) + n)));
        if (!o) break;  // memory is short: the option is not kept
        o->code = code;
        o->length = static_cast<uint8_t>(n);
        if (n) memcpy(o->data, v, n);
        tfListAppend(&c->receivedOptions, &o->link);
        break;
      }
    }
    return true;
  });
  // The field holds a plain file name only when the overload did not turn it into option space,
  // and an explicit option takes precedence over it.
  if (!have_boot && !(overload & 1)) {
    tfDhcpCopyName(l.bootFile, sizeof l.bootFile, msg->data + kFileOffset, kFileBytes);
  }
  if (!have_tftp && !(overload & 2)) {
    tfDhcpCopyName(l.serverName, sizeof l.serverName, msg->data + kSnameOffset, kSnameBytes);
  }
  l.nextServer = tfGet32(msg->data + kSiaddrOffset);
}

// ----------------------------------------------------------------------------------------------
// Configuring the slot and telling the owner.
void tfDhcpAddDefaultRoute(NetInterface* ifp, uint32_t router) {
  tfRouteAdd(ifp, 0, 0, router, 0, 1, TF_INFINITE, RouteGateway | RouteStatic, 1, TF_RSOURCE_DHCP);
}

// Expects the interface lock and gives it back held; the lock is released around the calls
// that take it themselves and around the owner's callbacks.
int32_t tfDhcpConfigure(DhcpClient* c, int32_t error) {
  NetInterface* ifp = c->interface;
  // A user slot has no address on the interface to set; its owner is told the result and does the
  // rest.
  if (c->kind == TF_DHCP_KIND_USER) {
    TfDhcpUserCallback cb = c->userCallback;
    if (cb) {
      tfUnlock(&ifp->interfaceLock);
      cb(ifp, error);
      tfLock(&ifp->interfaceLock);
    }
    return error;
  }
  int32_t slot = c->slot;
  bool renewal = (c->leaseFlags & TF_DHCP_LEASE_RENEWAL) != 0;
  TfDhcpLease& l = c->lease;
  if (error == 0) {
    if (!renewal) {
      ifp->address[slot] = l.yourAddress;
      ifp->netmask[slot] = l.netmask;
      ifp->prefixLength[slot] = tfPrefixOfNetmask(l.netmask);
      tfUnlock(&ifp->interfaceLock);
      // The address fields are filled under the lock, but finishing the configuration runs without
      // it. The default route follows only on success, since its gateway is reached through the
      // new address.
      error = tfNetIfConfigureFinish(ifp, slot, 2);
      if (error == 0 && l.router) tfDhcpAddDefaultRoute(ifp, l.router);
      tfLock(&ifp->interfaceLock);
    } else if (l.newRouter != l.router) {
      uint32_t old_router = l.router, new_router = l.newRouter;
      tfUnlock(&ifp->interfaceLock);
      if (old_router) tfRouteDeleteDefault(old_router);
      if (new_router) tfDhcpAddDefaultRoute(ifp, new_router);
      tfLock(&ifp->interfaceLock);
    }
  }
  if (error != 0 && !renewal) ifp->addressFlags[slot] = 0;
  auto cb = reinterpret_cast<TfDhcpConfigCallback>(ifp->dhcpHooks.configurationCallback);
  if (cb) {
    tfUnlock(&ifp->interfaceLock);
    cb(ifp, error, slot);
    tfLock(&ifp->interfaceLock);
  } else {
    // With no callback to tell, the result is left on the interface.
    ifp->pendingError = error;
  }
  return error;
}

// The lease timetable from the ACK just read.
void tfDhcpLeaseExpiry(StackTimer* timer, uint32_t*, uint32_t*);

void tfDhcpSetLeaseTimers(DhcpClient* c) {
  TfDhcpLease& l = c->lease;
  uint8_t received = c->leaseFlags;
  // The three marks belong to one ACK; left set, they would vouch for old times at the next one.
  c->leaseFlags &= static_cast<uint8_t>(~(TF_DHCP_LEASE_TIME | TF_DHCP_LEASE_T1 | TF_DHCP_LEASE_T2));
  tfDhcpDeleteTimer(c, TF_DHCP_TIMER_SPARE);
  if (!(received & TF_DHCP_LEASE_TIME) || l.leaseTime == 0xFFFFFFFFu) {
    // An infinite lease (or none given) needs no timers at all.
    tfDhcpDeleteTimer(c, TF_DHCP_TIMER_LEASE);
    l.leaseTime = l.t1Time = l.t2Time = 0;
    return;
  }
  // At least 8 seconds, and at most what fits a 32-bit count of milliseconds: 4294967 s is
  // 4294967000 ms, just below 2^32.
  uint64_t lease = l.leaseTime < 8 ? 8 : l.leaseTime > 4294967u ? 4294967u : l.leaseTime;
  // The defaults are half and seven eighths: a lease of 86400 s renews at 43200 s and rebinds at
  // 75600 s.
  uint64_t t1 = lease / 2, t2 = lease * 7 / 8;
  bool both = (received & TF_DHCP_LEASE_T1) && (received & TF_DHCP_LEASE_T2);
  // The server's times count only as a pair and in order; one alone, or times beyond the lease,
  // leave the defaults in place.
  if (both && l.t1Time <= l.t2Time && l.t2Time <= lease) {
    t1 = l.t1Time;
    t2 = l.t2Time;
  }
  // The lease counts from the sending of the request, not from the arrival of the ACK. The
  // unsigned difference stays right when the clock wraps.
  uint32_t elapsed = tfClock.now - l.requestTime;
  auto left = [elapsed](uint64_t seconds) {
    uint64_t ms = seconds * 1000u;
    return ms > elapsed ? static_cast<uint32_t>(ms - elapsed) : 0u;
  };
  // From here on the three fields hold milliseconds still to go, no longer seconds: 43200 s with
  // 2500 ms gone becomes 43197500. tfDhcpLeaseExpiry counts them down.
  l.t1Time = left(t1);
  l.t2Time = left(t2);
  l.leaseTime = left(lease);
  if (c->timers[TF_DHCP_TIMER_LEASE]) {
    tfTimerRestart(c->timers[TF_DHCP_TIMER_LEASE], l.t1Time);
  } else {
    tfDhcpStartTimer(c, TF_DHCP_TIMER_LEASE, tfDhcpLeaseExpiry, l.t1Time, TF_TIMER_PERIODIC);
  }
}

// The lease ended or was refused: the slot loses its address (and the default route this
// client added), the owner hears `error`, the lease is forgotten.
void tfDhcpLoseLease(DhcpClient* c, int32_t error) {
  NetInterface* ifp = c->interface;
  tfDhcpDeleteTimers(c);
  if (c->kind == TF_DHCP_KIND_SLOT) {
    // Router and slot are copied before the lock is released, as the record may change meanwhile.
    uint32_t router = c->lease.router;
    int32_t slot = c->slot;
    tfUnlock(&ifp->interfaceLock);
    if (router) tfRouteDeleteDefault(router);
    tfNetIfUnconfigure(ifp, slot);
    tfLock(&ifp->interfaceLock);
  }
  // Without the renewal mark tfDhcpConfigure also clears the slot's address flags. The lease is
  // wiped only after the owner has been told.
  c->leaseFlags = 0;
  tfDhcpConfigure(c, error);
  tfDhcpClearLease(c);
}

// ----------------------------------------------------------------------------------------------
// Actions.
int32_t tfDhcpDiscover(DhcpClient* c, const TfDhcpMessage*);
int32_t tfDhcpRequest(DhcpClient* c, const TfDhcpMessage*);
int32_t tfDhcpFinishBind(DhcpClient* c);
int32_t tfDhcpBindResult(NetInterface* ifp, uint32_t address, int32_t result, uint32_t* argument);

int32_t tfDhcpDiscover(DhcpClient* c, const TfDhcpMessage*) { return tfDhcpSend(c, kDiscover, true); }

int32_t tfDhcpTakeOffer(DhcpClient* c, const TfDhcpMessage* msg) {
  uint32_t offered = tfGet32(msg->data + kYiaddrOffset);
  // The error ends the action list before its request is sent. The record stays in SELECTING with
  // its timer running, so another offer can still be taken.
  if (offered == 0) return TF_EINVAL;
  c->lease.yourAddress = offered;
  c->lease.serverId = msg->serverId;
  tfDhcpDeleteTimer(c, TF_DHCP_TIMER_RETRANSMIT);
  // The request gets its own full number of retries, separate from those the discover used.
  c->retries = 0;
  // The table leaves an offer in SELECTING, so the move happens here, once the offer is accepted.
  // The request that follows in the same list depends on this state for its server option.
  c->state = TF_DHCP_REQUESTING;
  return 0;
}

int32_t tfDhcpRequest(DhcpClient* c, const TfDhcpMessage*) {
  c->lease.requestTime = tfClock.now;
  // Relies on the numeric order of the states: up to REBOOTING the retransmission timer repeats
  // the request, while renewing and rebinding are paced by the lease timer.
  return tfDhcpSend(c, kRequest, c->state <= TF_DHCP_REBOOTING);
}

void tfDhcpDeclineExpiry(StackTimer* timer, uint32_t* first, uint32_t*) {
  DhcpClient* c = tfDhcpOfTimer(timer, *first);
  NetInterface* ifp = c->interface;
  tfLock(&ifp->interfaceLock);
  // If the pointer no longer names this timer, it was cancelled while the expiry waited for the
  // lock, and nothing may start.
  if (c->timers[TF_DHCP_TIMER_DECLINE] == timer) {
    c->timers[TF_DHCP_TIMER_DECLINE] = nullptr;
    if (tfDhcpSocket >= 0) tfDhcpRunEvent(c, nullptr, TF_DHCP_EV_START);
  }
  tfUnlock(&ifp->interfaceLock);
}

// Another host holds the granted address: tell the server, forget the lease, and start over
// after a pause.
int32_t tfDhcpDecline(DhcpClient* c) {
  c->state = TF_DHCP_REQUESTING;
  tfDhcpDeleteTimer(c, TF_DHCP_TIMER_RETRANSMIT);
  // Must go before the reset, which wipes the address and the server that the message names.
  tfDhcpSend(c, kDecline, false);
  tfDhcpReset(c, true);
  c->state = TF_DHCP_INIT;
  tfDhcpStartTimer(c, TF_DHCP_TIMER_DECLINE, tfDhcpDeclineExpiry, kDeclineWait, 0);
  return 0;
}

int32_t tfDhcpFinishBind(DhcpClient* c) {
  // The lease times start only after the address is in place. If that fails, the address is handed
  // back to the server.
  int32_t code = tfDhcpConfigure(c, 0);
  if (code != 0) {
    tfDhcpRelease(c);
    return code;
  }
  tfDhcpSetLeaseTimers(c);
  return 0;
}

// Packs the record's identity as the lower bits of the transaction identifier do, so that
// tfDhcpBindResult can look the record up afresh instead of holding a pointer while the probe
// runs.
uint32_t tfDhcpProbeArgument(const DhcpClient* c) {
  return (static_cast<uint32_t>(c->kind) * 2u + c->type) * 0x10000u + c->slot;
}

int32_t tfDhcpBind(DhcpClient* c, const TfDhcpMessage* msg) {
  NetInterface* ifp = c->interface;
  tfDhcpDeleteTimer(c, TF_DHCP_TIMER_RETRANSMIT);
  c->lease.yourAddress = tfGet32(msg->data + kYiaddrOffset);
  tfDhcpReadAck(c, msg, true);
  if (ifp->linkFlags & TF_LINKF_RESOLVES) {
    uint32_t address = c->lease.yourAddress;
    tfProbeUnregister(address);
    if (tfProbeRegister(address, tfDhcpBindResult, tfDhcpProbeArgument(c)) != 0) {
      return tfDhcpDecline(c);
    }
    // Nonzero here means unfinished, not failed. The record is already in BOUND but has no lease
    // timer, and by that tfDhcpBindResult recognizes it. If the probe cannot start, the bind is
    // finished without it.
    if (tfProbeStart(ifp, address, 0, 0, 0) == 0) return TF_ENOENT;  // the probe finishes it
    tfProbeUnregister(address);
  }
  return tfDhcpFinishBind(c);
}

int32_t tfDhcpBindResult(NetInterface* ifp, uint32_t address, int32_t result, uint32_t* argument) {
  tfProbeUnregister(address);
  if (tfNetIfIsValid(ifp) != 0) return 0;
  uint32_t a = *argument;
  tfLock(&ifp->interfaceLock);
  // Undoes tfDhcpProbeArgument: 0x20003 gives slot 3, kind 1, type 0.
  DhcpClient* c = tfDhcpFindClient(ifp, static_cast<int32_t>(a & 0xFFFF),
                                   static_cast<uint8_t>((a >> 17) & 1), static_cast<uint8_t>((a >> 16) & 1));
  // Only a record still waiting for this address takes the result.
  if (c && c->state == TF_DHCP_BOUND && c->lease.yourAddress == address &&
      !c->timers[TF_DHCP_TIMER_LEASE]) {
    if (result == TF_PROBE_CLEAR) {
      tfDhcpSetLeaseTimers(c);
      if (tfDhcpConfigure(c, 0) != 0) tfDhcpRelease(c);
    } else {
      tfDhcpDecline(c);
    }
  }
  tfUnlock(&ifp->interfaceLock);
  return 0;
}

int32_t tfDhcpRestart(DhcpClient* c, const TfDhcpMessage*) {
  tfDhcpConfigure(c, TF_EPERM);
  tfDhcpReset(c, true);
  // With a new identifier, late replies to the refused exchange no longer find this record. The
  // discover that follows in the list uses it at once.
  tfDhcpNewXid(c);
  c->retries = 0;
  return 0;
}

int32_t tfDhcpRenewed(DhcpClient* c, const TfDhcpMessage* msg) {
  TfDhcpLease& l = c->lease;
  l.newRouter = l.router;  // an ACK that names no router keeps the one in use
  tfDhcpReadAck(c, msg, false);
  tfDhcpSetLeaseTimers(c);
  // Tells tfDhcpConfigure to leave the address alone and to look only at the router.
  c->leaseFlags |= TF_DHCP_LEASE_RENEWAL;
  tfDhcpConfigure(c, 0);
  // Taken over only after tfDhcpConfigure, which needs both the old and the new router to exchange
  // the route.
  l.router = l.newRouter;
  l.newRouter = 0;
  c->leaseFlags = 0;
  return 0;
}

int32_t tfDhcpLost(DhcpClient* c, const TfDhcpMessage*) {
  tfDhcpLoseLease(c, TF_EPERM);
  return 0;
}

int32_t tfDhcpGiveUp(DhcpClient* c, const TfDhcpMessage*) {
  c->state = TF_DHCP_INIT;
  tfDhcpDeleteTimers(c);
  // For a slot this also clears the address flags, so tfDhcpStartStop refuses a new start until
  // TF_ADDR_DHCP is set again.
  tfDhcpConfigure(c, TF_DHCP_GAVE_UP);
  return 0;
}

int32_t tfDhcpIgnore(DhcpClient*, const TfDhcpMessage*) { return 0; }

// The action lists: a list starts at its entry and goes on while the list number repeats.
struct ActionEntry {
  uint8_t list;
  int32_t (*run)(DhcpClient* c, const TfDhcpMessage* msg);
};
// These values are positions in kActions, not list numbers, so a gap marks a list of two entries.
enum : uint8_t {
  A_DISCOVER = 0,
  A_TAKE_OFFER = 1,
  A_REQUEST = 3,
  A_BIND = 4,
  A_RESTART = 5,
  A_RENEWED = 7,
  A_LOST = 8,
  A_GIVE_UP = 9,
  A_IGNORE = 10,
  A_NONE = 12,
  A_RUNNING = 49,  // an error cell: 49 + 188 = 237
};
// Position 1 runs two entries of list 1, taking the offer and sending the request; position 3 runs
// the request alone; position 5 restarts and then discovers. Entries moved here must be renumbered
// in the enum too.
const ActionEntry kActions[13] = {
    {0, tfDhcpDiscover}, {1, tfDhcpTakeOffer}, {1, tfDhcpRequest}, {3, tfDhcpRequest},
    {4, tfDhcpBind},     {5, tfDhcpRestart},   {5, tfDhcpDiscover}, {7, tfDhcpRenewed},
    {8, tfDhcpLost},     {9, tfDhcpGiveUp},    {10, tfDhcpIgnore},  {11, tfDhcpIgnore},
    {12, nullptr},
};

struct Cell {
  uint8_t next;
  uint8_t action;
};
constexpr uint8_t I = TF_DHCP_INIT, S = TF_DHCP_SELECTING, Q = TF_DHCP_REQUESTING,
                  IR = TF_DHCP_INIT_REBOOT, RB = TF_DHCP_REBOOTING, B = TF_DHCP_BOUND,
                  RN = TF_DHCP_RENEWING, RBD = TF_DHCP_REBINDING;
// Rows are indexed by the state's number and columns by the event's, so their order must match
// those constants. An ACK in REQUESTING gives BOUND and the bind list. The row of BOUND reacts to
// nothing, because the lease timer takes a record out of that state.
const Cell kTable[8][6] = {
    // start            OFFER                timeout              no retries          ACK                 NAK
    {{S, A_DISCOVER}, {I, A_IGNORE}, {I, A_NONE}, {I, A_NONE}, {I, A_IGNORE}, {I, A_IGNORE}},
    {{S, A_RUNNING}, {S, A_TAKE_OFFER}, {S, A_DISCOVER}, {I, A_GIVE_UP}, {S, A_IGNORE}, {S, A_IGNORE}},
    {{Q, A_RUNNING}, {Q, A_NONE}, {Q, A_REQUEST}, {I, A_GIVE_UP}, {B, A_BIND}, {S, A_RESTART}},
    {{RB, A_REQUEST}, {IR, A_IGNORE}, {IR, A_NONE}, {IR, A_NONE}, {IR, A_IGNORE}, {IR, A_IGNORE}},
    {{RB, A_RUNNING}, {RB, A_IGNORE}, {RB, A_REQUEST}, {I, A_GIVE_UP}, {B, A_BIND}, {S, A_RESTART}},
    {{B, A_NONE}, {B, A_NONE}, {B, A_NONE}, {B, A_NONE}, {B, A_NONE}, {B, A_NONE}},
    {{RN, A_NONE}, {RN, A_IGNORE}, {RN, A_NONE}, {RN, A_NONE}, {B, A_RENEWED}, {I, A_LOST}},
    {{RBD, A_NONE}, {RBD, A_IGNORE}, {RBD, A_NONE}, {RBD, A_NONE}, {B, A_RENEWED}, {I, A_LOST}},
};

// ----------------------------------------------------------------------------------------------
// Timer routines.
void tfDhcpRetransmitExpiry(StackTimer* timer, uint32_t* first, uint32_t*) {
  DhcpClient* c = tfDhcpOfTimer(timer, *first);
  NetInterface* ifp = c->interface;
  tfLock(&ifp->interfaceLock);
  if (c->timers[TF_DHCP_TIMER_RETRANSMIT] == timer) {
    // This timer has done its work; the event below may start a new one in the same place.
    c->timers[TF_DHCP_TIMER_RETRANSMIT] = nullptr;
    if (tfDhcpSocket >= 0) {
      bool left = c->retries < static_cast<uint32_t>(ifp->dhcpRetryLimit);
      tfDhcpRunEvent(c, nullptr, left ? TF_DHCP_EV_TIMEOUT : TF_DHCP_EV_NO_RETRIES);
    }
  }
  tfUnlock(&ifp->interfaceLock);
}

void tfDhcpLeaseExpiry(StackTimer* timer, uint32_t* first, uint32_t*) {
  DhcpClient* c = tfDhcpOfTimer(timer, *first);
  NetInterface* ifp = c->interface;
  tfLock(&ifp->interfaceLock);
  if (c->timers[TF_DHCP_TIMER_LEASE] != timer) {
    tfUnlock(&ifp->interfaceLock);
    return;
  }
  if (tfDhcpSocket < 0 || c->state < TF_DHCP_BOUND) {
    tfDhcpDeleteTimer(c, TF_DHCP_TIMER_LEASE);
    tfUnlock(&ifp->interfaceLock);
    return;
  }
  TfDhcpLease& l = c->lease;
  // The timer's period is the time since it was last set, and the remaining times are reduced by
  // it.
  uint32_t elapsed = timer->period;
  uint32_t next = 0;
  // The steps below follow on from each other, so one expiry can pass through several states. With
  // T1 at 1800 s, T2 at 3150 s and a lease of 3600 s, the first expiry leaves 1350 s to T2 and
  // 1800 s of lease, and the next try comes after 675 s.
  if (c->state == TF_DHCP_BOUND) {
    l.t1Time = 0;
    c->state = TF_DHCP_RENEWING;
  }
  if (c->state == TF_DHCP_RENEWING) {
    if (elapsed < l.t2Time) {
      l.t2Time -= elapsed;
      l.leaseTime -= elapsed < l.leaseTime ? elapsed : l.leaseTime;
      // Waits half of what is left, or all of it once the half is under a minute: 200 s left gives
      // 100 s, but 84 s left gives 84 s, and the next expiry then moves on to REBINDING.
      next = l.t2Time / 2 < kRenewFloor ? l.t2Time : l.t2Time / 2;
    } else {
      l.t2Time = 0;
      c->state = TF_DHCP_REBINDING;
    }
  }
  if (c->state == TF_DHCP_REBINDING) {
    if (elapsed < l.leaseTime) {
      l.leaseTime -= elapsed;
      next = l.leaseTime / 2 < kRenewFloor ? l.leaseTime : l.leaseTime / 2;
    } else {
      l.leaseTime = 0;
      c->state = TF_DHCP_INIT;
    }
  }
  if (c->state == TF_DHCP_INIT) {
    tfDhcpLoseLease(c, TF_DHCP_GAVE_UP);
  } else {
    // The timer is set before the request, so a send that fails still has its next attempt.
    tfTimerRestart(timer, next);
    tfDhcpRequest(c, nullptr);
  }
  tfUnlock(&ifp->interfaceLock);
}
}  // namespace

// ----------------------------------------------------------------------------------------------
int32_t tfDhcpRunEvent(DhcpClient* c, const TfDhcpMessage* msg, int32_t event) {
  // Keeps both table indexes in range, as the state and the event are used below without further
  // checks.
  if (!c || c->state > TF_DHCP_REBINDING || event < 0 || event > TF_DHCP_EV_NAK) return TF_EINVAL;
  const Cell& cell = kTable[c->state][event];
  // Refuses a start while an exchange is running, before the state is touched.
  if (cell.action > A_NONE) return cell.action + 188;
  if ((event == TF_DHCP_EV_OFFER || event == TF_DHCP_EV_ACK || event == TF_DHCP_EV_NAK) &&
      !msg && cell.action != A_NONE && cell.action != A_IGNORE) {
    return TF_EINVAL;
  }
  // A new exchange from INIT gets a new transaction identifier.
  if (event == TF_DHCP_EV_START && (c->state == TF_DHCP_INIT || c->state == TF_DHCP_INIT_REBOOT)) {
    tfDhcpNewXid(c);
  }
  // The state changes before the actions run, because tfDhcpSend chooses fields and destination by
  // it, and because some actions then set a different state of their own.
  c->state = cell.next;
  if (cell.action == A_NONE) return 0;
  uint8_t list = kActions[cell.action].list;
  for (uint32_t i = cell.action; i < 13 && kActions[i].list == list && kActions[i].run; ++i) {
    int32_t r = kActions[i].run(c, msg);
    // A nonzero answer skips the rest of the list but does not restore the earlier state.
    if (r != 0) return r;
  }
  return 0;
}

int32_t tfDhcpReplyHandler(DhcpClient* c, const uint8_t* data, uint32_t length) {
  if (length < kShortestReply || tfGet32(data + kCookieOffset) != kMagicCookie) return TF_EINVAL;
  uint8_t type = 0;
  bool have_server = false;
  uint32_t server = 0;
  // A first pass that looks only for the message type and the server, and stops once it has both.
  // The lease is read later, by the action that accepts the reply.
  tfDhcpWalkOptions(data, length, [&](uint8_t code, const uint8_t* v, uint32_t n) {
    if (code == kOptMessageType && n == 1 && type == 0) type = v[0];
    if (code == kOptServerId && n == 4 && !have_server) {
      server = tfGet32(v);
      have_server = true;
    }
    return !(type && have_server);
  });
  if (!have_server || (type != kOffer && type != kAck && type != kNak)) return TF_EINVAL;
  // An offer may come from any server, but an ACK or NAK must come from the one on record.
  // REBOOTING is excepted, because there the request went out without choosing a server.
  bool take = type == kOffer || c->state == TF_DHCP_REBOOTING || server == c->lease.serverId;
  if (!take) return TF_EINVAL;
  TfDhcpMessage msg{data, length, server};
  // Message types map to events by subtracting one: offer 2 to 1, ACK 5 to 4, NAK 6 to 5.
  return tfDhcpRunEvent(c, &msg, type - 1);
}

void tfDhcpReceive(void) {
  static uint8_t* buffer;
  static bool busy;
  // One reader at a time: a reply handled here may send, and what arrives meanwhile waits on
  // the socket for this loop.
  if (busy || tfDhcpSocket < 0) return;
  // Allocated at the first use and then kept; the busy flag is what allows one buffer to serve all
  // calls.
  if (!buffer) buffer = static_cast<uint8_t*>(tfHeapAlloc(kReceiveBytes));
  if (!buffer) return;
  busy = true;
  for (;;) {
    uint8_t control[64];
    TfIoVec vector{buffer, kReceiveBytes};
    TfMsgHdr header{nullptr, 0, &vector, 1, control, sizeof control, 0};
    int32_t n = tfRecvMsg(tfDhcpSocket, &header, 0x80);
    // The socket does not block, so an empty queue ends the loop here as an error does.
    if (n < 0) break;
    // The receiving interface comes as a control item {length, level 0, type 20, link address
    // with the index at byte 2}.
    NetInterface* ifp = nullptr;
    for (uint32_t at = 0; at + 12 <= header.controlLength;) {
      uint32_t size, level, item;
      memcpy(&size, control + at, 4);
      memcpy(&level, control + at + 4, 4);
      memcpy(&item, control + at + 8, 4);
      // An item shorter than its own header would keep the walk from advancing properly, and a
      // longer one would leave the buffer.
      if (size < 12 || at + size > header.controlLength) break;
      if (level == 0 && item == 20 && size >= 16) {
        uint16_t index;
        memcpy(&index, control + at + 12 + 2, 2);
        ifp = tfNetIfFindByIndex(index);
      }
      at += (size + 3u) & ~3u;
    }
    uint32_t length = static_cast<uint32_t>(n);
    // Only a reply (operation 2) that names this interface's own hardware address goes on;
    // broadcast answers to other hosts stop here.
    if (!ifp || length < kShortestReply || buffer[kOpOffset] != 2 ||
        memcmp(buffer + kChaddrOffset, ifp->physical, 6) != 0) {
      continue;
    }
    uint32_t xid = tfGet32(buffer + kXidOffset);
    tfLock(&ifp->interfaceLock);
    for (uint8_t type = 0; type < 2; ++type) {
      DhcpClient* found = nullptr;
      DhcpClient** table = tfDhcpTable(ifp, type);
      for (int32_t s = 0; table && s < 4 && !found; ++s) {
        if (table[s] && table[s]->xid == xid) found = table[s];
      }
      for (uint32_t s = 0; ifp->extraWords[type] && s < ifp->extraCount && !found; ++s) {
        auto* r = reinterpret_cast<DhcpClient*>(ifp->extraWords[type][s]);
        if (r && r->xid == xid) found = r;
      }
      if (!found) continue;
      TfDhcpHooks& hooks = type == 0 ? ifp->dhcpHooks : ifp->bootpHooks;
      auto handler = reinterpret_cast<int32_t (*)(DhcpClient*, const uint8_t*, uint32_t)>(hooks.replyHandler);
      // Called with the interface lock held, though the actions behind it may release it for a
      // while.
      if (handler) handler(found, buffer, length);
      break;
    }
    tfUnlock(&ifp->interfaceLock);
  }
  busy = false;
}

DhcpClient* tfDhcpFindClient(NetInterface* ifp, int32_t slot, uint8_t kind, uint8_t type) {
  DhcpClient** at = tfDhcpSlotOf(ifp, slot, kind, type);
  return at ? *at : nullptr;
}

// Finds or creates the record and prepares it for a new exchange; the interface lock must be held.
// Null stands for an impossible slot as well as for lack of memory.
DhcpClient* tfDhcpGetClient(NetInterface* ifp, int32_t slot, uint8_t kind, uint8_t type) {
  DhcpClient** at = tfDhcpSlotOf(ifp, slot, kind, type);
  if (!at) return nullptr;
  DhcpClient* c = *at;
  if (c) {
    // A record at INIT begins with an empty lease. One set up for INIT_REBOOT keeps its lease
    // fields and only counts its seconds from zero again.
    if (c->state == TF_DHCP_INIT) tfDhcpClearLease(c);
    else if (c->state == TF_DHCP_INIT_REBOOT) c->lease.secs = 0;
    c->retries = 0;
    return c;
  }
  c = static_cast<DhcpClient*>(tfHeapAlloc(sizeof(DhcpClient)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->interface = ifp;
  c->slot = static_cast<uint16_t>(slot);
  c->kind = kind;
  c->type = type;
  tfDhcpNewXid(c);
  tfListInit(&c->userOptions);
  tfListInit(&c->receivedOptions);
  *at = c;
  return c;
}

int32_t tfDhcpEnable(NetInterface* ifp, TfDhcpConfigCallback callback) {
  if (tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  tfLock(&ifp->interfaceLock);
  // Allocated once, with four empty places; a repeated enable keeps the table and its records.
  if (!ifp->dhcpClientTables[TF_DHCP_TYPE_DHCP]) {
    void* table = tfHeapAlloc(4 * sizeof(DhcpClient*));
    if (!table) {
      tfUnlock(&ifp->interfaceLock);
      return TF_ENOBUFS;
    }
    memset(table, 0, 4 * sizeof(DhcpClient*));
    ifp->dhcpClientTables[TF_DHCP_TYPE_DHCP] = table;
  }
  // The lock is not held while the socket is opened, and the hooks are set only after that has
  // succeeded.
  tfUnlock(&ifp->interfaceLock);
  int32_t code = tfDhcpOpenSocket();
  if (code != 0) return code;
  tfLock(&ifp->interfaceLock);
  ifp->dhcpHooks.operation = tfDhcpStartStop;
  ifp->dhcpHooks.replyHandler = reinterpret_cast<void*>(tfDhcpReplyHandler);
  ifp->dhcpHooks.configurationCallback = reinterpret_cast<void*>(callback);
  tfUnlock(&ifp->interfaceLock);
  return 0;
}

// Command 1 starts the slot's client and other commands release it. The caller holds the interface
// lock, which is given up only while the socket is opened again.
int32_t tfDhcpStartStop(NetInterface* ifp, int32_t command, int32_t slot) {
  if (command != 1) {
    DhcpClient* c = tfDhcpFindClient(ifp, slot, TF_DHCP_KIND_SLOT, TF_DHCP_TYPE_DHCP);
    return c ? tfDhcpRelease(c) : 0;
  }
  if (slot < 0 || slot > 3 || !(ifp->addressFlags[slot] & TF_ADDR_DHCP)) return TF_EPERM;
  DhcpClient* c = tfDhcpGetClient(ifp, slot, TF_DHCP_KIND_SLOT, TF_DHCP_TYPE_DHCP);
  if (!c) return TF_ENOBUFS;
  if (tfDhcpSocket < 0) {
    tfUnlock(&ifp->interfaceLock);
    int32_t code = tfDhcpOpenSocket();
    tfLock(&ifp->interfaceLock);
    if (code != 0) return code;
  }
  tfDhcpReset(c, false);
  int32_t r = tfDhcpRunEvent(c, nullptr, TF_DHCP_EV_START);
  if (r == TF_EALREADY) return r;
  // A first message that could not be sent does not fail the start, since the retransmission timer
  // carries on; the result then arrives through tfDhcpConfigure.
  return c->state == TF_DHCP_BOUND ? r : TF_EINPROGRESS;
}

// Only prepares the record and its callback; it sends nothing and leaves the start to a separate
// event.
int32_t tfDhcpNewUserClient(NetInterface* ifp, TfDhcpUserCallback callback, int32_t slot,
                            uint8_t kind, uint8_t type) {
  if (tfNetIfIsValid(ifp) != 0) return TF_EINVAL;
  int32_t code = tfDhcpOpenSocket();
  if (code != 0) return code;
  tfLock(&ifp->interfaceLock);
  DhcpClient* c = tfDhcpGetClient(ifp, slot, kind, type);
  if (c) c->userCallback = callback;
  tfUnlock(&ifp->interfaceLock);
  return c ? 0 : TF_ENOBUFS;
}

int32_t tfDhcpRelease(DhcpClient* c) {
  NetInterface* ifp = c->interface;
  tfDhcpDeleteTimers(c);
  if (c->state >= TF_DHCP_BOUND) {
    tfProbeUnregister(c->lease.yourAddress);
    // In RENEWING the message carries the address in its header and goes straight to the server;
    // in BOUND it would be broadcast without it. The lease must stay intact until the send is
    // done.
    if (c->state == TF_DHCP_BOUND) c->state = TF_DHCP_RENEWING;
    tfDhcpSend(c, kRelease, false);
  }
  if (c->kind == TF_DHCP_KIND_SLOT) {
    ifp->addressFlags[c->slot] &= static_cast<uint8_t>(~(TF_ADDR_DHCP | TF_ADDR_CONFIGURING));
  }
  tfDhcpClearLease(c);
  c->state = TF_DHCP_INIT;
  return 0;
}

// Stores what the next start will use. The host name is set by a call of its own, and the other
// flags go together in one call. Mode 0 means an address slot, other modes a user slot.
int32_t tfDhcpSetOptions(NetInterface* ifp, int32_t index, uint32_t flags, uint32_t requested,
                         const uint8_t* data, uint32_t length, int32_t mode) {
  if (tfNetIfIsValid(ifp) != 0 || index < 0) return TF_EINVAL;
  if (flags > 0x7F) return TF_EINVAL;
  bool host_name = (flags & TF_DHCP_OPT_HOST_NAME) != 0;
  if (host_name) {
    if (flags != TF_DHCP_OPT_HOST_NAME) return TF_EINVAL;
    // A name has 1 to 32 bytes; no data with length 0 removes the stored one.
    if (data ? (length < 1 || length > 32) : length != 0) return TF_EINVAL;
  } else {
    if (flags & TF_DHCP_OPT_REQUEST_ADDRESS) {
      if ((requested >> 28) == 0xE || (requested >> 24) == 127 || requested == 0) return TF_EADDRNOTAVAIL;
    }
    if ((flags & TF_DHCP_OPT_INIT_REBOOT) && !(flags & TF_DHCP_OPT_REQUEST_ADDRESS)) return TF_EINVAL;
    if (!(flags & TF_DHCP_OPT_NO_CLIENT_ID) && data && (length < 2 || length > 16)) return TF_EINVAL;
  }
  tfLock(&ifp->interfaceLock);
  int32_t code = 0;
  uint8_t kind = mode == 0 ? TF_DHCP_KIND_SLOT : TF_DHCP_KIND_USER;
  DhcpClient* c = nullptr;
  if (mode == 0 ? index > 3 : static_cast<uint32_t>(index) >= ifp->extraCount) {
    code = TF_EINVAL;
  } else if (!(c = tfDhcpGetClient(ifp, index, kind, TF_DHCP_TYPE_DHCP))) {
    code = TF_ENOBUFS;
  } else if (c->state != TF_DHCP_INIT) {
    code = TF_EPERM;
  }
  if (code == 0 && host_name) {
    memset(c->userHostName, 0, sizeof c->userHostName);
    if (length) memcpy(c->userHostName, data, length);
    c->userHostNameLength = static_cast<uint8_t>(length);
  } else if (code == 0) {
    if (flags & TF_DHCP_OPT_INIT_REBOOT) c->state = TF_DHCP_INIT_REBOOT;
    // Each such call replaces the earlier choices as a whole; what it does not name falls back to
    // the default. The host name is not affected.
    c->userFlags = 0;
    if (flags & TF_DHCP_OPT_REQUEST_ADDRESS) {
      c->userRequestedAddress = requested;
      c->userFlags |= TF_DHCP_USER_REQUEST_ADDRESS;
    }
    if (flags & TF_DHCP_OPT_NO_CLIENT_ID) {
      c->userFlags |= TF_DHCP_USER_NO_CLIENT_ID;
    } else if (data) {
      memset(c->userClientId, 0, sizeof c->userClientId);
      memcpy(c->userClientId, data, length);
      c->userClientIdLength = static_cast<uint8_t>(length);
      c->userFlags |= TF_DHCP_USER_CLIENT_ID;
    }
  }
  tfUnlock(&ifp->interfaceLock);
  return code;
}

int32_t tfDhcpSetOptions(NetInterface* ifp, int32_t index, uint32_t flags, uint32_t requested,
                         const uint8_t* data, uint32_t length) {
  if (index < 0 || index > 3) return TF_EINVAL;
  return tfDhcpSetOptions(ifp, index, flags, requested, data, length, 0);
}

// The pointer leads into the live record and no lock is kept, so a later renewal or release
// changes what the caller sees through it.
TfDhcpLease* tfDhcpGetLease(NetInterface* ifp, int32_t index, int32_t mode, int32_t type) {
  if (tfNetIfIsValid(ifp) != 0 || index < 0 || type < 0 || type > 1) return nullptr;
  if (mode == 0 ? index >= ifp->slotsInUse : static_cast<uint32_t>(index) >= ifp->extraCount) return nullptr;
  DhcpClient* c = tfDhcpFindClient(ifp, index, mode == 0 ? TF_DHCP_KIND_SLOT : TF_DHCP_KIND_USER,
                                   static_cast<uint8_t>(type));
  // A lease being renewed or rebound is still held.
  if (!c || c->state < TF_DHCP_BOUND) return nullptr;
  return &c->lease;
}

TfDhcpLease* tfDhcpGetAnyLease(NetInterface* ifp, int32_t index) {
  TfDhcpLease* l = tfDhcpGetLease(ifp, index, 0, TF_DHCP_TYPE_DHCP);
  return l ? l : tfDhcpGetLease(ifp, index, 0, TF_DHCP_TYPE_BOOTP);
}

// A zero base is refused, as it would make each interval 64 seconds. The limit is compared as
// unsigned, so a negative one allows practically endless retries. A running timer keeps its
// period; the new values count from the next send.
int32_t tfDhcpSetRetry(NetInterface* ifp, uint8_t base, int32_t limit) {
  if (tfNetIfIsValid(ifp) != 0 || base == 0) return TF_EINVAL;
  tfLock(&ifp->interfaceLock);
  ifp->dhcpRetryBase = base;
  ifp->dhcpRetryLimit = limit;
  tfUnlock(&ifp->interfaceLock);
  return 0;
}
