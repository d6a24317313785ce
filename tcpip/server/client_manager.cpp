// The client manager: the listener that hands every client task its request and cancel
// Connections, the per-client jobs that receive requests and cancels and answer them, the
// socket proxies in front of the stack's sockets, the socket spaces of the client
// AddressSpaces, descriptor exports, time-outs and the waits for stack buffers.
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/services/resource_client.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/server/server.h"

using namespace socket_protocol;

// These two are proxies in form only. They have no stack socket and serve as list heads, so a
// client waiting in select or poll is parked with the same links and calls as one waiting on a
// real socket. Code that handles a parked client compares ParkedOn with their addresses to tell
// the cases apart.
SocketProxy SelectList, PollList;
uint32_t StackReloaded;

namespace {

constexpr uint32_t kListenerPriority = 20, kWakeUpPriority = 30, kRequestPriority = 41,
                   kCancelPriority = 40, kTimeoutPriority = 42, kSpacePriority = 41,
                   kProxyPriority = 45;
constexpr uint32_t kMostOrphans = 20;
// Passed to a parked client's continuation in place of socket events when the client cancels its
// call.
constexpr uint32_t kCancelEvent = 0x80000000u;

// The state of the one listener. Buffers holds the incoming setup request and then the reply to
// it, so only one setup can be under way: the receive is armed again only after the reply has been
// sent or given up.
struct ClientListener {
  Object AcceptActivity, ReplyActivity;
  ServerJob* AcceptJob;
  ServerJob* ReplyJob;
  Object Connection;
  MessageBuffer Buffers[5];
};
ClientListener Listener;
char ServerName[kNameFieldBytes], ClientName[kNameFieldBytes];
Object ServerTask;
Object WakeUpSemaphore, WakeUpActivity;
ServerJob* WakeUpJob;

SocketProxy Proxies[kServerProxies];
// One bit per entry of Proxies, set while the entry is in use.
uint32_t ProxyMap[kServerProxies / 32];

SocketSpace* SpacesHead;
// Exports are appended at the tail, so the head is the oldest. DestroySocketClient relies on this
// when it looks for an orphan to drop.
DescriptorExport* ExportsHead;
DescriptorExport* ExportsTail;
uint32_t OrphanCount;
SocketClient* BufferWaitHead;

// ---- bit maps: index i is bit 31 - (i mod 32) of word i / 32 -----------------------------------

uint32_t MapBit(uint32_t i) { return 0x80000000u >> (i % 32); }

// Returns the lowest index whose bit is clear, or -1 when there is none below limit. A word
// 0xE0000000 has bits 0 to 2 taken; inverted it is 0x1FFFFFFF, with three leading zeros, so the
// answer is 3.
int32_t LowestClear(const uint32_t* map, uint32_t words, uint32_t limit) {
  for (uint32_t w = 0; w < words; w++) {
    uint32_t inverted = ~map[w];
    // __builtin_clz is undefined for zero, so a full word must be passed over before it is used.
    if (inverted == 0) continue;
    uint32_t i = w * 32 + uint32_t(__builtin_clz(inverted));
    return i < limit ? int32_t(i) : -1;
  }
  return -1;
}

// Clearing the whole field first and copying at most one byte less than its size keeps the name
// NUL-terminated and the unused bytes zero. A longer name is cut.
void NameField(char* field, const char* name) {
  memset(field, 0, kNameFieldBytes);
  strncpy(field, name, kNameFieldBytes - 1);
}

// ---- the listener ----------------------------------------------------------------------------

void ArmClientListener() {
  // The entries are written anew each time because AcceptClientRequest puts its reply into the
  // same array.
  Listener.Buffers[0] = {kBufferValue, 0, 0, 0};
  Listener.Buffers[1] = {kBufferValue | kBufferLast, 0, 0, 0};
  RearmReceive("ArmClientListener", Listener.AcceptActivity, Listener.Connection,
               Listener.Buffers);
}

// Without buffers the client gets a reply that carries no Connections, which is how a failed setup
// is told. When the send succeeds, ListenerReplySent arms the next receive; when it fails, that
// job will not run for it, so the listener is armed here.
void SendSetupReply(bool with_buffers) {
  Error e = AsynchronousSend(Listener.ReplyActivity, Listener.Connection,
                             with_buffers ? uint32_t(uintptr_t(Listener.Buffers)) : 0);
  if (e != Success) {
    // Nobody takes the reply: the listener goes on with the next client.
    DiagnosticLine("TCP/IP: Client request could not be processed; unload in progress?\n");
    ArmClientListener();
  }
}

SocketClient* CreateSocketClient(Object request_end, Object cancel_end, Object task);

// Serves one setup request. It makes two Connections, keeps the server ends in a new SocketClient
// and sends the client ends back. Each way out either arms the listener directly or goes through
// SendSetupReply, otherwise no further client could connect.
int32_t AcceptClientRequest(ServerJob*, uint32_t, Object activity, Error status) {
  if (status != Success) {
    DiagnosticLine("TCP/IP: Client request could not be processed; unload in progress?\n");
    CancelActivity(activity, nullptr);
    ArmClientListener();
    return 0;
  }
  uint32_t request = Listener.Buffers[0].Address;
  if (request > kSetupRequestOther) {
    DiagnosticLine("TCP/IP: Unknown client request %d\n", int32_t(request));
    DiagnosticLine("TCP/IP: Client request could not be processed; unload in progress?\n");
    ArmClientListener();
    return 0;
  }
  Object request_server = 0, request_client = 0, cancel_server = 0, cancel_client = 0;
  Error e = CreateConnection(&request_server, &request_client);
  if (e == Success) {
    e = CreateConnection(&cancel_server, &cancel_client);
    if (e != Success) {
      CloseObject(request_server);
      CloseObject(request_client);
    }
  }
  if (e != Success) {
    SendSetupReply(false);
    return 0;
  }
  // A null result means that CreateSocketClient has undone its own work but left both Connections
  // alone, so all four ends are closed here.
  if (!CreateSocketClient(request_server, cancel_server, ServerTask)) {
    CloseObject(request_server);
    CloseObject(request_client);
    CloseObject(cancel_server);
    CloseObject(cancel_client);
    SendSetupReply(false);
    return 0;
  }
  // The client finds its request Connection in entry 0 and its cancel Connection in entry 3, with
  // the server's feature word between them in entry 2.
  Listener.Buffers[0] = {kBufferObjectMoved, request_client, 0, 0};
  Listener.Buffers[1] = {kBufferValue, 0, 0, 0};
  Listener.Buffers[2] = {kBufferValue, kServerFeatures, 0, 0};
  Listener.Buffers[3] = {kBufferObjectMoved | kBufferLast, cancel_client, 0, 0};
  SendSetupReply(true);
  return 0;
}

int32_t ListenerReplySent(ServerJob*, uint32_t, Object, Error) {
  ArmClientListener();
  return 0;
}

// ---- clients ---------------------------------------------------------------------------------

void PrepareRequestList(SocketClient* c) {
  MessageBuffer* r = c->RequestList;
  r[kSlotCode] = {kBufferValue, kCodeNone, 0, 0};
  r[kSlotArguments] = {kBufferData, uint32_t(uintptr_t(c->Arguments)), kArgumentBytes, 0};
  r[kSlotPayload] = {kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(c->Payload)),
                     kPayloadBytes, 0};
  r[kSlotAddress] = {kBufferData, uint32_t(uintptr_t(c->AddressBuffer)), kAddressBytes, 0};
  r[kSlotThird] = {kBufferData, uint32_t(uintptr_t(c->ThirdBuffer)), kThirdBytes, 0};
  r[kSlotPlaceholder] = {kBufferData, uint32_t(uintptr_t(c->ThirdBuffer)), 0, 0};
  r[kSlotObject] = {kBufferObjectByHandle, 0, 0, 0};
  r[kSlotExtra] = {kBufferContinuation, uint32_t(uintptr_t(c->ExtraList)), 0, 0};
  for (uint32_t i = 0; i < kExtraEntries; i++)
    c->ExtraList[i] = {kBufferReceiveAny | kBufferMayTruncate, 0, 0, 0};
  // The first extra entry receives into the payload buffer from kExtraAreaOffset on; the others
  // start with no address and no length.
  c->ExtraList[0].Address = uint32_t(uintptr_t(c->Payload + kExtraAreaOffset));
  c->ExtraList[0].Length = kExtraAreaBytes;
  c->ExtraList[kExtraEntries - 1].Flags |= kBufferLast;
  // Arguments that a shorter request does not send then read as zero rather than as those of the
  // request before.
  memset(c->Arguments, 0, sizeof c->Arguments);
  c->Overrun = 0;
}

void PrepareCancelList(SocketClient* c) {
  c->CancelList[0] = {kBufferValue, kCodeNone, 0, 0};
  c->CancelList[1] = {kBufferData | kBufferMayTruncate | kBufferLast,
                      uint32_t(uintptr_t(c->CancelData)), sizeof c->CancelData, 0};
}

void DestroySocketClient(SocketClient* c);

// Re-arms the request receive; a connection that refuses it ends the client.
void RearmRequest(SocketClient* c) {
  PrepareRequestList(c);
  Error e = AsynchronousReceive(c->RequestActivity, c->RequestConnection,
                                uint32_t(uintptr_t(c->RequestList)));
  if (e != Success) {
    DestroySocketClient(c);
    return;
  }
  c->Busy = 0;
  c->ParkedOn = nullptr;
}

// Only entries that allow truncation are judged. Transferred above Length means that the sender
// had more than the buffer could take, for example 3000 sent into 2048.
bool SlotOverran(const MessageBuffer& b) {
  uint32_t type = b.Flags & kBufferTypeMask;
  return (b.Flags & kBufferMayTruncate) && (type == kBufferData || type == kBufferReceiveAny) &&
         b.Transferred > b.Length;
}

void LeaveWaitLists(SocketClient* c) {
  if (c->ParkedOn) UnparkClient(c->ParkedOn, c);
}

// Runs for both halves of a call on the request Connection. With Busy clear, the completion brings
// a new request, which is dispatched. With Busy set, it tells how the reply went, and a delivered
// reply arms the next receive. Several paths free the client, so each returns straight after.
int32_t SocketRequestJob(ServerJob*, uint32_t argument, Object, Error status) {
  auto* c = reinterpret_cast<SocketClient*>(uintptr_t(argument));
  if (status == OtherEndOfTransferClosed) {
    DestroySocketClient(c);
    return 0;
  }
  if (status == OtherEndOfTransferAborted && c->Busy &&
      (c->Code == kCodeSelect || c->Code == kCodePoll)) {
    // The client task was interrupted in its wait.
    LeaveWaitLists(c);
    c->ReplyOutstanding = 0;
    RearmRequest(c);
    return 0;
  }
  if (c->Busy) {
    // SocketReply clears ReplyOutstanding before it resumes the call, so Success with the flag
    // clear means that the reply arrived and the client may send its next request.
    if (c->RequestConnection && !c->ReplyOutstanding && status == Success) {
      RearmRequest(c);
      return 0;
    }
    if (status == OtherEndOfTransferAborted)
      DiagnosticLine("TCP/IP: Transfer on a connection aborted (probably due to a Task close or "
                     "unload)\n");
    else
      DiagnosticLine("TCP/IP: Unexpected activity (%d) on connection\n", int32_t(status));
    DiagnosticLine("TCP/IP: Killing client connection.\n");
    DestroySocketClient(c);
    return 0;
  }
  c->Busy = 1;
  if (status == ObjectClosed || status == OtherEndOfTransferClosed || status == TransferFailed ||
      status == OtherEndOfTransferAborted) {
    DestroySocketClient(c);
    return 0;
  }
  if (status != Success && status != WaitingForAReply) {
    OutputLine("sock conn error %d\n", int32_t(status));
    DestroySocketClient(c);
    return 0;
  }
  if (status != WaitingForAReply) {
    // A request that expects no reply cannot be answered by resuming its call.
    DiagnosticLine("TCP/IP: Unexpected activity (%d) on connection\n", int32_t(status));
    RearmRequest(c);
    return 0;
  }
  // A cut payload or extra buffer is only noted here, and the request is still dispatched with
  // Overrun set.
  for (uint32_t i = kSlotPayload; i < kRequestSlots; i++)
    if (SlotOverran(c->RequestList[i])) c->Overrun = 1;
  for (uint32_t i = 0; i < kExtraEntries; i++)
    if (SlotOverran(c->ExtraList[i])) c->Overrun = 1;
  // Set before the dispatch, because a request answered at once goes through SocketReply, which
  // clears it again.
  c->ReplyOutstanding = 1;
  c->Code = c->RequestList[kSlotCode].Address;
  DispatchSocketRequest(c);
  return 0;
}

// CancelState is 0 while a cancel is awaited and 1 from its arrival until its reply has been
// delivered. The completion in state 1 arms the receive for the next cancel.
int32_t CancelJob(ServerJob*, uint32_t argument, Object, Error status) {
  auto* c = reinterpret_cast<SocketClient*>(uintptr_t(argument));
  if (c->CancelState == 1 && status == Success) {
    c->CancelState = 0;
    PrepareCancelList(c);
    AsynchronousReceive(c->CancelActivity, c->CancelConnection, uint32_t(uintptr_t(c->CancelList)));
    return 0;
  }
  if (c->CancelState == 0 && status == WaitingForAReply) {
    c->CancelState = 1;
    // The call to be cancelled has already been answered, so there is nothing to interrupt and the
    // cancel is answered alone.
    if (!c->ReplyOutstanding) {
      CancelReply0(c);
      return 0;
    }
    // From here the cancel is answered by SocketReply together with the interrupted call. A parked
    // client is run now so that this can happen at once; one that is not parked keeps the flag
    // until its own reply.
    c->CancelPending = 1;
    if (c->ParkedOn == &SelectList) HandleSelect(c, 0);
    else if (c->ParkedOn == &PollList) HandlePoll(c, 0);
    else if (c->ParkedOn && c->Resume) RunContinuation(c, c->ParkedOn, kCancelEvent);
    return 0;
  }
  // Anything else (a plain send on the cancel Connection, a broken one): no more cancels.
  return 0;
}

int32_t TimeoutJob(ServerJob*, uint32_t argument, Object, Error status) {
  auto* c = reinterpret_cast<SocketClient*>(uintptr_t(argument));
  // CancelTimeout clears TimeoutArmed, so an alarm that was already on its way is ignored here.
  if (!c->TimeoutArmed || status != Success) return 0;
  c->TimeoutArmed = 0;
  if (!c->ReplyOutstanding || !c->ParkedOn) return 0;
  SocketProxy* p = c->ParkedOn;
  // A send that took part of its data answers what went; anything else times out.
  if ((c->Code == kCodeSend || c->Code == kCodeSendMessage) && c->DataDone > 0)
    SocketReply(c, p, int32_t(c->DataDone), 0, 0);
  else
    SocketReply(c, p, -1, kErrnoWouldBlock, 0);
  UnparkClient(p, c);
  return 0;
}

// Builds a client with its three jobs, clock and export, then arms both receives. On failure
// everything made so far is undone and null is returned, while the two Connections stay with the
// caller. On success the client owns them, and DestroySocketClient closes them.
SocketClient* CreateSocketClient(Object request_end, Object cancel_end, Object task) {
  auto* c = static_cast<SocketClient*>(malloc(sizeof(SocketClient)));
  if (!c) {
    DiagnosticLine("TCP/IP: Memory allocation error\n");
    return nullptr;
  }
  // Zero is the starting state for all flags and links: not busy, no cancel in progress, not
  // parked, and in no space.
  memset(c, 0, sizeof *c);
  c->RequestConnection = request_end;
  c->CancelConnection = cancel_end;
  uint32_t self = uint32_t(uintptr_t(c));
  Error e = CreateServerJob(SocketRequestJob, self, task, kRequestPriority, &c->RequestActivity,
                            &c->RequestJob);
  if (e != Success) {
    DiagnosticLine("TCP/IP: Error %d initializing socket client job\n", int32_t(e));
    free(c);
    return nullptr;
  }
  e = CreateServerJob(CancelJob, self, task, kCancelPriority, &c->CancelActivity, &c->CancelJob);
  if (e != Success) {
    DiagnosticLine("TCP/IP: Error %d initializing socket client cancel job\n", int32_t(e));
    CheckSuccess(DestroyServerJob(c->RequestJob));
    free(c);
    return nullptr;
  }
  CheckSuccess(DuplicateClock(LibraryClock, 4, &c->TimeoutClock));
  e = CreateServerJob(TimeoutJob, self, task, kTimeoutPriority, &c->TimeoutActivity,
                      &c->TimeoutJob);
  if (e != Success) {
    DiagnosticLine("TCP/IP: Error %d initializing socket client timeout job\n", int32_t(e));
    CheckSuccess(DestroyServerJob(c->CancelJob));
    CheckSuccess(DestroyServerJob(c->RequestJob));
    CheckSuccess(CloseObject(c->TimeoutClock));
    free(c);
    return nullptr;
  }
  c->Export = static_cast<DescriptorExport*>(malloc(sizeof(DescriptorExport)));
  if (!c->Export) {
    DiagnosticLine("TCP/IP: Memory allocation error\n");
    CheckSuccess(DestroyServerJob(c->TimeoutJob));
    CheckSuccess(DestroyServerJob(c->CancelJob));
    CheckSuccess(DestroyServerJob(c->RequestJob));
    CheckSuccess(CloseObject(c->TimeoutClock));
    free(c);
    return nullptr;
  }
  memset(c->Export, 0, sizeof *c->Export);
  c->Export->OwnedByClient = 1;
  // The buffer lists must be filled in before the receives are started, since a request can arrive
  // as soon as they are armed.
  PrepareRequestList(c);
  CheckSuccess(AsynchronousReceive(c->RequestActivity, request_end,
                                   uint32_t(uintptr_t(c->RequestList))));
  PrepareCancelList(c);
  CheckSuccess(AsynchronousReceive(c->CancelActivity, cancel_end,
                                   uint32_t(uintptr_t(c->CancelList))));
  return c;
}

// Harmless for a client that is not waiting for buffers. When the last waiter leaves, the hook is
// taken off, so freed buffers no longer release the wake-up semaphore.
void LeaveBufferWait(SocketClient* c) {
  if (!c->BufferWaiting) return;
  if (c->BufferPrev) c->BufferPrev->BufferNext = c->BufferNext;
  else BufferWaitHead = c->BufferNext;
  if (c->BufferNext) c->BufferNext->BufferPrev = c->BufferPrev;
  c->BufferNext = c->BufferPrev = nullptr;
  c->BufferWaiting = 0;
  if (!BufferWaitHead) tfStaticSetFreeHook(nullptr);
}

// May be called for an export that is in no list: the head and tail move only if they point at x,
// and its own links are cleared afterwards.
void UnlinkExport(DescriptorExport* x) {
  if (x->Prev) x->Prev->Next = x->Next;
  else if (ExportsHead == x) ExportsHead = x->Next;
  if (x->Next) x->Next->Prev = x->Prev;
  else if (ExportsTail == x) ExportsTail = x->Prev;
  x->Next = x->Prev = nullptr;
}

void LeaveSpace(SocketClient* c) {
  SocketSpace* s = c->Space;
  if (!s) return;
  if (c->SpacePrev) c->SpacePrev->SpaceNext = c->SpaceNext;
  else s->ClientsHead = c->SpaceNext;
  if (c->SpaceNext) c->SpaceNext->SpacePrev = c->SpacePrev;
  else s->ClientsTail = c->SpacePrev;
  c->SpaceNext = c->SpacePrev = nullptr;
  c->Space = nullptr;
}

// Ends a client and frees it. All three jobs carry c as their argument, so they are destroyed
// before the memory goes. No reply is sent to a call still in progress.
void DestroySocketClient(SocketClient* c) {
  CheckSuccess(DestroyServerJob(c->CancelJob));
  CheckSuccess(CloseObject(c->CancelConnection));
  CheckSuccess(DestroyServerJob(c->RequestJob));
  CheckSuccess(CloseObject(c->RequestConnection));
  CheckSuccess(DestroyServerJob(c->TimeoutJob));
  CheckSuccess(CloseObject(c->TimeoutClock));
  c->RequestConnection = 0;
  if (c->ParkedOn == &SelectList || c->ParkedOn == &PollList) {
    UnparkClient(c->ParkedOn, c);
  } else if (c->ParkedOn && c->Resume) {
    UnparkClient(c->ParkedOn, c);
  }
  LeaveBufferWait(c);
  DescriptorExport* x = c->Export;
  if (x) {
    if (x->Count == 0) {
      free(x);
    } else {
      // Imports still pending: the export outlives its client, as the oldest orphans give way.
      if (OrphanCount > kMostOrphans) {
        for (DescriptorExport* o = ExportsHead; o; o = o->Next) {
          // Exports of living clients are passed over. The one being orphaned still has its owner
          // flag set here, so it cannot pick itself.
          if (o->OwnedByClient) continue;
          ReleaseExport(o);
          UnlinkExport(o);
          free(o);
          OrphanCount--;
          break;
        }
      }
      x->OwnedByClient = 0;
      OrphanCount++;
    }
  }
  // This has to follow UnparkClient, which goes through the client's space to lower the waiter
  // counts of its proxies.
  LeaveSpace(c);
  free(c);
}

// ---- socket spaces ---------------------------------------------------------------------------

void DestroySocketSpace(SocketSpace* s) {
  while (s->ClientsHead) DestroySocketClient(s->ClientsHead);
  for (uint32_t d = 0; d < kSpaceDescriptors; d++)
    if (s->Proxies[d]) DetachSocketProxy(s, d);
  CheckSuccess(DestroyServerJob(s->Job));
  CloseObject(s->Token);
  if (s->Prev) s->Prev->Next = s->Next;
  else SpacesHead = s->Next;
  if (s->Next) s->Next->Prev = s->Prev;
  free(s);
}

// Runs when the receive that CreateSocketSpace armed on the space's token completes, whatever the
// status. The whole space goes, with its clients and descriptors.
int32_t SocketSpaceEnded(ServerJob*, uint32_t argument, Object, Error) {
  DestroySocketSpace(reinterpret_cast<SocketSpace*>(uintptr_t(argument)));
  return 0;
}

// ---- proxies ---------------------------------------------------------------------------------

int32_t ProxyEventJob(ServerJob*, uint32_t argument, Object, Error) {
  auto* p = reinterpret_cast<SocketProxy*>(uintptr_t(argument));
  // Takes and clears the collected events in one atomic step, as SocketEventCallback adds to them
  // with atomic operations of its own.
  uint32_t events = __atomic_exchange_n(&p->NewEvents, 0u, __ATOMIC_SEQ_CST);
  for (SocketClient* c = p->Waiting.Head; c;) {
    // Read before the continuation runs, because a client that is finished is unparked and loses
    // its links.
    SocketClient* next = c->ProxyNext;
    RunContinuation(c, p, events);
    c = next;
  }
  if (p->SelectWaiters) ReevaluateSelects();
  if (p->PollWaiters) ReevaluatePolls();
  // The semaphore counts every event; one pass has seen them all.
  uint32_t count = 0;
  ClearSemaphore(p->EventSemaphore, &count);
  RearmReceive("ProxyEventJob", p->EventActivity, p->EventSemaphore, nullptr);
  return 0;
}

// The proxy starts with no stack socket and one reference, which stands for the descriptor that
// AllocateSocketProxy then claims. If a step fails, the earlier ones are undone and the error is
// returned.
Error InitializeSocketProxy(SocketProxy* p, uint32_t index) {
  memset(p, 0, sizeof *p);
  p->Socket = -1;
  p->References = 1;
  p->Index = index;
  Error e = CreateCountingSemaphore(0, &p->EventSemaphore);
  if (e != Success) return e;
  e = CreateServerJob(ProxyEventJob, uint32_t(uintptr_t(p)), ServerTask, kProxyPriority,
                      &p->EventActivity, &p->EventJob);
  if (e != Success) {
    CloseObject(p->EventSemaphore);
    return e;
  }
  e = AsynchronousReceive(p->EventActivity, p->EventSemaphore, 0);
  if (e != Success) {
    DestroyServerJob(p->EventJob);
    CloseObject(p->EventSemaphore);
  }
  return e;
}

void FreeProxyEntry(SocketProxy* p) { ProxyMap[p->Index / 32] &= ~MapBit(p->Index); }

// ---- buffer waits ----------------------------------------------------------------------------

void StackBufferFreed(void*) {
  if (WakeUpSemaphore) ReleaseSemaphore(WakeUpSemaphore);
}

int32_t WakeBufferWaiters(ServerJob*, uint32_t, Object activity, Error) {
  uint32_t count = 0;
  // Cleared before the walk, so a buffer freed while the clients are being retried counts again
  // and causes another pass.
  ClearSemaphore(WakeUpSemaphore, &count);
  for (SocketClient* c = BufferWaitHead; c;) {
    SocketClient* next = c->BufferNext;
    // The client is run again with the events it had when it began to wait, as saved by
    // WaitForStackBuffers.
    if (c->ParkedOn) RunContinuation(c, c->ParkedOn, c->BufferEvents);
    c = next;
  }
  RearmReceive("WakeBufferWaiters", activity, WakeUpSemaphore, nullptr);
  return 0;
}

}  // namespace

// ---- the manager's start ---------------------------------------------------------------------

int32_t InitializeClientManager() {
  NameField(ServerName, kServerConnectionName);
  NameField(ClientName, kClientConnectionName);
  ServerTask = CurrentTask();
  Object existing = 0;
  if (ProcureResource(&existing, ServerName, nullptr) == Success && existing) {
    // A Connection is already registered under this name, so it is used again and no second pair
    // is made or registered.
    StackReloaded = 1;
    tfOsWarning("InitializeClientManager",
                "Multiple stacks detected with the same TCPIPServerConnection: Either the stack was "
                "reloaded or multiple stacks were incorrectly started. If multiple stacks are "
                "desired, refer to documentation regarding configuration directive "
                "MULTIPLE_TCPIP_STACKS, which adds support for multiple stacks provided that "
                "unique names are assigned for each stack.");
    Listener.Connection = existing;
  } else {
    Object server_end = 0, client_end = 0;
    if (CreateConnection(&server_end, &client_end) != Success) {
      DiagnosticLine("TCP/IP: Unable to create TCPIP connection.\n");
      return 1;
    }
    if (RegisterResourceLinkNonNull(server_end, ServerName, nullptr) != Success) {
      DiagnosticLine("TCP/IP: Unable to register TCPIP server connection.\n");
      return 1;
    }
    if (ProcureResource(&Listener.Connection, ServerName, nullptr) != Success) {
      DiagnosticLine("TCP/IP: Unable to request TCPIP server connection.\n");
      return 1;
    }
    if (RegisterResourceLinkNonNull(client_end, ClientName, nullptr) != Success) {
      DiagnosticLine("TCP/IP: Unable to register TCPIP client connection.\n");
      return 1;
    }
    StackReloaded = 0;
  }
  SelectList = {};
  PollList = {};
  CheckSuccess(CreateCountingSemaphore(0, &WakeUpSemaphore));
  CheckSuccess(CreateServerJob(WakeBufferWaiters, 0, ServerTask, kWakeUpPriority, &WakeUpActivity,
                               &WakeUpJob));
  CheckSuccess(AsynchronousReceive(WakeUpActivity, WakeUpSemaphore, 0));
  CheckSuccess(CreateServerJob(ListenerReplySent, 0, ServerTask, kListenerPriority,
                               &Listener.ReplyActivity, &Listener.ReplyJob));
  CheckSuccess(CreateServerJob(AcceptClientRequest, 0, ServerTask, kListenerPriority,
                               &Listener.AcceptActivity, &Listener.AcceptJob));
  // Comes last, since a client can be accepted from here on and both listener jobs and the wake-up
  // semaphore must exist by then.
  ArmClientListener();
  return 0;
}

// ---- replies ---------------------------------------------------------------------------------

int32_t ProxyErrno(SocketProxy* proxy) {
  if (!proxy || proxy->Socket < 0) return kErrnoBadDescriptor;
  if (proxy->InjectedError) {
    int32_t e = int32_t(proxy->InjectedError);
    proxy->InjectedError = 0;
    return StackErrorToErrno(e);
  }
  return StackErrorToErrno(tfGetSocketError(proxy->Socket));
}

// Rewrites the whole entry, flags included, so it must be called before SocketReply, which adds
// the end mark to the last entry.
void ReplyData(SocketClient* c, uint32_t i, const void* data, uint32_t length) {
  MessageBuffer* b = i <= kReplyDataDirect ? &c->ReplyList[i] : &c->ExtraList[i - kReplyDataDirect];
  *b = {kBufferData, uint32_t(uintptr_t(data)), length, 0};
}

// Answers the request in progress. A result of -1 with error 0 and a proxy means that the error is
// fetched from the socket. The data entries must already be filled in through ReplyData, and data
// must stay valid until the reply has been delivered.
Error SocketReply(SocketClient* c, SocketProxy* proxy, int32_t result, int32_t error,
                  uint32_t data_count) {
  if (error == 0 && result == -1 && proxy) error = ProxyErrno(proxy);
  // The cancel that was waiting is answered along with the call, and the error is first passed
  // through CancelledErrno.
  if (c->CancelPending) {
    error = CancelledErrno(error);
    CancelReply0(c);
  }
  MessageBuffer* r = c->ReplyList;
  r[0] = {kBufferValue, uint32_t(result), uint32_t(error), 0};
  if (data_count == 0) {
    r[0].Flags |= kBufferLast;
  } else if (data_count <= kReplyDataDirect) {
    r[data_count].Flags |= kBufferLast;
  } else {
    // Data 3 and on sit in the extra list, behind a continuation in the reply's last entry.
    uint32_t extra = data_count - 2;
    if (extra > kExtraEntries) extra = kExtraEntries;
    r[3] = {kBufferContinuation, uint32_t(uintptr_t(c->ExtraList)), 0, 0};
    c->ExtraList[extra - 1].Flags |= kBufferLast;
  }
  // Must come before the resume, because SocketRequestJob reads the flag when the reply completes
  // and would otherwise drop the client.
  c->ReplyOutstanding = 0;
  CheckSuccess(SetActivityBuffers(c->RequestActivity, uint32_t(uintptr_t(r))));
  Error e = ResumeActivity(c->RequestActivity);
  if (e != Success && c->Code != kCodeSelect && c->Code != kCodePoll)
    DiagnosticLine("TCP/IP: Reply (Cont.Act.) failed responding to socket call %d, error %d\n",
                   int32_t(c->Code), int32_t(e));
  return e;
}

// Answers the cancel with the single value 0. A failure is only logged and the client lives on.
// CancelJob sees the completion and arms the next receive.
void CancelReply0(SocketClient* c) {
  c->CancelPending = 0;
  c->CancelReplyList[0] = {kBufferValue | kBufferLast, 0, 0, 0};
  SetActivityBuffers(c->CancelActivity, uint32_t(uintptr_t(c->CancelReplyList)));
  Error e = ResumeActivity(c->CancelActivity);
  if (e != Success)
    DiagnosticLine("TCP/IP: CancelReply0 (Cont.Act.) failed responding (error %d)\n", int32_t(e));
}

// ---- parking ---------------------------------------------------------------------------------

void ParkClient(SocketProxy* proxy, SocketClient* c, Continuation continuation) {
  c->Resume = continuation;
  c->ParkedOn = proxy;
  c->ProxyNext = nullptr;
  c->ProxyPrev = proxy->Waiting.Tail;
  if (proxy->Waiting.Tail) proxy->Waiting.Tail->ProxyNext = c;
  else proxy->Waiting.Head = c;
  proxy->Waiting.Tail = c;
}

// Takes the client off the proxy's list and out of the buffer wait and clears its continuation. It
// neither answers the client nor stops its time-out; callers do that where it is needed.
void UnparkClient(SocketProxy* proxy, SocketClient* c) {
  LeaveBufferWait(c);
  if (proxy) {
    // A client that is neither at the head nor behind another is not in the list, so a second call
    // leaves the list alone.
    bool member = proxy->Waiting.Head == c || c->ProxyPrev;
    if (member) {
      if (c->ProxyPrev) c->ProxyPrev->ProxyNext = c->ProxyNext;
      else proxy->Waiting.Head = c->ProxyNext;
      if (c->ProxyNext) c->ProxyNext->ProxyPrev = c->ProxyPrev;
      else proxy->Waiting.Tail = c->ProxyPrev;
    }
    if (proxy == &SelectList || proxy == &PollList) {
      // A client leaving the select or poll list no longer counts on its descriptors' proxies.
      SocketSpace* s = c->Space;
      if (s) {
        for (uint32_t d = 0; d < kSpaceDescriptors; d++) {
          SocketProxy* p = s->Proxies[d];
          if (!p) continue;
          if (proxy == &SelectList && p->SelectWaiters) {
            // Select sets count bits from the low end, unlike the maps above: descriptor 37 is bit
            // 0x20 of word 1, at byte offset 4.
            uint32_t word = d / 32, bit = 1u << (d % 32);
            bool listed = false;
            for (int k = 0; k < 3; k++) {
              uint32_t w;
              // A word beyond the set is read from offset 0 to stay inside the array, and the next
              // line then disregards it.
              memcpy(&w, &c->SelectSets[k][word * 4 < kSelectSetBytes ? word * 4 : 0], 4);
              if (word * 4 < kSelectSetBytes && (w & bit)) listed = true;
            }
            if (listed) p->SelectWaiters--;
          }
        }
        if (proxy == &PollList) {
          for (uint32_t i = 0; i < c->Arguments[1] && i < kPollEntries; i++) {
            int32_t d = c->PollArray[i].Descriptor;
            if (d < 0 || uint32_t(d) >= kSpaceDescriptors) continue;
            SocketProxy* p = s->Proxies[d];
            if (p && p->PollWaiters) p->PollWaiters--;
          }
        }
      }
    }
  }
  c->ProxyNext = c->ProxyPrev = nullptr;
  c->ParkedOn = nullptr;
  c->Resume = nullptr;
}

// A time of zero means no limit: no alarm is set, and the client waits until something else ends
// its call.
void ArmTimeout(SocketClient* c, const Time& timeout) {
  if (timeout.Seconds == 0 && timeout.Fraction == 0) return;
  uint32_t missed = 0;
  // Alarms left over from an earlier wait are cleared before the receive is armed, or they could
  // end the new wait at once.
  ClearClockAlarmCount(c->TimeoutClock, &missed);
  if (AsynchronousReceive(c->TimeoutActivity, c->TimeoutClock, 0) != Success) return;
  SetClockAlarm(c->TimeoutClock, 0, nullptr, &timeout);
  c->TimeoutArmed = 1;
}

// Clears the flag first, then withdraws the receive, sets the alarm to zero and clears the count,
// so the next ArmTimeout starts fresh. Without an armed time-out it does nothing.
void CancelTimeout(SocketClient* c) {
  if (!c->TimeoutArmed) return;
  c->TimeoutArmed = 0;
  CancelActivity(c->TimeoutActivity, nullptr);
  Time none = {0, 0};
  SetClockAlarm(c->TimeoutClock, 0, nullptr, &none);
  uint32_t missed = 0;
  ClearClockAlarmCount(c->TimeoutClock, &missed);
}

// Lets a parked client try again. The continuation returns 0 when the call is finished, which ends
// the time-out and the parking, and -1 to stay parked. Another value is taken as an Error and
// given to CheckSuccess. The client and the proxy must both still exist when it returns 0.
void RunContinuation(SocketClient* c, SocketProxy* proxy, uint32_t events) {
  if (!c->Resume) return;
  int32_t r = c->Resume(c, proxy, events);
  if (r == 0) {
    CancelTimeout(c);
    UnparkClient(proxy, c);
  } else if (r != -1) {
    CheckSuccess(Error(r));
  }
}

// ---- proxies and descriptors -----------------------------------------------------------------

SocketProxy* ProxyOfDescriptor(SocketSpace* space, uint32_t d) {
  if (!space || d >= kSpaceDescriptors) return nullptr;
  return space->Proxies[d];
}

// Gives kSpaceDescriptors, not -1, when the space is full, so callers test the result against that
// limit.
uint32_t LowestFreeDescriptor(SocketSpace* space) {
  int32_t d = LowestClear(space->InUse, kSpaceDescriptors / 32, kSpaceDescriptors);
  return d < 0 ? kSpaceDescriptors : uint32_t(d);
}

void ClaimDescriptor(SocketSpace* space, uint32_t d, SocketProxy* proxy) {
  space->InUse[d / 32] |= MapBit(d);
  space->Proxies[d] = proxy;
  space->References[d] = 1;
  // DetachSocketProxy does not lower this mark, so it is an upper bound and not the highest
  // descriptor now in use.
  if (d > space->HighestDescriptor) space->HighestDescriptor = d;
}

// Finds a free proxy and the lowest free descriptor and joins them. The client must already belong
// to a space. Null means that one of the two has run out or that the proxy's job or semaphore
// could not be made; descriptor is then left unset.
SocketProxy* AllocateSocketProxy(SocketClient* c, uint32_t* descriptor) {
  SocketSpace* s = c->Space;
  int32_t index = LowestClear(ProxyMap, kServerProxies / 32, kServerProxies);
  uint32_t d = LowestFreeDescriptor(s);
  if (index < 0 || d >= kSpaceDescriptors) return nullptr;
  SocketProxy* p = &Proxies[index];
  if (InitializeSocketProxy(p, uint32_t(index)) != Success) return nullptr;
  // Marked only once the proxy has been set up, so a failure before this leaves the entry free.
  ProxyMap[index / 32] |= MapBit(uint32_t(index));
  ClaimDescriptor(s, d, p);
  *descriptor = d;
  return p;
}

// The proxy's close of its stack socket, where a test build can make the next few fail (its
// code 24, argument 7).
uint32_t InjectedCloseFailures;
static int32_t CloseStackSocket(int32_t socket) {
  if (InjectedCloseFailures > 0) {
    InjectedCloseFailures--;
    return -1;
  }
  return tfClose(socket);
}

// A stack socket that will not close cleanly is reported and torn down all the same: one
// client's socket never stops the server.
void DestroySocketProxy(SocketProxy* p) {
  if (p->References != 0) tfOsFatal("DestroySocketProxy", "Socket still has references");
  // Whoever waited on it was answered when its last descriptor went (DetachSocketProxy).
  if (p->Waiting.Head) tfOsFatal("DestroySocketProxy", "Socket still has waiting clients");
  if (p->Socket >= 0) {
    // Takes the proxy's address away from the stack before the socket is closed.
    // SocketEventCallback ignores an argument of 0, so an event raised by the close does not reach
    // the proxy.
    tfSetSocketCallbackArg(p->Socket, nullptr, 0, 0);
    if (CloseStackSocket(p->Socket) == -1) {
      int32_t error = tfGetSocketError(p->Socket);
      TcpipServerCounters.CloseFailures++;
      DiagnosticLine("TCP/IP: Closing socket %d failed (error %d); it is torn down\n",
                     int32_t(p->Socket), int32_t(error));
      // The abortive form takes no buffers; the socket goes either way.
      uint32_t linger[2] = {1, 0};
      tfSetSockOpt(p->Socket, kSocketLevel, 0x0080, linger, sizeof linger);
      tfClose(p->Socket);
    }
    p->Socket = -1;
  }
  CheckSuccess(DestroyServerJob(p->EventJob));
  CheckSuccess(CloseObject(p->EventSemaphore));
  FreeProxyEntry(p);
}

// The waiting clients learn of the detach (−1/9) and the select and poll lists see it before
// the descriptor's reference goes, so no answer is owed by a proxy that no longer exists.
void DetachSocketProxy(SocketSpace* space, uint32_t d) {
  if (d >= kSpaceDescriptors) tfOsFatal("DetachSocketProxy", "Bad FD number");
  SocketProxy* p = space->Proxies[d];
  // The slot is emptied before the select and poll clients are looked at again, so they find the
  // descriptor gone.
  space->Proxies[d] = nullptr;
  space->References[d] = 0;
  space->InUse[d / 32] &= ~MapBit(d);
  if (!p) return;
  for (SocketClient* c = p->Waiting.Head; c;) {
    SocketClient* next = c->ProxyNext;
    // A proxy can be shared through an export, so clients of other spaces that wait on it are left
    // parked.
    if (c->Space == space) {
      CancelTimeout(c);
      SocketReply(c, p, -1, kErrnoBadDescriptor, 0);
      UnparkClient(p, c);
    }
    c = next;
  }
  if (p->SelectWaiters) ReevaluateSelects();
  if (p->PollWaiters) ReevaluatePolls();
  // The stack socket is closed only with the last reference; another descriptor or an export may
  // still hold one.
  if (--p->References == 0) DestroySocketProxy(p);
}

// Called with the proxy's address as argument. The event bits are stored before the semaphore is
// released, so ProxyEventJob finds them when it runs. Bit 0x002 is also counted, since two such
// events would merge into one bit in NewEvents.
extern "C" void SocketEventCallback(int32_t, uint32_t argument, int32_t events) {
  auto* p = reinterpret_cast<SocketProxy*>(uintptr_t(argument));
  if (!p) return;
  if (events & 0x002) __atomic_add_fetch(&p->PendingAccepts, 1u, __ATOMIC_SEQ_CST);
  __atomic_or_fetch(&p->NewEvents, uint32_t(events), __ATOMIC_SEQ_CST);
  __atomic_or_fetch(&p->SeenEvents, uint32_t(events), __ATOMIC_SEQ_CST);
  ReleaseSemaphore(p->EventSemaphore);
}

void ReevaluateSelects() {
  for (SocketClient* c = SelectList.Waiting.Head; c;) {
    SocketClient* next = c->ProxyNext;
    HandleSelect(c, 0);
    c = next;
  }
}

void ReevaluatePolls() {
  for (SocketClient* c = PollList.Waiting.Head; c;) {
    SocketClient* next = c->ProxyNext;
    HandlePoll(c, 0);
    c = next;
  }
}

// ---- socket spaces ---------------------------------------------------------------------------

SocketSpace* FindSocketSpace(Object token) {
  for (SocketSpace* s = SpacesHead; s; s = s->Next)
    if (CompareObjects(s->Token, token) == Success) return s;
  return nullptr;
}

// Sets up a space and a receive on its token, whose completion ends the space. On success the
// space owns the token and DestroySocketSpace closes it. On failure null is returned and the token
// is left open for the caller.
SocketSpace* CreateSocketSpace(Object token) {
  auto* s = static_cast<SocketSpace*>(malloc(sizeof(SocketSpace)));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  s->Token = token;
  if (CreateServerJob(SocketSpaceEnded, uint32_t(uintptr_t(s)), ServerTask, kSpacePriority,
                      &s->Activity, &s->Job) != Success) {
    free(s);
    return nullptr;
  }
  if (AsynchronousReceive(s->Activity, token, 0) != Success) {
    DestroyServerJob(s->Job);
    free(s);
    return nullptr;
  }
  s->Next = SpacesHead;
  if (SpacesHead) SpacesHead->Prev = s;
  SpacesHead = s;
  return s;
}

// Adds the client at the end of the space's list. It must be in no space before this, as its links
// are overwritten.
void JoinSocketSpace(SocketSpace* s, SocketClient* c) {
  c->Space = s;
  c->SpaceNext = nullptr;
  c->SpacePrev = s->ClientsTail;
  if (s->ClientsTail) s->ClientsTail->SpaceNext = c;
  else s->ClientsHead = c;
  s->ClientsTail = c;
}

// Queues a client whose call needs stack buffers. Calling it again while the client waits only
// replaces the saved events. The client must also be parked, because WakeBufferWaiters passes over
// one that is not.
void WaitForStackBuffers(SocketClient* c, uint32_t events) {
  c->BufferEvents = events;
  if (c->BufferWaiting) return;
  c->BufferWaiting = 1;
  c->BufferPrev = nullptr;
  c->BufferNext = BufferWaitHead;
  if (BufferWaitHead) BufferWaitHead->BufferPrev = c;
  BufferWaitHead = c;
  tfStaticSetFreeHook(nullptr);
  tfStaticSetFreeHook(StackBufferFreed);
}

// ---- exports ---------------------------------------------------------------------------------

void ReleaseExport(DescriptorExport* x) {
  if (x->Count == 0) return;
  CloseObject(x->Token);
  x->Token = 0;
  for (uint32_t i = 0; i < x->Count; i++) {
    SocketProxy* p = x->Proxies[i];
    if (p && --p->References == 0) DestroySocketProxy(p);
  }
  free(x->Proxies);
  x->Proxies = nullptr;
  x->Count = 0;
  x->ImportsLeft = 0;
  UnlinkExport(x);
}

void LinkExport(DescriptorExport* x) {
  x->Next = nullptr;
  x->Prev = ExportsTail;
  if (ExportsTail) ExportsTail->Next = x;
  else ExportsHead = x;
  ExportsTail = x;
}

DescriptorExport* FindExport(Object token) {
  for (DescriptorExport* x = ExportsHead; x; x = x->Next)
    if (x->Count && CompareObjects(x->Token, token) == Success) return x;
  return nullptr;
}

void ForgetOrphan(DescriptorExport* x) {
  // An export still owned by a client is kept, since DestroySocketClient deals with it later. An
  // orphan is freed without being unlinked, so it must be out of the list by now, as ReleaseExport
  // leaves it.
  if (x->OwnedByClient) return;
  free(x);
  if (OrphanCount) OrphanCount--;
}
