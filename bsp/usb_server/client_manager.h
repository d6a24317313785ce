// The USB server's client manager: it publishes a service's listener under the service's name,
// answers the listener's version, connect and disconnect requests, and gives every connected
// client a private connection whose receive list and buffer live in a MemoryRegion the client
// lends for as long as it stays connected.  Clients are kept in a tree ordered by a random id.
// Everything runs on the server's one callback-service task, so nothing here takes a lock.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/services/callback_service.h"

struct ClientManager;
struct ManagedClient;

typedef Error (*ManagedClientHandler)(ClientManager* manager, ManagedClient* client);

// What a service hands the manager: the connect and disconnect handlers and the operations of
// every client's receive callback (Closed, Notify, Message, Error).
struct ClientManagerHandlers {
  ManagedClientHandler Connect;
  ManagedClientHandler Disconnect;
  ReceiveCallbackOps Client;
};

struct ClientManagerDescriptor {
  const char* Name;
  const char* Password;
  uint32_t ServiceId;
  uint32_t Entries;  // receive entries of every client's list, at least 2
  ClientManagerHandlers Handlers;
};

// The listener's own descriptor: its name and password are the service's, its operations
// re-arm and dispatch.
struct ListenerDescriptor {
  const char* Name;
  const char* Password;
  uint32_t Entries;
  ReceiveCallbackOps Ops;
};

constexpr uint32_t kListenerEntries = 4;
constexpr uint32_t kListenerBufferBytes = 1024;

struct ClientManagerListener {
  MessageBuffer Header;  // describes the receive buffer the list starts with
  MessageBuffer List[kListenerEntries];
  uint8_t Buffer[kListenerBufferBytes];
  uint32_t BufferSize;
  ReceiveCallback* Callback;
  CallbackService* Service;
  Object Published;  // the end got back under the plain name; clients call on its partner's
  Object Listening;  // the end the listener receives on (the backslash name's)
  ListenerDescriptor Descriptor;
};

struct ClientManager {
  ClientManagerHandlers Handlers;
  ManagedClient* Tree;
  uint32_t ServiceId;
  uint32_t Entries;
  uint32_t UserData;
  CallbackService* Service;
  ListenerDescriptor Descriptor;
  ClientManagerListener* Listener;
};

// Lies at the start of the client's region, followed by a header entry, the client's receive
// list and its receive buffer.
struct ManagedClient {
  ClientManager* Manager;
  ReceiveCallback* Callback;
  MessageBuffer* List;
  uint32_t UserData;
  uint32_t Id;
  uint32_t Word;
  Object Region;
  Object Mapping;    // 0 when the region is used at its own addresses
  Object ClientEnd;  // a link to the end the client holds, to know it again at disconnect
  ManagedClient* Parent;
  ManagedClient* Left;
  ManagedClient* Right;
  uint32_t Count;  // nodes in the subtree rooted here
};

// The listener requests: codes, record sizes and the version the manager speaks.
constexpr uint32_t kManagerVersionRequest = 0, kManagerConnectRequest = 1,
                   kManagerRefusedRequest = 2, kManagerDisconnectRequest = 3;
constexpr uint32_t kManagerVersionBytes = 16, kManagerConnectBytes = 32, kManagerRefusedBytes = 12,
                   kManagerDisconnectBytes = 16;
constexpr uint32_t kManagerVersion = 0x00010000;

struct ManagerConnectRecord {
  uint32_t Code, Status, ClientWord, ClientId, WantId, ServiceId, WantServiceId, WantConnection;
};
static_assert(sizeof(ManagerConnectRecord) == kManagerConnectBytes);
struct ManagerDisconnectRecord {
  uint32_t Code, Status, ClientId, WantRegion;
};
static_assert(sizeof(ManagerDisconnectRecord) == kManagerDisconnectBytes);
struct ManagerVersionRecord {
  uint32_t Code, Status, Version, WantVersion;
};
static_assert(sizeof(ManagerVersionRecord) == kManagerVersionBytes);

Error CreateManagedService(ClientManager*** handle, const ClientManagerDescriptor* descriptor,
                           CallbackService* service, uint32_t user_data);
Error CreateClientManager(ClientManager** cell, const ClientManagerHandlers* handlers,
                          const char* name, const char* password, CallbackService* service,
                          uint32_t service_id, uint32_t entries, uint32_t user_data);
Error CreateClientManagerListener(ClientManagerListener** listener,
                                  const ListenerDescriptor* descriptor, CallbackService* service,
                                  ClientManager* manager);

Error GetManagerUserData(ClientManager* manager, uint32_t* value);
Error GetClientUserData(ManagedClient* client, uint32_t* value);
Error SetClientUserData(ManagedClient* client, uint32_t value);
// 0 found, 1 absent.
uint32_t FindClient(ClientManager* manager, uint32_t id, ManagedClient** client);

// The listener's operations.
uint32_t ResetListenerBuffers(ReceiveCallback* callback, uint32_t user_data, uint32_t, uint32_t);
uint32_t DispatchClientManagerRequest(ReceiveCallback* callback, uint32_t user_data,
                                      uint32_t status, uint32_t);

// The two requests as the dispatcher runs them: connect takes the client's region (consumed
// whatever the outcome) and gives the client's end of the new connection; disconnect takes
// the client's end (closed) and gives the region back.
Error ConnectManagedClient(ClientManager* manager, Object region, uint32_t client_word,
                           uint32_t* client_id, Object* connection);
Error DisconnectManagedClient(ClientManager* manager, uint32_t client_id, Object connection,
                              Object* region);

// Points the client's receive list at its buffer again (after every plain message).
void ResetManagedClientList(ManagedClient* client);

// The smallest region a client may lend: its record, its list and some buffer.
uint32_t ManagedClientMinimumRegion(uint32_t entries);

// The client tree.  Insert answers 1 when the id is taken.
uint32_t InsertClient(ClientManager* manager, ManagedClient* client);
void RemoveClient(ClientManager* manager, ManagedClient* client);
