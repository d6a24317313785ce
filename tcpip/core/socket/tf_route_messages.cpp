// Routing messages: the requests written to a routing socket (dumps of links, addresses and
// routes; new and deleted links, addresses and routes) and the records, end records,
// acknowledgements and errors that answer them.
//
// Every attribute is checked against its message before it is read: an attribute shorter
// than its own 4-byte head, or one that runs past the message, makes the request malformed
// (222).  A length below 4 would never move the walk on, and a long one would read beyond the
// data the client wrote.
#include <string.h>

#include "tcpip/core/socket/tf_route_messages.h"

// Optional source of the 48 bytes in link attribute 100. tfLinkRecord copies the pointer under the
// interface lock and calls it after unlocking; a null hook or a nonzero result leaves the
// attribute out.
TfLinkInfoHook tfLinkInfoHook;

namespace {
constexpr uint32_t kHeaderBytes = 16;
// Fixed parts after the 16-byte header: attributes start at 32 in link, 24 in address and 28 in
// route messages.
constexpr uint32_t kLinkFixed = 16, kAddressFixed = 8, kRouteFixed = 12;

// Stack codes as the errno numbers the client library reports.
int32_t tfRouteErrno(int32_t code) {
  // Codes 201 to 265 drop their offset of 200, so 222 becomes 22 and 203 becomes 3; codes outside
  // that range become 22, apart from TF_EWOULDBLOCK.
  if (code == TF_EWOULDBLOCK) return 11;
  if (code >= 201 && code <= 265) return code - 200;
  return 22;
}

uint32_t tfAlign4(uint32_t n) { return (n + 3u) & ~3u; }

// ------------------------------------------------------------------------------------------
// Reply buffers: records accumulate in an 8192-byte packet that goes to the socket's receive
// queue once fewer than 256 bytes are left, and at the end of the reply.
struct Reply {
  StackSocket* socket;
  NetPacket* buffer;
  uint32_t used;
  uint32_t sequence;
  bool failed;  // a buffer could not be had
};

// Detaches the buffer first, so the next tfReplyRoom starts a fresh one; an empty buffer is freed
// instead of queued. It takes the socket lock itself, which is why tfRouteMessageInput lets go of
// that lock before it dispatches or replies.
void tfReplyQueue(Reply* r) {
  NetPacket* p = r->buffer;
  r->buffer = nullptr;
  if (!p) return;
  if (r->used == 0) {
    tfPacketFree(p);
    return;
  }
  p->segmentLength = p->totalLength = r->used;
  p->interface = tfLoopbackInterface();
  r->used = 0;
  StackSocket* s = r->socket;
  tfLock(&s->lock);
  if (tfSocketQueueReceive(s, p) == 0) tfSocketNotify(s, 1, 0x004, 0);
  tfUnlock(&s->lock);
}

// Room for one record of `bytes`; null when no buffer can be had.
uint8_t* tfReplyRoom(Reply* r, uint32_t bytes) {
  if (bytes > TF_RTM_BUFFER_BYTES) return nullptr;
  if (r->buffer && r->used + bytes > TF_RTM_BUFFER_BYTES) tfReplyQueue(r);
  if (!r->buffer) {
    r->buffer = tfPacketAlloc(0, TF_RTM_BUFFER_BYTES, 0);
    if (!r->buffer) {
      r->failed = true;
      return nullptr;
    }
    memset(r->buffer->data, 0, TF_RTM_BUFFER_BYTES);
    r->used = 0;
  }
  return r->buffer->data + r->used;
}

// A record of `bytes` was written at the room: the buffer goes once its reserve is reached.
void tfReplyCommit(Reply* r, uint32_t bytes) {
  r->used += tfAlign4(bytes);
  // A link record, the largest, takes 232 bytes, so the 256 left free hold whichever record comes
  // next.
  if (r->used + TF_RTM_BUFFER_RESERVE > TF_RTM_BUFFER_BYTES) tfReplyQueue(r);
}

void tfPutHeader(uint8_t* m, uint32_t length, uint16_t type, uint16_t flags, uint32_t sequence,
                 uint32_t port) {
  tfPut32(m, length);
  tfPut16(m + 4, type);
  tfPut16(m + 6, flags);
  tfPut32(m + 8, sequence);
  tfPut32(m + 12, port);
}

// Attributes written after a record's fixed part.
struct Writer {
  uint8_t* m;
  uint32_t at;
  // The stored length counts the 4-byte head but not the padding: a 6-byte value is stored with
  // length 10 and moves `at` by 12. The room is not checked here, so the size the caller asked of
  // tfReplyRoom has to cover its attributes.
  void attribute(uint16_t type, const void* value, uint32_t length) {
    tfPut16(m + at, static_cast<uint16_t>(4 + length));
    tfPut16(m + at + 2, type);
    if (length) memcpy(m + at + 4, value, length);
    at += tfAlign4(4 + length);
  }
  void attribute32(uint16_t type, uint32_t value) {
    uint8_t v[4];
    tfPut32(v, value);
    attribute(type, v, 4);
  }
};

// Closes a dump with the done record, then queues even a partly filled buffer. Without room
// nothing is sent and r->failed is left set, which the dump functions test after the call.
void tfReplyEnd(Reply* r) {
  uint8_t* m = tfReplyRoom(r, kHeaderBytes);
  if (m) {
    tfPutHeader(m, kHeaderBytes, TF_RTM_DONE, TF_RTMF_MULTI, r->sequence, r->socket->routingId);
    r->used += kHeaderBytes;
  }
  tfReplyQueue(r);
}

// Serves as acknowledgement too: code 0 stores 0, while 222 stores -22. The 36 bytes are the
// 16-byte header, the 4-byte code and the request's own header, by which the client can match the
// answer. Without a buffer the answer is dropped.
void tfReplyError(StackSocket* s, const uint8_t* request, int32_t code) {
  Reply r{s, nullptr, 0, tfGet32(request + 8), false};
  uint8_t* m = tfReplyRoom(&r, 36);
  if (!m) return;
  tfPutHeader(m, 36, TF_RTM_ERROR, 0, r.sequence, s->routingId);
  tfPut32(m + 16, static_cast<uint32_t>(code ? -tfRouteErrno(code) : 0));
  memcpy(m + 20, request, kHeaderBytes);
  r.used = 36;
  tfReplyQueue(&r);
}

// ------------------------------------------------------------------------------------------
// Requests: attributes.
struct Attributes {
  // Indexed by attribute type, 0 to 100. The pointers lead into the request, so they last only as
  // long as its bytes; null marks an absent type.
  const uint8_t* value[101];
  uint16_t length[101];
};

// Reads the attributes from `at` to the end of the message; 222 for one whose length is below
// its head or runs past the message.
int32_t tfReadAttributes(const uint8_t* m, uint32_t length, uint32_t at, Attributes* out) {
  memset(out, 0, sizeof *out);
  while (at < length) {
    if (length - at < 4) return TF_EINVAL;
    uint16_t n = tfGet16(m + at);
    uint16_t type = tfGet16(m + at + 2);
    if (n < 4 || n > length - at) return TF_EINVAL;
    // The first attribute of a type wins, and types above 100 are passed over without an error.
    if (type <= 100 && !out->value[type]) {
      out->value[type] = m + at + 4;
      out->length[type] = static_cast<uint16_t>(n - 4);
    }
    uint32_t step = tfAlign4(n);
    // The last attribute may lack its padding: with n = 10 and 10 bytes left, the step of 12 ends
    // the walk before `at` could pass `length` and make length - at wrap.
    if (step >= length - at) break;
    at += step;
  }
  return 0;
}

// A 4-byte address attribute (8 bytes with its head); 0 when absent or of another length.
uint32_t tfAddressAttribute(const Attributes& a, uint16_t type) {
  return a.value[type] && a.length[type] == 4 ? tfGet32(a.value[type]) : 0;
}

// ------------------------------------------------------------------------------------------
// Records.
uint16_t tfDeviceType(const NetInterface* ifp) {
  // tfLinkRecord relies on 772 for its loopback choices, so both loopback kinds are tested before
  // the PPP flags.
  if (ifp == tfLoopbackInterface() || ifp->driverSend == tfStreamLoopDriverSend) return 772;
  if (ifp->linkFlags == TF_LINK_PPP_FLAGS) return 512;
  return 1;
}

bool tfLinkRecord(Reply* r, NetInterface* ifp) {
  // The fixed part ends at 32; then come attributes 1 (up to 8 bytes), 2, 3, 4, 7 and 100 with
  // heads and padding, 232 bytes in all. A new attribute needs its share added here.
  uint8_t* m = tfReplyRoom(r, 32 + 12 + 12 + 20 + 8 + 96 + 52);
  if (!m) return false;
  tfLock(&ifp->interfaceLock);
  uint16_t device = tfDeviceType(ifp);
  bool p2p = (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) != 0;
  uint32_t flags = 0;
  if (ifp->routesEnabled) flags |= 0x0001;
  if (device != 772 && !p2p) flags |= 0x0002;
  if (device == 772) flags |= 0x0008;
  if (p2p) flags |= 0x0010 | 0x0080;
  if (ifp->running) flags |= 0x0040;
  if (ifp->flags & TF_IFF_MULTICAST) flags |= 0x8000;
  m[16] = 0;
  m[17] = 0;
  tfPut16(m + 18, device);
  tfPut32(m + 20, static_cast<uint32_t>(ifp->index));
  tfPut32(m + 24, flags);
  tfPut32(m + 28, 0);
  Writer w{m, 32};
  uint8_t zeros[6] = {};
  if (ifp->physicalLength) w.attribute(1, ifp->physical, ifp->physicalLength > 8 ? 8 : ifp->physicalLength);
  else w.attribute(1, zeros, 6);
  uint8_t ones[6];
  memset(ones, device == 772 ? 0x00 : 0xFF, 6);
  w.attribute(2, ones, 6);
  w.attribute(3, ifp->name, 16);
  w.attribute32(4, ifp->mtu);
  uint8_t stats[92] = {};
  // Sums of the low halves, which wrap at 32 bits; the bytes after the first four counters stay
  // zero.
  uint32_t in = ifp->unicastFramesIn + ifp->multicastPacketsIn.low + ifp->broadcastPacketsIn.low;
  uint32_t out = ifp->unicastFramesOut + ifp->multicastPacketsOut.low + ifp->broadcastPacketsOut.low;
  tfPut32(stats, in);
  tfPut32(stats + 4, out);
  tfPut32(stats + 8, ifp->octetsIn.low);
  tfPut32(stats + 12, ifp->octetsOut.low);
  w.attribute(7, stats, sizeof stats);
  TfLinkInfoHook info = tfLinkInfoHook;
  tfUnlock(&ifp->interfaceLock);
  uint8_t device_info[48] = {};
  if (info && info(ifp, device_info) == 0) w.attribute(100, device_info, sizeof device_info);
  // Link and address records of a dump carry the low halves of sequence and port id.
  tfPutHeader(m, w.at, TF_RTM_NEWLINK, TF_RTMF_MULTI, r->sequence & 0xFFFF, r->socket->routingId & 0xFFFF);
  tfReplyCommit(r, w.at);
  return true;
}

bool tfAddressRecord(Reply* r, NetInterface* ifp, int32_t slot) {
  uint8_t* m = tfReplyRoom(r, 68);
  if (!m) return false;
  tfLock(&ifp->interfaceLock);
  bool p2p = (ifp->linkFlags & TF_LINKF_POINT_TO_POINT) != 0;
  m[16] = 2;
  m[17] = ifp->prefixLength[slot];
  m[18] = 0x80;
  m[19] = p2p ? 253 : 254;
  tfPut32(m + 20, static_cast<uint32_t>(ifp->index));
  Writer w{m, 24};
  // On a point-to-point link attribute 1 comes from broadcast[0], while attribute 2 holds the
  // interface's own address in both cases.
  w.attribute32(1, p2p ? ifp->broadcast[0] : ifp->address[slot]);
  if (!p2p) w.attribute32(4, ifp->broadcast[slot]);
  w.attribute32(2, ifp->address[slot]);
  w.attribute(3, ifp->name, 16);
  tfUnlock(&ifp->interfaceLock);
  tfPutHeader(m, w.at, TF_RTM_NEWADDR, TF_RTMF_MULTI, r->sequence & 0xFFFF, r->socket->routingId & 0xFFFF);
  tfReplyCommit(r, w.at);
  return true;
}

uint8_t tfRouteProtocol(uint8_t source, uint8_t detail) {
  switch (source) {
    case 0: return 0;
    case 1: return detail;
    case 2: return 3;
    case 3: return 1;
    case 4: case 5: return 2;
    case 6: case 7: case 8: return 4;
    default: return 0;
  }
}

struct RouteDump {
  Reply* reply;
  uint8_t family;
};

// Callback of the route walk: `*a` carries the address of the RouteDump. It returns 0 even when no
// buffer is to be had; tfGetRoutes learns of that from r.failed.
int32_t tfRouteRecord(const void* data, uint32_t* a, uint32_t*) {
  const auto* row = static_cast<const TfRouteRow*>(data);
  auto* dump = reinterpret_cast<RouteDump*>(static_cast<uintptr_t>(*a));
  uint32_t destination = tfGet32(row->destination + 4);
  uint32_t gateway = tfGet32(row->gateway + 4);
  bool loopback_net = (destination >> 24) == 127;
  if ((dump->family == 2 && row->destination[1] != 2) || row->source == 9 || !row->interface) return 0;
  if ((row->rowFlags & TF_ROW_HOST) && row->interface == tfLoopbackInterface() &&
      !(row->rowFlags & TF_ROW_REJECT) && !loopback_net) {
    return 0;
  }
  Reply* r = dump->reply;
  uint8_t* m = tfReplyRoom(r, 28 + 8 + 8 + 8);
  if (!m) return 0;
  m[16] = row->prefixLength == 0 ? row->gateway[1] : row->destination[1];
  m[17] = row->prefixLength;
  m[18] = 0;
  m[19] = 0;
  m[20] = 254;
  m[21] = tfRouteProtocol(row->source, row->sourceDetail);
  m[22] = row->prefixLength == 0 ? 0 : (row->prefixLength == 32 || loopback_net) ? 254 : 253;
  m[23] = (row->rowFlags & TF_ROW_MULTICAST) ? 5
          : (row->rowFlags & TF_ROW_BROADCAST) ? 3
          : (row->rowFlags & TF_ROW_REJECT)    ? 8
                                               : 1;
  tfPut32(m + 24, 0);
  Writer w{m, 28};
  if (row->prefixLength != 0) w.attribute32(1, destination);
  // The gateway is given just for routes that go through one; for interface, cloning and reject
  // rows, or when it equals the destination, attribute 4 alone names the way.
  if (!(row->rowFlags & (TF_ROW_INTERFACE | TF_ROW_CLONING | TF_ROW_REJECT)) && gateway != destination) {
    w.attribute32(5, gateway);
  }
  w.attribute32(4, static_cast<uint32_t>(row->interface->index));
  tfPutHeader(m, w.at, TF_RTM_NEWROUTE, TF_RTMF_MULTI, r->sequence, r->socket->routingId);
  tfReplyCommit(r, w.at);
  return 0;
}

// Interfaces in ascending index order.
NetInterface* tfInterfaceAfter(int32_t index) {
  NetInterface* next = nullptr;
  for (NetInterface* i = tfNetIfFirst(); i; i = i->next) {
    // Picks the smallest index above the given one, so the order of the list does not matter.
    // Calling again with the result's index moves on to the next higher one, and null ends the
    // walk.
    if (i->index > index && (!next || i->index < next->index)) next = i;
  }
  return next;
}

// ------------------------------------------------------------------------------------------
// Dispatch.
int32_t tfGetLinks(StackSocket* s, const uint8_t* m, uint32_t, uint16_t flags) {
  if (!(flags & TF_RTMF_ROOT)) return TF_EINVAL;
  Reply r{s, nullptr, 0, tfGet32(m + 8), false};
  for (NetInterface* i = tfInterfaceAfter(0); i; i = tfInterfaceAfter(i->index)) {
    if ((i->flags & TF_IFF_OPENED) && !tfLinkRecord(&r, i)) break;
  }
  // Buffers queued before the failure stay with the client; the error record then takes the place
  // of the done record.
  if (r.failed) return TF_ENOBUFS;
  tfReplyEnd(&r);
  return r.failed ? TF_ENOBUFS : 0;
}

int32_t tfGetAddresses(StackSocket* s, const uint8_t* m, uint32_t length, uint16_t flags) {
  if (!(flags & TF_RTMF_ROOT)) return TF_EINVAL;
  uint8_t family = length > kHeaderBytes ? m[16] : 0;
  if (family != 0 && family != 2) return TF_EPROTONOSUPPORT;
  Reply r{s, nullptr, 0, tfGet32(m + 8), false};
  for (NetInterface* i = tfInterfaceAfter(0); i && !r.failed; i = tfInterfaceAfter(i->index)) {
    for (int32_t slot = 0; slot < i->slotsInUse && slot < 4; ++slot) {
      if (!tfAddressRecord(&r, i, slot)) break;
    }
  }
  if (r.failed) return TF_ENOBUFS;
  tfReplyEnd(&r);
  return r.failed ? TF_ENOBUFS : 0;
}

int32_t tfGetRoutes(StackSocket* s, const uint8_t* m, uint32_t length, uint16_t) {
  uint8_t family = length > kHeaderBytes ? m[16] : 0;
  if (family != 0 && family != 2) return TF_EPROTONOSUPPORT;
  Reply r{s, nullptr, 0, tfGet32(m + 8), false};
  RouteDump dump{&r, family};
  tfTableWalk(TF_WALK_ROUTES, tfRouteRecord, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&dump)), 0);
  if (r.failed) {
    // The walk may go on after a failed allocation and obtain a buffer later, so one can be left
    // here to free; its records would follow a gap.
    if (r.buffer) tfPacketFree(r.buffer);
    return TF_ENOBUFS;
  }
  tfReplyEnd(&r);
  return r.failed ? TF_ENOBUFS : 0;
}

int32_t tfLinkRoutes(const uint8_t* m, uint32_t length, bool on) {
  // 16 + 16 - 8 = 24 bytes, just enough to reach the index at bytes 20 to 23; the rest of the
  // fixed part may be absent.
  if (length < kHeaderBytes + kLinkFixed - 8) return TF_EINVAL;
  NetInterface* ifp = tfNetIfFindByIndex(static_cast<int32_t>(tfGet32(m + 20)));
  if (!ifp) return TF_EINVAL;
  return on ? tfNetIfRoutesOn(ifp) : tfNetIfRoutesOff(ifp);
}

// The address of an address request: attribute 1, else the local address (attribute 2).
int32_t tfRequestAddress(const uint8_t* m, uint32_t length, NetInterface** ifp, uint32_t* address) {
  if (length < kHeaderBytes + kAddressFixed) return TF_EINVAL;
  if (m[16] != 2) return TF_EPROTONOSUPPORT;
  Attributes a;
  if (int32_t e = tfReadAttributes(m, length, kHeaderBytes + kAddressFixed, &a)) return e;
  *address = tfAddressAttribute(a, 1);
  // An address of 0 counts as absent, so attribute 2 is also tried when attribute 1 is there but
  // zero or not 4 bytes long.
  if (*address == 0) *address = tfAddressAttribute(a, 2);
  if (*address == 0) return TF_EINVAL;
  *ifp = tfNetIfFindByIndex(static_cast<int32_t>(tfGet32(m + 20)));
  return *ifp ? 0 : TF_EINVAL;
}

int32_t tfNewAddress(const uint8_t* m, uint32_t length, uint16_t flags) {
  if (length < kHeaderBytes + kAddressFixed) return TF_EINVAL;
  if (!(flags & TF_RTMF_CREATE)) return TF_ENOENT;
  NetInterface* ifp = nullptr;
  uint32_t address = 0;
  if (int32_t e = tfRequestAddress(m, length, &ifp, &address)) return e;
  // A result of 0 means the address is already there; 217 reaches the client as 17, and 224 below
  // as 24.
  if (tfNetIfFindAddress(ifp, address, nullptr) == 0) return 217;
  int32_t slot = tfNetIfFreeIndex(ifp, 2);
  if (slot < 0) return 224;
  uint8_t sockaddr[16];
  tfSocketAddressPut(sockaddr, 0, address);
  return tfNetIfConfigureAddr(ifp, sockaddr, m[17], 0, 1, slot);
}

int32_t tfDeleteAddress(const uint8_t* m, uint32_t length) {
  NetInterface* ifp = nullptr;
  uint32_t address = 0;
  if (int32_t e = tfRequestAddress(m, length, &ifp, &address)) return e;
  int32_t slot;
  if (tfNetIfFindAddress(ifp, address, &slot) != 0) return TF_ENOENT;
  return tfNetIfUnconfigure(ifp, slot);
}

// Finds the entry again after the add, since the add returns just a code. The tree lock covers
// both lookup and write; if the entry has gone meanwhile, nothing happens.
void tfSetSourceDetail(uint32_t destination, uint32_t netmask, uint8_t detail) {
  tfRouteTreeLock();
  if (RouteEntry* e = tfRouteFindExact(destination, netmask)) e->sourceDetail = detail;
  tfRouteTreeUnlock();
}

int32_t tfNewRoute(const uint8_t* m, uint32_t length, uint16_t flags) {
  if (!(flags & TF_RTMF_CREATE)) return TF_ENOENT;
  if (length < kHeaderBytes + kRouteFixed) return TF_EINVAL;
  if (m[16] != 2) return TF_EPROTONOSUPPORT;
  uint8_t prefix = m[17], protocol = m[21], type = m[23];
  bool reject;
  if (type == 1 || type == 3 || type == 5) reject = false;
  else if (type == 6 || type == 7 || type == 8) reject = true;
  else return TF_EINVAL;
  if (prefix > 32) return TF_EINVAL;
  Attributes a;
  if (int32_t e = tfReadAttributes(m, length, kHeaderBytes + kRouteFixed, &a)) return e;
  uint32_t destination = tfAddressAttribute(a, 1);
  uint32_t gateway = tfAddressAttribute(a, 5);
  uint32_t index = a.value[4] && a.length[4] == 4 ? tfGet32(a.value[4]) : 0;
  NetInterface* ifp;
  if (reject) {
    ifp = tfLoopbackInterface();
    if (gateway == 0) gateway = 0x7F000001;
  } else {
    ifp = index ? tfNetIfFindByIndex(static_cast<int32_t>(index)) : nullptr;
    if (!ifp) ifp = tfRouteInterfaceFor(gateway);
    if (index && ifp && gateway == 0) {
      // A route onto the interface itself goes through the interface's own address.
      if (!(ifp->addressFlags[0] & TF_ADDR_CONFIGURED)) return TF_ENOENT;
      gateway = ifp->address[0];
    }
  }
  if (!ifp) return TF_EINVAL;
  if (prefix != 0) {
    uint8_t to[16], via[16];
    tfSocketAddressPut(to, 0, destination);
    tfSocketAddressPut(via, 0, gateway);
    int32_t code = tfRouteAddPrefix(ifp, to, prefix, via, 1, 1, reject ? RouteReject : 0);
    if (code == 0) tfSetSourceDetail(destination, tfNetmaskOfPrefix(prefix), protocol);
    return code;
  }
  // Prefix 0 is the default route, which needs a destination of 0 and a gateway.
  if (destination == 0 && gateway != 0) {
    int32_t code = tfRouteSetDefault(ifp, gateway, 1);
    if (code == 0) tfSetSourceDetail(0, 0, protocol);
    return code;
  }
  return TF_EINVAL;
}

int32_t tfDeleteRoute(const uint8_t* m, uint32_t length) {
  if (length < kHeaderBytes + kRouteFixed) return TF_EINVAL;
  if (m[16] != 2) return TF_EPROTONOSUPPORT;
  Attributes a;
  if (int32_t e = tfReadAttributes(m, length, kHeaderBytes + kRouteFixed, &a)) return e;
  uint8_t prefix = m[17];
  uint32_t destination = tfAddressAttribute(a, 1);
  uint32_t gateway = tfAddressAttribute(a, 5);
  if (destination != 0) {
    if (prefix > 32) return TF_EINVAL;
    uint32_t mask = tfNetmaskOfPrefix(prefix);
    if (mask == 0 || (destination & mask) == 0) return TF_EINVAL;
    int32_t code = tfRouteDelete(destination & mask, mask, RouteStatic);
    return code == TF_ENOENT ? 203 : code;
  }
  if (prefix != 0) return 203;
  // Without a gateway in the request, the current default gateway is looked up and its route
  // deleted.
  if (gateway == 0 && tfRouteDefaultGateway(&gateway) != 0) return TF_ENOENT;
  return tfRouteDeleteDefault(gateway);
}

int32_t tfDispatch(StackSocket* s, const uint8_t* m, uint32_t length, uint16_t type, uint16_t flags) {
  switch (type) {
    case TF_RTM_NEWLINK: return tfLinkRoutes(m, length, true);
    case TF_RTM_DELLINK: return tfLinkRoutes(m, length, false);
    case TF_RTM_GETLINK: return tfGetLinks(s, m, length, flags);
    case TF_RTM_NEWADDR: return tfNewAddress(m, length, flags);
    case TF_RTM_DELADDR: return tfDeleteAddress(m, length);
    case TF_RTM_GETADDR: return tfGetAddresses(s, m, length, flags);
    case TF_RTM_NEWROUTE: return tfNewRoute(m, length, flags);
    case TF_RTM_DELROUTE: return tfDeleteRoute(m, length);
    case TF_RTM_GETROUTE: return tfGetRoutes(s, m, length, flags);
    default: return TF_EINVAL;
  }
}
}  // namespace

// Walks the messages in one write. It is entered with s->lock held and returns with it held, but
// gives it up around each dispatch and reply, so socket state may change in between. A header
// whose length is below 16 or past the data ends the walk without an answer.
void tfRouteMessageInput(StackSocket* s, const uint8_t* data, uint32_t length) {
  uint32_t at = 0;
  while (length - at >= kHeaderBytes) {
    const uint8_t* m = data + at;
    uint32_t n = tfGet32(m);
    if (n < kHeaderBytes || n > length - at) break;
    uint16_t type = tfGet16(m + 4);
    uint16_t flags = tfGet16(m + 6);
    int32_t result = 0;
    bool dispatched = false;
    if (flags & TF_RTMF_ECHO) {
      result = TF_EINVAL;
    } else if (type == TF_RTM_NOOP) {
      result = 0;
    } else if (!(flags & TF_RTMF_REQUEST)) {
      result = TF_EINVAL;
    } else if (s->protocol == 0) {
      dispatched = true;
      tfUnlock(&s->lock);
      result = tfDispatch(s, m, n, type, flags);
      tfLock(&s->lock);
    }
    bool get = type == TF_RTM_GETLINK || type == TF_RTM_GETADDR || type == TF_RTM_GETROUTE;
    // An error is answered whether or not an acknowledgement was asked for. A successful dump has
    // ended with its own done record, so it gets no acknowledgement on top.
    if (result != 0 || ((flags & TF_RTMF_ACK) && !(dispatched && get))) {
      tfUnlock(&s->lock);
      tfReplyError(s, m, result);
      tfLock(&s->lock);
    }
    uint32_t step = tfAlign4(n);
    // A last message without padding ends here: a length of 17 steps 20, which would carry `at`
    // past the end.
    if (step > length - at) break;
    at += step;
  }
}
