// The callback service and the service framework, driven step by step: the initial task owns a
// CallbackService and runs its events one at a time; a client task of higher priority makes one
// call per step and halts, so each step's order is fixed by priority alone.
#include "tests/machine/resmgr_services/service_checks.h"

#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/request_service.h"
#include "oslib/services/service_calls.h"
#include "oslib/tasks/tasks.h"

// Drives a callback service and the request framework on top of it through a fixed sequence of
// client calls, and reports each outcome through the caller's function. RunStep is the hinge: it
// hands a function to the client task, processes the service's events until that function has
// finished, then drains what is left. Steps take their input from globals and leave their results
// in globals, which the next step of the same kind overwrites. The checks depend on their order,
// since client numbers and the count of callbacks follow from what ran before.
uint32_t CloseLog[32];
uint32_t CloseLogCount;
// Closes are logged only while this is set, so a check can limit the log to a single step.
bool CloseLogOn;

// Indexed by the check's constant, so a new text must stand at the same position as its constant
// or later verdicts print under the wrong name.
const char* const kServiceCheckNames[kServiceCheckCount] = {
    "a handler table without Error is refused with 133",
    "  and leaves no callback behind",
    "polling with nothing completed answers NoActivityReady",
    "a call completes with 81, the Error handler's reply goes back on resume",
    "a Message handler that answers non-zero removes its callback",
    "a peer that closes its end removes the callback",
    "  its Closed handler runs once and the list shrinks by one",
    "a Notify handler runs in the serving task's interrupt activity with its UserData",
    "a service with its own task runs its start hook with the service and user word",
    "  and serves calls on that task",
    "listener request 0 opens a client: number 0, the ServiceId and a connection",
    "  whose buffers are set from the request's sizes",
    "request -1 on it answers 208 with the number and ServiceId again",
    "OpenServiceConnection against a 208 fails with 208 and leaves no record",
    "listener request 0 without sizes opens a client without buffers",
    "  request -1 with a size of 0 answers 133",
    "  request -1 with sizes then sets them, and a second answers 208",
    "listener request -1 answers 146",
    "listener request 1 with a number no client has answers 1",
    "listener request 1 without a moved object answers 142",
    "listener request 1 closes the client and answers 0",
    "  closing its Activity, its connection once, and the returned end",
    "a client whose other end closes is removed, its disconnect called once",
    "and its number is not given out again",
    "listener request 0 on a 4-byte reply buffer answers 86 and opens nothing",
    "a connect whose reply would run past the listener's list answers 86",
    "and the listener goes on serving",
};

namespace {

ServiceReport Report;

// ---- the client task -------------------------------------------------------------------------

typedef void (*ClientStep)();
// Written by the serving task and read by the client task, with step_done going the other way;
// volatile makes each loop test read memory again.
volatile ClientStep step;
volatile bool step_done;
Object client_task;

// Each RunTask resumes the client after HaltTask, and the loop then picks up the new step. The
// flag is set before the halt, which works because the client's higher priority lets it reach the
// halt before the serving task sees the flag.
void ClientEntry() {
  for (;;) {
    step();
    step_done = true;
    HaltTask(CurrentTask());
  }
}

CallbackService* svc;

// Runs one client step while the service handles what it brings, then takes every event the
// step left (a closed end completes a receive without anybody waiting).
void RunStep(ClientStep s) {
  // The step and the cleared flag must be in place before RunTask, because the client can run at
  // once and finish before RunTask returns.
  step = s;
  step_done = false;
  RunTask(client_task);
  while (!step_done) ProcessCallbackEvent(svc, 1);
  // Polls without waiting until the answer is anything but Success, so removals caused by the step
  // are complete when the checks look.
  while (ProcessCallbackEvent(svc, 0) == Success) {
  }
}

// ---- plain callback service ------------------------------------------------------------------

uint32_t closed_calls;
uint32_t CountClosed(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  closed_calls++;
  return 0;
}
// A handler's zero keeps the callback and its receive going; non-zero, as in StopAfterOne, takes
// the callback off the service.
uint32_t KeepOn(ReceiveCallback*, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t StopAfterOne(ReceiveCallback*, uint32_t, uint32_t, uint32_t) { return 1; }
// Writes a value entry {code + 1} behind the call's one entry and lets the call go on.
uint32_t AnswerCall(ReceiveCallback* callback, uint32_t, uint32_t status, uint32_t) {
  // Only a caller waiting for a reply has reply space to fill. Any other status ends the callback.
  if (Error(status) != WaitingForAReply) return 1;
  MessageBuffer* list = callback->Buffers;
  // The call filled entry 0, so the reply starts at entry 1: CallOnce sends 41 and gets 42 back.
  list[1] = MessageBuffer{kBufferLast | kBufferValue, list[0].Address + 1, 0, 0};
  return 0;
}

// The slots are Closed, Notify, Message and Error. This table leaves the last one empty, which
// AddReceiveCallback must refuse.
const ReceiveCallbackOps kNoError = {nullptr, nullptr, KeepOn, nullptr};
const ReceiveCallbackOps kAnswering = {CountClosed, nullptr, KeepOn, AnswerCall};
const ReceiveCallbackOps kOneMessage = {CountClosed, nullptr, StopAfterOne, AnswerCall};

Object client_end;
uint32_t call_reply;
int32_t call_result;

void CallOnce() {
  // The last-input flag ends the request after entry 0; entry 1 receives the reply.
  MessageBuffer list[2] = {{kBufferLastInput | kBufferValue, 41, 0, 0},
                           {kBufferLast | kBufferValue, 0, 0, 0}};
  call_result = SynchronousSend(client_end, list);
  call_reply = list[1].Address;
}
void SendOnce() {
  // The only entry is also the last one, so there is no reply part and the service sees a plain
  // message, not a call.
  MessageBuffer list[1] = {{kBufferLast | kBufferValue, 7, 0, 0}};
  call_result = SynchronousSend(client_end, list);
}
void CloseClientEnd() { CloseObject(client_end); }

uint32_t notified_with;
uint32_t Notified(ReceiveCallback*, uint32_t data, uint32_t, uint32_t) {
  notified_with = data;
  return 0;
}
const ReceiveCallbackOps kNotifying = {nullptr, Notified, KeepOn, AnswerCall};

CallbackService* started_service;
uint32_t started_word;
Error StartHook(CallbackService* service, uint32_t word) {
  started_service = service;
  started_word = word;
  return Success;
}
const CallbackServiceTable kOwnTaskTable = {StartHook};

void OwnTaskChecks() {
  CallbackService* own = nullptr;
  Error e = CreateCallbackServiceTask(&own, &kOwnTaskTable, "OwnService", 160, 8192, 0x5eed);
  Report(kOwnTaskStartHook, e == Success && started_service == own && started_word == 0x5eed,
         uint32_t(e), started_word);
  Object a = 0, b = 0;
  CreateOwnConnection(&a, &b);
  // Static because the callback stays registered with the other service after this function
  // returns, and its receive list must live as long.
  static MessageBuffer list[4];
  PrepareReceiveBuffers(list, 4, nullptr, 0);
  ReceiveCallback* cb = nullptr;
  AddReceiveCallback(own, &cb, &kAnswering, b, list, 0);
  client_end = a;
  call_reply = 0;
  // This step brings svc no event. RunStep relies on the call being finished before it first tests
  // step_done; otherwise it would wait on svc for something that does not come.
  RunStep(CallOnce);
  Report(kOwnTaskServes, call_result == 0 && call_reply == 42, uint32_t(call_result), call_reply);
}

void CallbackChecks() {
  Object a = 0, b = 0;
  CreateOwnConnection(&a, &b);
  MessageBuffer buffers[4];
  PrepareReceiveBuffers(buffers, 4, nullptr, 0);
  ReceiveCallback* cb = nullptr;
  Error e = AddReceiveCallback(svc, &cb, &kNoError, b, buffers, 0);
  Report(kNoErrorHandler, e == ArgumentError && cb == nullptr, uint32_t(e), 0);
  Report(kNoErrorHandlerNoActivity, CountReceiveCallbacks(svc) == 0, CountReceiveCallbacks(svc), 0);
  e = ProcessCallbackEvent(svc, 0);
  Report(kPollNothing, e == NoActivityReady, uint32_t(e), 0);

  // One list serves the four callbacks below in turn. Each is removed before the list is prepared
  // again, and the last before the function returns and the list goes out of scope.
  MessageBuffer list[4];
  PrepareReceiveBuffers(list, 4, nullptr, 0);
  // The refused attempt above did not take b over, so the same end is registered here.
  AddReceiveCallback(svc, &cb, &kAnswering, b, list, 0x77);
  client_end = a;
  RunStep(CallOnce);
  Report(kCallAnswered, call_result == 0 && call_reply == 42 && CountReceiveCallbacks(svc) == 1,
         uint32_t(call_result), call_reply);

  // The same connection, now with a Message handler that stops after one message.
  closed_calls = 0;
  RemoveReceiveCallback(svc, cb);  // closes b
  CreateOwnConnection(&a, &b);
  client_end = a;
  PrepareReceiveBuffers(list, 4, nullptr, 0);
  AddReceiveCallback(svc, &cb, &kOneMessage, b, list, 0);
  uint32_t before = CountReceiveCallbacks(svc);
  RunStep(SendOnce);
  // Two Closed calls are expected: one from RemoveReceiveCallback above, after the counter was
  // cleared, and one when StopAfterOne's non-zero answer removed the new callback.
  Report(kMessageRemoves, call_result == 0 && before == 1 && CountReceiveCallbacks(svc) == 0 &&
                              closed_calls == 2,
         before, closed_calls);
  CloseObject(a);

  CreateOwnConnection(&a, &b);
  client_end = a;
  PrepareReceiveBuffers(list, 4, nullptr, 0);
  AddReceiveCallback(svc, &cb, &kAnswering, b, list, 0);
  closed_calls = 0;
  before = CountReceiveCallbacks(svc);
  RunStep(CloseClientEnd);
  Report(kPeerClosedRemoves, before == 1 && CountReceiveCallbacks(svc) == 0, before,
         CountReceiveCallbacks(svc));
  Report(kPeerClosedClosedOnce, closed_calls == 1, closed_calls, 0);

  CreateOwnConnection(&a, &b);
  client_end = a;
  PrepareReceiveBuffers(list, 4, nullptr, 0);
  AddReceiveCallback(svc, &cb, &kNotifying, b, list, 0x1234);
  notified_with = 0;
  RunStep(SendOnce);
  Report(kNotifyRuns, call_result == 0 && notified_with == 0x1234, uint32_t(call_result),
         notified_with);
  RemoveReceiveCallback(svc, cb);
  CloseObject(a);
}

// ---- the service framework -------------------------------------------------------------------

constexpr uint32_t kServiceId = 0x435aa51;

uint32_t PrepareAgain(ReceiveCallback* callback, uint32_t word, uint32_t, uint32_t) {
  (void)callback;
  // The user word carries the client's pointer. The client's list is made ready again before zero
  // lets the next receive use it.
  PrepareClientReceive(reinterpret_cast<ServiceClient*>(uintptr_t(word)));
  return 0;
}
uint32_t DispatchClient(ReceiveCallback* callback, uint32_t word, uint32_t status, uint32_t) {
  auto* client = reinterpret_cast<ServiceClient*>(uintptr_t(word));
  if (Error(status) != WaitingForAReply) {
    PrepareClientReceive(client);
    return 1;
  }
  MessageBuffer* list = callback->Buffers;
  // Entry 0 carries the request code, compared as signed because codes can be negative. Buffer
  // setup is the one request handled here; others get the not-implemented reply, and the client is
  // dropped if that reply cannot be written.
  if (int32_t(list[0].Address) == kSetUpBuffersRequest) return HandleBufferSetupRequest(list, client);
  if (!SetNotImplementedReply(list)) return 1;
  return 0;
}
const ReceiveCallbackOps kClientHandlers = {ServiceClientClosed, nullptr, PrepareAgain, DispatchClient};

uint32_t disconnects;
Error CountDisconnect(ServiceClient*) {
  disconnects++;
  return Success;
}

Object listener_end;  // the caller's end of a service's listener

struct ConnectReply {
  int32_t result;
  uint32_t status, number, id;
  Object connection;
};
ConnectReply connect_reply;
uint32_t connect_sizes = 2;  // value words the connect announces

void Connect() {
  // The odd start values show up in a check if the reply never wrote the number or the id.
  uint32_t number = 0xdead, id = 0xdead;
  // Entry 0 holds the code and how many value words follow, entry 1 the reply size 64 and the
  // request size 128. The last four entries receive status, number, id and the moved connection.
  MessageBuffer list[6] = {
      {kBufferValue, kConnectRequest, connect_sizes, 0},
      {kBufferLastInput | kBufferValue, 64, 128, 0},
      {kBufferValue, 0xdead, 0, 0},
      {kBufferData, uint32_t(uintptr_t(&number)), 4, 0},
      {kBufferData, uint32_t(uintptr_t(&id)), 4, 0},
      {kBufferLast | kBufferObjectMoved, 0, 0, 0},
  };
  if (connect_sizes == 0) list[0].Flags |= kBufferLastInput;
  MessageBuffer* call = list;
  if (connect_sizes == 0) {
    // Entry 0 is the last input: the reply follows it directly.
    static MessageBuffer short_call[5];
    short_call[0] = list[0];
    // Leaves out the sizes entry: list entries 2 to 5 become 1 to 4. The copied data entries still
    // point at number and id above.
    for (int i = 1; i < 5; i++) short_call[i] = list[i + 1];
    call = short_call;
  }
  connect_reply.result = SynchronousSend(listener_end, call);
  // The status comes right after the request, at entry 1 without sizes and at entry 2 with them.
  MessageBuffer* reply = connect_sizes == 0 ? call + 1 : call + 2;
  connect_reply.status = reply[0].Address;
  connect_reply.number = number;
  connect_reply.id = id;
  // Without a transferred object the connection is recorded as 0, which the refusal checks test
  // for.
  connect_reply.connection = reply[3].Transferred ? reply[3].Address : 0;
}

struct SetupReply {
  Error result;
  uint32_t id, number;
};
SetupReply setup_reply;
Object setup_connection;
uint32_t setup_reply_size = 32, setup_request_size = 48;
void Setup() {
  setup_reply.id = setup_reply.number = 0xdead;
  setup_reply.result = RequestServiceBuffers(setup_connection, setup_reply_size, setup_request_size,
                                             &setup_reply.id, &setup_reply.number);
}

ServiceConnection* opened;
Error open_result;
void Open() { open_result = OpenServiceConnection(&opened, setup_connection, 8, 8); }

int32_t listener_call_result;
uint32_t listener_status;
int32_t listener_code;
uint32_t close_number;
Object close_object;
void ListenerCall() {
  MessageBuffer list[4] = {
      {kBufferValue, uint32_t(listener_code), 1, 0},
      {kBufferValue, close_number, 0, 0},
      {kBufferLastInput | kBufferObjectMoved, close_object, 0, 0},
      {kBufferLast | kBufferValue, 0xdead, 0, 0},
  };
  // Without an object the number becomes the last input and the status entry moves up from 3 to 2,
  // so the status is read from there below.
  if (!close_object) {
    list[1].Flags |= kBufferLastInput;
    list[2] = list[3];
  }
  listener_call_result = SynchronousSend(listener_end, list);
  listener_status = close_object ? list[3].Address : list[2].Address;
}

void CloseSetupConnection() { CloseObject(setup_connection); }

// Both a missing close and a repeated one make this false.
bool ClosedOnce(uint32_t index) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < CloseLogCount; i++) n += CloseLog[i] == index;
  return n == 1;
}

void FrameworkChecks() {
  Object listener = 0;
  CreateOwnConnection(&listener_end, &listener);
  Service* service = nullptr;
  // The numbers after the id are the entries in the listener's list and the sizes of its buffers,
  // the last being the reply buffer. The short and small services below each shrink one of them.
  CreateService(&service, &kClientHandlers, listener, svc, kServiceId, 8, 64, 64, nullptr,
                CountDisconnect);

  connect_sizes = 2;
  RunStep(Connect);
  ServiceClient* first = nullptr;
  FindServiceClient(service, 0, &first);
  Report(kConnectWithSizes, connect_reply.result == 0 && connect_reply.status == 0 &&
                                connect_reply.number == 0 && connect_reply.id == kServiceId &&
                                connect_reply.connection != 0,
         connect_reply.status, connect_reply.number);
  Report(kConnectBuffersSet, first && first->ReplySize == 64 && first->RequestSize == 128,
         first ? first->ReplySize : 0, first ? first->RequestSize : 0);
  setup_connection = connect_reply.connection;
  RunStep(Setup);
  Report(kSetupAgain208, setup_reply.result == OperationAlreadyPerformed, uint32_t(setup_reply.result), 0);
  // A non-null start value proves that the failing open itself cleared the pointer.
  opened = reinterpret_cast<ServiceConnection*>(1);
  RunStep(Open);
  Report(kOpenConnection208, open_result == OperationAlreadyPerformed && opened == nullptr,
         uint32_t(open_result), 0);
  // Saved now because the next Connect overwrites connect_reply, and closing client 0 later has to
  // hand this end back.
  Object first_connection = connect_reply.connection;

  connect_sizes = 0;
  RunStep(Connect);
  ServiceClient* bare = nullptr;
  FindServiceClient(service, 1, &bare);
  Report(kConnectWithoutSizes, connect_reply.status == 0 && connect_reply.number == 1 && bare &&
                                   !bare->RequestBuffer && !bare->ReplyBuffer,
         connect_reply.status, connect_reply.number);
  setup_connection = connect_reply.connection;
  setup_reply_size = 0;
  RunStep(Setup);
  Report(kSetupSizeZero, setup_reply.result == ArgumentError && !bare->RequestBuffer,
         uint32_t(setup_reply.result), 0);
  setup_reply_size = 32;
  RunStep(Setup);
  // The second Setup overwrites setup_reply, so the first one's result, number and id are kept for
  // the check.
  Error set = setup_reply.result;
  uint32_t number = setup_reply.number, id = setup_reply.id;
  RunStep(Setup);
  Report(kSetupThenWorks, set == Success && number == 1 && id == kServiceId &&
                              bare->ReplySize == 32 && bare->RequestSize == 48 &&
                              setup_reply.result == OperationAlreadyPerformed,
         uint32_t(set), uint32_t(setup_reply.result));

  listener_code = -1;
  close_object = 0;
  RunStep(ListenerCall);
  Report(kListenerMinusOne, listener_call_result == 0 && listener_status == OperationNotImplemented,
         uint32_t(listener_call_result), listener_status);

  Object spare_a = 0, spare_b = 0;
  CreateOwnConnection(&spare_a, &spare_b);
  listener_code = kCloseRequest;
  close_number = 99;
  // A real object goes along, so the unknown number 99 is the only ground for refusal.
  close_object = spare_a;
  RunStep(ListenerCall);
  // FindServiceClient answers 0 when the number exists and 1 when it does not, so this also shows
  // client 0 survived.
  Report(kCloseUnknown, listener_status == Failure && FindServiceClient(service, 0, nullptr) == 0,
         listener_status, 0);
  close_number = 0;
  close_object = 0;
  RunStep(ListenerCall);
  Report(kCloseWithoutObject, listener_status == MustNotBeNULL, listener_status, 0);

  // Closing client 0: its own connection must be closed once only.
  uint32_t its_connection = IndexOfObject(first->Callback->Connection);
  disconnects = 0;
  close_number = 0;
  close_object = first_connection;
  CloseLogCount = 0;
  CloseLogOn = true;
  RunStep(ListenerCall);
  CloseLogOn = false;
  Report(kCloseKnown, listener_status == 0 && FindServiceClient(service, 0, nullptr) == 1 &&
                          disconnects == 1,
         listener_status, disconnects);
  // Exactly three closes belong to this step: the client's Activity, its own connection and the
  // returned end. A count of 3 with the connection logged twice would still fail ClosedOnce.
  Report(kCloseClosesOnce, ClosedOnce(its_connection) && CloseLogCount == 3, its_connection,
         CloseLogCount);

  // Client 1 goes away when its caller closes the other end.
  disconnects = 0;
  // setup_connection still holds client 1's end. Its close is handled in RunStep's drain, after
  // which the service has no clients left.
  RunStep(CloseSetupConnection);
  Report(kClientGoneRemoved, FindServiceClient(service, 1, nullptr) == 1 && disconnects == 1 &&
                                 service->Clients == nullptr,
         disconnects, 0);
  // Clients 0 and 1 are both gone, yet the next one must be number 2: a stale number can then
  // never reach a newer client.
  connect_sizes = 2;
  RunStep(Connect);
  Report(kNumbersNotReused, connect_reply.status == 0 && connect_reply.number == 2,
         connect_reply.status, connect_reply.number);

  // A listener whose reply buffer cannot hold the number and the ServiceId.
  Object short_listener = 0;
  CreateOwnConnection(&listener_end, &short_listener);
  Service* short_service = nullptr;
  // The number and the ServiceId take 4 bytes each, 8 in all, against a reply buffer of 4.
  CreateService(&short_service, &kClientHandlers, short_listener, svc, kServiceId, 8, 64, 4,
                nullptr, nullptr);
  RunStep(Connect);
  Report(kShortReplyBuffer, connect_reply.status == IllegalLength && !short_service->Clients &&
                                connect_reply.connection == 0,
         connect_reply.status, 0);

  // A listener list of the fewest entries: the request fills two, the reply would need four
  // more behind them.
  Object small_listener = 0;
  CreateOwnConnection(&listener_end, &small_listener);
  Service* small = nullptr;
  // Two request entries and four reply entries make 6, which fit the first service's list of 8 but
  // not this one of 2.
  CreateService(&small, &kClientHandlers, small_listener, svc, kServiceId, 2, 64, 64, nullptr,
                nullptr);
  RunStep(Connect);
  Report(kNoRoomForReply, connect_reply.result == 0 && connect_reply.status == IllegalLength &&
                              !small->Clients && connect_reply.connection == 0,
         uint32_t(connect_reply.result), connect_reply.status);
  // Sent to the same small listener, to show that the refused connect left it receiving.
  listener_code = -1;
  close_object = 0;
  RunStep(ListenerCall);
  Report(kStillServes, listener_call_result == 0 && listener_status == OperationNotImplemented,
         uint32_t(listener_call_result), listener_status);
}

}  // namespace

void RunServiceChecks(ServiceReport report) {
  Report = report;
  CreateCallbackService(&svc, CurrentTask(), 0);
  CreateTaskWithHeapStack(150, uint32_t(uintptr_t(&ClientEntry)), 8192, "Client", &client_task);
  // Must come first: it expects svc to have no callbacks and no events, while FrameworkChecks
  // leaves listeners and a client registered on it.
  CallbackChecks();
  OwnTaskChecks();
  FrameworkChecks();
}
