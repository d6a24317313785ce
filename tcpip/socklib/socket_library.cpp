// The socket client library: every BSD call of a task becomes one SocketRequest on the task's
// own request Connection to the TCP/IP server, made on the task's first call; socket
// descriptors are POSIX descriptors whose handle is the server's descriptor and whose
// operations are SocketFileOps.
#include "tcpip/socklib/sockets.h"

#include <string.h>

#include <initializer_list>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/posix/descriptor_calls.h"
#include "oslib/posix/descriptors.h"
#include "oslib/posix/errno_calls.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/arguments.h"
#include "oslib/startup/startup.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"

using namespace socket_protocol;

namespace {

// ---- per AddressSpace ------------------------------------------------------------------------

volatile uint32_t ListenerEnd;
volatile uint32_t SpaceToken;
uint32_t FeatureWord;
TaskKey* TaskKey1;   // the task itself, for each task that has its Connections
TaskKey* TaskKey2;   // the task's cancel Connection
FileOps SocketFileOps;
bool SocketOpsInstalled;
bool SharedMemoryActive;

constexpr uint32_t kProcureAttempts = 80;
constexpr Time kProcureInterval = {0, 0x20000000};  // 0.125 s
// The request Connection of a task lives in this word of its block.
constexpr uint32_t kRequestConnectionWord = 0;

uint32_t& RequestConnectionOf(TaskDataBlock* block) { return block->Reserved3[kRequestConnectionWord]; }

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

void WriteDescriptor(int32_t d, const char* text) { write(d, text, uint32_t(strlen(text))); }

// ---- the request lists -----------------------------------------------------------------------

// One request and its reply in one list: the input entries, then the reply entries.
struct Exchange {
  MessageBuffer Entries[24];
  uint32_t Arguments[kArgumentWords];
  uint32_t Inputs = 0;
  uint32_t Outputs = 0;
  uint32_t ReplyAt = 0;

  Exchange(uint32_t code, std::initializer_list<uint32_t> arguments) {
    memset(Arguments, 0, sizeof Arguments);
    uint32_t i = 0;
    for (uint32_t a : arguments)
      if (i < kArgumentWords) Arguments[i++] = a;
    Entries[0] = {kBufferValue, code, 0, 0};
    Entries[1] = {kBufferData, uint32_t(uintptr_t(Arguments)), kArgumentBytes, 0};
    Inputs = 2;
  }
  void In(const void* data, uint32_t length) {
    Entries[Inputs++] = {kBufferData, uint32_t(uintptr_t(data)), length, 0};
  }
  void Token(Object token) {
    while (Inputs < kSlotObject) In(nullptr, 0);
    Entries[Inputs++] = {kBufferObjectByHandle, token, 0, 0};
  }
  void BeginReply() {
    ReplyAt = Inputs;
    Entries[ReplyAt] = {kBufferValue, 0, 0, 0};
    Outputs = 1;
  }
  void Out(void* data, uint32_t length) {
    Entries[ReplyAt + Outputs++] = {kBufferData, uint32_t(uintptr_t(data)), length, 0};
  }
  uint32_t Received(uint32_t i) const {
    const MessageBuffer& b = Entries[ReplyAt + i];
    return b.Transferred < b.Length ? b.Transferred : b.Length;
  }
  int32_t Result() const { return int32_t(Entries[ReplyAt].Address); }
  int32_t Errno() const { return int32_t(Entries[ReplyAt].Length); }
};

Error SetUpTask();

// The transfer of one request: combined with its reply when the server offers it, else sent
// and then received.  Answers the transfer's status.
int32_t Transfer(Exchange& x) {
  if (x.Outputs == 0) x.BeginReply();
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (!block) return Failure;
  Object connection = RequestConnectionOf(block);
  if (!connection) return Failure;
  x.Entries[x.ReplyAt + x.Outputs - 1].Flags |= kBufferLast;
  if (FeatureWord & kFeatureCombinedCalls) {
    x.Entries[x.Inputs - 1].Flags |= kBufferLastInput;
    return SynchronousSend(connection, x.Entries);
  }
  x.Entries[x.Inputs - 1].Flags |= kBufferLast;
  int32_t s = SynchronousSend(connection, x.Entries);
  if (s != 0) return s;
  return SynchronousReceive(connection, &x.Entries[x.ReplyAt]);
}

// SocketCall: errno from the reply, -1 on any failure.
int32_t SocketCall(Exchange& x) {
  if (SetUpTask() != Success) {
    SetErrno(kErrnoTransfer);
    return -1;
  }
  if (Transfer(x) != 0) {
    SetErrno(kErrnoTransfer);
    return -1;
  }
  if (x.Errno() != 0) {
    SetErrno(x.Errno());
    return -1;
  }
  return x.Result();
}

// SocketCallErrno: the reply's errno comes back through *error (50 when nothing came back).
int32_t SocketCallErrno(Exchange& x, int32_t* error) {
  *error = kErrnoTransfer;
  if (SetUpTask() != Success || Transfer(x) != 0) {
    SetErrno(kErrnoTransfer);
    return -1;
  }
  *error = x.Errno();
  return x.Result();
}

// ---- task set-up -----------------------------------------------------------------------------

void ReleaseTaskSocketConnections(uint32_t task) {
  TaskDataBlock* block = GetTaskDataBlock(Object(task));
  if (block && RequestConnectionOf(block)) {
    CloseObject(RequestConnectionOf(block));
    RequestConnectionOf(block) = 0;
  }
  uint32_t cancel = 0;
  if (TaskKey2 && GetTaskKeyForTask(Object(task), TaskKey2, &cancel) == Success && cancel) {
    CloseObject(cancel);
    SetTaskKeyForTask(Object(task), TaskKey2, 0);
  }
  if (TaskKey1) SetTaskKeyForTask(Object(task), TaskKey1, 0);
}

void CloseCancelConnection(uint32_t cancel) {
  if (cancel) CloseObject(cancel);
}

Object GetSpaceToken() {
  if (SpaceToken) return SpaceToken;
  Object made = 0;
  if (CreateCountingSemaphore(0, &made) != Success) return 0;
  // The first task to install its token wins; the others give theirs back.
  if (CompareAndSwap(&SpaceToken, 0, made) != 0) CloseObject(made);
  return SpaceToken;
}

Error ProcureClientConnection() {
  if (ListenerEnd) return Success;
  Error e = ResourceNotAvailable;
  for (uint32_t attempt = 0; attempt < kProcureAttempts; attempt++) {
    Object end = 0;
    e = ProcureResource(&end, kClientConnectionName, nullptr);
    if (e == Success) {
      // Another task may have procured it meanwhile: one end serves all.
      if (CompareAndSwap(&ListenerEnd, 0, end) != 0) CloseObject(end);
      return Success;
    }
    if (e != ResourceNotAvailable) break;
    if (attempt + 1 < kProcureAttempts) Sleep(&kProcureInterval);
  }
  WriteDescriptor(4, "Timed out trying to get TCP/IP client connection from RM\n");
  return e;
}

Error SocketHandshake(Object listener) {
  if (!listener) return NotAConnectionToThisTask;
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (!block || RequestConnectionOf(block)) return OperationAlreadyPerformed;
  uint32_t unique = 0;
  GetAddressSpaceUniqueId(OwnAddressSpace(), &unique);
  MessageBuffer request[1] = {{kBufferValue | kBufferLast, kSetupRequestPlain, unique, 0}};
  Error e = Error(SynchronousSend(listener, request));
  if (e != Success) return e;
  MessageBuffer reply[kSetupReplyEntries] = {{kBufferObjectMoved, 0, 0, 0},
                                             {kBufferValue, 0, 0, 0},
                                             {kBufferValue, 0, 0, 0},
                                             {kBufferObjectMoved | kBufferLast, 0, 0, 0}};
  e = Error(SynchronousReceive(listener, reply));
  if (e != Success) return e;
  if (!reply[kSetupReplyRequestEnd].Transferred || !reply[kSetupReplyZeros].Transferred)
    return Failure;
  if (reply[kSetupReplyFeatures].Transferred) FeatureWord = reply[kSetupReplyFeatures].Address;
  else WriteDescriptor(3, "Stack did not report supported feature set.\n");
  if ((FeatureWord & 3) == 2) WriteDescriptor(4, "ERROR: Stack reported inconsistent features\n");
  RequestConnectionOf(block) = reply[kSetupReplyRequestEnd].Address;
  SetTaskKey(TaskKey1, uint32_t(CurrentTask()));
  if (reply[kSetupReplyCancelEnd].Transferred)
    SetTaskKey(TaskKey2, reply[kSetupReplyCancelEnd].Address);
  if (FeatureWord & kFeatureAttach) {
    Object token = GetSpaceToken();
    if (!token) return MemoryAllocationFailed;
    Exchange x(kCodeAttach, {});
    x.In(nullptr, 0);
    x.In(nullptr, 0);
    x.In(nullptr, 0);
    x.In(nullptr, 0);
    x.Token(token);
    x.BeginReply();
    if (Transfer(x) != 0) return TransferFailed;
    if (x.Result() < 0) {
      SetErrno(x.Errno());
      return Failure;
    }
  }
  return Success;
}

int32_t SocketRead(uint32_t, uint32_t handle, void* buffer, uint32_t* count);
int32_t SocketWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count);
int32_t SocketClose(uint32_t, uint32_t handle);
int32_t SocketStat(uint32_t, uint32_t, StatRecord* record);
int32_t SocketIoctl(uint32_t, uint32_t handle, uint32_t request, void* argument);
int32_t SocketFcntl(uint32_t, uint32_t handle, int32_t command, uint32_t argument, int32_t* result);
int32_t SocketDup(uint32_t, uint32_t handle, uint32_t* new_handle);
int32_t SocketExport(uint32_t, uint32_t token, uint32_t word, uint32_t* handles);
int32_t SocketImport(uint32_t, uint32_t token, uint32_t count, uint32_t* handles);

constexpr uint32_t kSlotIoctl = 8, kSlotExport = 24;

void InstallSocketFileOps() {
  InitializeFileOps(&SocketFileOps);
  SocketFileOps.Word[0] = uintptr_t(&SocketFileOps);
  SocketFileOps.Set(kFileRead, &SocketRead);
  SocketFileOps.Set(kFileWrite, &SocketWrite);
  SocketFileOps.Set(kFileClose, &SocketClose);
  SocketFileOps.Set(kFileStat, &SocketStat);
  SocketFileOps.Set(kSlotIoctl, &SocketIoctl);
  SocketFileOps.Set(kFileControl, &SocketFcntl);
  SocketFileOps.Set(kFileDuplicate, &SocketDup);
  SocketFileOps.Set(kSlotExport, &SocketExport);
  SocketFileOps.Set(kFileHandOver, &SocketImport);
  SocketKindFileOps = &SocketFileOps;
  SocketOpsInstalled = true;
}

Error SetUpTask() {
  TaskDataBlock* block = CurrentTaskDataBlock();
  if (block && RequestConnectionOf(block)) return Success;
  return Error(libsocket_init());
}

// ---- descriptors -----------------------------------------------------------------------------

// The server descriptor behind a POSIX descriptor, or -1 with errno set.
int32_t HandleOf(int d) {
  uint32_t handle = 0;
  FileOps* ops = nullptr;
  GetDescriptorEntry(d, &handle, &ops);
  if (!ops || ops != &SocketFileOps) {
    SetErrno(ops ? kErrnoNotSocket : kErrnoBadDescriptor);
    return -1;
  }
  if (handle == kFreeHandle) {
    SetErrno(kErrnoInvalid);
    return -1;
  }
  return int32_t(handle);
}

// A descriptor for a new server descriptor; the server's is given back when none is free.
int AttachDescriptor(int32_t server_descriptor) {
  int d = AllocateDescriptor();
  if (d < 0) {
    Exchange x(kCodeRelease, {uint32_t(server_descriptor)});
    SocketCall(x);
    SetErrno(kErrnoTooManyFiles);
    return -1;
  }
  SetDescriptorEntry(d, &SocketFileOps, uint32_t(server_descriptor));
  return d;
}

// ---- send and receive ------------------------------------------------------------------------

// The message path of sendto: one request per 9216 bytes the server takes, until all is sent
// or a request answers otherwise.
int32_t SendLoop(int32_t handle, const void* buffer, uint32_t length, int flags,
                 const void* destination, uint32_t destination_length) {
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  uint32_t sent = 0;
  do {
    uint32_t left = length - sent;
    Exchange x(kCodeSend, {uint32_t(handle), uint32_t(uintptr_t(at)), left, uint32_t(flags),
                           uint32_t(uintptr_t(destination)), destination ? destination_length : 0});
    x.In(at, left);
    x.In(destination, destination ? Min(destination_length, kAddressBytes) : 0);
    x.BeginReply();
    int32_t error = 0;
    int32_t r = SocketCallErrno(x, &error);
    if (r < 0) {
      if (sent > 0) return int32_t(sent);
      if (error) SetErrno(error);
      return -1;
    }
    sent += uint32_t(r);
    at += r;
    if (error != kErrnoMoreToSend || r == 0) {
      if (error && error != kErrnoMoreToSend) SetErrno(error);
      break;
    }
  } while (sent < length);
  return int32_t(sent);
}

int32_t ReceiveOnce(int32_t handle, void* buffer, uint32_t length, int flags, void* source,
                    socklen_t* source_length) {
  uint32_t wanted = source && source_length ? Min(*source_length, kAddressBytes) : 0;
  Exchange x(kCodeReceive, {uint32_t(handle), uint32_t(uintptr_t(buffer)), length,
                            uint32_t(flags), uint32_t(uintptr_t(source)), wanted});
  x.In(source, wanted);
  x.BeginReply();
  x.Out(buffer, length);
  if (wanted) x.Out(source, wanted);
  int32_t r = SocketCall(x);
  if (r >= 0 && wanted) *source_length = x.Received(2);
  return r;
}

// ---- file operations -------------------------------------------------------------------------

int32_t SocketRead(uint32_t, uint32_t handle, void* buffer, uint32_t* count) {
  int32_t r = ReceiveOnce(int32_t(handle), buffer, *count, 0, nullptr, nullptr);
  *count = r < 0 ? 0 : uint32_t(r);
  return r < 0 ? 1 : 0;
}

// A write is a whole send, however long: the loop sends what the server cut off.
int32_t SocketWrite(uint32_t, uint32_t handle, const void* buffer, uint32_t* count) {
  int32_t r = SendLoop(int32_t(handle), buffer, *count, 0, nullptr, 0);
  *count = r < 0 ? 0 : uint32_t(r);
  return r < 0 ? 1 : 0;
}

int32_t SocketClose(uint32_t, uint32_t handle) {
  Exchange x(kCodeRelease, {handle});
  return SocketCall(x) != 0 ? 1 : 0;
}

int32_t SocketStat(uint32_t, uint32_t, StatRecord* record) {
  memset(record, 0, sizeof *record);
  record->Mode = 0xC000;
  return 0;
}

int32_t SocketIoctl(uint32_t, uint32_t handle, uint32_t request, void* argument) {
  SetErrno(0);
  uint32_t size = IoctlArgumentBytes(request);
  Exchange x(kCodeIoctl, {handle, request, uint32_t(uintptr_t(argument))});
  bool list = request == kIoctlInterfaceList || request == kIoctlInterfaceListOther;
  if (request & kIoctlIn) x.In(argument, size);
  int32_t r;
  if (!(request & kIoctlOut)) {
    r = SocketCall(x);
  } else if (list) {
    auto* header = static_cast<InterfaceListHeader*>(argument);
    uint32_t buffer = header->Buffer;
    x.BeginReply();
    x.Out(header, sizeof *header);
    x.Out(reinterpret_cast<void*>(uintptr_t(buffer)), header->Length);
    r = SocketCall(x);
    if (r >= 0) header->Length = x.Received(2);
    header->Buffer = buffer;
  } else {
    x.BeginReply();
    x.Out(argument, size);
    r = SocketCall(x);
  }
  return (GetErrno() != 0 || r != 0) ? 1 : 0;
}

int32_t SocketFcntl(uint32_t, uint32_t handle, int32_t command, uint32_t argument, int32_t* result) {
  Exchange x(kCodeFcntl, {handle, uint32_t(command), argument});
  *result = SocketCall(x);
  return 0;
}

int32_t SocketDup(uint32_t, uint32_t handle, uint32_t* new_handle) {
  Exchange x(kCodeAddReference, {handle});
  if (SocketCall(x) < 0) return 1;
  *new_handle = handle;
  return 0;
}

int32_t SocketExport(uint32_t, uint32_t token, uint32_t word, uint32_t* handles) {
  SetErrno(0);
  Exchange x(kCodeExport, {token, word, uint32_t(uintptr_t(handles))});
  x.In(handles, (word & 0xFFFF) * 4);
  x.Token(token);
  SocketCall(x);
  return GetErrno() != 0 ? 1 : 0;
}

int32_t SocketImport(uint32_t, uint32_t token, uint32_t count, uint32_t* handles) {
  SetErrno(0);
  Exchange x(kCodeImport, {token, count, uint32_t(uintptr_t(handles))});
  x.Token(token);
  x.BeginReply();
  x.Out(handles, count * 4);
  SocketCall(x);
  return GetErrno() != 0 ? 1 : 0;
}

}  // namespace

// ---- set-up ----------------------------------------------------------------------------------

extern "C" int32_t libsocket_init() {
  LockCLibrary();
  if (!SocketOpsInstalled) InstallSocketFileOps();
  UnlockCLibrary();
  if (AddressSpaceStartupMode == 2) {
    // Handles inherited at a re-import start name nothing of this run.
    if (TaskDataBlock* block = CurrentTaskDataBlock()) RequestConnectionOf(block) = 0;
    ListenerEnd = 0;
    SpaceToken = 0;
  }
  LockCLibrary();
  Error e = Success;
  if (!TaskKey1) e = AllocateTaskKey(&TaskKey1, &ReleaseTaskSocketConnections);
  if (e == Success && !TaskKey2) e = AllocateTaskKey(&TaskKey2, &CloseCancelConnection);
  UnlockCLibrary();
  if (e != Success) return e;
  e = ProcureClientConnection();
  if (e != Success) return e;
  e = SocketHandshake(ListenerEnd);
  return e == OperationAlreadyPerformed ? Success : e;
}

extern "C" int32_t SocketTaskExit() {
  ReleaseTaskSocketConnections(uint32_t(CurrentTask()));
  return Success;
}

extern "C" void libsocket_exit() { SocketTaskExit(); }

extern "C" uint32_t SocketCancelConnection(uint32_t task) {
  uint32_t cancel = 0;
  if (TaskKey2) GetTaskKeyForTask(Object(task), TaskKey2, &cancel);
  return cancel;
}

extern "C" uint32_t SocketSpaceToken() { return SpaceToken; }

extern "C" int32_t SocketRawCall(void* input, uint32_t inputs, void* reply, uint32_t replies) {
  if (SetUpTask() != Success) return TransferFailed;
  TaskDataBlock* block = CurrentTaskDataBlock();
  MessageBuffer list[48];
  if (inputs == 0 || inputs + replies > 48) return IllegalLength;
  memcpy(list, input, inputs * sizeof(MessageBuffer));
  memcpy(list + inputs, reply, replies * sizeof(MessageBuffer));
  list[inputs - 1].Flags |= kBufferLastInput;
  if (replies) list[inputs + replies - 1].Flags |= kBufferLast;
  int32_t s = SynchronousSend(RequestConnectionOf(block), list);
  memcpy(reply, list + inputs, replies * sizeof(MessageBuffer));
  return s;
}

extern "C" int32_t SetSharedMemoryFile(const char* path, uint32_t word, uint32_t a, uint32_t b,
                                       uint32_t c) {
  uint32_t length = path ? uint32_t(strlen(path)) : 0;
  Exchange x(kCodeSharedMemoryFile, {length, word, a, b, c});
  x.In(path ? path : "", length + 1);
  if (SocketCall(x) < 0) {
    SharedMemoryActive = false;
    WriteDescriptor(3, "libsocket: failed to set shared memory file with stack\n");
    return 1;
  }
  SharedMemoryActive = true;
  return 0;
}

extern "C" int32_t ClearSharedMemoryFile() {
  SetSharedMemoryFile("", 0, 0, 0, 0);
  SharedMemoryActive = false;
  return 0;
}

// ---- the BSD calls ---------------------------------------------------------------------------

extern "C" int socket(int domain, int type, int protocol) {
  int d = AllocateDescriptor();
  if (d < 0) {
    SetErrno(kErrnoTooManyFiles);
    return -1;
  }
  if (SetUpTask() != Success) {
    FreeDescriptor(d);
    SetErrno(kErrnoTransfer);
    return -1;
  }
  Exchange x(kCodeSocket, {uint32_t(domain), uint32_t(type), uint32_t(protocol)});
  int32_t r = SocketCall(x);
  if (r < 0) {
    int32_t error = GetErrno();
    FreeDescriptor(d);
    SetErrno(error);
    return -1;
  }
  SetDescriptorEntry(d, &SocketFileOps, uint32_t(r));
  return d;
}

extern "C" int bind(int d, const struct sockaddr* address, socklen_t length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  Exchange x(kCodeBind, {uint32_t(h), 0, length});
  x.In(address, Min(length, kPayloadBytes));
  return SocketCall(x);
}

extern "C" int listen(int d, int backlog) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  Exchange x(kCodeListen, {uint32_t(h), uint32_t(backlog)});
  return SocketCall(x);
}

extern "C" int accept(int d, struct sockaddr* address, socklen_t* length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  uint32_t wanted = address && length ? Min(*length, kAddressBytes) : 0;
  Exchange x(kCodeAccept, {uint32_t(h), wanted ? 1u : 0u, wanted});
  x.BeginReply();
  if (wanted) x.Out(address, wanted);
  int32_t r = SocketCall(x);
  if (r < 0) return -1;
  if (wanted) *length = x.Received(1);
  return AttachDescriptor(r);
}

extern "C" int connect(int d, const struct sockaddr* address, socklen_t length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  Exchange x(kCodeConnect, {uint32_t(h), 0, length});
  x.In(address, Min(length, kPayloadBytes));
  return SocketCall(x);
}

extern "C" int32_t sendto(int d, const void* buffer, uint32_t length, int flags,
                          const struct sockaddr* destination, socklen_t destination_length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  return SendLoop(h, buffer, length, flags, destination, destination_length);
}

extern "C" int32_t send(int d, const void* buffer, uint32_t length, int flags) {
  return sendto(d, buffer, length, flags, nullptr, 0);
}

extern "C" int32_t recvfrom(int d, void* buffer, uint32_t length, int flags,
                            struct sockaddr* source, socklen_t* source_length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  return ReceiveOnce(h, buffer, length, flags, source, source_length);
}

extern "C" int32_t recv(int d, void* buffer, uint32_t length, int flags) {
  return recvfrom(d, buffer, length, flags, nullptr, nullptr);
}

extern "C" int shutdown(int d, int how) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  Exchange x(kCodeShutdown, {uint32_t(h), uint32_t(how)});
  return SocketCall(x);
}

extern "C" int setsockopt(int d, int level, int name, const void* value, socklen_t length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  Exchange x(kCodeSetOption, {uint32_t(h), uint32_t(level), uint32_t(name), 0, length});
  x.In(value, Min(length, kPayloadBytes));
  return SocketCall(x);
}

extern "C" int getsockopt(int d, int level, int name, void* value, socklen_t* length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  uint32_t wanted = length ? Min(*length, kOptionValueBytes) : 0;
  Exchange x(kCodeGetOption, {uint32_t(h), uint32_t(level), uint32_t(name), 0, wanted});
  x.BeginReply();
  x.Out(value, wanted);
  int32_t r = SocketCall(x);
  if (r >= 0 && length) *length = x.Received(1);
  return r;
}

namespace {
int AddressCall(uint32_t code, int d, struct sockaddr* address, socklen_t* length) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  uint32_t wanted = length ? Min(*length, kAddressBytes) : 0;
  Exchange x(code, {uint32_t(h), 0, wanted});
  x.BeginReply();
  x.Out(address, wanted);
  int32_t r = SocketCall(x);
  if (r >= 0 && length) *length = x.Received(1);
  return r;
}
}  // namespace

extern "C" int getsockname(int d, struct sockaddr* address, socklen_t* length) {
  return AddressCall(kCodeGetSocketName, d, address, length);
}

extern "C" int getpeername(int d, struct sockaddr* address, socklen_t* length) {
  return AddressCall(kCodeGetPeerName, d, address, length);
}

namespace {
// The server's descriptors behind a POSIX descriptor set, in the server's numbering.
bool TranslateSet(int count, const fd_set* in, fd_set* out, int* highest) {
  FD_ZERO(out);
  if (!in) return true;
  for (int d = 0; d < count && d < int(kServerProxies); d++) {
    if (!FD_ISSET(d, in)) continue;
    int32_t h = HandleOf(d);
    if (h < 0) {
      SetErrno(kErrnoBadDescriptor);
      return false;
    }
    FD_SET(h, out);
    if (h + 1 > *highest) *highest = h + 1;
  }
  return true;
}

void UntranslateSet(int count, fd_set* set, const fd_set* result) {
  if (!set) return;
  for (int d = 0; d < count && d < int(kServerProxies); d++) {
    if (!FD_ISSET(d, set)) continue;
    uint32_t h = 0;
    FileOps* ops = nullptr;
    GetDescriptorEntry(d, &h, &ops);
    if (!FD_ISSET(int(h), result)) FD_CLR(d, set);
  }
}
}  // namespace

namespace {
// The server's select and poll either wait until something is ready or do not wait at all; a
// time-out of the caller's is kept here by asking again, without waiting, every 10 ms until it
// has passed.
constexpr Time kPollStep = {0, 0x028F5C28};

uint64_t LibraryMicroseconds() {
  Time now = {0, 0};
  GetClockTime(LibraryClock, &now);
  return uint64_t(uint32_t(now.Seconds)) * 1000000u + ((uint64_t(now.Fraction) * 1000000u) >> 32);
}

int SelectOnce(int count, fd_set* given[3], bool dont_wait) {
  fd_set sets[3];
  int highest = 0;
  for (int k = 0; k < 3; k++)
    if (!TranslateSet(count, given[k], &sets[k], &highest)) return -1;
  Exchange x(kCodeSelect, {uint32_t(highest), given[0] ? 1u : 0u, given[1] ? 1u : 0u,
                           given[2] ? 1u : 0u, dont_wait ? 1u : 0u, kSelectSetBytes});
  for (auto& s : sets) x.In(&s, kSelectSetBytes);
  x.BeginReply();
  for (auto& s : sets) x.Out(&s, kSelectSetBytes);
  int32_t r = SocketCall(x);
  if (r < 0) return -1;
  for (int k = 0; k < 3; k++) UntranslateSet(count, given[k], &sets[k]);
  return r;
}

int PollOnce(pollfd* entries, uint32_t count, bool dont_wait) {
  pollfd translated[kPollEntries];
  for (uint32_t i = 0; i < count; i++) {
    translated[i] = entries[i];
    if (entries[i].fd >= 0) {
      uint32_t h = 0;
      FileOps* ops = nullptr;
      GetDescriptorEntry(entries[i].fd, &h, &ops);
      // A descriptor that is no socket names nothing on the server.
      translated[i].fd = ops == &SocketFileOps ? int32_t(h) : int32_t(kSpaceDescriptors);
    }
  }
  Exchange x(kCodePoll, {0, count, dont_wait ? 1u : 0u});
  x.In(translated, count * sizeof(pollfd));
  x.BeginReply();
  x.Out(translated, count * sizeof(pollfd));
  int32_t r = SocketCall(x);
  if (r < 0) return -1;
  for (uint32_t i = 0; i < count; i++) {
    entries[i].revents = translated[i].revents;
    entries[i].rxevents = translated[i].rxevents;
  }
  return r;
}
}  // namespace

extern "C" int select(int count, fd_set* read_set, fd_set* write_set, fd_set* exception_set,
                      struct timeval* timeout) {
  fd_set* given[3] = {read_set, write_set, exception_set};
  if (!timeout) return SelectOnce(count, given, false);
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000) {
    SetErrno(kErrnoInvalid);
    return -1;
  }
  uint64_t deadline = LibraryMicroseconds() + uint64_t(timeout->tv_sec) * 1000000u +
                      uint64_t(timeout->tv_usec);
  fd_set kept[3];
  for (int k = 0; k < 3; k++)
    if (given[k]) kept[k] = *given[k];
  for (;;) {
    int r = SelectOnce(count, given, true);
    if (r != 0 || LibraryMicroseconds() >= deadline) return r;
    for (int k = 0; k < 3; k++)
      if (given[k]) *given[k] = kept[k];
    Sleep(&kPollStep);
  }
}

extern "C" int poll(struct pollfd* entries, uint32_t count, int timeout) {
  if (count > kPollEntries) {
    SetErrno(kErrnoInvalid);
    return -1;
  }
  if (timeout < 0) return PollOnce(entries, count, false);
  uint64_t deadline = LibraryMicroseconds() + uint64_t(timeout) * 1000u;
  for (;;) {
    int r = PollOnce(entries, count, true);
    if (r != 0 || LibraryMicroseconds() >= deadline) return r;
    Sleep(&kPollStep);
  }
}

extern "C" int gethostname(char* buffer, uint32_t length) {
  if (SetUpTask() != Success) {
    SetErrno(kErrnoTransfer);
    return -1;
  }
  Exchange x(kCodeHostName, {uint32_t(uintptr_t(buffer)), length});
  x.BeginReply();
  x.Out(buffer, length);
  return SocketCall(x) < 0 ? -1 : 0;
}

namespace {
// The request and reply of a message call in one list of their own: the vectors and the
// control data need more entries than Exchange holds.
struct MessageExchange {
  MessageBuffer Entries[kRequestSlots + kMessageVectors + 8];
  MessageBuffer Extra[kMessageVectors + 1];
  uint32_t Arguments[kArgumentWords] = {};
};

int32_t MessageCall(MessageExchange& x, uint32_t inputs, uint32_t replies) {
  if (SetUpTask() != Success) {
    SetErrno(kErrnoTransfer);
    return -1;
  }
  TaskDataBlock* block = CurrentTaskDataBlock();
  x.Entries[inputs - 1].Flags |= kBufferLastInput;
  (void)replies;
  if (SynchronousSend(RequestConnectionOf(block), x.Entries) != 0) {
    SetErrno(kErrnoTransfer);
    return -1;
  }
  const MessageBuffer& v = x.Entries[inputs];
  if (v.Length != 0) {
    SetErrno(int32_t(v.Length));
    return -1;
  }
  return int32_t(v.Address);
}
}  // namespace

extern "C" int32_t recvmsg(int d, struct msghdr* m, int flags) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  if (!m || m->msg_iovlen < 1 || m->msg_iovlen > int32_t(kMessageVectors)) {
    SetErrno(kErrnoMessageSize);
    return -1;
  }
  MessageExchange x;
  x.Arguments[0] = uint32_t(h);
  x.Arguments[2] = uint32_t(flags);
  MessageBuffer* e = x.Entries;
  e[0] = {kBufferValue, kCodeReceiveMessage, 0, 0};
  e[1] = {kBufferData, uint32_t(uintptr_t(x.Arguments)), kArgumentBytes, 0};
  e[2] = {kBufferData, uint32_t(uintptr_t(m)), sizeof *m, 0};
  e[3] = {kBufferData, uint32_t(uintptr_t(m->msg_iov)), uint32_t(m->msg_iovlen) * 8, 0};
  uint32_t name = m->msg_name ? Min(m->msg_namelen, kSocketAddressBytes) : 0;
  e[4] = {kBufferValue, 0, 0, 0};
  e[5] = {kBufferData, uint32_t(uintptr_t(&m->msg_flags)), 4, 0};
  e[6] = {kBufferData, uint32_t(uintptr_t(m->msg_name)), name, 0};
  e[7] = {kBufferContinuation, uint32_t(uintptr_t(x.Extra)), 0, 0};
  x.Extra[0] = {kBufferData, uint32_t(uintptr_t(m->msg_control)),
                m->msg_control ? Min(m->msg_controllen, kControlBytes) : 0, 0};
  for (int32_t i = 0; i < m->msg_iovlen; i++)
    x.Extra[1 + i] = {kBufferData, uint32_t(uintptr_t(m->msg_iov[i].iov_base)), m->msg_iov[i].iov_len, 0};
  x.Extra[m->msg_iovlen].Flags |= kBufferLast;
  int32_t r = MessageCall(x, 4, 4);
  if (r >= 0) {
    m->msg_namelen = e[6].Transferred < name ? e[6].Transferred : name;
    m->msg_controllen = x.Extra[0].Transferred < x.Extra[0].Length ? x.Extra[0].Transferred : x.Extra[0].Length;
  }
  return r;
}

extern "C" int32_t sendmsg(int d, const struct msghdr* m, int flags) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  if (!m || m->msg_iovlen < 1 || m->msg_iovlen > int32_t(kMessageVectors)) {
    SetErrno(kErrnoMessageSize);
    return -1;
  }
  MessageExchange x;
  x.Arguments[0] = uint32_t(h);
  x.Arguments[2] = uint32_t(flags);
  MessageBuffer* e = x.Entries;
  e[0] = {kBufferValue, kCodeSendMessage, 0, 0};
  e[1] = {kBufferData, uint32_t(uintptr_t(x.Arguments)), kArgumentBytes, 0};
  e[2] = {kBufferData, uint32_t(uintptr_t(m)), sizeof *m, 0};
  uint32_t name = m->msg_name ? Min(m->msg_namelen, kAddressBytes) : 0;
  e[3] = {kBufferData, uint32_t(uintptr_t(m->msg_name)), name, 0};
  e[4] = {kBufferData, 0, 0, 0};
  e[5] = {kBufferData, 0, 0, 0};
  // The object slot must carry an object: the space's token, which the server lets go.
  e[6] = {kBufferObjectByHandle, GetSpaceToken(), 0, 0};
  uint32_t n = kSlotExtra;
  for (int32_t i = 0; i < m->msg_iovlen; i++)
    e[n++] = {kBufferData, uint32_t(uintptr_t(m->msg_iov[i].iov_base)), m->msg_iov[i].iov_len, 0};
  if (m->msg_control && m->msg_controllen)
    e[n++] = {kBufferData, uint32_t(uintptr_t(m->msg_control)), Min(m->msg_controllen, kControlBytes), 0};
  e[n] = {kBufferValue | kBufferLast, 0, 0, 0};
  return MessageCall(x, n, 1);
}

extern "C" int ioctl(int d, uint32_t request, void* argument) {
  int32_t h = HandleOf(d);
  if (h < 0) return -1;
  return SocketIoctl(0, uint32_t(h), request, argument) ? -1 : 0;
}
