// The Resource Manager server: one task, one CallbackService, one receive outstanding per
// AddressSpace connection.  Every request gets exactly one reply; a client that does not take
// its reply is given up after a bound, so that it cannot stop the service.
#include "kernel_services/resource_manager/resource_manager.h"

#include <stdlib.h>
#include <string.h>

#include "kernel/processor/processor.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/console/console.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/callback_service.h"
#include "oslib/tasks/tasks.h"
#include "oslib/time/waiting.h"

UnknownVerbHandler ResourceUnknownVerbHandler;

namespace {

constexpr uint32_t kTextBytes = 1024;
constexpr uint32_t kReceiveEntries = 12;
constexpr uint32_t kStackBytes = 1536;

// What one AddressSpace's connection receives into.
struct ResourceConnection {
  MessageBuffer List[kReceiveEntries];
  char Text[kTextBytes];
  uint8_t Data[kTextBytes];
  MessageBuffer HandedBack[kReceiveEntries];  // a refused registration's objects, going back
  ResourceRequester Requester;
  Object ServerEnd;
  ResourceConnection* NextPending;
};

// The image's access rows lie between these markers, in the list's order "1".
__attribute__((section(RESOURCE_ACCESS_LIST_SECTION("0")), used))
const ResourceAccessRule resource_access_rows_begin[0] = {};
__attribute__((section(RESOURCE_ACCESS_LIST_SECTION("2")), used))
const ResourceAccessRule resource_access_rows_end[0] = {};

ResourceRegistry Registry;
bool RegistryReady;
CallbackService* Callbacks;
// Connections made before the task runs; the task adds them to its service first thing.
ResourceConnection* Pending;
bool Serving;
Object ServerTask;

Error AnswerUnknownVerb(const char*, uint32_t) { return ArgumentError; }

void CloseReceived(Object object) { CloseObject(object); }

void EnsureRegistry() {
  if (RegistryReady) return;
  // A key of this boot: the registry lives in memory only, so its digests need no other.
  uint32_t material[4] = {uint32_t(ReadTimeBase()), uint32_t(ReadTimeBase() >> 32),
                          uint32_t(uintptr_t(&material)), 0x52e50a11u};
  uint32_t count = 0;
  const ResourceAccessRule* rows = ResourceAccessRows(&count);
  InitializeRegistry(&Registry, reinterpret_cast<const uint8_t*>(material), sizeof material,
                     rows, count, CloseReceived);
  memset(material, 0, sizeof material);
  RegistryReady = true;
}

// A request's text carries its password in the clear: none of it stays once the request has
// been dealt with.  Cleared before the reply goes (the caller may run on at once, ahead of this
// task), with volatile stores, which the compiler may not drop as dead.
void ClearReceivedText(ResourceConnection* c) {
  uint32_t length = c->List[0].Transferred < kTextBytes ? c->List[0].Transferred : kTextBytes;
  volatile char* text = c->Text;
  for (uint32_t i = 0; i < length; i++) text[i] = 0;
}

void PrepareReceive(ResourceConnection* c) {
  c->List[0] = MessageBuffer{kBufferData | kBufferMayTruncate, uint32_t(uintptr_t(c->Text)),
                             kTextBytes, 0};
  c->List[1] = MessageBuffer{kBufferReceiveAny, uint32_t(uintptr_t(c->Data)), kTextBytes, 0};
  for (uint32_t i = 2; i < kReceiveEntries; i++) c->List[i] = MessageBuffer{kBufferReceiveAny, 0, 0, 0};
  c->List[kReceiveEntries - 1].Flags |= kBufferLast;
}

Error SendResourceReply(Object connection, MessageBuffer* entries, Error status) {
  MessageBuffer reply[2] = {
      {kBufferValue | (entries ? 0 : kBufferLast), uint32_t(status), 0, 0},
      {kBufferLast | kBufferContinuation, uint32_t(uintptr_t(entries)), 0, 0},
  };
  for (MessageBuffer* e = entries; e; e++) {
    e->Transferred = 0;
    if (e->Flags & kBufferLast) break;
  }
  Error error = SendWithTimeout(connection, reply, &kResourceReplySendBound);
  if (error != Success) ConsolePutNamedHex("Resource Manager send error", uint32_t(error));
  return error;
}

// The entries a record hands out: its single entry, or the block behind its continuation.
MessageBuffer* EntriesOf(ResourceRecord* record) {
  if ((record->Object.Flags & kBufferTypeMask) == kBufferContinuation)
    return reinterpret_cast<MessageBuffer*>(uintptr_t(record->Object.Address));
  return &record->Object;
}

// A refused registration gives the objects it moved here back to their sender behind the
// status, so that a refusal (a name taken, a name reserved for another) costs the sender
// nothing: its connection end or region is not closed under it.  When the reply does not go
// through, what is still here is closed (a handle already moved out answers an error, and
// nothing of this task's can have taken its slot meanwhile).
void RefuseRegistration(ResourceConnection* c, Error status) {
  ClearReceivedText(c);
  MessageBuffer* back = c->HandedBack;
  uint32_t n = TakeBackMovedObjects(&Registry, &c->List[1], back, kReceiveEntries);
  if (SendResourceReply(c->ServerEnd, n ? back : nullptr, status) == Success) return;
  for (uint32_t i = 0; i < n; i++) CloseObject(back[i].Address);
}

Error Register(ResourceConnection* c, const ResourceFields& f, bool link, bool* replied) {
  MessageBuffer* received = &c->List[1];
  MessageBuffer stored{};
  bool copied = false;
  Error error = f.Name ? CopyRequestBuffers(&Registry, received, link, &stored, &copied)
                       : ArgumentError;
  if (error == Success) error = RegisterResource(&Registry, f, stored, link, c->Requester);
  if (error != Success) {
    if (copied) FreeCopiedBlock(&Registry, &stored);
    RefuseRegistration(c, error);
    *replied = true;
  }
  return error;
}

// Answers one request; a reply with entries is sent here, every other outcome is the status.
Error HandleResourceRequest(ResourceConnection* c, bool* replied) {
  *replied = false;
  if (!ResourceTextWellFormed(c->Text, c->List[0].Transferred, kTextBytes)) {
    CloseReceivedObjects(&Registry, &c->List[1]);
    return ArgumentError;
  }
  const char* rest = nullptr;
  ResourceVerb verb = MatchResourceVerb(c->Text, &rest);
  ResourceFields f;
  ParseResourceFields(c->Text + (rest - c->Text), &f);
  switch (verb) {
    case kVerbRegister:
    case kVerbReglink:
      return Register(c, f, verb == kVerbReglink, replied);
    case kVerbProcure:
    case kVerbProcureDelete:
    case kVerbDelete: {
      CloseReceivedObjects(&Registry, &c->List[1]);
      if (!f.Name) return ArgumentError;
      ResourceRecord* record = nullptr;
      bool removed = false;
      Error error = TakeResource(&Registry, f, verb != kVerbProcure, c->Requester, &record,
                                 &removed);
      if (error != Success) return error;
      if (verb == kVerbDelete) {
        CloseStoredObjects(&Registry, &record->Object);
        FreeCopiedBlock(&Registry, &record->Object);
        return Success;
      }
      ClearReceivedText(c);
      Error sent = SendResourceReply(c->ServerEnd, EntriesOf(record), Success);
      // What a client did not take stays registered rather than be lost with the reply.
      if (removed && sent != Success) removed = RestoreResource(&Registry, record) != Success;
      if (removed) FreeCopiedBlock(&Registry, &record->Object);
      *replied = true;
      return Success;
    }
    default:
      CloseReceivedObjects(&Registry, &c->List[1]);
      return (ResourceUnknownVerbHandler ? ResourceUnknownVerbHandler
                                         : AnswerUnknownVerb)(c->Text, c->Requester.Number);
  }
}

uint32_t OnRequest(ReceiveCallback* callback, uint32_t, uint32_t, uint32_t) {
  auto* c = reinterpret_cast<ResourceConnection*>(callback->Buffers);
  bool replied = false;
  Error status = HandleResourceRequest(c, &replied);
  ClearReceivedText(c);
  if (!replied) SendResourceReply(c->ServerEnd, nullptr, status);
  PrepareReceive(c);
  return 0;
}

// A call (a send that waits for its reply in place) is not this service's protocol: it is
// ended, and the receive armed again.
uint32_t OnOtherCompletion(ReceiveCallback* callback, uint32_t, uint32_t status, uint32_t) {
  auto* c = reinterpret_cast<ResourceConnection*>(callback->Buffers);
  if (Error(status) != WaitingForAReply)
    ConsolePutNamedHex("Resource Manager receive error", status);
  ClearReceivedText(c);
  PrepareReceive(c);
  return 1;
}

uint32_t OnClosed(ReceiveCallback* callback, uint32_t, uint32_t, uint32_t) {
  free(reinterpret_cast<ResourceConnection*>(callback->Buffers));
  return 0;
}

const ReceiveCallbackOps kResourceHandlers = {OnClosed, nullptr, OnRequest, OnOtherCompletion};

Error Serve(ResourceConnection* c) {
  ReceiveCallback* callback = nullptr;
  return AddReceiveCallback(Callbacks, &callback, &kResourceHandlers, c->ServerEnd, c->List,
                            c->Requester.Number);
}

uint32_t ResourceManagerMain() {
  // Connections made before the task ran; any made meanwhile join the list and are taken too.
  while (Pending) {
    ResourceConnection* c = Pending;
    Pending = c->NextPending;
    if (Serve(c) != Success) {
      CloseObject(c->ServerEnd);
      free(c);
    }
  }
  Serving = true;
  for (;;) {
    Error error = ProcessCallbackEvent(Callbacks, 1);
    if (error != Success) ConsolePutNamedHex("Resource Manager receive error", uint32_t(error));
  }
}

}  // namespace

ResourceRegistry* ResourceManagerRegistry() { return &Registry; }

const ResourceAccessRule* ResourceAccessRows(uint32_t* count) {
  // The markers are separate objects to the compiler; the distance between them is the
  // linker's, so it is taken from their addresses as numbers.
  uintptr_t begin = uintptr_t(resource_access_rows_begin);
  uintptr_t end = uintptr_t(resource_access_rows_end);
  asm("" : "+r"(begin), "+r"(end));
  *count = uint32_t((end - begin) / sizeof(ResourceAccessRule));
  return reinterpret_cast<const ResourceAccessRule*>(begin);
}

uint32_t ResourceManagerStackUse() {
  uint32_t low = 0, high = 0;
  if (!ServerTask || GetTaskStackLimits(ServerTask, &low, &high) != Success) return 0;
  const uint32_t* word = reinterpret_cast<const uint32_t*>(uintptr_t(low));
  uint32_t i = 0;
  while (uintptr_t(word + i) < high && word[i] == ((i & 1) ? kStackFillOdd : kStackFillEven)) i++;
  return high - uint32_t(uintptr_t(word + i));
}

Error ReserveResourceName(const char* name) {
  EnsureRegistry();
  return ReserveName(&Registry, name);
}

Error CreateResourceManagerConnection(uint32_t space_number, Object* client_end) {
  uint32_t classes = space_number == kKernelSpaceRequester ? 0u : uint32_t(kResourceSpaceVirtual);
  return CreateClassedResourceManagerConnection(space_number, classes, client_end);
}

Error CreateClassedResourceManagerConnection(uint32_t space_number, uint32_t classes,
                                             Object* client_end) {
  if (!client_end) return MustNotBeNULL;
  EnsureRegistry();
  *client_end = 0;
  auto* c = static_cast<ResourceConnection*>(calloc(1, sizeof(ResourceConnection)));
  if (!c) return MemoryAllocationFailed;
  c->Requester = {space_number, space_number == kKernelSpaceRequester ? 0 : classes};
  Object first = 0;
  Error error = CreateConnection(OwnAddressSpace(), 0, 0, &first, &c->ServerEnd);
  if (error != Success) {
    free(c);
    return error;
  }
  PrepareReceive(c);
  if (Serving) {
    error = Serve(c);
    if (error != Success) {
      CloseObject(first);
      CloseObject(c->ServerEnd);
      free(c);
      return error;
    }
  } else {
    c->NextPending = Pending;
    Pending = c;
  }
  *client_end = first;
  return Success;
}

int StartResourceManager() {
  EnsureRegistry();
  if (!ResourceUnknownVerbHandler) ResourceUnknownVerbHandler = AnswerUnknownVerb;
  uint32_t maximum = 0, weight = 0;
  CheckSuccess(GetTaskMaximumPriorityAndWeight(LibraryInitialTask, &maximum, &weight));
  Object task = 0;
  CheckSuccess(CreateTaskWithHeapStack(maximum - 1, uint32_t(uintptr_t(&ResourceManagerMain)),
                                       kStackBytes, "ResourceManager", &task));
  const Time slice = {0, 1};
  CheckSuccess(SetTaskTimer(task, 0, &slice));
  // The stack is small: it is filled with "FREESTAK" below the task's first frame, so that how
  // deep it was used can be read afterwards.
  uint32_t low = 0, high = 0, sp = 0;
  if (GetTaskStackLimits(task, &low, &high) == Success &&
      ReadTaskStackPointer(task, &sp, 0) == Success && sp > low + 16 && sp <= high) {
    auto* word = reinterpret_cast<uint32_t*>(uintptr_t(low));
    auto* end = reinterpret_cast<uint32_t*>(uintptr_t((sp - 16) & ~7u));
    for (uint32_t i = 0; word + i < end; i++) word[i] = (i & 1) ? kStackFillOdd : kStackFillEven;
  }
  ServerTask = task;
  CheckSuccess(CreateCallbackService(&Callbacks, task, 0));
  CheckSuccess(RunTask(task));
  return 0;
}
