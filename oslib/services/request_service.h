// The request/reply service framework over a CallbackService: single-connection endpoints, a
// Service that keeps one ServiceClient per client connection (with an optional listener that
// hands out private connections), and the client side of the protocol.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/services/callback_service.h"

struct ServiceEndpoint {
  MessageBuffer* Buffers;
  ReceiveCallback* Callback;
  CallbackService* Service;
  int32_t BufferCount;
  void* RequestBuffer;
  uint32_t RequestSize;
  void* ReplyBuffer;
  uint32_t ReplySize;
  uint32_t Owner;  // the creator's word; a listener's is its Service
};

struct ServiceClient;
typedef Error (*ServiceClientCallback)(ServiceClient* client);

struct Service {
  ServiceClient* Clients;
  uint32_t ServiceId;
  uint32_t NextClientNumber;
  uint32_t BufferCount;
  ServiceClientCallback ConnectCallback;
  ServiceClientCallback DisconnectCallback;
  CallbackService* Callbacks;
  const ReceiveCallbackOps* ClientHandlers;
  ServiceEndpoint* Listener;
};

struct ServiceClient {
  Service* Owner;
  ReceiveCallback* Callback;
  MessageBuffer* Buffers;
  uint32_t ClientNumber;
  void* RequestBuffer;
  uint32_t RequestSize;
  void* ReplyBuffer;
  uint32_t ReplySize;
  uint32_t UserData;
  ServiceClient* Next;
};

struct ServiceConnection {
  uint32_t Reserved;
  Object Connection;
  uint32_t ClientNumber;
  uint32_t ServiceId;
};

// Request codes of the protocol.
constexpr int32_t kSetUpBuffersRequest = -1;
constexpr uint32_t kConnectRequest = 0, kCloseRequest = 1;
// A client's receive list is never shorter than the empty list, so that the replies written
// behind a request always have their entries.
constexpr uint32_t kMinimumClientEntries = 4;

extern const ReceiveCallbackOps ListenerHandlers;

Error CreateServiceEndpoint(ServiceEndpoint** endpoint, const ReceiveCallbackOps* handlers,
                            CallbackService* service, uint32_t owner, Object connection,
                            int32_t buffer_count, uint32_t request_size, uint32_t reply_size);
Error CreateService(Service** service, const ReceiveCallbackOps* client_handlers,
                    Object listener, CallbackService* callbacks, uint32_t service_id,
                    uint32_t buffer_count, uint32_t listener_request_size,
                    uint32_t listener_reply_size, ServiceClientCallback connect,
                    ServiceClientCallback disconnect);
Error AddServiceClient(Service* service, ServiceClient** client, Object connection);
Error OpenServiceClient(Service* service, ServiceClient** client, Object connection,
                        uint32_t reply_size, uint32_t request_size);
Error ConnectServiceClient(ReceiveCallback* listener, uint32_t* client_number,
                           uint32_t* service_id, Object* connection, uint32_t reply_size,
                           uint32_t request_size);
Error CloseServiceClient(ReceiveCallback* listener, uint32_t client_number, Object connection);
uint32_t HandleBufferSetupRequest(MessageBuffer* list, ServiceClient* client);
Error AllocateClientBuffers(ServiceClient* client, uint32_t reply_size, uint32_t request_size);
uint32_t FindServiceClient(Service* service, uint32_t client_number, ServiceClient** client);
uint32_t UnlinkServiceClient(Service* service, uint32_t client_number);
uint32_t AppendServiceClient(Service* service, ServiceClient* client);
uint32_t FreeServiceClient(ServiceClient* client);
uint32_t ServiceClientClosed(ReceiveCallback* callback, uint32_t client, uint32_t, uint32_t);
uint32_t DispatchListenerRequest(ReceiveCallback* callback, uint32_t endpoint, uint32_t status,
                                 uint32_t);
uint32_t RearmListenerReceive(ReceiveCallback* callback, uint32_t endpoint, uint32_t, uint32_t);
void HandleConnectRequest(MessageBuffer* list, ReceiveCallback* callback);
void HandleCloseRequest(MessageBuffer* list, ReceiveCallback* callback);
Object GetMessageObject(MessageBuffer* list, uint32_t n);
void CopyMessageData(MessageBuffer* list, uint32_t n, void* destination, int32_t size);
// The client's receive list prepared again over its own buffers (what a service's Message
// handler does after each request).
void PrepareClientReceive(ServiceClient* client);
// The number of entries of a client's receive list.
uint32_t ClientBufferEntries(const Service* service);

// Client side.
Error RequestServiceBuffers(Object connection, uint32_t reply_size, uint32_t request_size,
                            uint32_t* service_id, uint32_t* client_number);
Error OpenServiceConnection(ServiceConnection** out, Object connection, uint32_t reply_size,
                            uint32_t request_size);
Error CallService(ServiceConnection* connection, MessageBuffer* list, const Time* timeout);
