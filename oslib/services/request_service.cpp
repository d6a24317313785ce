// The request/reply service framework.  A request is a call: the server's receive completes
// with WaitingForAReply while the caller's Activity stays linked, the handler writes the reply
// entries behind the last request entry of the received list and the callback service resumes
// the call, which carries them back.  Every reply is written only where the receive list has
// room for it: a reply that would run past the list ends the call instead.
#include "oslib/services/request_service.h"

#include <string.h>

#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/heap.h"
#include "oslib/services/service_calls.h"
#include "oslib/time/waiting.h"

namespace {

uint32_t AtLeastEmptyList(uint32_t count) {
  return count < kMinimumClientEntries ? kMinimumClientEntries : count;
}

MessageBuffer* NewList(uint32_t entries) {
  return static_cast<MessageBuffer*>(calloc(entries, sizeof(MessageBuffer)));
}

void* NewBuffer(uint32_t size) { return size ? malloc(size) : nullptr; }

ServiceEndpoint* EndpointOf(ReceiveCallback* callback) {
  return callback ? reinterpret_cast<ServiceEndpoint*>(uintptr_t(callback->UserData)) : nullptr;
}

void SetStatusEntry(MessageBuffer& entry, uint32_t status) {
  entry.Flags = kBufferLast | kBufferValue;
  entry.Address = status;
  entry.Transferred = 0;
}

// OpenServiceClient's work; *connection_closed tells the caller whether a failure already
// closed the connection (it goes with a callback that was armed on it).
Error OpenClient(Service* service, ServiceClient** out, Object connection, uint32_t reply_size,
                 uint32_t request_size, bool* connection_closed) {
  *connection_closed = false;
  if (out) *out = nullptr;
  auto* client = static_cast<ServiceClient*>(calloc(1, sizeof(ServiceClient)));
  if (!client) return MemoryAllocationFailed;
  client->Owner = service;
  client->Buffers = NewList(ClientBufferEntries(service));
  if (!client->Buffers) {
    free(client);
    return MemoryAllocationFailed;
  }
  if (reply_size && request_size) {
    Error error = AllocateClientBuffers(client, reply_size, request_size);
    if (error != Success) {
      free(client->Buffers);
      free(client);
      return error;
    }
  }
  PrepareClientReceive(client);
  Error error = AddReceiveCallback(service->Callbacks, &client->Callback,
                                   service->ClientHandlers, connection, client->Buffers,
                                   uint32_t(uintptr_t(client)));
  if (error != Success) {
    // Never listed and never armed: the record goes, the connection stays the caller's.
    if (service->DisconnectCallback) service->DisconnectCallback(client);
    FreeServiceClient(client);
    return error;
  }
  client->ClientNumber = service->NextClientNumber++;
  AppendServiceClient(service, client);
  if (service->ConnectCallback) {
    error = service->ConnectCallback(client);
    if (error != Success) {
      // Refused by the service: it goes away as a closed client would, connection and all.
      UnlinkServiceClient(service, client->ClientNumber);
      RemoveReceiveCallback(service->Callbacks, client->Callback);
      FreeServiceClient(client);
      *connection_closed = true;
      return error;
    }
  }
  if (out) *out = client;
  return Success;
}

}  // namespace

const ReceiveCallbackOps ListenerHandlers = {nullptr, nullptr, RearmListenerReceive,
                                             DispatchListenerRequest};

uint32_t ClientBufferEntries(const Service* service) {
  return AtLeastEmptyList(service->BufferCount);
}

void PrepareClientReceive(ServiceClient* client) {
  PrepareReceiveBuffers(client->Buffers, ClientBufferEntries(client->Owner),
                        client->RequestBuffer, client->RequestSize);
}

Error CreateServiceEndpoint(ServiceEndpoint** endpoint, const ReceiveCallbackOps* handlers,
                            CallbackService* service, uint32_t owner, Object connection,
                            int32_t buffer_count, uint32_t request_size, uint32_t reply_size) {
  if (!endpoint || !service) return MustNotBeNULL;
  if (buffer_count <= 0) return ArgumentError;
  *endpoint = nullptr;
  uint32_t entries = AtLeastEmptyList(uint32_t(buffer_count));
  auto* record = static_cast<ServiceEndpoint*>(calloc(1, sizeof(ServiceEndpoint)));
  MessageBuffer* list = record ? NewList(entries) : nullptr;
  void* request = list ? NewBuffer(request_size) : nullptr;
  void* reply = (list && (request || !request_size)) ? NewBuffer(reply_size) : nullptr;
  if (!record || !list || (request_size && !request) || (reply_size && !reply)) {
    free(reply);
    free(request);
    free(list);
    free(record);
    return MemoryPoolExhausted;
  }
  record->Buffers = list;
  record->Service = service;
  record->BufferCount = int32_t(entries);
  record->RequestBuffer = request;
  record->RequestSize = request_size;
  record->ReplyBuffer = reply;
  record->ReplySize = reply_size;
  record->Owner = owner;
  PrepareReceiveBuffers(list, entries, request, request_size);
  Error error = AddReceiveCallback(service, &record->Callback, handlers, connection, list,
                                   uint32_t(uintptr_t(record)));
  if (error != Success) {
    free(reply);
    free(request);
    free(list);
    free(record);
    return error;
  }
  *endpoint = record;
  return Success;
}

Error CreateService(Service** service, const ReceiveCallbackOps* client_handlers,
                    Object listener, CallbackService* callbacks, uint32_t service_id,
                    uint32_t buffer_count, uint32_t listener_request_size,
                    uint32_t listener_reply_size, ServiceClientCallback connect,
                    ServiceClientCallback disconnect) {
  if (!service || !client_handlers || !callbacks) return MustNotBeNULL;
  if (buffer_count < 2) return ArgumentError;
  auto* record = static_cast<Service*>(calloc(1, sizeof(Service)));
  if (!record) return MemoryPoolExhausted;
  record->ServiceId = service_id;
  record->BufferCount = buffer_count;
  record->ConnectCallback = connect;
  record->DisconnectCallback = disconnect;
  record->Callbacks = callbacks;
  record->ClientHandlers = client_handlers;
  if (listener) {
    Error error = CreateServiceEndpoint(&record->Listener, &ListenerHandlers, callbacks,
                                        uint32_t(uintptr_t(record)), listener,
                                        int32_t(buffer_count), listener_request_size,
                                        listener_reply_size);
    if (error != Success) {
      free(record);
      return error;
    }
  }
  *service = record;
  return Success;
}

Error AddServiceClient(Service* service, ServiceClient** client, Object connection) {
  return OpenServiceClient(service, client, connection, 0, 0);
}

Error OpenServiceClient(Service* service, ServiceClient** client, Object connection,
                        uint32_t reply_size, uint32_t request_size) {
  bool closed = false;
  return OpenClient(service, client, connection, reply_size, request_size, &closed);
}

Error AllocateClientBuffers(ServiceClient* client, uint32_t reply_size, uint32_t request_size) {
  if (!reply_size || !request_size) return ArgumentError;
  void* request = malloc(request_size);
  void* reply = request ? malloc(reply_size) : nullptr;
  if (!reply) {
    free(request);
    return MemoryAllocationFailed;
  }
  client->RequestBuffer = request;
  client->RequestSize = request_size;
  client->ReplyBuffer = reply;
  client->ReplySize = reply_size;
  return Success;
}

uint32_t FindServiceClient(Service* service, uint32_t client_number, ServiceClient** client) {
  if (client) *client = nullptr;
  for (ServiceClient* c = service->Clients; c; c = c->Next)
    if (c->ClientNumber == client_number) {
      if (client) *client = c;
      return 0;
    }
  return 1;
}

uint32_t UnlinkServiceClient(Service* service, uint32_t client_number) {
  for (ServiceClient** link = &service->Clients; *link; link = &(*link)->Next)
    if ((*link)->ClientNumber == client_number) {
      ServiceClient* c = *link;
      *link = c->Next;
      c->Next = nullptr;
      return 0;
    }
  return 1;
}

uint32_t AppendServiceClient(Service* service, ServiceClient* client) {
  ServiceClient** link = &service->Clients;
  while (*link) link = &(*link)->Next;
  client->Next = nullptr;
  *link = client;
  return 0;
}

uint32_t FreeServiceClient(ServiceClient* client) {
  free(client->RequestBuffer);
  free(client->ReplyBuffer);
  free(client->Buffers);
  free(client);
  return 0;
}

uint32_t ServiceClientClosed(ReceiveCallback*, uint32_t word, uint32_t, uint32_t) {
  auto* client = reinterpret_cast<ServiceClient*>(uintptr_t(word));
  if (!client || !client->Owner) return 0;
  Service* service = client->Owner;
  ServiceClient* listed = nullptr;
  if (FindServiceClient(service, client->ClientNumber, &listed) != 0 || listed != client)
    return 0;
  UnlinkServiceClient(service, client->ClientNumber);
  uint32_t result = service->DisconnectCallback ? uint32_t(service->DisconnectCallback(client)) : 0;
  FreeServiceClient(client);
  return result;
}

uint32_t RearmListenerReceive(ReceiveCallback*, uint32_t word, uint32_t, uint32_t) {
  auto* endpoint = reinterpret_cast<ServiceEndpoint*>(uintptr_t(word));
  PrepareReceiveBuffers(endpoint->Buffers, uint32_t(endpoint->BufferCount),
                        endpoint->RequestBuffer, endpoint->RequestSize);
  return 0;
}

uint32_t DispatchListenerRequest(ReceiveCallback* callback, uint32_t word, uint32_t status,
                                 uint32_t) {
  MessageBuffer* list = nullptr;
  Error error = GetCallbackBuffers(callback, &list);
  if (error != Success) return uint32_t(error);
  if (Error(status) != WaitingForAReply) {
    RearmListenerReceive(callback, word, 0, 0);
    return 1;
  }
  auto* endpoint = reinterpret_cast<ServiceEndpoint*>(uintptr_t(word));
  uint32_t n = 0;
  ParseMessageBuffers(list, &n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  uint32_t entries = uint32_t(endpoint->BufferCount);
  // No room even for a status behind the request: the call is ended instead of answered.
  if (n + 1 >= entries) {
    RearmListenerReceive(callback, word, 0, 0);
    return 1;
  }
  switch (list[0].Address) {
    case kConnectRequest:
      HandleConnectRequest(list, callback);
      break;
    case kCloseRequest:
      HandleCloseRequest(list, callback);
      break;
    default:
      SetNotImplementedReply(list);
      break;
  }
  return 0;
}

void HandleConnectRequest(MessageBuffer* list, ReceiveCallback* callback) {
  ServiceEndpoint* endpoint = EndpointOf(callback);
  uint32_t sizes[2] = {0, 0}, n = 0;
  ParseMessageBuffers(list, &n, sizes, 2, nullptr, 0, nullptr, 0, nullptr, 0);
  // The four reply entries must lie inside the listener's list; a request that leaves less
  // room is answered with a status alone.
  if (n + 4 >= uint32_t(endpoint->BufferCount)) {
    SetStatusEntry(list[n + 1], uint32_t(IllegalLength));
    return;
  }
  if (endpoint->ReplySize < 8) {
    SetStatusEntry(list[n + 1], uint32_t(IllegalLength));
    return;
  }
  uint32_t* words = static_cast<uint32_t*>(endpoint->ReplyBuffer);
  list[n + 1] = MessageBuffer{kBufferValue, 0, list[n + 1].Length, 0};
  list[n + 2] = MessageBuffer{kBufferData, uint32_t(uintptr_t(&words[0])), 4, 0};
  list[n + 3] = MessageBuffer{kBufferData, uint32_t(uintptr_t(&words[1])), 4, 0};
  list[n + 4] = MessageBuffer{kBufferLast | kBufferObjectMoved, 0, 1, 0};
  Object end = 0;
  Error error = ConnectServiceClient(callback, &words[0], &words[1], &end, sizes[0], sizes[1]);
  list[n + 4].Address = end;
  list[n + 1].Address = uint32_t(error);
  if (error != Success) {
    // Nothing to hand over: the status ends the reply.
    list[n + 1].Flags = kBufferLast | kBufferValue;
  }
}

void HandleCloseRequest(MessageBuffer* list, ReceiveCallback* callback) {
  uint32_t number = 0, object = 0, n = 0;
  ParseMessageBuffers(list, &n, &number, 1, nullptr, 0, &object, 1, nullptr, 0);
  Error error = CloseServiceClient(callback, number, Object(object));
  SetStatusEntry(list[n + 1], uint32_t(error));
}

Error ConnectServiceClient(ReceiveCallback* listener, uint32_t* client_number,
                           uint32_t* service_id, Object* connection, uint32_t reply_size,
                           uint32_t request_size) {
  if (!client_number || !service_id || !connection) return MustNotBeNULL;
  *client_number = *service_id = 0;
  *connection = 0;
  ServiceEndpoint* endpoint = EndpointOf(listener);
  if (!endpoint) return MustNotBeNULL;
  auto* service = reinterpret_cast<Service*>(uintptr_t(endpoint->Owner));
  Object first = 0, second = 0;
  Error error = CreateOwnConnection(&first, &second);
  if (error != Success) return error;
  ServiceClient* client = nullptr;
  bool second_closed = false;
  error = OpenClient(service, &client, second, reply_size, request_size, &second_closed);
  if (error != Success) {
    CloseObject(first);
    if (!second_closed) CloseObject(second);
    return Failure;
  }
  *client_number = client->ClientNumber;
  *service_id = service->ServiceId;
  *connection = first;
  return Success;
}

Error CloseServiceClient(ReceiveCallback* listener, uint32_t client_number, Object connection) {
  if (!connection) return MustNotBeNULL;
  ServiceEndpoint* endpoint = EndpointOf(listener);
  if (!endpoint) return MustNotBeNULL;
  auto* service = reinterpret_cast<Service*>(uintptr_t(endpoint->Owner));
  ServiceClient* client = nullptr;
  if (FindServiceClient(service, client_number, &client) != 0) return Failure;
  if (service->DisconnectCallback) service->DisconnectCallback(client);
  UnlinkServiceClient(service, client_number);
  // Removing the callback closes the client's own connection; closing it a second time could
  // close whatever object took its place in the table since.
  RemoveReceiveCallback(service->Callbacks, client->Callback);
  CloseObject(connection);
  FreeServiceClient(client);
  return Success;
}

uint32_t HandleBufferSetupRequest(MessageBuffer* list, ServiceClient* client) {
  if (!list[0].Transferred || !list[1].Transferred || list[2].Transferred ||
      list[3].Transferred)
    return 1;
  Error status;
  if (client->RequestBuffer && client->ReplyBuffer)
    status = OperationAlreadyPerformed;
  else
    status = AllocateClientBuffers(client, list[1].Address, list[1].Length);
  // The reply entries are made value entries, the second ending the reply: a client with
  // buffers receives on receive-any entries, which a reply cannot carry back as they stand.
  list[2] = MessageBuffer{kBufferValue, uint32_t(status), list[2].Length, 0};
  list[3] = MessageBuffer{kBufferLast | kBufferValue, client->ClientNumber,
                          client->Owner->ServiceId, 0};
  return 0;
}

Object GetMessageObject(MessageBuffer* list, uint32_t n) {
  for (uint32_t j = 0;; j++) {
    if ((list[j].Flags & kBufferTypeMask) == kBufferObjectMoved && n-- == 0)
      return list[j].Address;
    if (list[j].Flags & kBufferLast) return 0;
  }
}

void CopyMessageData(MessageBuffer* list, uint32_t n, void* destination, int32_t size) {
  if (!destination) return;
  for (uint32_t j = 0;; j++) {
    if ((list[j].Flags & kBufferTypeMask) == kBufferData && n-- == 0) {
      uint32_t count = list[j].Transferred;
      if (size > 0 && uint32_t(size) <= count) count = uint32_t(size);
      memcpy(destination, reinterpret_cast<const void*>(uintptr_t(list[j].Address)), count);
      return;
    }
    if (list[j].Flags & kBufferLast) return;
  }
}

Error RequestServiceBuffers(Object connection, uint32_t reply_size, uint32_t request_size,
                            uint32_t* service_id, uint32_t* client_number) {
  MessageBuffer call[4] = {
      {kBufferValue, uint32_t(kSetUpBuffersRequest), 0, 0},
      {kBufferLastInput | kBufferValue, reply_size, request_size, 0},
      {kBufferValue, 0, 0, 0},
      {kBufferLast | kBufferValue, 0, 0, 0},
  };
  int32_t result = SynchronousSend(connection, call);
  if (result != 0) return Error(result);
  if (call[2].Address != 0) return Error(call[2].Address);
  if (service_id) *service_id = call[3].Length;
  if (client_number) *client_number = call[3].Address;
  return Success;
}

Error OpenServiceConnection(ServiceConnection** out, Object connection, uint32_t reply_size,
                            uint32_t request_size) {
  if (!out || !connection) return MustNotBeNULL;
  *out = nullptr;
  auto* record = static_cast<ServiceConnection*>(calloc(1, sizeof(ServiceConnection)));
  if (!record) return MemoryPoolExhausted;
  record->Connection = connection;
  Error error = RequestServiceBuffers(connection, reply_size, request_size, &record->ServiceId,
                                      &record->ClientNumber);
  if (error != Success) {
    free(record);
    return error;
  }
  *out = record;
  return Success;
}

Error CallService(ServiceConnection* connection, MessageBuffer* list, const Time* timeout) {
  if (!connection) return MustNotBeNULL;
  if (!timeout) return Error(SynchronousSend(connection->Connection, list));
  return SendWithTimeout(connection->Connection, list, timeout);
}
