// The request handlers: one per SocketRequestCode, each answering its request or parking the
// client with a continuation that answers it later (a stack event, a cancel, a time-out or
// freed stack buffers).  The stack's sockets are all non-blocking; a proxy's own non-blocking
// bit decides whether a request waits.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/support/server_support.h"
#include "oslib/time/time_arithmetic.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/server/server.h"

using namespace socket_protocol;

namespace {

// The bits up to 0x200 come from the stack, and together they make the mask 0x3FF that
// RegisterSocket asks for. The cancel bit lies outside that mask, so it can share one event word
// with them without being mistaken for a stack event.
constexpr uint32_t kEventConnected = 0x001, kEventAcceptReady = 0x002, kEventData = 0x004,
                   kEventUrgent = 0x008, kEventSent = 0x010, kEventRemoteClosed = 0x020,
                   kEventError = 0x040, kEventReset = 0x080, kEventClosed = 0x100,
                   kEventWritable = 0x200, kEventCancel = 0x80000000u;
// These are the stack's own error numbers. Compare them with what tfGetSocketError answers, before
// StackErrorToErrno maps it, and never with the kErrno values that go to clients.
constexpr int32_t kStackWouldBlock = 235, kStackInProgress = 236, kStackNoBuffers = 255,
                  kStackNoRoute = 241, kStackConnected = 256;
constexpr uint32_t kMicrosecondsPerSecond = 1000000;

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

int32_t StackErrno(int32_t socket) { return StackErrorToErrno(tfGetSocketError(socket)); }

// The last argument is the number of reply data entries already prepared, from index 1 upward, and
// must match them: HandleReceive passes 2 with a sender's address and 1 without, HandleSelect
// passes 3 for its sets.
void Answer(SocketClient* c, SocketProxy* p, int32_t result, int32_t error = 0,
            uint32_t data = 0) {
  SocketReply(c, p, result, error, data);
}

// Answers a stack call's result: its value, or -1 with the socket's mapped error.
void AnswerStack(SocketClient* c, SocketProxy* p, int32_t result) {
  if (result < 0) Answer(c, p, -1, StackErrno(p->Socket));
  else Answer(c, p, result);
}

// The one place that decides between parking and answering a would-block. A pending cancel forbids
// waiting, so a handler run again by a cancel event must answer instead of leaving its client
// parked. Accept passes 0 because it has no message flags.
bool MayWait(SocketClient* c, SocketProxy* p, uint32_t flags) {
  return !(p->Mode & kProxyNonBlocking) && !c->CancelPending && !(flags & kMessageDontWait);
}

// Atomic, so that an event bit set at the same moment is not lost between a separate load and
// store. With 0x041 seen, clearing 0x040 leaves 0x001.
void ClearSeen(SocketProxy* p, uint32_t bits) {
  __atomic_and_fetch(&p->SeenEvents, ~bits, __ATOMIC_SEQ_CST);
}

// The proxy's address is the callback's argument, so the proxy must stay allocated for as long as
// the socket can raise events.
void RegisterSocket(SocketProxy* p, int32_t socket) {
  p->Socket = socket;
  tfSetSocketCallbackArg(socket, SocketEventCallback, uint32_t(uintptr_t(p)), 0x3FF);
}

// ---- socket, accept, connect -----------------------------------------------------------------

void HandleSocket(SocketClient* c) {
  const uint32_t* a = c->Arguments;
  uint32_t d = 0;
  // The proxy and its descriptor are claimed before the stack's socket. A full table then fails
  // with nothing to close in the stack, and a failing tfSocket needs only the detach below.
  SocketProxy* p = AllocateSocketProxy(c, &d);
  if (!p) return Answer(c, nullptr, -1, kErrnoNoSocket);
  int32_t s = tfSocket(int32_t(a[0]), int32_t(a[1]), int32_t(a[2]));
  if (s < 0) {
    // There is no socket to ask, so the error is looked up with the negative value that tfSocket
    // returned.
    Answer(c, nullptr, -1, StackErrorToErrno(tfGetSocketError(s)));
    DetachSocketProxy(c->Space, d);
    return;
  }
  p->LastCode = kCodeSocket;
  p->Type = int32_t(a[1]);
  p->Domain = int32_t(a[0]);
  uint32_t one = 1;
  tfIoctl(s, 1, &one);
  RegisterSocket(p, s);
  // Any type but 1 (a stream) counts as a datagram socket. The bit decides later whether a receive
  // goes through tfRecvFrom and reports a sender, or through tfRecv.
  if (a[1] != 1) p->Mode |= kProxyDatagram;
  p->InjectedError = TcpipServerTestSettings.InjectSocketError;
  Answer(c, p, int32_t(d));
}

// The handlers that can wait share one contract: 0 means the request was answered, 1 that the
// client stays parked. The argument first is 1 from DispatchSocketRequest and 0 from a
// continuation, which must neither park the client nor arm its time-out a second time.
int32_t HandleAccept(SocketClient* c, SocketProxy* p, uint32_t first);

// A continuation answers 0 once it has answered the request and -1 when the events did not settle
// it. An accept is tried before the error bits are looked at, so a connection that is ready is
// still delivered when both arrive together.
int32_t AcceptContinuation(SocketClient* c, SocketProxy* p, uint32_t events) {
  if (events & (kEventAcceptReady | kEventCancel)) {
    if (HandleAccept(c, p, 0) == 0) return 0;
  }
  if (events & (kEventError | kEventReset)) {
    Answer(c, p, -1, kErrnoBroken);
    return 0;
  }
  return -1;
}

int32_t HandleAccept(SocketClient* c, SocketProxy* p, uint32_t first) {
  const uint32_t* a = c->Arguments;
  uint32_t d = 0;
  // The new descriptor is reserved before tfAccept takes a connection off the queue. In the other
  // order a full table would leave an accepted connection that no client could reach.
  SocketProxy* n = AllocateSocketProxy(c, &d);
  if (!n) {
    Answer(c, p, -1, kErrnoNoSocket);
    return 0;
  }
  uint8_t* peer = c->AddressBuffer;
  memset(peer, 0, kSocketAddressBytes);
  int32_t length = kSocketAddressBytes;
  int32_t s = tfAccept(p->Socket, peer, &length);
  if (s < 0) {
    int32_t error = tfGetSocketError(p->Socket);
    // The reservation is given back before the client may park, so a waiting accept holds no
    // descriptor. Each retry reserves one again and may get a different number.
    DetachSocketProxy(c->Space, d);
    if (error == kStackWouldBlock && MayWait(c, p, 0)) {
      if (first) ParkClient(p, c, AcceptContinuation);
      return 1;
    }
    Answer(c, p, -1, StackErrorToErrno(error));
    return 0;
  }
  // The test keeps the unsigned counter from wrapping below zero when a connection is taken that
  // was not counted. HandlePoll reports an accept as ready for as long as this is not zero.
  if (p->PendingAccepts) __atomic_sub_fetch(&p->PendingAccepts, 1u, __ATOMIC_SEQ_CST);
  n->LastCode = kCodeAccept;
  // The accepted socket takes over the listener's mode word, its non-blocking bit included, so a
  // client that made its listener non-blocking gets non-blocking connections.
  n->Mode = p->Mode;
  n->Type = p->Type;
  n->Domain = p->Domain;
  RegisterSocket(n, s);
  uint32_t count = 0;
  // Argument 1 says whether the caller wants the peer's address and argument 2 how much room it
  // has. With room for 8 and an address of 16 bytes, 8 bytes go back.
  if (a[1] != 0) {
    ReplyData(c, 1, peer, Min(a[2], uint32_t(length)));
    count = 1;
  }
  Answer(c, p, int32_t(d), 0, count);
  return 0;
}

// Why a connect that was under way failed: the socket's own pending error (a refusal, a
// time-out), taken as a reading of SO_ERROR takes it.  The descriptor's last-call error is the
// connect's own "in progress", recorded after the refusal that came back over lo0 within it.
int32_t ConnectErrno(SocketProxy* p) {
  int32_t pending = 0, length = sizeof pending;
  if (tfGetSockOpt(p->Socket, kSocketLevel, kOptionError, &pending, &length) == 0 && pending != 0)
    return StackErrorToErrno(pending);
  return StackErrno(p->Socket);
}

// The order of the tests settles events that arrive together: an established connection wins over
// an error, and a cancel comes last, so a connect that already has an outcome reports it rather
// than an interruption.
int32_t ConnectContinuation(SocketClient* c, SocketProxy* p, uint32_t events) {
  if (events & kEventConnected) {
    // The client learns of the connection from this answer. If the bit stayed set, a later poll
    // that asks for it would report the connection again.
    ClearSeen(p, kEventConnected);
    Answer(c, p, 0);
    return 0;
  }
  if (events & kEventError) {
    Answer(c, p, -1, ConnectErrno(p));
    return 0;
  }
  if (events & kEventReset) {
    Answer(c, p, -1, kErrnoBroken);
    return 0;
  }
  if (events & kEventCancel) {
    Answer(c, p, -1, kErrnoInterrupted);
    return 0;
  }
  return -1;
}

void HandleConnect(SocketClient* c, SocketProxy* p) {
  uint32_t length = Min(c->Arguments[2], kSocketAddressBytes);
  uint8_t address[kSocketAddressBytes] = {};
  memcpy(address, c->Payload, length);
  int32_t r = tfConnect(p->Socket, address, int32_t(length));
  if (r >= 0) return Answer(c, p, 0);
  int32_t error = tfGetSocketError(p->Socket);
  // Both errors mean that the connect is under way. A non-blocking proxy is told so at once while
  // the stack carries on; a blocking one parks until ConnectContinuation sees the outcome.
  if (error == kStackInProgress || error == kStackWouldBlock) {
    if (p->Mode & kProxyNonBlocking) return Answer(c, p, -1, kErrnoInProgress);
    // No time-out is armed for this wait, unlike those of receive and send: it ends with a stack
    // event or a cancel. With a cancel already pending the stack's error is answered below
    // instead.
    if (!c->CancelPending) return ParkClient(p, c, ConnectContinuation);
  }
  Answer(c, p, -1, StackErrorToErrno(error));
}

// ---- receive ---------------------------------------------------------------------------------

int32_t HandleReceive(SocketClient* c, SocketProxy* p, uint32_t first);
int32_t HandleReceiveMessage(SocketClient* c, SocketProxy* p, uint32_t first);
int32_t HandleSendMessage(SocketClient* c, SocketProxy* p, uint32_t first);

int32_t ReceiveContinuation(SocketClient* c, SocketProxy* p, uint32_t events) {
  // A remote close is tried too: a stream then reads its end.
  if (events & (kEventData | kEventUrgent | kEventRemoteClosed | kEventCancel)) {
    // Receive and message receive park with this same continuation, so the request's code picks
    // the handler to run again. Both read their arguments from the client's buffers, which must
    // therefore stay intact while it is parked.
    int32_t r = c->Code == kCodeReceiveMessage ? HandleReceiveMessage(c, p, 0)
                                               : HandleReceive(c, p, 0);
    if (r == 0) return 0;
  }
  // Reached when the retry found nothing to deliver, or when only error bits came. Data that
  // arrived before the close has been offered by then, so the broken answer does not hide it.
  if (events & (kEventRemoteClosed | kEventError | kEventReset)) {
    Answer(c, p, -1, kErrnoBroken);
    return 0;
  }
  return -1;
}

int32_t HandleReceive(SocketClient* c, SocketProxy* p, uint32_t first) {
  const uint32_t* a = c->Arguments;
  uint32_t flags = a[3];
  if (flags & ~(kMessageOutOfBand | kMessagePeek | kMessageDontWait)) {
    Answer(c, p, -1, kErrnoInvalid);
    return 0;
  }
  if (p->InjectedError) {
    // A test build's stack error for the socket's first receive.
    Answer(c, p, -1, ProxyErrno(p));
    return 0;
  }
  // One receive is limited to the payload area, so a caller asking for more gets at most
  // kPayloadBytes and has to call again for the rest.
  uint32_t length = Min(a[2], kPayloadBytes);
  uint32_t wanted_address = a[5];
  int32_t address_length = kSocketAddressBytes;
  // The don't-wait flag is kept from the stack, whose sockets do not block anyway. It matters only
  // to MayWait below.
  int32_t stack_flags = int32_t(flags & (kMessageOutOfBand | kMessagePeek));
  int32_t r;
  if (p->Mode & kProxyDatagram) {
    if (wanted_address) {
      memset(c->AddressBuffer, 0, kSocketAddressBytes);
      r = tfRecvFrom(p->Socket, c->Payload, int32_t(length), stack_flags, c->AddressBuffer,
                     &address_length);
    } else {
      r = tfRecvFrom(p->Socket, c->Payload, int32_t(length), stack_flags, nullptr, nullptr);
    }
  } else {
    // A stream has no sender to report: the caller's own address bytes are echoed.
    if (wanted_address && first)
      memcpy(c->AddressBuffer, c->Payload, Min(wanted_address, kSocketAddressBytes));
    // The echo above has to come first, because tfRecv writes over the payload in which the
    // caller's address arrived. It is made on the first attempt only; a retry finds the copy still
    // in AddressBuffer.
    r = tfRecv(p->Socket, c->Payload, int32_t(length), stack_flags);
    address_length = kSocketAddressBytes;
  }
  if (r < 0) {
    int32_t error = tfGetSocketError(p->Socket);
    // Only the first attempt parks and arms the time-out. A retry that again finds nothing leaves
    // both as they are, so spurious wake-ups do not lengthen the caller's wait.
    if (error == kStackWouldBlock && MayWait(c, p, flags)) {
      if (first) {
        ParkClient(p, c, ReceiveContinuation);
        ArmTimeout(c, p->ReceiveTimeout);
      }
      return 1;
    }
    // The error reaches the client with this answer, so its seen bit is dropped; otherwise a later
    // poll would report the same error once more.
    ClearSeen(p, kEventError);
    Answer(c, p, -1, StackErrorToErrno(error));
    return 0;
  }
  ClearSeen(p, kEventError);
  // A result of 0, the end of a stream, still sends its entry, with no bytes in it.
  ReplyData(c, 1, c->Payload, uint32_t(r));
  uint32_t count = 1;
  if (wanted_address) {
    ReplyData(c, 2, c->AddressBuffer, Min(wanted_address, uint32_t(address_length)));
    count = 2;
  }
  Answer(c, p, r, 0, count);
  return 0;
}

// ---- send ------------------------------------------------------------------------------------

int32_t HandleSend(SocketClient* c, SocketProxy* p, uint32_t first);

// Declared ahead because the calls form a ring: SendAttemptDone parks a client with this
// continuation, which runs the send handler again, which ends in SendAttemptDone.
int32_t SendContinuation(SocketClient* c, SocketProxy* p, uint32_t events);

// The end of every attempt of a send (codes 9 and 10), given the stack's result r: the count
// adds to DataDone; the request is answered once all went, or when it may not wait (then with
// what went, or the mapped error when nothing did); otherwise it parks, the first time with its
// time-out.  0 when answered, 1 when parked.
int32_t SendAttemptDone(SocketClient* c, SocketProxy* p, int32_t r, uint32_t flags, uint32_t first) {
  if (r > 0) c->DataDone += uint32_t(r);
  // With 5000 bytes to send, 3000 done earlier and 2000 now, DataDone reaches 5000 and the request
  // is answered. A request of no bytes meets the condition at once.
  if (c->DataDone >= c->DataTotal) {
    ClearSeen(p, kEventError);
    // An overrun request had more data than the payload area holds. It is answered with the count
    // that went and kErrnoMoreToSend beside it, which tells this case apart from a complete send.
    Answer(c, p, int32_t(c->DataDone), c->Overrun ? kErrnoMoreToSend : 0);
    return 0;
  }
  // A short count is no error to the stack, so there is none to read. It is treated like a
  // would-block: the rest waits for room.
  int32_t error = r < 0 ? tfGetSocketError(p->Socket) : kStackWouldBlock;
  bool waits = error == kStackWouldBlock || error == kStackNoBuffers;
  if (waits && MayWait(c, p, flags)) {
    // When the stack is out of buffers the shortage is not this socket's own, so the client is
    // also entered to be woken with a writable event when buffers are freed. This is done on every
    // attempt that fails this way, not just the first.
    if (error == kStackNoBuffers) WaitForStackBuffers(c, kEventWritable);
    if (first) {
      ParkClient(p, c, SendContinuation);
      // Armed whether or not part went: a timed send never blocks for ever.
      ArmTimeout(c, p->SendTimeout);
    }
    return 1;
  }
  ClearSeen(p, kEventError);
  // Bytes that already went must not be hidden by an error, or the caller would send them twice.
  // If 3000 of 5000 went before a cancel, the answer is 3000 without an error.
  if (c->DataDone > 0) Answer(c, p, int32_t(c->DataDone));
  else Answer(c, p, -1, StackErrorToErrno(error));
  return 0;
}


int32_t SendContinuation(SocketClient* c, SocketProxy* p, uint32_t events) {
  if (events & (kEventWritable | kEventCancel)) {
    int32_t r = c->Code == kCodeSendMessage ? HandleSendMessage(c, p, 0) : HandleSend(c, p, 0);
    if (r == 0) return 0;
  }
  if (events & (kEventRemoteClosed | kEventError | kEventReset)) {
    // The same rule as in SendAttemptDone: what went is reported, and the error only when nothing
    // did.
    if (c->DataDone) Answer(c, p, int32_t(c->DataDone));
    else Answer(c, p, -1, kErrnoBroken);
    return 0;
  }
  return -1;
}

int32_t HandleSend(SocketClient* c, SocketProxy* p, uint32_t first) {
  const uint32_t* a = c->Arguments;
  uint32_t flags = a[3];
  if (flags & ~(kMessageOutOfBand | kMessageDontRoute | kMessageDontWait)) {
    Answer(c, p, -1, kErrnoInvalid);
    return 0;
  }
  // The totals are set once per request. A retry keeps them, since DataDone is the only record of
  // where the last attempt stopped.
  if (first) {
    c->DataDone = 0;
    uint32_t received = c->RequestList[kSlotPayload].Transferred;
    if (c->Overrun) {
      c->DataTotal = kPayloadBytes;
    } else {
      if (received != a[2])
        DiagnosticLine("TCP/IP: Internal error: send(to) transferred length != req. length\n");
      // Never past what arrived: the rest of the payload area holds an earlier request's bytes.
      c->DataTotal = Min(a[2], received);
    }
  }
  int32_t stack_flags = int32_t(flags & (kMessageOutOfBand | kMessageDontRoute));
  int32_t r = 0;
  if (c->DataTotal > c->DataDone) {
    // With DataTotal 5000 and DataDone 3000, this attempt offers the 2000 bytes from offset 3000.
    // The payload must not be touched while the client is parked.
    const uint8_t* data = c->Payload + c->DataDone;
    int32_t length = int32_t(c->DataTotal - c->DataDone);
    TcpipServerCounters.StackSends++;
    if (a[5]) {
      // The address is copied out at each attempt and AddressBuffer is left as it arrived, so a
      // retry sends to the same destination.
      uint8_t destination[kSocketAddressBytes] = {};
      uint32_t n = Min(a[5], kSocketAddressBytes);
      memcpy(destination, c->AddressBuffer, n);
      r = tfSendTo(p->Socket, data, length, stack_flags, destination, int32_t(n));
      if (r < 0) {
        int32_t e = tfGetSocketError(p->Socket);
        // A socket that is already connected, or an address without a route, gets a second try
        // without the address, which goes to the connected peer. If that fails too, its error
        // replaces the first one and SendAttemptDone reads it.
        if (e == kStackNoRoute || e == kStackConnected)
          r = tfSend(p->Socket, data, length, stack_flags);
      }
    } else {
      r = tfSend(p->Socket, data, length, stack_flags);
    }
  }
  return SendAttemptDone(c, p, r, flags, first);
}

// ---- message receive and send ----------------------------------------------------------------

struct MessageHeaderWords {
  // The message header as it lies at the start of the payload, seven 32-bit words. Name, Vectors
  // and Control are the client's values and are not followed here; the handlers use the lengths
  // and the count with the server's own buffers.
  uint32_t Name, NameLength, Vectors, VectorCount, Control, ControlLength, Flags;
};
// HandleReceiveMessage places received data from kExtraAreaOffset on and reads the header again at
// every retry. A larger header would be overwritten by the first vector.
static_assert(sizeof(MessageHeaderWords) == kExtraAreaOffset, "the header is seven words");

// The stack's answer to a message call with a vector count outside 1-32 is 240 (-1/40); the
// server answers it before reading any vector.
bool VectorCountFits(uint32_t count) { return count >= 1 && count <= kMessageVectors; }

int32_t HandleReceiveMessage(SocketClient* c, SocketProxy* p, uint32_t first) {
  uint32_t flags = c->Arguments[2];
  if (flags & ~(kMessageOutOfBand | kMessagePeek | kMessageDontWait)) {
    Answer(c, p, -1, kErrnoInvalid);
    return 0;
  }
  // Starting from zeros makes a header that arrived short harmless to read: a missing vector count
  // is 0 and is refused just below.
  MessageHeaderWords h = {};
  memcpy(&h, c->Payload, Min(sizeof h, c->RequestList[kSlotPayload].Transferred));
  if (!VectorCountFits(h.VectorCount)) {
    Answer(c, p, -1, kErrnoMessageSize);
    return 0;
  }
  // The vectors lie one after another in the payload area from byte 28, the one that reaches
  // its end clipped there.
  TfIoVec vectors[kMessageVectors];
  // Vectors of 100 and 200 bytes start at 28 and 128 and end at 328. Once one has been clipped at
  // the end of the area, the ones after it get length 0, so at never passes kPayloadBytes.
  uint32_t at = kExtraAreaOffset;
  for (uint32_t i = 0; i < h.VectorCount; i++) {
    uint32_t length = 0;
    // Each client vector is 8 bytes with its length in the second word. If 20 bytes of the list
    // arrived, entries 0 and 1 are complete and entry 2, which needs 24, counts as empty.
    if (8 * i + 8 <= c->RequestList[kSlotAddress].Transferred)
      memcpy(&length, c->AddressBuffer + 8 * i + 4, 4);
    length = Min(length, kPayloadBytes - at);
    vectors[i] = {c->Payload + at, length};
    at += length;
  }
  // The sender's address goes to the third buffer because AddressBuffer holds the vector list,
  // which a retry has to read again.
  uint8_t* name = c->ThirdBuffer;
  memset(name, 0, kSocketAddressBytes);
  uint32_t control_length = Min(h.ControlLength, kControlBytes);
  memset(c->ControlBuffer, 0, control_length);
  TfMsgHdr m = {h.NameLength ? name : nullptr, Min(h.NameLength, kSocketAddressBytes), vectors,
                int32_t(h.VectorCount), control_length ? c->ControlBuffer : nullptr,
                control_length, 0};
  int32_t r = tfRecvMsg(p->Socket, &m, int32_t(flags & (kMessageOutOfBand | kMessagePeek)));
  if (r < 0) {
    int32_t error = tfGetSocketError(p->Socket);
    if (error == kStackWouldBlock && MayWait(c, p, flags)) {
      if (first) {
        ParkClient(p, c, ReceiveContinuation);
        ArmTimeout(c, p->ReceiveTimeout);
      }
      return 1;
    }
    ClearSeen(p, kEventError);
    Answer(c, p, -1, StackErrorToErrno(error));
    return 0;
  }
  ClearSeen(p, kEventError);
  // The flags word, the sender, then the control data and every vector behind a continuation.
  memcpy(c->SelectSets[0], &m.flags, 4);
  // The client's first select set serves as storage for the flags word. A client works on one
  // request at a time, so no select is using it, and unlike m it outlives this call.
  ReplyData(c, 1, c->SelectSets[0], 4);
  // A stream has no sender to report, but its entry is still sent with length 0, so that the
  // control data and the vectors keep their places in the reply.
  uint32_t name_bytes = (p->Mode & kProxyDatagram) && h.NameLength ? Min(m.nameLength, kSocketAddressBytes) : 0;
  ReplyData(c, 2, name, name_bytes);
  // Entry 0 of the extra list is the control data and entries 1 onward are the vectors, each at
  // its full length; the result r tells how many bytes are valid. Flags, sender and control make 3
  // entries, so two vectors give a count of 5.
  c->ExtraList[0] = {kBufferData, uint32_t(uintptr_t(c->ControlBuffer)), m.controlLength, 0};
  for (uint32_t i = 0; i < h.VectorCount; i++)
    c->ExtraList[1 + i] = {kBufferData, uint32_t(uintptr_t(vectors[i].base)), vectors[i].length, 0};
  Answer(c, p, r, 0, 3 + h.VectorCount);
  return 0;
}

int32_t HandleSendMessage(SocketClient* c, SocketProxy* p, uint32_t first) {
  uint32_t flags = c->Arguments[2];
  if (flags & ~(kMessageOutOfBand | kMessageDontRoute | kMessageDontWait)) {
    Answer(c, p, -1, kErrnoInvalid);
    return 0;
  }
  MessageHeaderWords h = {};
  memcpy(&h, c->Payload, Min(sizeof h, c->RequestList[kSlotPayload].Transferred));
  if (!VectorCountFits(h.VectorCount)) {
    Answer(c, p, -1, kErrnoMessageSize);
    return 0;
  }
  // Each vector is one received entry of the extra list, the control data the entry after them.
  TfIoVec vectors[kMessageVectors];
  uint32_t total = 0;
  for (uint32_t i = 0; i < h.VectorCount; i++) {
    // An entry that is not plain data counts as empty, and a data entry counts only for what
    // really arrived in its buffer, whatever length the client claimed.
    const MessageBuffer& b = c->ExtraList[i];
    uint32_t length = (b.Flags & kBufferTypeMask) == kBufferData ? Min(b.Transferred, b.Length) : 0;
    vectors[i] = {reinterpret_cast<void*>(uintptr_t(b.Address)), length};
    total += length;
  }
  void* control = nullptr;
  uint32_t control_length = 0;
  // The control data sits at the index equal to the vector count, so that index has to lie inside
  // the extra list before it is read.
  if (h.ControlLength && h.VectorCount < kExtraEntries) {
    const MessageBuffer& b = c->ExtraList[h.VectorCount];
    if ((b.Flags & kBufferTypeMask) == kBufferData) {
      control_length = Min(Min(h.ControlLength, kControlBytes), Min(b.Transferred, b.Length));
      control = reinterpret_cast<void*>(uintptr_t(b.Address));
      // Control data that does not start on an 8-byte boundary is handed over from ControlBuffer
      // instead of from where it was received.
      if (uintptr_t(control) % 8) {
        memcpy(c->ControlBuffer, control, control_length);
        control = c->ControlBuffer;
      }
    }
  }
  if (first) {
    c->DataDone = 0;
    c->DataTotal = total;
  }
  // What went already is skipped: the vectors start where the last attempt stopped.
  uint32_t skip = c->DataDone, k = 0;
  while (k < h.VectorCount && skip >= vectors[k].length) skip -= vectors[k++].length;
  // With vectors of 100, 200 and 300 bytes and 150 already sent, the loop passes the first and
  // stops at the second with skip 50, which then starts 50 bytes in with 150 left. Only the local
  // array is changed; each attempt rebuilds it from the extra list. If k reaches the count,
  // nothing is left to send.
  if (k < h.VectorCount) {
    vectors[k].base = static_cast<uint8_t*>(vectors[k].base) + skip;
    vectors[k].length -= skip;
  }
  int32_t r = 0;
  if (k < h.VectorCount) {
    uint32_t name_length = Min(h.NameLength, kSocketAddressBytes);
    TfMsgHdr m = {name_length ? c->AddressBuffer : nullptr, name_length, vectors + k,
                  int32_t(h.VectorCount - k), control, control_length, 0};
    TcpipServerCounters.StackSends++;
    r = tfSendMsg(p->Socket, &m, int32_t(flags & (kMessageOutOfBand | kMessageDontRoute)));
    // A connected socket refuses a destination, so the message goes again without one. The stack
    // call before it sent nothing, which is why the same vectors can be used unchanged.
    if (r < 0 && name_length && tfGetSocketError(p->Socket) == kStackConnected) {
      m.name = nullptr;
      m.nameLength = 0;
      r = tfSendMsg(p->Socket, &m, int32_t(flags & (kMessageOutOfBand | kMessageDontRoute)));
    }
  }
  return SendAttemptDone(c, p, r, flags, first);
}

// ---- options ---------------------------------------------------------------------------------

// {seconds, microseconds} as a Time: fraction = microseconds x 2^32 / 10^6, rounded up.
bool TimeoutToTime(const TimeoutValue& v, Time* t) {
  // A negative part, or a million microseconds and more, is refused before t is written, so the
  // proxy keeps its old time-out.
  if (v.Seconds < 0 || v.Microseconds < 0 || uint32_t(v.Microseconds) >= kMicrosecondsPerSecond)
    return false;
  uint64_t us = uint32_t(v.Microseconds);
  // The factor 2^32 / 10^6 is 4294.967296, built from whole-number steps. For 500000 microseconds
  // the terms are 2147000000, 483642, 5 and 1, together 2147483648, exactly half of 2^32. The
  // largest input, 999999, gives 4294963001 and still fits 32 bits.
  uint64_t fraction = us * 4294 + (us * 1981) / 2048 + (us * 369) / (1u << 25) + (us ? 1 : 0);
  t->Seconds = v.Seconds;
  t->Fraction = uint32_t(fraction);
  return true;
}

// And back, so that what was set reads back.
TimeoutValue TimeToTimeout(const Time& t) {
  // Rounded to the nearest: the fraction set from whole microseconds lies within half of one.
  uint64_t scaled = uint64_t(t.Fraction) * kMicrosecondsPerSecond + (uint64_t(1) << 31);
  // For the fraction 2147483648 the upper word is 500000, the value that was set. Cutting off
  // without the added half could answer one microsecond less for other values.
  return {t.Seconds, int32_t(scaled >> 32)};
}

void HandleSetOption(SocketClient* c, SocketProxy* p) {
  const uint32_t* a = c->Arguments;
  int32_t name = int32_t(a[2]);
  uint32_t length = a[4];
  uint32_t received = c->RequestList[kSlotPayload].Transferred;
  // The options named here live in the proxy and are settled without looking at the level in
  // argument 1. The server does the waiting and timing itself, so the stack must not hear of them:
  // a stack socket made blocking would stop the event loop for every client.
  switch (name) {
    case kOptionSendTimeout:
    case kOptionReceiveTimeout: {
      TimeoutValue v;
      Time t;
      // The length argument is the client's claim and received is what came with the request. Both
      // are tested, so that v is not filled from bytes an earlier request left in the payload
      // area.
      if (length != sizeof v || received < sizeof v) return Answer(c, p, -1, kErrnoInvalid);
      memcpy(&v, c->Payload, sizeof v);
      if (!TimeoutToTime(v, &t)) return Answer(c, p, -1, kErrnoInvalid);
      (name == kOptionSendTimeout ? p->SendTimeout : p->ReceiveTimeout) = t;
      return Answer(c, p, 0);
    }
    case kOptionSetNonBlocking:
      p->Mode |= kProxyNonBlocking;
      return Answer(c, p, 0);
    case kOptionSetBlocking:
      p->Mode &= ~kProxyNonBlocking;
      return Answer(c, p, 0);
    case kOptionNonBlocking: {
      uint32_t v;
      if (length != 4 || received < 4) return Answer(c, p, -1, kErrnoInvalid);
      memcpy(&v, c->Payload, 4);
      if (v) p->Mode |= kProxyNonBlocking;
      else p->Mode &= ~kProxyNonBlocking;
      return Answer(c, p, 0);
    }
    default:
      break;
  }
  // Options the server does not keep go to the stack, with no more bytes than were claimed,
  // arrived and fit.
  uint32_t n = Min(Min(length, received), kPayloadBytes);
  AnswerStack(c, p, tfSetSockOpt(p->Socket, int32_t(a[1]), name, c->Payload, int32_t(n)));
}

void HandleGetOption(SocketClient* c, SocketProxy* p) {
  const uint32_t* a = c->Arguments;
  int32_t level = int32_t(a[1]), name = int32_t(a[2]);
  // wanted is the caller's room and size the value's real length; the reply carries the smaller. A
  // caller with 4 bytes of room for an 8-byte time-out gets its first 4 bytes.
  uint32_t wanted = Min(a[4], kOptionValueBytes);
  memset(c->AddressBuffer, 0, wanted);
  uint32_t size = 4;
  int32_t result = 0;
  switch (name) {
    case kOptionSendTimeout:
    case kOptionReceiveTimeout: {
      TimeoutValue v = TimeToTimeout(name == kOptionSendTimeout ? p->SendTimeout : p->ReceiveTimeout);
      memcpy(c->AddressBuffer, &v, Min(wanted, sizeof v));
      size = sizeof v;
      break;
    }
    case kOptionType: {
      uint32_t v = uint32_t(p->Type);
      memcpy(c->AddressBuffer, &v, Min(wanted, 4));
      break;
    }
    case kOptionNonBlocking: {
      uint32_t v = (p->Mode & kProxyNonBlocking) ? 1 : 0;
      memcpy(c->AddressBuffer, &v, Min(wanted, 4));
      break;
    }
    default: {
      uint8_t value[kOptionValueBytes] = {};
      int32_t length = kOptionValueBytes;
      result = tfGetSockOpt(p->Socket, level, name, value, &length);
      if (result < 0) return Answer(c, p, -1, StackErrno(p->Socket));
      // The value itself is an error number in the stack's numbering, so it is mapped like a
      // failed call's error. Zero means no error and stays zero.
      if (level == kSocketLevel && name == kOptionError) {
        int32_t v;
        memcpy(&v, value, 4);
        if (v != 0) v = StackErrorToErrno(v);
        memcpy(value, &v, 4);
      }
      size = uint32_t(length);
      memcpy(c->AddressBuffer, value, Min(wanted, size));
      break;
    }
  }
  ReplyData(c, 1, c->AddressBuffer, Min(wanted, size));
  Answer(c, p, result, 0, 1);
}

// ---- ioctl -----------------------------------------------------------------------------------

NetInterface* InterfaceNamed(const char* name) {
  // Comparing at most 16 characters matches the width of the request's name field, so a name that
  // fills it without a final zero is still found.
  for (NetInterface* i = tfNetIfFirst(); i; i = i->next)
    if (strncmp(i->name, name, 16) == 0) return i;
  return nullptr;
}

// Answers the lowest configured one of the interface's four address slots, or -1 when it has none.
// The address, broadcast and netmask requests all use this slot, so their answers belong together.
int32_t FirstAddressSlot(NetInterface* i) {
  for (int32_t k = 0; k < 4; k++)
    if (i->addressFlags[k] & TF_ADDR_CONFIGURED) return k;
  return -1;
}

void HandleIoctl(SocketClient* c, SocketProxy* p) {
  uint32_t request = c->Arguments[1];
  uint32_t received = c->RequestList[kSlotPayload].Transferred;
  // A view onto the payload, where the get requests write their result in place. It may be read
  // only after the size test below the first switch, since shorter requests are handled before
  // that.
  auto* ifr = reinterpret_cast<InterfaceRequest*>(c->Payload);
  switch (request) {
    case kIoctlSetNonBlocking: {
      uint32_t v = 0;
      if (received < 4) return Answer(c, p, -1, kErrnoInvalid);
      memcpy(&v, c->Payload, 4);
      if (v) p->Mode |= kProxyNonBlocking;
      else p->Mode &= ~kProxyNonBlocking;
      return Answer(c, p, 0);
    }
    case kIoctlBytesReadable: {
      uint32_t v = 0;
      if (tfIoctl(p->Socket, 2, &v) < 0) return Answer(c, p, -1, StackErrno(p->Socket));
      memcpy(c->AddressBuffer, &v, 4);
      ReplyData(c, 1, c->AddressBuffer, 4);
      return Answer(c, p, 0, 0, 1);
    }
    case kIoctlInterfaceList:
    case kIoctlInterfaceListOther: {
      InterfaceListHeader h = {0, 0};
      if (received < sizeof h) return Answer(c, p, -1, kErrnoInvalid);
      memcpy(&h, c->Payload, sizeof h);
      uint32_t room = Min(h.Length, kInterfaceListMostBytes);
      uint8_t* list = c->Payload + sizeof h;
      // The stack takes a 4-byte room with the list's address directly behind it, which is why the
      // two are copied in by hand instead of using a struct that might be padded. On return the
      // first word holds the bytes used, and the header goes back with that length.
      uint8_t argument[4 + sizeof(uint8_t*)];
      memcpy(argument, &room, 4);
      memcpy(argument + 4, &list, sizeof list);
      if (tfIoctl(p->Socket, 8, argument) < 0) return Answer(c, p, -1, StackErrno(p->Socket));
      uint32_t used = 0;
      memcpy(&used, argument, 4);
      h.Length = used;
      memcpy(c->AddressBuffer, &h, sizeof h);
      ReplyData(c, 1, c->AddressBuffer, sizeof h);
      ReplyData(c, 2, list, used);
      return Answer(c, p, 0, 0, 2);
    }
    case kIoctlInterfaceCount: {
      uint32_t n = 0;
      for (NetInterface* i = tfNetIfFirst(); i; i = i->next) n++;
      memcpy(c->AddressBuffer, &n, 4);
      ReplyData(c, 1, c->AddressBuffer, 4);
      return Answer(c, p, 0, 0, 1);
    }
    case kIoctlGetMtu:
    case kIoctlSetMtu:
    case kIoctlGetAddress:
    case kIoctlGetBroadcast:
    case kIoctlGetNetmask:
    case kIoctlGetHardwareAddress:
    case kIoctlSetAddress:
    case kIoctlSetNetmask:
    case kIoctlDeleteAddress:
      // The requests that name an interface go on to the shared lookup below; unknown ones stop
      // here. The second switch's default therefore sees only the requests that set or delete an
      // address or set a netmask.
      break;
    default:
      return Answer(c, p, -1, kErrnoInvalid);
  }
  if (received < sizeof(InterfaceRequest)) return Answer(c, p, -1, kErrnoInvalid);
  // One byte longer than the request's field, so that a name of 16 characters still ends in a
  // zero.
  char name[17] = {};
  memcpy(name, ifr->Name, 16);
  NetInterface* i = InterfaceNamed(name);
  if (!i) return Answer(c, p, -1, kErrnoInvalid);
  // The get requests answer with the whole interface request, the name as it was sent and the
  // result filled in, so the client can copy it back over its own.
  auto reply_request = [&]() {
    memcpy(c->AddressBuffer, ifr, sizeof *ifr);
    ReplyData(c, 1, c->AddressBuffer, sizeof *ifr);
    Answer(c, p, 0, 0, 1);
  };
  switch (request) {
    case kIoctlGetMtu: {
      uint32_t mtu = i->mtu;
      memcpy(&ifr->AddressLength, &mtu, 4);
      return reply_request();
    }
    case kIoctlSetMtu: {
      uint32_t mtu;
      memcpy(&mtu, &ifr->AddressLength, 4);
      // 68 bytes is the smallest MTU that IPv4 allows. Any limit above it is left to
      // tfNetIfSetMtu, whose refusal gives the client the same error.
      if (mtu < 68 || tfNetIfSetMtu(i, mtu) != 0) return Answer(c, p, -1, kErrnoInvalid);
      return Answer(c, p, 0);
    }
    case kIoctlGetAddress:
    case kIoctlGetBroadcast:
    case kIoctlGetNetmask: {
      // A family left at zero is taken as 2, the IPv4 family; any other family is refused, as is
      // an interface without a configured address.
      uint8_t family = ifr->AddressFamily ? ifr->AddressFamily : 2;
      int32_t k = FirstAddressSlot(i);
      if (family != 2 || k < 0) return Answer(c, p, -1, kErrnoInvalid);
      uint32_t value = i->address[k];
      // A prefix length of 24 shifts by 8 and gives 0xFFFFFF00. Length 0 is handled apart because
      // shifting a 32-bit value by 32 is undefined in C++.
      if (request == kIoctlGetNetmask)
        value = i->prefixLength[k] ? 0xFFFFFFFFu << (32 - i->prefixLength[k]) : 0;
      else if (request == kIoctlGetBroadcast)
        value = i->broadcast[k];
      tfSocketAddressPut(&ifr->AddressLength, 0, value);
      return reply_request();
    }
    case kIoctlGetHardwareAddress: {
      memset(ifr->AddressData, 0, sizeof ifr->AddressData);
      memcpy(ifr->AddressData, i->physical, Min(i->physicalLength, 14));
      return reply_request();
    }
    default:
      // Changing addresses is the Ethernet glue's (this board has no configurable interface).
      if (!etherGlueFindRecord(i)) return Answer(c, p, -1, kErrnoInvalid);
      return Answer(c, p, -1, kErrnoInvalid);
  }
}

// ---- host name, configuration, attach, import and export -------------------------------------

void HandleHostName(SocketClient* c) {
  const char* name = HostName ? HostName : "localhost";
  // The final zero is counted and sent, so localhost takes 10 bytes. The reply is cut to the
  // caller's room and to the address buffer, whichever is smaller.
  uint32_t n = uint32_t(strlen(name)) + 1;
  memcpy(c->AddressBuffer, name, Min(n, kAddressBytes));
  ReplyData(c, 1, c->AddressBuffer, Min(Min(n, c->Arguments[1]), kAddressBytes));
  Answer(c, nullptr, 0, 0, 1);
}

// The free lists of the stack's static buffer classes while a test build holds them back.
struct HeldClass {
  // A count that is not zero marks a class as held. The free buffers form a chain through the
  // first word of each, so the head pointer is enough to keep them all.
  void* FreeList;
  uint32_t FreeCount;
};
HeldClass Held[TF_STATIC_CLASSES];

// Takes every class's free buffers off its list, so that the stack has none to give; answers
// how many.  Buffers freed meanwhile go back to their lists as always.
uint32_t HoldStaticBuffers() {
  uint32_t held = 0;
  for (uint32_t i = 0; i < TF_STATIC_CLASSES; i++) {
    StaticBufferClass& c = tfStaticState.classes[i];
    // A class already held is passed over: a second hold would overwrite the saved head and lose
    // the buffers it leads to.
    if (Held[i].FreeCount || !c.freeCount) continue;
    Held[i] = {c.freeList, c.freeCount};
    held += c.freeCount;
    c.freeList = nullptr;
    c.freeCount = 0;
  }
  return held;
}

// Puts the held buffers back in front of whatever their lists hold now.
void ReleaseStaticBuffers() {
  for (uint32_t i = 0; i < TF_STATIC_CLASSES; i++) {
    if (!Held[i].FreeCount) continue;
    StaticBufferClass& c = tfStaticState.classes[i];
    // Walks to the last held buffer and hooks the present list behind it. If 5 are held and 2 were
    // freed meanwhile, the list ends with 7. The count tested above guarantees at least one buffer
    // to start from.
    void** last = static_cast<void**>(Held[i].FreeList);
    while (*last) last = static_cast<void**>(*last);
    *last = c.freeList;
    c.freeList = Held[i].FreeList;
    c.freeCount += Held[i].FreeCount;
    Held[i] = {nullptr, 0};
  }
}

// A test build's code 24, by argument 0: 0 answers the stack timer's ticks, 1 the link polls,
// 5 the failed socket closes, 6 the stack sends made for send requests; 2 first holds the server for argument 1 milliseconds of the
// board's time outside its event loop (so that the clocks' alarms expire unwaited for); 3 takes
// every free static buffer of the stack and answers how many, 4 gives them back; 7 makes the
// next close of a proxy's stack socket fail.
void HandleCounterRequest(SocketClient* c) {
  const uint32_t* a = c->Arguments;
  switch (a[0]) {
    case 1: return Answer(c, nullptr, int32_t(TcpipServerCounters.LinkPolls));
    case 3: return Answer(c, nullptr, int32_t(HoldStaticBuffers()));
    case 4: ReleaseStaticBuffers(); return Answer(c, nullptr, 0);
    case 5: return Answer(c, nullptr, int32_t(TcpipServerCounters.CloseFailures));
    case 6: return Answer(c, nullptr, int32_t(TcpipServerCounters.StackSends));
    case 7: InjectedCloseFailures++; return Answer(c, nullptr, 0);
    // The limit of 60000 keeps the product at 60,000,000, well inside 32 bits. After the sleep the
    // request is answered with the timer ticks like the default case.
    case 2: SleepMicroseconds(Min(a[1], 60000) * 1000); break;
    default: break;
  }
  Answer(c, nullptr, int32_t(TcpipServerCounters.TimerTicks));
}

void HandleConfigurationWord(SocketClient* c) {
  if (TcpipServerTestSettings.TicksAsConfigurationWord) return HandleCounterRequest(c);
  uint32_t value = 0;
  // A register that cannot be read is answered as 0, not as an error, so the client cannot tell
  // the two apart.
  if (tfConfigReadRegister(0x98, &value) != Success) value = 0;
  Answer(c, nullptr, int32_t(value));
}

// The object's number arrives in the slot's address field, and only when something was
// transferred. Whoever takes it owns it: each handler must close it or store it on every path.
Object PassedObject(SocketClient* c) {
  const MessageBuffer& b = c->RequestList[kSlotObject];
  return b.Transferred ? Object(b.Address) : 0;
}

void HandleAttach(SocketClient* c) {
  Object token = PassedObject(c);
  if (!token) return Answer(c, nullptr, -1, kErrnoInvalid);
  if (c->Space) {
    // Attached already: the client stays where it is.
    CloseObject(token);
    return Answer(c, nullptr, 0);
  }
  // Clients that present the same token share one space and so one descriptor table. The existing
  // space has its own token, so this copy is closed; a new space keeps it.
  SocketSpace* s = FindSocketSpace(token);
  if (s) {
    CloseObject(token);
  } else {
    s = CreateSocketSpace(token);
    if (!s) {
      DiagnosticLine("TCP/IP: Memory allocation error\n");
      CloseObject(token);
      return Answer(c, nullptr, -1, kErrnoInvalid);
    }
  }
  JoinSocketSpace(s, c);
  Answer(c, nullptr, 0);
}

void HandleExport(SocketClient* c) {
  DescriptorExport* x = c->Export;
  // A client has one export at a time: each call first withdraws the previous one, even if the new
  // one then fails. A zero word does nothing more than that.
  ReleaseExport(x);
  Object token = PassedObject(c);
  uint32_t word = c->Arguments[1];
  if (word == 0) {
    if (token) CloseObject(token);
    return Answer(c, nullptr, 0);
  }
  // The word packs two numbers: 0x00020003 offers 3 descriptors for 2 imports. A zero upper half
  // means one import.
  uint32_t count = word & 0xFFFF, imports = word >> 16;
  if (imports == 0) imports = 1;
  uint32_t received = c->RequestList[kSlotPayload].Transferred;
  if (!token) return Answer(c, nullptr, -1, kErrnoInvalid);
  // The descriptors must all be in the payload, which holds at most 2304 of them.
  if (count > kTransferDescriptorWords || count * 4 > received) {
    CloseObject(token);
    return Answer(c, nullptr, -1, kErrnoInvalid);
  }
  x->Proxies = static_cast<SocketProxy**>(malloc(count * sizeof(SocketProxy*)));
  if (!x->Proxies) {
    DiagnosticLine("TCP/IP: Memory allocation error\n");
    CloseObject(token);
    return Answer(c, nullptr, -1, kErrnoWouldBlock);
  }
  // Zeroed because the loop below can stop at a bad descriptor and pass a partly filled array to
  // ReleaseExport. From here on the token belongs to the export, so that path does not close it
  // separately.
  memset(x->Proxies, 0, count * sizeof(SocketProxy*));
  LinkExport(x);
  x->Token = token;
  x->Count = count;
  x->ImportsLeft = imports;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t d;
    memcpy(&d, c->Payload + 4 * i, 4);
    SocketProxy* p = ProxyOfDescriptor(c->Space, d);
    if (!p) {
      ReleaseExport(x);
      return Answer(c, nullptr, -1, kErrnoBadDescriptor);
    }
    x->Proxies[i] = p;
    // The export holds its own reference, so a proxy lives on until it is imported even if the
    // exporting client releases its descriptor first.
    p->References++;
  }
  Answer(c, nullptr, 0);
}

void HandleImport(SocketClient* c) {
  Object token = PassedObject(c);
  uint32_t count = c->Arguments[1];
  if (!token) return Answer(c, nullptr, -1, kErrnoBadDescriptor);
  DescriptorExport* x = FindExport(token);
  // The token serves only to find the export, so it is closed at once and none of the returns
  // below has to think of it.
  CloseObject(token);
  if (count > kTransferDescriptorWords) return Answer(c, nullptr, -1, kErrnoInvalid);
  if (!x || count != x->Count) return Answer(c, nullptr, -1, kErrnoBadDescriptor);
  SocketSpace* s = c->Space;
  for (uint32_t i = 0; i < count; i++) {
    SocketProxy* p = x->Proxies[i];
    int32_t word = -1;
    // A proxy the space already has keeps its descriptor and gains a use there; otherwise it takes
    // the lowest free one. Importing proxies A, B, A into a space with A at 2 and 3 free answers
    // 2, 3, 2.
    for (uint32_t d = 0; d < kSpaceDescriptors && word < 0; d++)
      if (s->Proxies[d] == p) {
        s->References[d]++;
        word = int32_t(d);
      }
    if (word < 0) {
      uint32_t d = LowestFreeDescriptor(s);
      if (d < kSpaceDescriptors) {
        ClaimDescriptor(s, d, p);
        // Two counts are kept: the proxy's counts the tables and exports that hold it, the space's
        // counts the uses of one descriptor. Only a newly claimed descriptor raises the first.
        p->References++;
        word = int32_t(d);
      }
    }
    memcpy(c->Payload + 4 * i, &word, 4);
  }
  // An import uses up one turn even if some of its words are -1 for want of a free descriptor. The
  // last turn ends the export.
  if (--x->ImportsLeft == 0) {
    ReleaseExport(x);
    ForgetOrphan(x);
  }
  ReplyData(c, 1, c->Payload, count * 4);
  Answer(c, nullptr, 0, 0, 1);
}

// ---- descriptors: add and drop references, fcntl ---------------------------------------------

void HandleRelease(SocketClient* c, SocketProxy* p) {
  uint32_t d = c->Arguments[0];
  SocketSpace* s = c->Space;
  Answer(c, p, 0);
  // The answer comes first because it still uses the proxy, which the detach below may bring to
  // its end. Clearing the link keeps the client from pointing at it afterwards.
  c->ParkedOn = nullptr;
  if (s->References[d] > 0) s->References[d]--;
  if (s->References[d] == 0) DetachSocketProxy(s, d);
}

void HandleFcntl(SocketClient* c, SocketProxy* p) {
  const uint32_t* a = c->Arguments;
  // Of all the flags only the non-blocking one is kept, in the proxy's mode; the getter answers
  // one of two fixed words and the setter ignores every other bit.
  if (a[1] == kFcntlGetFlags)
    return Answer(c, p, (p->Mode & kProxyNonBlocking) ? kFcntlFlagsNonBlocking : kFcntlFlagsBlocking);
  if (a[1] == kFcntlSetFlags) {
    if (a[2] & kFcntlNonBlocking) p->Mode |= kProxyNonBlocking;
    else p->Mode &= ~kProxyNonBlocking;
    return Answer(c, p, 0);
  }
  Answer(c, p, -1, kErrnoFcntlCommand);
}

void HandleAddress(SocketClient* c, SocketProxy* p, bool peer) {
  uint8_t* address = c->AddressBuffer;
  memset(address, 0, kSocketAddressBytes);
  int32_t length = kSocketAddressBytes;
  int32_t r = peer ? tfGetPeerName(p->Socket, address, &length)
                   : tfGetSockName(p->Socket, address, &length);
  if (r < 0) return Answer(c, p, -1, StackErrno(p->Socket));
  // A peer's address gives its own length in its first byte, while the socket's own name uses the
  // length the stack returned. Either is then cut to the caller's room.
  uint32_t n = peer ? address[0] : uint32_t(length);
  ReplyData(c, 1, address, Min(Min(c->Arguments[2], n), kSocketAddressBytes));
  Answer(c, p, 0, 0, 1);
}

// ---- select and poll -------------------------------------------------------------------------

bool SetBit(const uint8_t* set, uint32_t n) {
  // Descriptors beyond the set read as not set, so callers may run past its end without reading
  // outside the buffer.
  if (n / 8 >= kSelectSetBytes) return false;
  // Bit 37 lies in the second 32-bit word, at byte 4, as bit 5. Whole words are used so that the
  // layout follows the client's own word order.
  uint32_t word;
  memcpy(&word, set + (n / 32) * 4, 4);
  return (word >> (n % 32)) & 1;
}

// Has no range test of its own: call it only for a bit that SetBit has found in a set of the same
// size.
void ClearBit(uint8_t* set, uint32_t n) {
  uint32_t word;
  memcpy(&word, set + (n / 32) * 4, 4);
  word &= ~(1u << (n % 32));
  memcpy(set + (n / 32) * 4, &word, 4);
}

// Counts a proxy once however many of the three sets name it. A delta of -1 works too, as the
// unsigned addition wraps round to a subtraction.
void CountSelectWaiters(SocketClient* c, int32_t delta) {
  for (uint32_t n = 0; n < c->Arguments[0] && n < kSpaceDescriptors; n++) {
    if (!SetBit(c->SelectSets[0], n) && !SetBit(c->SelectSets[1], n) && !SetBit(c->SelectSets[2], n))
      continue;
    SocketProxy* p = ProxyOfDescriptor(c->Space, n);
    if (p) p->SelectWaiters += uint32_t(delta);
  }
}

}  // namespace

int32_t HandleSelect(SocketClient* c, uint32_t first) {
  const uint32_t* a = c->Arguments;
  uint32_t set_bytes = Min(a[5], kSelectSetBytes);
  uint8_t* out[3] = {c->Payload, c->AddressBuffer, c->ThirdBuffer};
  // The request's sets are saved because the output buffers, where they arrived, are trimmed to
  // the ready bits below. Every attempt starts again from the saved copy, or a retry would wait
  // only for what was left.
  if (first) {
    const uint32_t slots[3] = {kSlotPayload, kSlotAddress, kSlotThird};
    for (int k = 0; k < 3; k++) {
      memset(c->SelectSets[k], 0, kSelectSetBytes);
      uint32_t got = Min(c->RequestList[slots[k]].Transferred, set_bytes);
      memcpy(c->SelectSets[k], out[k], got);
    }
  }
  if (a[0] > kServerProxies) {
    Answer(c, nullptr, -1, kErrnoInvalid);
    return 0;
  }
  for (int k = 0; k < 3; k++) memcpy(out[k], c->SelectSets[k], kSelectSetBytes);
  uint32_t count = 0;
  for (uint32_t n = 0; n < a[0]; n++) {
    bool in[3] = {SetBit(c->SelectSets[0], n), SetBit(c->SelectSets[1], n),
                  SetBit(c->SelectSets[2], n)};
    if (!in[0] && !in[1] && !in[2]) continue;
    SocketProxy* p = ProxyOfDescriptor(c->Space, n);
    int32_t ready = 7;
    if (!p) {
      if (first) {
        Answer(c, nullptr, -1, kErrnoBadDescriptor);
        return 0;
      }
      ready = 1 | 2;  // a descriptor closed under a waiting select reads as ready
    } else {
      // In both words 1 stands for reading, 2 for writing and 4 for the exception set; the answer
      // holds those of the wanted bits that are ready now.
      int32_t wanted = (in[0] ? 1 : 0) | (in[1] ? 2 : 0) | (in[2] ? 4 : 0);
      ready = tfSocketSelectCancel(p->Socket, wanted);
    }
    const int32_t bits[3] = {1, 2, 4};
    for (int k = 0; k < 3; k++) {
      if (!in[k]) continue;
      // This counts bits, not descriptors: one that is both readable and writable adds 2.
      if (ready & bits[k]) count++;
      else ClearBit(out[k], n);
    }
  }
  // Argument 4 asks for an answer without waiting, even with nothing ready. A client that was
  // parked has to leave the list before it is answered, and a cancel reports an interruption only
  // when nothing is ready.
  if (count || a[4] || c->CancelPending) {
    if (!first) UnparkClient(&SelectList, c);
    if (c->CancelPending && count == 0) {
      Answer(c, nullptr, -1, kErrnoInterrupted);
      return 0;
    }
    // Three entries always go back so that their places are fixed; a set the caller did not give
    // has length 0.
    for (int k = 0; k < 3; k++) ReplyData(c, uint32_t(k + 1), out[k], a[k + 1] ? set_bytes : 0);
    Answer(c, nullptr, int32_t(count), 0, 3);
    return 0;
  }
  if (first) {
    // Parked without a continuation: a select concerns many proxies, so it is tried again by
    // calling this function with first 0. The waiter counts mark the proxies whose events matter
    // to it.
    ParkClient(&SelectList, c, nullptr);
    CountSelectWaiters(c, 1);
  }
  return 1;
}

int32_t HandlePoll(SocketClient* c, uint32_t first) {
  const uint32_t* a = c->Arguments;
  uint32_t entries = a[1];
  if (first) {
    // The bytes received must match the entry count exactly, so every entry read later really came
    // with this request.
    if (entries > kPollEntries ||
        c->RequestList[kSlotPayload].Transferred != entries * sizeof(PollEntry)) {
      Answer(c, nullptr, -1, kErrnoInvalid);
      return 0;
    }
    // Kept apart because the results are written over the payload, while each retry has to read
    // the original entries.
    memcpy(c->PollArray, c->Payload, entries * sizeof(PollEntry));
  }
  bool dont_wait = a[2] != 0 || c->CancelPending;
  auto* out = reinterpret_cast<PollEntry*>(c->Payload);
  uint32_t count = 0;
  for (uint32_t i = 0; i < entries; i++) {
    PollEntry e = c->PollArray[i];
    e.ReturnedEvents = 0;
    e.ReturnedExtendedEvents = 0;
    if (e.Descriptor >= 0) {
      SocketProxy* p = ProxyOfDescriptor(c->Space, uint32_t(e.Descriptor));
      if (!p) {
        e.ReturnedEvents = kPollNoSocket;
      } else {
        // Translates the asked poll events into the select bits 1, 2 and 4; plain readable asks
        // for both normal and urgent data, 1 and 4.
        int32_t wanted = ((e.Events & kPollReadNormal) ? 1 : 0) |
                         ((e.Events & kPollReadUrgent) ? 4 : 0) |
                         ((e.Events & kPollReadable) ? 5 : 0) | ((e.Events & kPollWritable) ? 2 : 0);
        int32_t ready = tfSocketSelectCancel(p->Socket, wanted);
        // If bits 1 and 2 are ready, this gives 0x41 | 0x04 = 0x45. With only 0x01 asked for, the
        // mask below is 0x39 and 0x01 remains.
        int32_t r = ((ready & 1) ? 0x41 : 0) | ((ready & 2) ? 0x04 : 0) | ((ready & 4) ? 0x81 : 0);
        r &= (e.Events | 0x38);
        // Read once, so that all the tests below judge the same moment even if an event arrives in
        // between.
        uint32_t seen = p->SeenEvents;
        if ((e.Events & kPollError) && (seen & 0x040)) r |= kPollError;
        if (e.Events & kPollExtended) {
          uint16_t x = 0;
          if (p->PendingAccepts) x |= kPollAcceptReady;
          if (seen & 0x001) x |= kPollConnected;
          if (seen & 0x010) x |= kPollSent;
          if (seen & 0x020) x |= kPollRemoteClosed;
          if (seen & 0x100) x |= kPollCloseDone;
          x &= e.ExtendedEvents;
          if (x) {
            e.ReturnedExtendedEvents = x;
            r |= kPollExtended;
          }
        }
        e.ReturnedEvents = int16_t(r);
        // Each entry counts once however many events it reports, unlike the bits counted by
        // select.
        if (r) count++;
      }
    }
    out[i] = e;
  }
  if (count || dont_wait) {
    if (!first) UnparkClient(&PollList, c);
    if (c->CancelPending && count == 0) {
      Answer(c, nullptr, -1, kErrnoInterrupted);
      return 0;
    }
    ReplyData(c, 1, out, entries * sizeof(PollEntry));
    Answer(c, nullptr, int32_t(count), 0, 1);
    return 0;
  }
  if (first) {
    ParkClient(&PollList, c, nullptr);
    // Waiters are counted per entry, so a descriptor listed twice counts twice; whatever takes
    // them off again has to go through the same array.
    for (uint32_t i = 0; i < entries; i++) {
      int32_t d = c->PollArray[i].Descriptor;
      if (d < 0) continue;
      SocketProxy* p = ProxyOfDescriptor(c->Space, uint32_t(d));
      if (p) p->PollWaiters++;
    }
  }
  return 1;
}

void DispatchSocketRequest(SocketClient* c) {
  uint32_t code = c->Code;
  // Only codes 32, 33 and 35 take the object slot; another code's object is not kept.
  if (code != kCodeImport && code != kCodeExport && code != kCodeAttach && PassedObject(c)) {
    CloseObject(PassedObject(c));
    // Makes PassedObject answer 0 from now on, so the closed object cannot be closed or used a
    // second time.
    c->RequestList[kSlotObject].Transferred = 0;
  }
  if (!c->Space && code != kCodeAttach) {
    DiagnosticLine("QRVNET2 client_manager: unsupported call %d\n", int32_t(code));
    return Answer(c, nullptr, -1, kErrnoInvalid);
  }
  SocketProxy* p = nullptr;
  if (!CodeNamesNoDescriptor(code)) {
    p = ProxyOfDescriptor(c->Space, c->Arguments[0]);
    if (!p) return Answer(c, nullptr, -1, kErrnoBadDescriptor);
    // Set for each request that names a descriptor, whether it will wait or not, so the client is
    // tied to its proxy while a handler runs. HandleRelease undoes it.
    c->ParkedOn = p;
    p->LastCode = code;
  }
  const uint32_t* a = c->Arguments;
  switch (code) {
    case kCodeSocket: return HandleSocket(c);
    case kCodeAddReference:
      // Adds a use of the descriptor within the space only; the proxy's own count stays.
      // HandleRelease takes one such use off and detaches the proxy at zero.
      c->Space->References[a[0]]++;
      return Answer(c, p, 0);
    case kCodeBind:
      return AnswerStack(c, p, tfBind(p->Socket, c->Payload, int32_t(Min(a[2], kSocketAddressBytes))));
    case kCodeListen: return AnswerStack(c, p, tfListen(p->Socket, int32_t(a[1])));
    // The result of the handlers that can wait is dropped here: answered or parked, nothing is
    // left to do. It matters only to the retries.
    case kCodeAccept: HandleAccept(c, p, 1); return;
    case kCodeConnect: return HandleConnect(c, p);
    case kCodeReceive: HandleReceive(c, p, 1); return;
    case kCodeSend: HandleSend(c, p, 1); return;
    case kCodeReceiveMessage: HandleReceiveMessage(c, p, 1); return;
    case kCodeSendMessage: HandleSendMessage(c, p, 1); return;
    case kCodeSelect: HandleSelect(c, 1); return;
    case kCodeShutdown: return AnswerStack(c, p, tfShutdown(p->Socket, int32_t(a[1])));
    case kCodeRelease: return HandleRelease(c, p);
    case kCodeFcntl: return HandleFcntl(c, p);
    case kCodeIoctl: return HandleIoctl(c, p);
    case kCodeSetOption: return HandleSetOption(c, p);
    case kCodeGetOption: return HandleGetOption(c, p);
    case kCodeGetSocketName: return HandleAddress(c, p, false);
    case kCodeGetPeerName: return HandleAddress(c, p, true);
    case kCodeHostName: return HandleHostName(c);
    case kCodeConfigurationWord: return HandleConfigurationWord(c);
    case kCodeImport: return HandleImport(c);
    case kCodeExport: return HandleExport(c);
    case kCodeAttach: return HandleAttach(c);
    case kCodePoll: HandlePoll(c, 1); return;
    default: break;
  }
  DiagnosticLine("QRVNET2 client_manager: unsupported call %d\n", int32_t(code));
  Answer(c, p, -1, kErrnoInvalid);
}
