// The TCP/IP server AddressSpace: its spine (start, jobs and the event loop), the client manager
// with its socket proxies and socket spaces, and the request handlers.  Everything here runs in
// the one task "InetServer", one handler at a time, so nothing is locked.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "tcpip/server/socket_protocol.h"

// ---- spine ------------------------------------------------------------------------------------

struct ServerJob;
typedef int32_t (*ServerJobHandler)(ServerJob* job, uint32_t argument, Object activity,
                                    Error status);
struct ServerJob {
  ServerJobHandler Handler;
  uint32_t Argument;
  Object Activity;
};

extern "C" uint8_t InetRunMode;
extern Object InetServerTask_;
extern uint32_t (*InterfaceWorkHook)();
extern char* HostName;

Error CreateServerJob(ServerJobHandler handler, uint32_t argument, Object task, uint32_t priority,
                      Object* activity, ServerJob** job);
Error DestroyServerJob(ServerJob* job);
[[noreturn]] void RunServerEventLoop();
void InitializeHostname();
// The relay of the kernel's UDP ports through "DebugSnoopDev" (snoop_relay.cpp).
Error StartSnoopRelay();
extern "C" int StartInetServer();

// Arms a receive of a long-lived job; a refusal is reported and tried again a few times before
// the server gives up on it (CheckSuccess).
void RearmReceive(const char* function, Object activity, Object object, MessageBuffer* list);

// Settings that a test build of the server replaces (a strong definition of this symbol); the
// production image keeps the weak defaults, all zero.
struct ServerTestSettings {
  uint32_t FailStackStart;      // the stack's start answers failure
  uint32_t FailedWaits;         // so many WaitForActivity calls answer Failure first
  uint32_t FailedRearms;        // so many timer re-arms answer Failure first
  uint32_t ShrinkStaticPool;    // keep only this many free 2 KiB send buffers (0: all)
  uint32_t InjectSocketError;   // a stack error the first receive of a socket reports (0: none)
  uint32_t TicksAsConfigurationWord;  // code 24 answers the server's counters (socket_handlers)
  uint32_t AwaitEarlierServer;  // start only once another server has published the listener
  uint32_t DiagnosticsOnConsole;  // descriptor 3 (the "TCP/IP: " lines) goes to the console
  uint32_t DhcpRetryBase;   // the DHCP clients' first retry interval in seconds (0: the default)
  int32_t DhcpRetryLimit;   // with a base: their retries before they give up (-1: none)
};
extern "C" const ServerTestSettings TcpipServerTestSettings;

// Counters of the server's work, for its test builds (see TicksAsConfigurationWord).
struct ServerCounters {
  uint32_t StackSends;      // stack send calls made for send requests
  uint32_t TimerTicks;
  uint32_t LinkPolls;
  uint32_t WaitFailures;
  uint32_t RearmFailures;
  uint32_t CloseFailures;   // stack sockets whose close failed (and were torn down)
};
extern ServerCounters TcpipServerCounters;
// Test builds: so many of the next closes of a proxy's stack socket fail (code 24, argument 7).
extern uint32_t InjectedCloseFailures;

// Lines of the client manager, on the diagnostic stream (descriptor 3), and of standard output.
void DiagnosticLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void OutputLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- client manager ---------------------------------------------------------------------------

struct SocketClient;
struct SocketSpace;
struct SocketProxy;
struct DescriptorExport;

typedef int32_t (*Continuation)(SocketClient* client, SocketProxy* proxy, uint32_t events);

struct WaitList {
  SocketClient* Head;
  SocketClient* Tail;
};

struct SocketProxy {
  int32_t Socket;
  volatile uint32_t NewEvents;
  volatile uint32_t SeenEvents;
  uint32_t LastCode;
  uint32_t Mode;
  Object EventSemaphore, EventActivity;
  ServerJob* EventJob;
  uint32_t SelectWaiters, PollWaiters;
  volatile uint32_t PendingAccepts;
  uint32_t References;
  int32_t Type, Domain;
  Time ReceiveTimeout, SendTimeout;
  WaitList Waiting;
  uint32_t Index;
  uint32_t InjectedError;
};
constexpr uint32_t kProxyDatagram = 0x1, kProxyNonBlocking = 0x2;

struct DescriptorExport {
  Object Token;
  uint32_t Count;
  SocketProxy** Proxies;
  uint32_t ImportsLeft;
  uint8_t OwnedByClient;
  DescriptorExport* Next;
  DescriptorExport* Prev;
};

struct SocketSpace {
  Object Token;
  ServerJob* Job;
  Object Activity;
  SocketProxy* Proxies[socket_protocol::kSpaceDescriptors];
  uint32_t InUse[socket_protocol::kSpaceDescriptors / 32];
  uint32_t HighestDescriptor;
  uint32_t References[socket_protocol::kSpaceDescriptors];
  SocketSpace* Next;
  SocketSpace* Prev;
  SocketClient* ClientsHead;
  SocketClient* ClientsTail;
};

struct SocketClient {
  Object RequestConnection, RequestActivity;
  ServerJob* RequestJob;
  Object CancelConnection, CancelActivity;
  ServerJob* CancelJob;
  SocketSpace* Space;
  MessageBuffer RequestList[socket_protocol::kRequestSlots];
  MessageBuffer ReplyList[socket_protocol::kReplyEntries];
  MessageBuffer CancelList[2];
  MessageBuffer CancelReplyList[1];
  MessageBuffer ExtraList[socket_protocol::kExtraEntries];
  uint32_t Arguments[socket_protocol::kArgumentWords];
  uint8_t CancelData[32];
  uint8_t Overrun;
  uint8_t Busy;
  uint8_t ReplyOutstanding;
  uint8_t CancelState;
  uint8_t CancelPending;
  uint8_t Attached;
  uint32_t Code;
  SocketProxy* ParkedOn;
  uint32_t DataDone, DataTotal;
  uint8_t SelectSets[3][socket_protocol::kSelectSetBytes];
  uint8_t Payload[socket_protocol::kPayloadBytes];
  uint8_t AddressBuffer[socket_protocol::kAddressBytes];
  uint8_t ThirdBuffer[socket_protocol::kThirdBytes];
  uint8_t ControlBuffer[socket_protocol::kControlBytes];
  socket_protocol::PollEntry PollArray[socket_protocol::kPollEntries];
  DescriptorExport* Export;
  SocketClient* ProxyNext;
  SocketClient* ProxyPrev;
  Continuation Resume;
  Object TimeoutClock, TimeoutActivity;
  ServerJob* TimeoutJob;
  uint8_t TimeoutArmed;
  SocketClient* SpaceNext;
  SocketClient* SpacePrev;
  SocketClient* BufferNext;
  SocketClient* BufferPrev;
  uint8_t BufferWaiting;
  uint32_t BufferEvents;
};

// The select and poll lists: proxy-shaped records used only for their waiting lists.
extern SocketProxy SelectList, PollList;
extern uint32_t StackReloaded;

int32_t InitializeClientManager();
Error SocketReply(SocketClient* client, SocketProxy* proxy, int32_t result, int32_t error,
                  uint32_t data_count);
void CancelReply0(SocketClient* client);
void ParkClient(SocketProxy* proxy, SocketClient* client, Continuation continuation);
void UnparkClient(SocketProxy* proxy, SocketClient* client);
void RunContinuation(SocketClient* client, SocketProxy* proxy, uint32_t events);
void ArmTimeout(SocketClient* client, const Time& timeout);
void CancelTimeout(SocketClient* client);
SocketProxy* AllocateSocketProxy(SocketClient* client, uint32_t* descriptor);
void DestroySocketProxy(SocketProxy* proxy);
void DetachSocketProxy(SocketSpace* space, uint32_t descriptor);
SocketProxy* ProxyOfDescriptor(SocketSpace* space, uint32_t descriptor);
uint32_t LowestFreeDescriptor(SocketSpace* space);
void ClaimDescriptor(SocketSpace* space, uint32_t descriptor, SocketProxy* proxy);
extern "C" void SocketEventCallback(int32_t socket, uint32_t proxy, int32_t events);
SocketSpace* FindSocketSpace(Object token);
SocketSpace* CreateSocketSpace(Object token);
void JoinSocketSpace(SocketSpace* space, SocketClient* client);
void WaitForStackBuffers(SocketClient* client, uint32_t events);
void ReleaseExport(DescriptorExport* record);
void LinkExport(DescriptorExport* record);
// Re-evaluates every client of the select or poll list.
void ReevaluateSelects();
void ReevaluatePolls();
DescriptorExport* FindExport(Object token);
void ForgetOrphan(DescriptorExport* record);
// Sets the reply's data entry i (1-based) to the bytes given; with more than three, data 3 and
// on go to the extra list (ReplyData(c, 3 + k) is extra entry k).
void ReplyData(SocketClient* client, uint32_t i, const void* data, uint32_t length);
// The mapped pending error of a proxy's socket.
int32_t ProxyErrno(SocketProxy* proxy);

// ---- request handlers -------------------------------------------------------------------------

void DispatchSocketRequest(SocketClient* client);
int32_t HandleSelect(SocketClient* client, uint32_t first);
int32_t HandlePoll(SocketClient* client, uint32_t first);

// ---- the later items' entry points (interfaces, PPP, configuration) --------------------------

struct NetInterface;
Error SetupInterfaces();
void etherGluePollLinks();
uint32_t etherGlueRefillAll();
Error pppGlueStart();
void* etherGlueFindRecord(NetInterface* interface);
int32_t etherGlueSetFlags(NetInterface* interface, uint32_t flags);
int32_t etherGlueGetSettings(NetInterface* interface, uint32_t* flags, uint32_t* unused,
                             uint32_t* buffers);
int32_t etherGlueInterfaceNumber(NetInterface* interface);
void etherGlueApplyDefaultRoute();
Error tfConfigGetHostName(char* buffer, uint32_t length);
Error tfConfigReadRegister(uint32_t number, uint32_t* value);
Error tfConfigSetAddress(int32_t unit, const uint32_t* address, uint32_t zero);
Error tfConfigSetNetmask(int32_t unit, const uint32_t* mask, uint32_t zero);
