// The stack's socket calls: each validates its descriptor, then its arguments, runs against the
// locked socket and ends through tfSocketFinish, which records a failure as the descriptor's
// error and answers -1.  Stream sockets take the TCP branches of tf_tcp_socket.cpp.
#include <string.h>

#include "tcpip/core/socket/tf_route_messages.h"
#include "tcpip/core/socket/tf_socket.h"

// Carries out the socket calls on a descriptor. Each call turns the descriptor into a socket
// record and leaves through a finishing call that gets the same socket and descriptor. Datagram
// sends, plain, vectored or from a user buffer, meet in tfDatagramPrepare and tfDatagramQueue.
// Datagram reads use tfDatagramReceive or take the head of the receive queue directly. Helpers
// answer a count or a negated error code, which tfFinishSigned splits, so a helper must not finish
// the socket itself. Family 31 sockets send their requests to tfRouteMessageInput and read the
// answers as datagrams.
NetPacket* tfSocketDequeueDatagram(StackSocket* s);
// The stream helpers use two result conventions. Connect, listen, shutdown, close and the option
// calls answer 0 or a positive error code. Accept, send, receive, urgent read and the two buffer
// calls answer a result or a negated code, so only those go through tfFinishSigned.
int32_t tfTcpConnectCall(StackSocket* s, uint32_t address, uint16_t port);
int32_t tfTcpListenCall(StackSocket* s, int32_t backlog);
int32_t tfTcpAcceptCall(StackSocket* s, uint8_t* address, int32_t* length);
bool tfTcpHasCompleted(StackSocket* s);
int32_t tfTcpSendCall(StackSocket* s, const void* data, uint32_t length, int32_t flags);
int32_t tfTcpRecvCall(StackSocket* s, void* buffer, uint32_t length, int32_t flags);
int32_t tfTcpShutdownCall(StackSocket* s, int32_t how);
int32_t tfTcpClose(struct TcpControlBlock* tcb);
int32_t tfTcpSetOption(StackSocket* s, int32_t option, const void* value, int32_t length);
int32_t tfTcpGetOption(StackSocket* s, int32_t option, void* value, int32_t* length);
int32_t tfTcpUrgentRead(StackSocket* s, uint8_t* byte, int32_t flags);
int32_t tfTcpSendBufferCall(StackSocket* s, NetPacket* buffer, uint32_t length, int32_t flags);
int32_t tfTcpRecvBufferCall(StackSocket* s, NetPacket** buffer, uint32_t length, int32_t flags);

namespace {
// The largest IPv4 header is 60 bytes and a UDP header is 8, so 84 leaves 16 bytes for the link
// header. With less room, the lower layers could not put their headers in front of the data in
// place.
constexpr uint32_t kSendLeading = 84;  // room for link, IP (with options) and UDP headers

// Flag 0x80 wins over 0x40, and both win over the socket's own mode: flags 0xC0 do not block, and
// 0x40 alone blocks even on a non-blocking socket.
bool tfBlocking(StackSocket* s, int32_t flags) {
  if (flags & 0x80) return false;
  if (flags & 0x40) return true;
  return !(s->stateFlags & TF_SS_NONBLOCKING);
}

// The port is at bytes 2 and 3 of the address record and the IP address at bytes 4 to 7. Both are
// unpacked to host-order numbers, the form the socket record keeps.
uint16_t tfAddrPort(const uint8_t* a) { return tfGet16(a + 2); }
uint32_t tfAddrIp(const uint8_t* a) { return tfGet32(a + 4); }

// Makes sure a datagram socket has a local port, choosing one when it has none.
int32_t tfEnsureBound(StackSocket* s) {
  // A socket already in the lookup tree keeps its port, so repeated sends leave from the same one.
  if (s->stateFlags & TF_SS_IN_TREE) return 0;
  // Protocols other than TCP and UDP have no ports to choose from, so the socket is inserted with
  // the local port it already holds.
  if (s->protocol != 17 && s->protocol != 6) return tfSocketBindInsert(s, 0) ? TF_EADDRINUSE : 0;
  if (!tfPickEphemeralPort(s, s->optionFlags & TF_SO_REUSEADDR)) return TF_EMFILE;
  // Marks the port as picked by the stack; tfBind sets the same bit when it is asked for port 0.
  s->bindFlags |= 0x04;
  return 0;
}

// The checks and the wait for room that every datagram send makes before its packet exists.
int32_t tfDatagramPrepare(StackSocket* s, uint32_t length, int32_t flags, uint32_t destination,
                          bool connected) {
  // An error left by an earlier datagram is reported once, in place of this send, and then cleared
  // so that the next send can go ahead.
  if (s->sendError) {
    int32_t e = s->sendError;
    s->sendError = 0;
    return e;
  }
  // A datagram larger than the whole send buffer could never fit, so it is refused here; otherwise
  // the loop below would wait for ever.
  if (length > s->sendBufferSize) return TF_EMSGSIZE;
  if (!connected && destination == 0) return TF_EDESTADDRREQ;
  if (int32_t e = tfEnsureBound(s)) return e;
  // Both limits apply: bytes queued and datagrams queued. With a 9000-byte buffer and 8000 bytes
  // queued, a 1000-byte datagram goes at once and a 1001-byte one waits. Room is tested again
  // after each wake, since another sender may have used it first.
  while (s->sendQueueBytes + length > s->sendBufferSize || s->sendQueueCount >= s->sendQueueLimit) {
    if (!tfBlocking(s, flags)) return TF_EWOULDBLOCK;
    uint16_t w = tfWaitQueueWait(&s->sendWaiters, &s->lock);
    // A non-zero wake code says why the wait ended without room. The code itself is the answer, so
    // the stored error is cleared to keep the same failure from being reported twice.
    if (w) {
      s->sendError = 0;
      return w;
    }
  }
  return 0;
}

// Hands a prepared datagram to the socket's protocol; the packet is consumed.
int32_t tfDatagramQueue(StackSocket* s, NetPacket* p, uint32_t length, int32_t flags,
                        uint32_t destination, uint16_t port, bool connected, uint32_t source) {
  if (source) {
    p->flags |= 0x2000;  // the source address comes from the send's control item
    p->shared->addressWords[0] = source;
  }
  // Flag 0x04 turns routing off for this one datagram. The cached route is cleared before the send
  // so that a normally routed entry is not used, and again afterwards so that later datagrams do
  // not inherit the direct route.
  uint16_t saved_options = s->optionFlags;
  if (flags & 0x04) {
    s->optionFlags |= TF_SO_DONTROUTE;
    tfRouteCacheClear(&s->routeCache, 0xFFFF);
  }
  // The queue call takes no destination of its own, so the socket's peer is set to this datagram's
  // destination for the length of the call. An unconnected socket gets its old peer back; a
  // connected one was given its own peer by the caller, so nothing needs restoring.
  uint32_t saved_address = s->remoteAddress;
  uint16_t saved_port = s->remotePort;
  s->remoteAddress = destination;
  s->remotePort = port;
  int32_t e = tfSocketQueueSend(s, p, length, flags);
  if (!connected) {
    s->remoteAddress = saved_address;
    s->remotePort = saved_port;
  }
  if (flags & 0x04) {
    s->optionFlags = saved_options;
    tfRouteCacheClear(&s->routeCache, 0xFFFF);
  }
  return e;
}

// Queues one datagram of `data` to `destination`:`port` (already checked).
int32_t tfDatagramSend(StackSocket* s, const void* data, uint32_t length, int32_t flags,
                       uint32_t destination, uint16_t port, bool connected, uint32_t source = 0) {
  // Preparation may wait for room, so it comes before the packet is allocated: a sleeping sender
  // holds no packet, and a failure here has nothing to free.
  if (int32_t e = tfDatagramPrepare(s, length, flags, destination, connected)) return -e;
  NetPacket* p = tfPacketAlloc(kSendLeading, length, 0);
  if (!p) return -TF_ENOBUFS;
  // A length of zero is allowed and sends an empty datagram.
  if (length) memcpy(p->data, data, length);
  p->segmentLength = p->totalLength = length;
  int32_t e = tfDatagramQueue(s, p, length, flags, destination, port, connected, source);
  // The queue step consumed the packet whether or not it succeeded, so it must not be freed here.
  return e ? -e : static_cast<int32_t>(length);
}

// Reads the first datagram into buffer; truncated says whether part of it was lost.
int32_t tfDatagramReceive(StackSocket* s, void* buffer, uint32_t length, int32_t flags,
                          uint8_t* address, bool* truncated) {
  // A waiting datagram is delivered before any stored error; the error is reported only once the
  // queue is empty.
  if (!s->receiveHead) {
    if (s->receiveError) {
      int32_t e = s->receiveError;
      s->receiveError = 0;
      return -e;
    }
    if (!tfBlocking(s, flags)) return -TF_EWOULDBLOCK;
    uint16_t w = tfWaitQueueWait(&s->receiveWaiters, &s->lock);
    if (w) {
      s->receiveError = 0;
      return -static_cast<int32_t>(w);
    }
    // The queue can be empty even after a normal wake, for instance when another reader took the
    // datagram first. The call then answers "would block" and does not wait a second time.
    if (!s->receiveHead) return -TF_EWOULDBLOCK;
  }
  NetPacket* p = s->receiveHead;
  // The sender's port and address travel in the packet's shared part, so they must be read before
  // the packet is freed below.
  if (address) tfSocketAddressPut(address, p->shared->protocolTag[0], p->shared->addressWords[0]);
  // At most the caller's length is copied. Reading a 1500-byte datagram with a 1000-byte buffer
  // gives 1000 bytes, and the other 500 are lost once the datagram is taken off the queue.
  uint32_t n = p->totalLength < length ? p->totalLength : length;
  tfPacketCopyOut(p, 0, buffer, n);
  if (truncated) *truncated = p->totalLength > length;
  // Flag 0x02 peeks: the datagram stays at the head and the next read sees it again. Otherwise the
  // whole datagram goes, even if only part of it was copied.
  if (!(flags & 0x02)) tfPacketFree(tfSocketDequeueDatagram(s));
  return static_cast<int32_t>(n);
}

// Splits a helper's single signed result into the error and the result that tfSocketFinish takes:
// -5 becomes error 5 with result -1, and 120 becomes error 0 with result 120.
int32_t tfFinishSigned(StackSocket* s, int32_t d, int32_t r) {
  return r < 0 ? tfSocketFinish(s, d, -r, -1) : tfSocketFinish(s, d, 0, r);
}

// What is written to a routing socket is a batch of requests, handled at once; the answers
// wait on the socket's receive queue.  The write itself always succeeds.
int32_t tfRoutingSend(StackSocket* s, int32_t d, const void* data, int32_t length) {
  tfRouteMessageInput(s, static_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
  return tfSocketFinish(s, d, 0, length);
}
}  // namespace

// Checks the family, type and protocol together, fills in a default protocol, then allocates the
// socket record and its descriptor. Failures before a descriptor exists are finished with a null
// socket and descriptor -1.
int32_t tfSocket(int32_t family, int32_t type, int32_t protocol) {
  int32_t proto = protocol;
  if (family == 2) {
    if (type < 1 || type > 3 || protocol == 58) return tfSocketFinish(nullptr, -1, TF_EPROTONOSUPPORT, -1);
    // Narrows stream and datagram sockets to the known protocols; the next test then pairs each
    // protocol with its type. Type 1 with protocol 17 passes this line and fails the next one,
    // while type 3 may name other protocols as well.
    if (type != 3 && protocol != 0 && protocol != 1 && protocol != 2 && protocol != 6 && protocol != 17)
      return tfSocketFinish(nullptr, -1, TF_EPROTONOSUPPORT, -1);
    if ((protocol == 6 && type != 1) || (protocol == 17 && type != 2) ||
        ((protocol == 1 || protocol == 2) && type != 3))
      return tfSocketFinish(nullptr, -1, TF_EPROTONOSUPPORT, -1);
    // Protocol 0 asks for the type's default: type 1 gives 6 (TCP), type 2 gives 17 (UDP) and type
    // 3 gives 255.
    if (protocol == 0) proto = type == 1 ? 6 : type == 2 ? 17 : 255;
    // The protocol is stored in one byte, so larger numbers are refused here; 300 would otherwise
    // be cut to 44.
    if (proto < 0 || proto > 255) return tfSocketFinish(nullptr, -1, TF_EPROTONOSUPPORT, -1);
  } else if (family == 31) {
    if (protocol == 0 && type != 2 && type != 3) return tfSocketFinish(nullptr, -1, TF_EPROTONOSUPPORT, -1);
    if (protocol < 0 || protocol > 255) return tfSocketFinish(nullptr, -1, TF_EPROTONOSUPPORT, -1);
  } else {
    return tfSocketFinish(nullptr, -1, TF_EAFNOSUPPORT, -1);
  }
  int32_t error = 0;
  StackSocket* s = tfSocketAlloc(static_cast<uint8_t>(proto), &error);
  if (!s) return tfSocketFinish(nullptr, -1, error, -1);
  s->family = static_cast<uint8_t>(family);
  uint16_t d = tfDescriptorAlloc(s);
  // With the descriptor table full, the new socket has no descriptor to be closed through. It is
  // freed here and its place in the socket count given back, and the finish gets no socket because
  // the record is gone.
  if (d == TF_NO_DESCRIPTOR) {
    tfSocketFree(s);
    tfSocketCountRelease();
    return tfSocketFinish(nullptr, -1, TF_EMFILE, -1);
  }
  if (family == 31) return tfSocketFinish(s, d, 0, d);  // a routing socket joins no tree
  // Raw sockets have no ports, so they all take the placeholder port TF_RAW_PORT and enter the
  // lookup tree at creation instead of at bind or first send. The reuse flag goes with the insert
  // because they all share that one port number.
  if (type == 3) {
    s->localPort = TF_RAW_PORT;
    if (proto == 255) s->optionFlags |= TF_SO_HDRINCL;
    tfSocketBindInsert(s, TF_TREE_REUSE);
  }
  return tfSocketFinish(s, d, 0, d);
}

// Gives a socket its local address and port, or a routing socket its id and groups. Address 0
// means every interface and port 0 asks for a free port.
int32_t tfBind(int32_t d, const uint8_t* address, int32_t length) {
  int32_t error = 0;
  if (!address) {
    StackSocket* s = tfSocketFromDescriptor(d);
    return tfSocketFinish(s, d, s ? int32_t{TF_EINVAL} : int32_t{TF_EBADF}, -1);
  }
  StackSocket* s = tfSocketFromDescriptorFamily(d, address, static_cast<uint32_t>(length < 0 ? 0 : length), &error);
  if (!s) return tfSocketFinish(nullptr, d, error, -1);
  if (s->family == 31) {
    // {length, family, 2 bytes 0, port id, groups}: a port id of 0 is refused.
    uint32_t id, groups;
    // These two fields are copied as they lie in memory and not converted from network order,
    // unlike the port and address of a family 2 record.
    memcpy(&id, address + 4, 4);
    memcpy(&groups, address + 8, 4);
    if (id == 0) return tfSocketFinish(s, d, TF_EINVAL, -1);
    if (s->stateFlags & TF_SS_BOUND) {
      // Binding a routing socket again succeeds only with the same values. Only the low 16 bits of
      // the groups are kept and compared, so 0x10001 counts as 0x0001.
      bool same = id == s->routingId && static_cast<uint16_t>(groups) == s->routingGroups;
      return tfSocketFinish(s, d, same ? 0 : TF_EINVAL, same ? 0 : -1);
    }
    s->routingId = id;
    s->routingGroups = static_cast<uint16_t>(groups);
    s->stateFlags |= TF_SS_BOUND;
    return tfSocketFinish(s, d, 0, 0);
  }
  uint32_t ip = tfAddrIp(address);
  uint16_t port = tfAddrPort(address);
  NetInterface* ifp = nullptr;
  // A specific address must belong to one of the stack's interfaces, and that interface becomes
  // the bound one. Address 0 skips the lookup and leaves the socket bound to no interface.
  if (ip != 0 && !(ifp = tfNetIfOwningAddress(ip, nullptr))) return tfSocketFinish(s, d, TF_EADDRNOTAVAIL, -1);
  if (s->stateFlags & (TF_SS_BOUND | TF_SS_IN_TREE)) {
    bool same = (s->optionFlags & TF_SO_REUSEADDR) && port == s->localPort && ip == s->localAddress;
    return tfSocketFinish(s, d, same ? 0 : TF_EINVAL, 0);
  }
  // The address goes into the record before a port is picked or inserted, because those calls take
  // only the socket and flags and have to find the address there.
  s->localAddress = ip;
  s->boundInterface = ifp;
  uint16_t reuse = s->optionFlags & TF_SO_REUSEADDR;
  if (port == 0) {
    if (!tfPickEphemeralPort(s, reuse)) {
      // A failed bind puts the address and interface back to their unbound values, so the caller
      // can try again with another address or port.
      s->localAddress = 0;
      s->boundInterface = nullptr;
      return tfSocketFinish(s, d, TF_EMFILE, -1);
    }
    s->bindFlags |= 0x04;
  } else {
    s->localPort = port;
    if (tfSocketBindInsert(s, reuse)) {
      s->localAddress = 0;
      s->localPort = 0;
      s->boundInterface = nullptr;
      return tfSocketFinish(s, d, TF_EADDRINUSE, -1);
    }
  }
  s->stateFlags |= TF_SS_BOUND;
  return tfSocketFinish(s, d, 0, 0);
}

// For a stream socket this starts a connection. For any other it only records the peer, which
// fixes where tfSend goes and allows tfRecv; nothing is sent to the peer.
int32_t tfConnect(int32_t d, const uint8_t* address, int32_t length) {
  int32_t error = 0;
  if (!address) {
    StackSocket* s = tfSocketFromDescriptor(d);
    return tfSocketFinish(s, d, s ? int32_t{TF_EINVAL} : int32_t{TF_EBADF}, -1);
  }
  StackSocket* s = tfSocketFromDescriptorFamily(d, address, static_cast<uint32_t>(length < 0 ? 0 : length), &error);
  if (!s) return tfSocketFinish(nullptr, d, error, -1);
  uint32_t ip = tfAddrIp(address);
  if (s->protocol == 6) {
    int32_t e = tfTcpConnectCall(s, ip, tfAddrPort(address));
    return tfSocketFinish(s, d, e, 0);
  }
  // Connecting to address 0 dissolves the association. The local port and the place in the lookup
  // tree are kept.
  if (ip == 0) {
    s->stateFlags &= static_cast<uint16_t>(~TF_SS_CONNECTED);
    s->remotePort = 0;
    s->remoteAddress = 0;
    return tfSocketFinish(s, d, 0, 0);
  }
  if (int32_t e = tfEnsureBound(s)) return tfSocketFinish(s, d, e, -1);
  // The route is looked up on a copy and before the peer is stored. The socket therefore records
  // the address the caller gave, and an unreachable destination leaves the previous peer in place.
  uint32_t destination = ip;
  if (int32_t e = tfSocketRoute(s, &destination)) return tfSocketFinish(s, d, e, -1);
  s->remoteAddress = ip;
  s->remotePort = tfAddrPort(address);
  s->stateFlags |= TF_SS_CONNECTED;
  return tfSocketFinish(s, d, 0, 0);
}

int32_t tfSendTo(int32_t d, const void* data, int32_t length, int32_t flags, const uint8_t* address,
                 int32_t address_length) {
  int32_t error = 0;
  StackSocket* s = address ? tfSocketFromDescriptorFamily(d, address, static_cast<uint32_t>(address_length < 0 ? 0 : address_length), &error)
                           : tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, error ? error : TF_EBADF, -1);
  // The accepted flags are 0x80 (do not block) and 0x04 (do not route). An address is required
  // here, even for a routing socket.
  if (!data || length < 0 || (flags & ~0x84) || !address) return tfSocketFinish(s, d, TF_EINVAL, -1);
  // The family is tested before the protocol because a family 31 socket may carry any protocol
  // number from 0 to 255, 6 included.
  if (s->family == 31) return tfRoutingSend(s, d, data, length);
  if (s->protocol == 6) return tfSocketFinish(s, d, TF_EPROTOTYPE, -1);
  // A connected socket already has its peer, so naming a destination is an error even when it is
  // the same one.
  if (s->stateFlags & TF_SS_CONNECTED) return tfSocketFinish(s, d, TF_EISCONN, -1);
  uint32_t ip = tfAddrIp(address);
  return tfFinishSigned(s, d, tfDatagramSend(s, data, static_cast<uint32_t>(length), flags, ip, tfAddrPort(address), false));
}

// Sends to the connected peer. It accepts two more flags than tfSendTo: 0x40, which forces
// blocking, and 0x01, the out-of-band flag of streams.
int32_t tfSend(int32_t d, const void* data, int32_t length, int32_t flags) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!data || length < 0 || (flags & ~0xC5)) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (s->family == 31) return tfRoutingSend(s, d, data, length);
  if (s->protocol == 6)
    return tfFinishSigned(s, d, tfTcpSendCall(s, data, static_cast<uint32_t>(length), flags));
  if (!(s->stateFlags & TF_SS_CONNECTED)) return tfSocketFinish(s, d, TF_ENOTCONN, -1);
  return tfFinishSigned(s, d, tfDatagramSend(s, data, static_cast<uint32_t>(length), flags, s->remoteAddress, s->remotePort, true));
}

int32_t tfRecvFrom(int32_t d, void* buffer, int32_t length, int32_t flags, uint8_t* address,
                   int32_t* address_length) {
  int32_t error = 0;
  StackSocket* s = address ? tfSocketFromDescriptorFamily(d, nullptr, 0, &error) : tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, error ? error : TF_EBADF, -1);
  bool routing = s->family == 31;
  // A routing address record takes 12 bytes and an internet one 16. The size is checked before
  // anything is read, so a caller with too little room does not lose a datagram.
  if (address && (!address_length || *address_length < (routing ? 12 : 16))) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (!buffer || length < 0 || (flags & ~0x82)) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (s->protocol == 6 && !routing) return tfSocketFinish(s, d, TF_EPROTOTYPE, -1);
  int32_t r = tfDatagramReceive(s, buffer, static_cast<uint32_t>(length), flags, routing ? nullptr : address, nullptr);
  // The address and its length are filled in only after a successful read; on failure the caller's
  // values stay as they were.
  if (r >= 0 && address && routing) {
    // Answers come from the stack itself: port id 0, the socket's groups.
    memset(address, 0, 12);
    address[1] = 31;
    uint32_t groups = s->routingGroups;
    memcpy(address + 8, &groups, 4);
    *address_length = 12;
  } else if (r >= 0 && address) {
    *address_length = 16;
  }
  return tfFinishSigned(s, d, r);
}

int32_t tfRecv(int32_t d, void* buffer, int32_t length, int32_t flags) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!buffer || length < 0 || (flags & ~0xC3)) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (s->protocol == 6 && (flags & 0x01))
    return tfFinishSigned(s, d, tfTcpUrgentRead(s, static_cast<uint8_t*>(buffer), flags));
  if (s->family == 31)
    return tfFinishSigned(s, d, tfDatagramReceive(s, buffer, static_cast<uint32_t>(length), flags & 0x82, nullptr, nullptr));
  if (s->protocol == 6)
    return tfFinishSigned(s, d, tfTcpRecvCall(s, buffer, static_cast<uint32_t>(length), flags));
  if (!(s->stateFlags & TF_SS_CONNECTED)) return tfSocketFinish(s, d, TF_ENOTCONN, -1);
  // The mask drops 0x40, so that flag cannot make a non-blocking socket wait here, although it can
  // in a datagram tfSend.
  return tfFinishSigned(s, d, tfDatagramReceive(s, buffer, static_cast<uint32_t>(length), flags & 0x82, nullptr, nullptr));
}

// Stream sockets leave their multicast groups and pass to tfTcpClose, which decides how the
// connection ends. Other sockets are taken apart here, step by step, under the socket's lock.
int32_t tfClose(int32_t d) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (s->protocol == 6) {
    tfIgmpDropMemberships(s);
    // The cast relies on a stream socket's record lying at the very start of its control block.
    return tfSocketFinish(s, d, tfTcpClose(reinterpret_cast<TcpControlBlock*>(s)), 0);
  }
  // The closed flag is tested and set under the same lock, so only one of two competing closes
  // carries out the teardown.
  if (s->stateFlags & TF_SS_CLOSED) return tfSocketFinish(s, d, TF_EALREADY, -1);
  tfIgmpDropMemberships(s);
  // The socket is marked closed before anyone is notified, so whoever reacts to the notice already
  // finds it shut for sending.
  s->stateFlags |= TF_SS_CLOSED | TF_SS_NO_SEND;
  tfSocketNotify(s, 3, 0, TF_ESHUTDOWN);
  tfDescriptorFree(s);
  tfSocketUnbind(s, 0);
  tfUdpCacheDrop(s);
  // The queued datagrams go with the socket when its last reference (perhaps a datagram still
  // on its way out) is dropped.
  return tfSocketFinish(s, d, 0, 0);
}

int32_t tfGetSockName(int32_t d, uint8_t* address, int32_t* length) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  uint32_t size = s->family == 31 ? 12 : 16;
  if (!address || !length || *length < static_cast<int32_t>(size)) return tfSocketFinish(s, d, TF_EINVAL, -1);
  *length = static_cast<int32_t>(size);
  // The last argument picks the side: 1 is the local address, and tfGetPeerName passes 0 for the
  // remote one.
  return tfSocketFinishAddr(s, d, address, 0, 0, 1);
}

int32_t tfGetPeerName(int32_t d, uint8_t* address, int32_t* length) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!address || !length || *length < 16) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (!(s->stateFlags & TF_SS_CONNECTED)) return tfSocketFinish(s, d, TF_ENOTCONN, -1);
  return tfSocketFinishAddr(s, d, address, 0, 0, 0);
}

int32_t tfSetSockOpt(int32_t d, int32_t level, int32_t option, const void* value, int32_t length) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (option < 0 || length < 0 || !value || length == 0) return tfSocketFinish(s, d, TF_EINVAL, -1);
  // Holds the option as a 32-bit value, or 0 when fewer than 4 bytes were given. Options that need
  // a full word must therefore check the length themselves, or a short value would pass as zero.
  uint32_t word = 0;
  if (length >= 4) memcpy(&word, value, 4);
  const uint8_t first = *static_cast<const uint8_t*>(value);
  if (level == 0xFFFF) {
    switch (option) {
      case 0x0200:
      case 0x0004:
      case 0x0008:
      case 0x0020:
      case 0x0100:
      case 0x4000:
      case 0x0010: {
        if (length != 4) return tfSocketFinish(s, d, TF_EINVAL, -1);
        // Option 0x0200 is an alias of 0x0004: both set the address reuse flag. For the other
        // options here the option number is itself the flag bit.
        uint16_t bit = static_cast<uint16_t>(option == 0x0200 ? 0x0004 : option);
        if (word) s->optionFlags |= bit;
        else s->optionFlags &= static_cast<uint16_t>(~bit);
        // The cached route was found under the old routing setting, so it is dropped and the next
        // send looks the route up again.
        if (option == 0x0010) tfRouteCacheClear(&s->routeCache, 0xFFFF);
        return tfSocketFinish(s, d, 0, 0);
      }
      case 0x0080: {
        // {on, seconds}: on = 1 sets the flag and the time, anything else clears both.
        if (length < 8) break;
        uint32_t pair[2];
        memcpy(pair, value, 8);
        if (pair[0] == 1) s->optionFlags |= TF_SO_LINGER;
        else s->optionFlags &= static_cast<uint16_t>(~TF_SO_LINGER);
        s->lingerSeconds = pair[0] == 1 ? static_cast<uint16_t>(pair[1]) : 0;
        return tfSocketFinish(s, d, 0, 0);
      }
      case 0x1001:
        if (length < 4) break;
        // Setting the send buffer also resets its low-water mark to a quarter: 65536 gives 16384.
        // A caller that wants another mark must set option 0x1003 after this one, and the receive
        // pair works alike with a mark of 1.
        s->sendBufferSize = word;
        s->sendLowWater = word / 4;
        return tfSocketFinish(s, d, 0, 0);
      case 0x1002:
        if (length < 4) break;
        s->receiveBufferSize = word;
        s->receiveLowWater = 1;
        return tfSocketFinish(s, d, 0, 0);
      case 0x1003:
        if (length < 4) break;
        s->sendLowWater = word;
        return tfSocketFinish(s, d, 0, 0);
      case 0x1004:
        if (length < 4) break;
        s->receiveLowWater = word;
        return tfSocketFinish(s, d, 0, 0);
      case 0x100B:
      case 0x100C:
        if (length < 4) break;
        if (option == 0x100B) s->sendQueueLimit = static_cast<uint16_t>(word);
        else s->receiveQueueLimit = static_cast<uint16_t>(word);
        return tfSocketFinish(s, d, 0, 0);
      default: return tfSocketFinish(s, d, TF_ENOPROTOOPT, -1);
    }
    return tfSocketFinish(s, d, TF_EINVAL, -1);
  }
  if (level == 0) {
    switch (option) {
      // A 4-byte value is read as an integer and one of any other length by its first byte, so
      // callers may pass either an int or a single byte.
      case 3: s->tos = length == 4 ? static_cast<uint8_t>(word) : first; return tfSocketFinish(s, d, 0, 0);
      case 4: s->ttl = length == 4 ? static_cast<uint8_t>(word) : first; return tfSocketFinish(s, d, 0, 0);
      case 9:
      case 10:
      case 12:
      case 13: {
        int32_t e = tfIgmpSetOption(s, option, value, length);
        return tfSocketFinish(s, d, e, e ? -1 : 0);
      }
      case 11: s->multicastLoop = first; return tfSocketFinish(s, d, 0, 0);
      case 5:
      case 7:
      case 20:
      case 65: {
        if (length != 4) return tfSocketFinish(s, d, TF_EINVAL, -1);
        // Each option turns on one kind of control item that tfReceiveControl adds to a received
        // message: 5 sets bit 0x01, 7 sets 0x02, 20 sets 0x04 and 65 sets 0x08. tfGetSockOpt uses
        // the same mapping, so the three must be changed together.
        uint8_t bit = option == 5 ? 0x01 : option == 7 ? 0x02 : option == 20 ? 0x04 : 0x08;
        if (word) s->receiveOptions |= bit;
        else s->receiveOptions &= static_cast<uint8_t>(~bit);
        return tfSocketFinish(s, d, 0, 0);
      }
      default: return tfSocketFinish(s, d, TF_ENOPROTOOPT, -1);
    }
  }
  if (level == 6) {
    if (s->protocol != 6) return tfSocketFinish(s, d, TF_EINVAL, -1);
    int32_t e = tfTcpSetOption(s, option, value, length);
    return tfSocketFinish(s, d, e, 0);
  }
  return tfSocketFinish(s, d, level < 0 ? TF_EINVAL : TF_ENOPROTOOPT, -1);
}

// Writes the value and its true size back through the length pointer. Socket-level options answer
// 4 bytes, the linger pair 8, and the plain IP options a single byte.
int32_t tfGetSockOpt(int32_t d, int32_t level, int32_t option, void* value, int32_t* length) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (option < 0 || !value || !length || *length <= 0) return tfSocketFinish(s, d, TF_EINVAL, -1);
  uint32_t out = 0;
  if (level == 0xFFFF) {
    switch (option) {
      case 0x0200:
      case 0x0004: out = (s->optionFlags & 0x0004) != 0; break;
      // Here too the option number is the flag bit. 0x0002 can be read but not set, as
      // tfSetSockOpt has no case for it.
      case 0x0002: case 0x0008: case 0x0010: case 0x0020: case 0x0100: case 0x4000:
        out = (s->optionFlags & option) != 0;
        break;
      case 0x0080: {
        if (*length < 8) return tfSocketFinish(s, d, TF_EINVAL, -1);
        uint32_t pair[2] = {0, 0};
        if (s->optionFlags & TF_SO_LINGER) {
          pair[0] = 1;
          pair[1] = s->lingerSeconds;
        }
        memcpy(value, pair, 8);
        *length = 8;
        return tfSocketFinish(s, d, 0, 0);
      }
      case 0x1001: out = s->sendBufferSize; break;
      case 0x1002: out = s->receiveBufferSize; break;
      case 0x1003: out = s->sendLowWater; break;
      case 0x1004: out = s->receiveLowWater; break;
      case 0x1007:
        // Reading the pending error consumes it. The receive error is answered first if there is
        // one, and both are cleared by the one read.
        out = s->receiveError ? s->receiveError : s->sendError;
        s->receiveError = 0;
        s->sendError = 0;
        break;
      case 0x100B: out = s->sendQueueLimit; break;
      case 0x100C: out = s->receiveQueueLimit; break;
      default: return tfSocketFinish(s, d, TF_ENOPROTOOPT, -1);
    }
    if (*length < 4) return tfSocketFinish(s, d, TF_EINVAL, -1);
    memcpy(value, &out, 4);
    *length = 4;
    return tfSocketFinish(s, d, 0, 0);
  }
  if (level == 0) {
    uint8_t b;
    switch (option) {
      case 3: b = s->tos; break;
      case 4: b = s->ttl; break;
      case 9: {
        int32_t e = tfIgmpGetOption(s, option, value, length);
        return tfSocketFinish(s, d, e, e ? -1 : 0);
      }
      case 10: b = s->multicastTtl; break;
      case 11: b = s->multicastLoop; break;
      case 5:
      case 7:
      case 20:
      case 65: {
        if (*length < 4) return tfSocketFinish(s, d, TF_EINVAL, -1);
        uint8_t bit = option == 5 ? 0x01 : option == 7 ? 0x02 : option == 20 ? 0x04 : 0x08;
        uint32_t v = (s->receiveOptions & bit) != 0;
        memcpy(value, &v, 4);
        *length = 4;
        return tfSocketFinish(s, d, 0, 0);
      }
      default: return tfSocketFinish(s, d, TF_ENOPROTOOPT, -1);
    }
    *static_cast<uint8_t*>(value) = b;
    *length = 1;
    return tfSocketFinish(s, d, 0, 0);
  }
  if (level == 6) {
    if (s->protocol != 6) return tfSocketFinish(s, d, TF_EINVAL, -1);
    int32_t e = tfTcpGetOption(s, option, value, length);
    return tfSocketFinish(s, d, e, 0);
  }
  return tfSocketFinish(s, d, level < 0 ? TF_EINVAL : TF_ENOPROTOOPT, -1);
}

// Interface list: for each interface a 36-byte record {name, link-level address}, then a 32-byte
// record {name, socket address} per configured address; a record is written only when the
// buffer reaches beyond its end.  `argument` is {u32 length in/out, buffer pointer}.
static void tfInterfaceList(uint8_t* argument) {
  uint32_t room;
  uint8_t* buffer;
  memcpy(&room, argument, 4);
  memcpy(&buffer, argument + 4, sizeof buffer);
  uint32_t used = 0;
  bool full = !buffer;
  for (NetInterface* i = tfNetIfFirst(); i && !full; i = i->next) {
    tfLock(&i->interfaceLock);
    // The test is strict, so the buffer must be at least one byte larger than the records: an
    // interface with one address takes 36 + 32 = 68 bytes and needs 69. When room runs out, the
    // list ends after the last whole record.
    if (used + 36 >= room) {
      full = true;
    } else {
      uint8_t* r = buffer + used;
      memset(r, 0, 36);
      memcpy(r, i->name, 16);
      uint8_t* link = r + 16;
      uint8_t name_length = static_cast<uint8_t>(strnlen(i->name, 16));
      // The name and the hardware address share 12 bytes of the link record, name first. A
      // 4-character name leaves room for a full 6-byte address, while an 8-character one cuts it
      // to 4 bytes.
      uint8_t address_length = i->physicalLength;
      if (name_length > 12) address_length = 0;
      else if (address_length > 12 - name_length) address_length = static_cast<uint8_t>(12 - name_length);
      link[0] = 20;
      link[1] = 18;
      uint16_t index = static_cast<uint16_t>(i->index);
      memcpy(link + 2, &index, 2);
      link[4] = 6;
      link[5] = name_length;
      link[6] = address_length;
      memcpy(link + 8, i->name, name_length < 12 ? name_length : 12);
      if (name_length < 12) memcpy(link + 8 + name_length, i->physical, address_length);
      used += 36;
      for (int32_t k = 0; k < 4; ++k) {
        // Only configured slots give a record, so an interface without an address still appears,
        // with its link record alone.
        if (!(i->addressFlags[k] & TF_ADDR_CONFIGURED)) continue;
        if (used + 32 >= room) {
          full = true;
          break;
        }
        uint8_t* a = buffer + used;
        memcpy(a, i->name, 16);
        tfSocketAddressPut(a + 16, 0, i->address[k]);
        used += 32;
      }
    }
    tfUnlock(&i->interfaceLock);
  }
  // The length word comes back as the bytes actually written, which is 0 for a null buffer.
  memcpy(argument, &used, 4);
}

int32_t tfIoctl(int32_t d, int32_t request, void* argument) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!argument) return tfSocketFinish(s, d, TF_EINVAL, -1);
  uint32_t word;
  switch (request) {
    case 1:
      memcpy(&word, argument, 4);
      if (word) s->stateFlags |= TF_SS_NONBLOCKING;
      else s->stateFlags &= static_cast<uint16_t>(~TF_SS_NONBLOCKING);
      return tfSocketFinish(s, d, 0, 0);
    case 2:
      // This counts the bytes of the whole receive queue, not the size of the next datagram.
      word = s->receiveQueueBytes;
      memcpy(argument, &word, 4);
      return tfSocketFinish(s, d, 0, 0);
    case 4:
      word = 0;
      memcpy(argument, &word, 4);
      return tfSocketFinish(s, d, 0, 0);
    case 8:
      tfInterfaceList(static_cast<uint8_t*>(argument));
      return tfSocketFinish(s, d, 0, 0);
    default: return tfSocketFinish(s, d, TF_EINVAL, -1);
  }
}

int32_t tfGetSocketError(int32_t d) {
  // A number outside the table, such as the -1 of a failed tfSocket, has no slot to ask, so the
  // table's own error word is answered instead.
  if (d < 0 || static_cast<uint32_t>(d) >= tfSocketTableSize()) return static_cast<int32_t>(tfSocketTableError());
  return tfSocketDescriptorError(d);
}

// Registers the owner's plain callback. A null function is accepted only with an empty event mask,
// which is how a callback is removed.
int32_t tfSetSocketCallback(int32_t d, TfSocketCallback function, int32_t events) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!function && events) return tfSocketFinish(s, d, TF_EINVAL, -1);
  s->eventCallback = function;
  s->callbackEvents = static_cast<uint16_t>(events & 0x3FF);
  // Both callback forms share one event mask, and this flag tells which form is in force, so
  // registering one replaces the other.
  s->stateFlags &= static_cast<uint16_t>(~TF_SS_CALLBACK_ARG);
  // Pending state is delivered at once, so that an owner that registers late misses nothing.
  if (s->receiveHead) tfSocketNotify(s, 0, 0x004, 0);
  return tfSocketFinish(s, d, 0, 0);
}

// Walks the control area of a send: {u32 length (12 + data), u32 level, u32 type, data} items
// at 4-byte offsets.  Answers 0 with the source address of a level-0 type-7 item, if any.
static int32_t tfSendControl(const TfMsgHdr* m, uint32_t* source) {
  *source = 0;
  if (!m->control || m->controlLength == 0) return 0;
  const uint8_t* c = static_cast<const uint8_t*>(m->control);
  uint32_t at = 0;
  // Fewer than 12 bytes left at the end cannot hold an item header and are ignored. The loop
  // condition also keeps the subtraction in the length check below from wrapping.
  while (at + 12 <= m->controlLength) {
    uint32_t length, level, type;
    memcpy(&length, c + at, 4);
    memcpy(&level, c + at + 4, 4);
    memcpy(&type, c + at + 8, 4);
    if (length < 12) return TF_EINVAL;
    // An item claiming more than the control area holds would have its data read from
    // whatever lies beyond it.
    if (length > m->controlLength - at) return TF_EINVAL;
    if (level == 0 && type == 7) {
      // The item must hold the 12-byte header and a 4-byte address. That address must belong to
      // one of the stack's interfaces, so a datagram cannot be sent from an address the host does
      // not have. If there are several such items, the last one counts.
      if (length < 16) return TF_EADDRNOTAVAIL;
      uint32_t address = tfGet32(c + at + 12);
      if (!tfNetIfOwningAddress(address, nullptr)) return TF_EADDRNOTAVAIL;
      *source = address;
    } else if (level != 251) {
      return TF_EOPNOTSUPP;
    }
    // Items start on 4-byte boundaries: one of length 13 moves on by 16.
    at += (length + 3u) & ~3u;
  }
  return 0;
}

static int32_t tfMsgTotal(const TfMsgHdr* m, uint32_t* total) {
  // Accepts 1 to 32 entries.
  if (m->count < 1 || m->count > 32) return TF_EMSGSIZE;
  uint64_t sum = 0;
  for (int32_t i = 0; i < m->count; ++i) {
    // A null base is allowed only for an empty entry, so the copy loops may skip a zero length
    // without looking at the pointer.
    if (!m->vector[i].base && m->vector[i].length) return TF_EINVAL;
    sum += m->vector[i].length;
  }
  // The sum is built in 64 bits because two large entries could already wrap a 32-bit one. The
  // upper limit keeps the byte count within the signed result of the calls, and an empty message
  // is refused.
  if (sum == 0 || sum > 0x7FFFFFFF) return TF_EINVAL;
  *total = static_cast<uint32_t>(sum);
  return 0;
}

// The stream form of tfSendMsg.  A call that may not block sends entry by entry and stops at
// the first one taken only in part, so that what it reports sent is exactly a prefix of the
// message; a blocking call gathers the message and queues it whole.  A stream has no place for
// a name, and one that is not connected yet answers "destination address required".
static int32_t tfStreamSendMsg(StackSocket* s, int32_t d, const TfMsgHdr* m, int32_t flags,
                               uint32_t total) {
  if (flags & ~0xC5) return tfSocketFinish(s, d, TF_EINVAL, -1);
  auto stream_error = [](int32_t r) { return r == -TF_ENOTCONN ? TF_EDESTADDRREQ : -r; };
  if (!tfBlocking(s, flags)) {
    uint32_t sent = 0;
    // With entries of 100 and 200 bytes, if the stream takes all of the first and 150 of the
    // second, the call answers 250 and stops. Going on to a third entry would leave a gap in the
    // data.
    for (int32_t i = 0; i < m->count; ++i) {
      uint32_t n = m->vector[i].length;
      if (!n) continue;
      int32_t r = tfTcpSendCall(s, m->vector[i].base, n, flags | 0x80);
      if (r < 0) {
        if (sent && r == -TF_EWOULDBLOCK) {
          // The caller learns what went, and why the rest did not, from the descriptor.
          tfSocketSetError(d, TF_EWOULDBLOCK);
          return tfSocketFinish(s, d, 0, static_cast<int32_t>(sent));
        }
        // Bytes already queued cannot be taken back, so any other error after partial success is
        // also answered with the count sent so far.
        if (sent) return tfSocketFinish(s, d, 0, static_cast<int32_t>(sent));
        return tfSocketFinish(s, d, stream_error(r), -1);
      }
      sent += static_cast<uint32_t>(r);
      if (static_cast<uint32_t>(r) < n) break;
    }
    return tfSocketFinish(s, d, 0, static_cast<int32_t>(sent));
  }
  // Gathered once into a user buffer, which the stream then queues as it is.
  uint8_t* buffer = nullptr;
  NetPacket* packet = tfGetUserBuffer(total, 0, &buffer);
  if (!packet) return tfSocketFinish(s, d, TF_ENOBUFS, -1);
  uint32_t at = 0;
  for (int32_t i = 0; i < m->count; ++i) {
    if (m->vector[i].length) memcpy(buffer + at, m->vector[i].base, m->vector[i].length);
    at += m->vector[i].length;
  }
  // The buffer belongs to the stream from here on, even when the call fails, so neither path below
  // frees it.
  int32_t r = tfTcpSendBufferCall(s, packet, total, flags);
  if (r < 0) return tfSocketFinish(s, d, stream_error(r), -1);
  return tfSocketFinish(s, d, 0, r);
}

int32_t tfSendMsg(int32_t d, const TfMsgHdr* m, int32_t flags) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!m || !m->vector) return tfSocketFinish(s, d, TF_EINVAL, -1);
  uint32_t total = 0;
  if (int32_t e = tfMsgTotal(m, &total)) return tfSocketFinish(s, d, e, -1);
  uint32_t source = 0;
  // Control items are checked before the protocol is looked at, so a malformed item fails a stream
  // send too, although a stream makes no use of the source address.
  if (int32_t e = tfSendControl(m, &source)) return tfSocketFinish(s, d, e, -1);
  if (s->protocol == 6 && s->family != 31) return tfStreamSendMsg(s, d, m, flags, total);
  // The entries are joined first because a datagram must be sent as one piece. tfDatagramSend
  // copies the bytes into its own packet, so this buffer can be freed whatever the outcome; each
  // branch below only sets the result so that the free is always reached.
  auto* buffer = static_cast<uint8_t*>(tfOsHeapAlloc(total));
  if (!buffer) return tfSocketFinish(s, d, TF_ENOBUFS, -1);
  uint32_t at = 0;
  for (int32_t i = 0; i < m->count; ++i) {
    if (m->vector[i].length) memcpy(buffer + at, m->vector[i].base, m->vector[i].length);
    at += m->vector[i].length;
  }
  int32_t r;
  if (s->family == 31) {
    tfRouteMessageInput(s, buffer, total);
    r = static_cast<int32_t>(total);
  } else if (m->name) {
    const uint8_t* a = static_cast<const uint8_t*>(m->name);
    if (m->nameLength < 16) r = -TF_EINVAL;
    else if (a[1] != s->family) r = -TF_EAFNOSUPPORT;
    else if (s->stateFlags & TF_SS_CONNECTED) r = -TF_EISCONN;
    else if (flags & ~0x84) r = -TF_EINVAL;
    else r = tfDatagramSend(s, buffer, total, flags, tfAddrIp(a), tfAddrPort(a), false, source);
  } else if (!(s->stateFlags & TF_SS_CONNECTED)) {
    // Without a name or a connected peer there is nowhere to send. This call says "destination
    // address required" where tfSend says "not connected".
    r = -TF_EDESTADDRREQ;
  } else {
    r = tfDatagramSend(s, buffer, total, flags, s->remoteAddress, s->remotePort, true, source);
  }
  tfOsHeapFree(buffer);
  return tfFinishSigned(s, d, r);
}

// The receive-side control items a socket asked for: interface (20), IP options (5),
// destination address (7) and TTL (65) of the datagram at the head of its queue.
static void tfReceiveControl(StackSocket* s, NetPacket* p, uint8_t* out, uint32_t room,
                             uint32_t* used, bool* short_of_room) {
  *used = 0;
  // The IP header still lies in front of the data: raw sockets get it with the data, UDP
  // sockets find it before their 8-byte header.
  uint8_t* ip = s->protocol == 17 ? p->data - 8 - p->ipHeaderLength : p->data;
  // IP options are whatever the header holds beyond its fixed 20 bytes, so a 24-byte header has 4
  // bytes of them.
  uint32_t options = p->ipHeaderLength > 20 ? p->ipHeaderLength - 20u : 0;
  auto item = [&](uint32_t type, const uint8_t* data, uint32_t length) {
    uint32_t size = 12 + length;
    uint32_t aligned = (size + 3u) & ~3u;
    // An item is written whole or not at all. One that does not fit only sets the flag, and a
    // smaller item after it may still be stored.
    if (*used + size > room) {
      *short_of_room = true;
      return;
    }
    uint32_t level = 0;
    memcpy(out + *used, &size, 4);
    memcpy(out + *used + 4, &level, 4);
    memcpy(out + *used + 8, &type, 4);
    if (length) memcpy(out + *used + 12, data, length);
    *used += aligned < room - *used ? aligned : room - *used;
  };
  if (s->receiveOptions & 0x04) {
    uint8_t link[20] = {20, 18};
    uint16_t index = p->interface ? static_cast<uint16_t>(p->interface->index) : 0;
    memcpy(link + 2, &index, 2);
    item(20, link, 20);
  }
  // With no IP options in the header, the item is still added, as a bare 12-byte header.
  if (s->receiveOptions & 0x01) item(5, ip + 20, options);
  if (s->receiveOptions & 0x02) {
    uint8_t destination[4];
    // Word 1 holds the datagram's destination; word 0, used elsewhere for the address given to the
    // caller, holds its sender.
    tfPut32(destination, p->shared->addressWords[1]);
    item(7, destination, 4);
  }
  if (s->receiveOptions & 0x08) {
    // Byte 8 of an IPv4 header is the time to live.
    uint8_t ttl = ip[8];
    item(65, &ttl, 1);
  }
}

// The stream form of tfRecvMsg: the bytes tfRecv would give, scattered over the vector, with
// the out-of-band flag on the message when the call read the urgent byte.  A stream carries no
// control items, and the peer's address is that of the connection.
static int32_t tfStreamRecvMsg(StackSocket* s, int32_t d, TfMsgHdr* m, int32_t flags,
                               uint32_t total) {
  if (flags & ~0xC3) return tfSocketFinish(s, d, TF_EINVAL, -1);
  auto* buffer = static_cast<uint8_t*>(tfOsHeapAlloc(total));
  if (!buffer) return tfSocketFinish(s, d, TF_ENOMEM_TEMP, -1);
  int32_t r = (flags & 0x01) ? tfTcpUrgentRead(s, buffer, flags)
                             : tfTcpRecvCall(s, buffer, total, flags);
  if (r >= 0) {
    uint32_t at = 0;
    // Fills the entries in order and stops when the data runs out: 150 bytes over two entries of
    // 100 give 100 and 50.
    for (int32_t i = 0; i < m->count && at < static_cast<uint32_t>(r); ++i) {
      uint32_t n = m->vector[i].length;
      if (n > static_cast<uint32_t>(r) - at) n = static_cast<uint32_t>(r) - at;
      if (n) memcpy(m->vector[i].base, buffer + at, n);
      at += n;
    }
    if (flags & 0x01) m->flags |= 0x01;
    // A name area below 16 bytes is not an error: it is left untouched and its length unchanged.
    if (m->name && m->nameLength >= 16) {
      tfSocketAddressPut(static_cast<uint8_t*>(m->name), s->remotePort, s->remoteAddress);
      m->nameLength = 16;
    }
    m->controlLength = 0;
  }
  tfOsHeapFree(buffer);
  return tfFinishSigned(s, d, r);
}

int32_t tfRecvMsg(int32_t d, TfMsgHdr* m, int32_t flags) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!m || !m->vector) return tfSocketFinish(s, d, TF_EINVAL, -1);
  uint32_t total = 0;
  if (int32_t e = tfMsgTotal(m, &total)) return tfSocketFinish(s, d, e, -1);
  m->flags = 0;
  if (s->protocol == 6) return tfStreamRecvMsg(s, d, m, flags, total);
  if (flags & ~0x82) return tfSocketFinish(s, d, TF_EOPNOTSUPP, -1);
  auto* buffer = static_cast<uint8_t*>(tfOsHeapAlloc(total));
  if (!buffer) return tfSocketFinish(s, d, TF_ENOMEM_TEMP, -1);
  uint8_t from[16];
  bool truncated = false;
  uint32_t control_used = 0;
  bool control_short = false;
  // The control items are read from the datagram at the head of the queue, so one must be there
  // first. A zero-length peek waits for it, or learns why there is none, without removing it.
  if (!s->receiveHead) {
    uint8_t none;
    int32_t w = tfDatagramReceive(s, &none, 0, flags | 0x02, nullptr, nullptr);
    if (w < 0) {
      tfOsHeapFree(buffer);
      return tfFinishSigned(s, d, w);
    }
  }
  if (m->control && m->controlLength) {
    // This must come before the receive below, which takes the datagram off the queue and frees it
    // together with the headers read here.
    tfReceiveControl(s, s->receiveHead, static_cast<uint8_t*>(m->control), m->controlLength,
                     &control_used, &control_short);
  }
  int32_t r = tfDatagramReceive(s, buffer, total, flags, from, &truncated);
  if (r >= 0) {
    uint32_t at = 0;
    for (int32_t i = 0; i < m->count && at < static_cast<uint32_t>(r); ++i) {
      uint32_t n = m->vector[i].length;
      if (n > static_cast<uint32_t>(r) - at) n = static_cast<uint32_t>(r) - at;
      if (n) memcpy(m->vector[i].base, buffer + at, n);
      at += n;
    }
    // Flag 0x10 tells the caller that the datagram was longer than the entries, and 0x20 below
    // that a control item did not fit.
    if (truncated) m->flags |= 0x10;
    if (m->name && m->nameLength >= 16) {
      memcpy(m->name, from, 16);
      m->nameLength = 16;
    }
    m->controlLength = control_used;
    if (control_short) m->flags |= 0x20;
  }
  tfOsHeapFree(buffer);
  return tfFinishSigned(s, d, r);
}

namespace {
// Answers readiness as bits: 1 to read, 2 to write and 4 for urgent data. Pending errors count as
// ready, so a waiting caller wakes and gets the error from its next read or write.
uint16_t tfReadyEvents(StackSocket* s) {
  uint16_t ready = 0;
  bool stream = s->protocol == 6;
  // A stream also reads at its end (the peer's FIN: a read answers 0 at once), and a listener
  // once a connection waits to be accepted.
  if (s->receiveHead || s->receiveError || (stream && ((s->stateFlags & 0x0800) || tfTcpHasCompleted(s))))
    ready |= 1;
  // The send buffer can be set below what is already queued: with 1000 bytes queued and a size of
  // 500 the room is 0. A bare subtraction would wrap to a huge number and report the socket
  // writable.
  uint32_t room = s->sendBufferSize > s->sendQueueBytes ? s->sendBufferSize - s->sendQueueBytes : 0;
  // A stream's room counts once it is connected (or its send side is shut, so that the write
  // says why); its queue has no packet limit.
  bool may_send = stream ? (s->stateFlags & (TF_SS_CONNECTED | TF_SS_NO_SEND)) != 0
                         : s->sendQueueCount < s->sendQueueLimit;
  if ((room >= s->sendLowWater && may_send) || s->sendError) ready |= 2;
  if (s->urgentMark) ready |= 4;
  return ready;
}
}  // namespace

int32_t tfSocketSelect(int32_t d, void* record, int32_t events) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return 3;  // an empty slot is readable and writable: the call on it reports the error
  // Readiness is read and the waiter recorded under the same lock, so an event cannot slip in
  // between unseen. A null record makes the call a plain poll.
  int32_t ready = tfReadyEvents(s) & events;
  s->selectRecord = record;
  s->selectEvents = record ? static_cast<uint16_t>(events) : 0;
  return tfSocketFinish(s, d, 0, ready);
}

int32_t tfSocketSelectCancel(int32_t d, int32_t events) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return 3;
  // The state is sampled a last time before the record is dropped, so an event that came while the
  // caller was waking is still reported.
  int32_t ready = tfReadyEvents(s) & events;
  s->selectRecord = nullptr;
  s->selectEvents = 0;
  return tfSocketFinish(s, d, 0, ready);
}

// ------------------------------------------------------------------------------------------
// Zero-copy calls: user buffers are packets with 140 bytes of leading room and the user-buffer
// mark; the send calls take them over, the receive call hands out the stack's own buffer.
namespace {
constexpr uint16_t kUserBuffer = 0x0200;
constexpr uint32_t kUserLeading = 140;
}  // namespace

// Allocates a packet the caller fills directly and then passes to a send call or to
// tfFreeUserBuffer. A size of 0 or a failed allocation answers null and leaves the data pointer
// null as well.
NetPacket* tfGetUserBuffer(uint32_t size, uint32_t alignment, uint8_t** data) {
  if (data) *data = nullptr;
  if (size == 0) return nullptr;
  NetPacket* p = tfPacketAlloc(kUserLeading, size, 0);
  if (!p) return nullptr;
  p->flags |= kUserBuffer;
  if (alignment && (alignment & (alignment - 1)) == 0) {
    // The data start is rounded down into the leading room, so the full size still fits: data at
    // 0x108C with alignment 64 moves to 0x1080 and gives up 12 bytes of header room. An alignment
    // that is not a power of two, or that would pass the start of the storage, is ignored.
    uintptr_t a = reinterpret_cast<uintptr_t>(p->data) & ~static_cast<uintptr_t>(alignment - 1);
    if (a >= reinterpret_cast<uintptr_t>(p->shared->start)) p->data = reinterpret_cast<uint8_t*>(a);
  }
  if (data) *data = p->data;
  return p;
}

int32_t tfFreeUserBuffer(NetPacket* buffer) {
  // The mark shows that a packet was handed to a user, so packets without it are refused. There is
  // no descriptor here, so the -1 comes without a recorded error.
  if (!buffer || !(buffer->flags & kUserBuffer)) return -1;
  tfPacketFree(buffer);
  return 0;
}

static int32_t tfSendUser(int32_t d, NetPacket* buffer, int32_t length, int32_t flags,
                          const uint8_t* address, int32_t address_length, bool to) {
  int32_t error = 0;
  StackSocket* s = to && address
                       ? tfSocketFromDescriptorFamily(d, address, static_cast<uint32_t>(address_length < 0 ? 0 : address_length), &error)
                       : tfSocketFromDescriptor(d);
  // A buffer that is null or lacks the mark is not taken over, so it is refused without being
  // freed.
  if (!buffer || !(buffer->flags & kUserBuffer)) return tfSocketFinish(s, d, s ? int32_t{TF_ENOTUSERBUF} : (error ? error : int32_t{TF_EBADF}), -1);
  // From here on the call owns the buffer, so each refusal has to free it; returning without this
  // would leak it.
  auto fail = [&](int32_t e) {
    tfPacketFree(buffer);
    return tfSocketFinish(s, d, e, -1);
  };
  if (!s) return fail(error ? error : TF_EBADF);
  // Flag 0x400, accepted only by the connected form, sends the buffer with the lengths and
  // segments it already has and ignores the length argument.
  bool chain = (flags & 0x400) != 0 && !to;
  if ((!chain && (length == 0 || length < 0)) || (flags & ~(to ? 0x84 : 0x4C5))) return fail(TF_EINVAL);
  if (s->protocol == 6) {
    // A stream queues the buffer itself (in pieces over its data when the send buffer is short
    // of room); the call consumes it whatever happens.
    if (to) return fail(TF_EPROTOTYPE);
    if (buffer->nextSegment || length <= 0) return fail(TF_EINVAL);
    // The length may reach from the data start to the end of the storage, which after alignment
    // can be more than the size first asked for.
    if (static_cast<uint32_t>(length) > static_cast<uint32_t>(buffer->shared->end - buffer->data))
      return fail(TF_EINVAL);
    return tfFinishSigned(s, d, tfTcpSendBufferCall(s, buffer, static_cast<uint32_t>(length), flags));
  }
  if (to && !address) return fail(TF_EINVAL);
  bool connected = (s->stateFlags & TF_SS_CONNECTED) != 0;
  if (to && connected) return fail(TF_EISCONN);
  if (!to && !connected) return fail(TF_ENOTCONN);
  uint32_t n = chain ? buffer->totalLength : static_cast<uint32_t>(length);
  if (!chain) {
    if (n > static_cast<uint32_t>(buffer->shared->end - buffer->data)) return fail(TF_EINVAL);
    buffer->segmentLength = buffer->totalLength = n;
  }
  uint32_t destination = to ? tfAddrIp(address) : s->remoteAddress;
  uint16_t port = to ? tfAddrPort(address) : s->remotePort;
  // This may wait for room, and if it fails the buffer is still this call's to free. After
  // tfDatagramQueue below, the buffer is gone either way. Flag 0x400 has done its work and is not
  // passed on.
  if (int32_t e = tfDatagramPrepare(s, n, flags & ~0x400, destination, !to)) return fail(e);
  buffer->shared->requestedSize = n;
  int32_t e = tfDatagramQueue(s, buffer, n, flags & ~0x400, destination, port, !to, 0);
  return tfSocketFinish(s, d, e, static_cast<int32_t>(n));
}

int32_t tfSendToUserBuffer(int32_t d, NetPacket* buffer, int32_t length, int32_t flags,
                           const uint8_t* address, int32_t address_length) {
  return tfSendUser(d, buffer, length, flags, address, address_length, true);
}

int32_t tfSendUserBuffer(int32_t d, NetPacket* buffer, int32_t length, int32_t flags) {
  return tfSendUser(d, buffer, length, flags, nullptr, 0, false);
}

int32_t tfRecvFromUserBuffer(int32_t d, NetPacket** buffer, uint8_t** data, int32_t length,
                             int32_t flags, uint8_t* address, int32_t* address_length) {
  // The outputs are cleared before any check, so after a failure the caller does not hold an old
  // pointer that it might free a second time.
  if (buffer) *buffer = nullptr;
  if (data) *data = nullptr;
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!buffer || length <= 0 || (flags & ~0x482)) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (address && (!address_length || *address_length < 16)) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (s->protocol == 6) {
    if (!s->receiveHead) {
      // Waits for data, or learns why there is none, as a one-byte peeking read would.
      uint8_t first;
      int32_t r = tfTcpRecvCall(s, &first, 1, (flags & 0x80) | 0x02);
      if (r < 0) return tfSocketFinish(s, d, -r, -1);
      if (r == 0) return tfSocketFinish(s, d, 0, 0);  // the end of the stream: no buffer
    }
    // The queued packet itself when it fits the length (or flag 0x400 asks for it)...
    NetPacket* own = nullptr;
    int32_t r = tfTcpRecvBufferCall(s, &own, static_cast<uint32_t>(length), flags);
    if (r < 0) return tfSocketFinish(s, d, -r, -1);
    if (own) {
      if (address) {
        tfSocketAddressPut(address, s->remotePort, s->remoteAddress);
        *address_length = 16;
      }
      *buffer = own;
      if (data) *data = own->data;
      return tfSocketFinish(s, d, 0, r);
    }
    // ...else the bytes are spread over several segments: the caller gets a copy in a buffer
    // of its own, holding what one tfRecv of that length would give.
    uint8_t* copy_data = nullptr;
    // The length is only an upper limit here; the buffer's lengths are set to the bytes really
    // read once the receive has succeeded.
    NetPacket* out = tfGetUserBuffer(static_cast<uint32_t>(length), 0, &copy_data);
    if (!out) return tfSocketFinish(s, d, TF_ENOBUFS, -1);
    r = tfTcpRecvCall(s, copy_data, static_cast<uint32_t>(length), flags & 0x82);
    if (r < 0) {
      tfPacketFree(out);
      return tfSocketFinish(s, d, -r, -1);
    }
    out->segmentLength = out->totalLength = static_cast<uint32_t>(r);
    if (address) {
      tfSocketAddressPut(address, s->remotePort, s->remoteAddress);
      *address_length = 16;
    }
    *buffer = out;
    if (data) *data = out->data;
    return tfSocketFinish(s, d, 0, r);
  }
  if (!s->receiveHead) {
    uint8_t none;
    // Zero bytes are read with the peek flag, so the datagram that ends the wait stays queued for
    // the code below.
    int32_t r = tfDatagramReceive(s, &none, 0, flags | 0x02, nullptr, nullptr);  // waits, or says why not
    if (r < 0) return tfSocketFinish(s, d, -r, -1);
  }
  NetPacket* p = s->receiveHead;
  uint32_t want = static_cast<uint32_t>(length);
  // The count and the "longer" mark are worked out before the packet is trimmed or freed, which
  // would change or lose its length.
  uint32_t n = p->totalLength < want ? p->totalLength : want;
  bool longer = p->totalLength > want;
  bool peek = (flags & 0x02) != 0;
  if (address) {
    tfSocketAddressPut(address, p->shared->protocolTag[0], p->shared->addressWords[0]);
    *address_length = 16;
  }
  NetPacket* out;
  // The queued packet itself is handed out when it lies in one segment and either fits the length
  // or flag 0x400 is given. For 1500 bytes and a length of 1000, the flag gives the packet trimmed
  // to 1000; without it the caller gets a 1000-byte copy.
  if (!p->nextSegment && (p->totalLength <= want || (flags & 0x400))) {
    if (peek) {
      out = p;  // stays queued and the stack's
    } else {
      out = tfSocketDequeueDatagram(s);
      if (longer) tfPacketTrimTo(out, want);
      // The packet now belongs to the caller, and without the mark neither tfFreeUserBuffer nor
      // the send calls would accept it.
      out->flags |= kUserBuffer;
    }
  } else {
    uint8_t* copy_data = nullptr;
    out = tfGetUserBuffer(n, 0, &copy_data);
    if (!out) return tfSocketFinish(s, d, TF_ENOBUFS, -1);
    tfPacketCopyOut(p, 0, copy_data, n);
    out->segmentLength = out->totalLength = n;
    // The caller has its own copy, so the queued original is removed and freed unless this was a
    // peek.
    if (!peek) tfPacketFree(tfSocketDequeueDatagram(s));
  }
  *buffer = out;
  if (data) *data = out->data;
  return tfSocketFinish(s, d, longer ? TF_EMSGSIZE : 0, static_cast<int32_t>(n));
}

int32_t tfShutdown(int32_t d, int32_t how) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (how < 0 || how > 2) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (s->protocol != 6) return tfSocketFinish(s, d, TF_EOPNOTSUPP, -1);  // only stream sockets
  return tfSocketFinish(s, d, tfTcpShutdownCall(s, how), 0);
}

int32_t tfListen(int32_t d, int32_t backlog) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (backlog < 0) return tfSocketFinish(s, d, TF_EINVAL, -1);
  if (s->protocol != 6) return tfSocketFinish(s, d, TF_EOPNOTSUPP, -1);
  return tfSocketFinish(s, d, tfTcpListenCall(s, backlog), 0);
}

// Takes a waiting connection from a listening socket. The address room is checked first, so a
// connection is not taken off the listener for a caller that cannot receive the peer's address.
int32_t tfAccept(int32_t d, uint8_t* address, int32_t* length) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (s->protocol != 6) return tfSocketFinish(s, d, TF_EOPNOTSUPP, -1);
  if (address && (!length || *length < 16)) return tfSocketFinish(s, d, TF_EINVAL, -1);
  return tfFinishSigned(s, d, tfTcpAcceptCall(s, address, length));
}

// Like tfSetSocketCallback, but the callback is also handed the caller's argument. Function,
// argument and mask are stored before pending data is announced, so the first notice already finds
// them complete.
int32_t tfSetSocketCallbackArg(int32_t d, TfSocketCallbackArg function, uint32_t argument,
                               int32_t events) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) return tfSocketFinish(nullptr, d, TF_EBADF, -1);
  if (!function && events) return tfSocketFinish(s, d, TF_EINVAL, -1);
  s->eventCallbackWithArg = function;
  s->eventCallbackArg = argument;
  s->callbackEvents = static_cast<uint16_t>(events & 0x3FF);
  s->stateFlags |= TF_SS_CALLBACK_ARG;
  if (s->receiveHead) tfSocketNotify(s, 0, 0x004, 0);
  return tfSocketFinish(s, d, 0, 0);
}
