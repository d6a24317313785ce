// The client manager of the USB server's transfer service: publishing, the listener protocol,
// the clients' private connections and the tree that finds a client by its id.
#include "bsp/usb_server/client_manager.h"

#include <string.h>

#include "bsp/usb_server/usb_server_port.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"

namespace {

// The library's classic generator, seeded with 1 at its first use; only this manager draws
// from it.
uint32_t RandomState = 1;
uint32_t NextRandom() {
  RandomState = RandomState * 1103515245u + 12345u;
  return (RandomState / 65536u) % 32768u;
}

// The smallest buffer a client region must leave for the requests it receives.
constexpr uint32_t kMinimumClientBuffer = 64;
// Publishing takes at most a delete of each leftover and one fresh pair; a Resource Manager
// that keeps answering otherwise is not waited for without end.
constexpr uint32_t kPublishRounds = 4;
constexpr uint32_t kNameBytes = 48;

const ListenerDescriptor kListenerTemplate = {
    "client_manager_connection",
    "client_manager_password",
    kListenerEntries,
    {nullptr, nullptr, ResetListenerBuffers, DispatchClientManagerRequest}};

void SetStatusEntry(MessageBuffer& entry, uint32_t status) {
  entry = MessageBuffer{kBufferLast | kBufferValue, status, 0, 0};
}

// The tree check of a node without a parent: it must be the root.
void CheckRoot(ClientManager* manager, ManagedClient* client, bool leaf) {
  if (manager->Tree == client) return;
  UsbPrint("Failure, statement did not evaluate true:\n");
  UsbAssertFailed(__FILE__, __LINE__,
                  leaf ? "manager->tree == client" : "manager->tree == (client)");
}

void ReplaceChild(ClientManager* manager, ManagedClient* node, ManagedClient* by, bool leaf) {
  ManagedClient* parent = node->Parent;
  if (!parent) {
    CheckRoot(manager, node, leaf);
    manager->Tree = by;
  } else if (parent->Left == node) {
    parent->Left = by;
  } else {
    parent->Right = by;
  }
  if (by) by->Parent = parent;
}

void ClearLinks(ManagedClient* node) {
  node->Parent = node->Left = node->Right = nullptr;
  node->Count = 0;
}

// Hangs a lone node into the tree below from (the root when none), counting it on the way.
uint32_t InsertBelow(ClientManager* manager, ManagedClient* from, ManagedClient* client) {
  client->Left = client->Right = nullptr;
  client->Count = 1;
  if (!from) from = manager->Tree;
  if (!from) {
    client->Parent = nullptr;
    manager->Tree = client;
    return 0;
  }
  ManagedClient* node = from;
  for (;;) {
    node->Count++;
    if (client->Id == node->Id) {
      for (ManagedClient* undo = node; undo; undo = undo == from ? nullptr : undo->Parent)
        undo->Count--;
      return 1;
    }
    ManagedClient** next = client->Id > node->Id ? &node->Right : &node->Left;
    if (!*next) {
      *next = client;
      client->Parent = node;
      return 0;
    }
    node = *next;
  }
}

Error Unmap(ManagedClient* client, Object region, Object mapping) {
  (void)client;
  if (mapping) return UnmapMemory(UsbMemoryPool(), mapping);
  (void)region;
  return Success;
}

}  // namespace

// ---- records and accessors -------------------------------------------------------------------

Error GetManagerUserData(ClientManager* manager, uint32_t* value) {
  if (!manager || !value) return MustNotBeNULL;
  *value = manager->UserData;
  return Success;
}

Error GetClientUserData(ManagedClient* client, uint32_t* value) {
  if (!client || !value) return MustNotBeNULL;
  *value = client->UserData;
  return Success;
}

Error SetClientUserData(ManagedClient* client, uint32_t value) {
  if (!client) return MustNotBeNULL;
  client->UserData = value;
  return Success;
}

uint32_t ManagedClientMinimumRegion(uint32_t entries) {
  return uint32_t(sizeof(ManagedClient)) + (entries + 1) * uint32_t(sizeof(MessageBuffer)) +
         kMinimumClientBuffer;
}

// ---- the tree --------------------------------------------------------------------------------

uint32_t InsertClient(ClientManager* manager, ManagedClient* client) {
  return InsertBelow(manager, nullptr, client);
}

uint32_t FindClient(ClientManager* manager, uint32_t id, ManagedClient** client) {
  if (!manager || !client) return uint32_t(MustNotBeNULL);
  ManagedClient* node = manager->Tree;
  while (node && node->Id != id) node = id > node->Id ? node->Right : node->Left;
  *client = node;
  return node ? 0 : 1;
}

void RemoveClient(ClientManager* manager, ManagedClient* client) {
  for (ManagedClient* p = client->Parent; p; p = p->Parent) p->Count--;
  ManagedClient* left = client->Left;
  ManagedClient* right = client->Right;
  if (!left && !right) {
    ReplaceChild(manager, client, nullptr, true);
  } else if (!left || !right) {
    ReplaceChild(manager, client, left ? left : right, false);
  } else {
    // The larger subtree takes the node's place; the other one is taken apart leaf by leaf and
    // every node inserted again, which keeps the counts right on every path.
    ManagedClient* keep = left->Count >= right->Count ? left : right;
    ManagedClient* other = keep == left ? right : left;
    ReplaceChild(manager, client, keep, false);
    for (ManagedClient* p = keep->Parent; p; p = p->Parent) p->Count -= other->Count;
    while (other) {
      ManagedClient* leaf = other;
      while (leaf->Left || leaf->Right) leaf = leaf->Left ? leaf->Left : leaf->Right;
      if (leaf == other) {
        other = nullptr;
      } else {
        ManagedClient* parent = leaf->Parent;
        if (parent->Left == leaf)
          parent->Left = nullptr;
        else
          parent->Right = nullptr;
        for (ManagedClient* p = parent; p; p = p == other ? nullptr : p->Parent) p->Count--;
      }
      ClearLinks(leaf);
      InsertBelow(manager, nullptr, leaf);
    }
  }
  ClearLinks(client);
}

// ---- creation and publishing -----------------------------------------------------------------

Error CreateManagedService(ClientManager*** handle, const ClientManagerDescriptor* descriptor,
                           CallbackService* service, uint32_t user_data) {
  if (!handle || !descriptor) return MustNotBeNULL;
  auto** cell = static_cast<ClientManager**>(UsbAllocateZeroed(sizeof(ClientManager*)));
  if (!cell) return MemoryPoolExhausted;
  Error error =
      CreateClientManager(cell, &descriptor->Handlers, descriptor->Name, descriptor->Password,
                          service, descriptor->ServiceId, descriptor->Entries, user_data);
  if (error != Success) {
    UsbFree(cell);
    return error;
  }
  *handle = cell;
  return Success;
}

Error CreateClientManager(ClientManager** cell, const ClientManagerHandlers* handlers,
                          const char* name, const char* password, CallbackService* service,
                          uint32_t service_id, uint32_t entries, uint32_t user_data) {
  if (!cell || !handlers || !service) return MustNotBeNULL;
  if (entries < 2) return ArgumentError;
  auto* manager = static_cast<ClientManager*>(UsbAllocateZeroed(sizeof(ClientManager)));
  if (!manager) return MemoryPoolExhausted;
  manager->Handlers = *handlers;
  manager->ServiceId = service_id;
  manager->Entries = entries;
  manager->UserData = user_data;
  manager->Service = service;
  manager->Descriptor = kListenerTemplate;
  manager->Descriptor.Name = name;
  manager->Descriptor.Password = password;
  Error error =
      CreateClientManagerListener(&manager->Listener, &manager->Descriptor, service, manager);
  if (error != Success) {
    UsbFree(manager);
    return error;
  }
  *cell = manager;
  return Success;
}

namespace {

// Procures the pair published under name and name + "\", publishing a fresh one where an
// earlier run left none or only half of it.
Error HoldPublishedPair(const char* name, const char* password, Object* plain, Object* second) {
  char other[kNameBytes];
  uint32_t length = uint32_t(strlen(name));
  if (length + 2 > sizeof other) return LengthTooLarge;
  memcpy(other, name, length);
  other[length] = '\\';
  other[length + 1] = 0;
  for (uint32_t round = 0; round < kPublishRounds; round++) {
    Object a = 0, b = 0;
    Error found_a = ProcureResource(&a, name, password);
    Error found_b = ProcureResource(&b, other, password);
    if (found_a == Success && found_b == Success) {
      *plain = a;
      *second = b;
      return Success;
    }
    if (found_a == Success || found_b == Success) {
      // Half a pair is of no use to a client: take the leftover away, whichever half it is.
      if (found_a == Success) {
        CloseObject(a);
        Error error = DeleteResource(name, password);
        if (error != Success) return error;
      } else {
        CloseObject(b);
        Error error = DeleteResource(other, password);
        if (error != Success) return error;
      }
      continue;
    }
    if (found_a != ResourceNotAvailable) return found_a;
    if (found_b != ResourceNotAvailable) return found_b;
    Object first_end = 0, second_end = 0;
    Error error = CreateConnection(&first_end, &second_end);
    if (error != Success) return error;
    error = RegisterResourceLink(first_end, name, password);
    if (error != Success) {
      CloseObject(first_end);
      CloseObject(second_end);
      return error;
    }
    error = RegisterResourceLink(second_end, other, password);
    if (error != Success) {
      CloseObject(second_end);
      DeleteResource(name, password);
      return error;
    }
  }
  return Failure;
}

}  // namespace

Error CreateClientManagerListener(ClientManagerListener** out, const ListenerDescriptor* descriptor,
                                  CallbackService* service, ClientManager* manager) {
  if (!out || !descriptor || !service || !manager) return MustNotBeNULL;
  if (descriptor->Entries == 0) return ArgumentError;
  auto* listener =
      static_cast<ClientManagerListener*>(UsbAllocateZeroed(sizeof(ClientManagerListener)));
  if (!listener) return MemoryPoolExhausted;
  listener->BufferSize = kListenerBufferBytes;
  listener->Service = service;
  listener->Descriptor = *descriptor;
  listener->Header = MessageBuffer{kBufferReceiveAny, uint32_t(uintptr_t(listener->Buffer)),
                                   kListenerBufferBytes, 0};
  ResetListenerBuffers(nullptr, uint32_t(uintptr_t(manager)), 0, 0);
  Object plain = 0, second = 0;
  Error error = HoldPublishedPair(descriptor->Name, descriptor->Password, &plain, &second);
  if (error == Success) {
    manager->Listener = listener;
    ResetListenerBuffers(nullptr, uint32_t(uintptr_t(manager)), 0, 0);
    error = AddReceiveCallback(service, &listener->Callback, &listener->Descriptor.Ops, second,
                               listener->List, uint32_t(uintptr_t(manager)));
  }
  if (error != Success) {
    if (plain) CloseObject(plain);
    if (second) CloseObject(second);
    manager->Listener = nullptr;
    UsbFree(listener);
    return error;
  }
  listener->Published = plain;
  listener->Listening = second;
  *out = listener;
  return Success;
}

uint32_t ResetListenerBuffers(ReceiveCallback*, uint32_t user_data, uint32_t, uint32_t) {
  auto* manager = reinterpret_cast<ClientManager*>(uintptr_t(user_data));
  ClientManagerListener* listener = manager ? manager->Listener : nullptr;
  if (!listener) return 0;
  MessageBuffer* list = listener->List;
  list[0] = MessageBuffer{kBufferReceiveAny, uint32_t(uintptr_t(listener->Buffer)),
                          listener->BufferSize, 0};
  for (uint32_t i = 1; i < kListenerEntries; i++)
    list[i] = MessageBuffer{kBufferReceiveAny, 0, 0, 0};
  list[kListenerEntries - 1].Flags |= kBufferLast;
  return 0;
}

// ---- clients ---------------------------------------------------------------------------------

namespace {

void ResetClientList(ManagedClient* client, uint32_t entries) {
  MessageBuffer* header = client->List - 1;
  MessageBuffer* list = client->List;
  list[0] = MessageBuffer{kBufferReceiveAny, header->Address, header->Length, 0};
  for (uint32_t i = 1; i < entries; i++) list[i] = MessageBuffer{kBufferReceiveAny, 0, 0, 0};
  list[entries - 1].Flags |= kBufferLast;
}

}  // namespace

void ResetManagedClientList(ManagedClient* client) {
  ResetClientList(client, client->Manager->Entries);
}

Error ConnectManagedClient(ClientManager* manager, Object region, uint32_t client_word,
                           uint32_t* client_id, Object* connection) {
  if (!manager || !client_id || !connection) {
    if (region) CloseObject(region);
    return MustNotBeNULL;
  }
  *client_id = 0;
  *connection = 0;
  if (!region) return MustNotBeNULL;
  uint32_t first = 0, last = 0;
  Error error = GetMemoryRegionAddresses(region, &first, &last);
  if (error != Success) {
    CloseObject(region);
    return error;
  }
  uint32_t size = last - first + 1;
  // The record, the list and a buffer must fit: a smaller region would put them over memory
  // the client never lent.
  if (last < first || size < ManagedClientMinimumRegion(manager->Entries)) {
    CloseObject(region);
    return ArgumentError;
  }
  Object own = 0;
  error = SplitMemoryRegion(region, size, &own);
  CloseObject(region);
  if (error != Success) return error;

  // Each step's undo, run in reverse order when a later one fails.
  Object mapping = 0;
  uint32_t address = first;
  MemoryPool* pool = UsbMemoryPool();
  if (pool) {
    error = MapMemory(pool, own, &mapping, &address, nullptr);
    if (error != Success) {
      CloseObject(own);
      return error;
    }
  }
  auto* client = reinterpret_cast<ManagedClient*>(uintptr_t(address));
  memset(client, 0, sizeof *client);
  client->Manager = manager;
  client->Word = client_word;
  client->Region = own;
  client->Mapping = mapping;
  MessageBuffer* header = reinterpret_cast<MessageBuffer*>(client + 1);
  client->List = header + 1;
  uint32_t buffer = uint32_t(uintptr_t(client->List + manager->Entries));
  *header = MessageBuffer{kBufferReceiveAny, buffer, address + size - buffer, 0};
  ResetClientList(client, manager->Entries);

  Object server_end = 0, client_end = 0;
  error = CreateConnection(&server_end, &client_end);
  if (error == Success) error = UsbLinkObject(client_end, &client->ClientEnd);
  if (error == Success)
    error = AddReceiveCallback(manager->Service, &client->Callback, &manager->Handlers.Client,
                               server_end, client->List, uint32_t(uintptr_t(client)));
  bool inserted = false;
  if (error == Success) {
    do client->Id = NextRandom();
    while (InsertClient(manager, client) != 0);
    inserted = true;
    if (manager->Handlers.Connect) error = manager->Handlers.Connect(manager, client);
  }
  if (error != Success) {
    if (inserted) RemoveClient(manager, client);
    if (client->Callback)
      RemoveReceiveCallback(manager->Service, client->Callback);
    else if (server_end)
      CloseObject(server_end);
    if (client->ClientEnd) CloseObject(client->ClientEnd);
    if (client_end) CloseObject(client_end);
    Unmap(client, own, mapping);
    CloseObject(own);
    return error;
  }
  *client_id = client->Id;
  *connection = client_end;
  return Success;
}

Error DisconnectManagedClient(ClientManager* manager, uint32_t client_id, Object connection,
                              Object* region) {
  if (!region) {
    if (connection) CloseObject(connection);
    return MustNotBeNULL;
  }
  *region = 0;
  if (!connection || !manager) return MustNotBeNULL;
  ManagedClient* client = nullptr;
  if (FindClient(manager, client_id, &client) != 0) {
    CloseObject(connection);
    return Failure;
  }
  // Only the holder of the client's own end may end it: an id alone is easily guessed.
  if (CompareObjects(connection, client->ClientEnd) != Success) {
    CloseObject(connection);
    return Failure;
  }
  Object own = client->Region;
  Object mapping = client->Mapping;
  Object link = client->ClientEnd;
  if (manager->Handlers.Disconnect) manager->Handlers.Disconnect(manager, client);
  RemoveClient(manager, client);
  RemoveReceiveCallback(manager->Service, client->Callback);
  CloseObject(connection);
  CloseObject(link);
  Unmap(client, own, mapping);
  *region = own;
  return Success;
}

// ---- the listener protocol -------------------------------------------------------------------

namespace {

uint32_t* RecordOf(MessageBuffer& entry, uint32_t bytes) {
  if ((entry.Flags & kBufferTypeMask) != kBufferData || entry.Length < bytes ||
      entry.Transferred < bytes)
    return nullptr;
  return reinterpret_cast<uint32_t*>(uintptr_t(entry.Address));
}

Object ObjectOf(const MessageBuffer& entry) {
  uint32_t type = entry.Flags & kBufferTypeMask;
  if ((type != kBufferObjectMoved && type != kBufferObjectByHandle) || !entry.Transferred) return 0;
  return entry.Address;
}

void ReplyRecord(MessageBuffer& entry, uint32_t* record, uint32_t bytes, bool last) {
  entry =
      MessageBuffer{kBufferData | (last ? kBufferLast : 0u), uint32_t(uintptr_t(record)), bytes, 0};
}

}  // namespace

uint32_t DispatchClientManagerRequest(ReceiveCallback* callback, uint32_t user_data,
                                      uint32_t status, uint32_t) {
  auto* manager = reinterpret_cast<ClientManager*>(uintptr_t(user_data));
  MessageBuffer* list = callback ? callback->Buffers : nullptr;
  if (!manager || !list) return 1;
  if (Error(status) != WaitingForAReply) {
    // Not a call: nobody waits for an answer.
    ResetListenerBuffers(callback, user_data, 0, 0);
    return 1;
  }
  uint32_t* record = RecordOf(list[0], 8);
  uint32_t code = record ? record[0] : 0xffffffffu;
  switch (code) {
    case kManagerVersionRequest: {
      record = RecordOf(list[0], kManagerVersionBytes);
      if (!record) break;
      auto* r = reinterpret_cast<ManagerVersionRecord*>(record);
      if (r->WantVersion) r->Version = kManagerVersion;
      r->Status = 0;
      ReplyRecord(list[1], record, kManagerVersionBytes, true);
      break;
    }
    case kManagerConnectRequest: {
      Object region = ObjectOf(list[1]);
      record = RecordOf(list[0], kManagerConnectBytes);
      if (!record) {
        if (region) CloseObject(region);
        break;
      }
      auto* r = reinterpret_cast<ManagerConnectRecord*>(record);
      Object end = 0;
      Error error;
      if (!r->WantId || !r->WantServiceId || !r->WantConnection) {
        if (region) CloseObject(region);
        error = MustNotBeNULL;
      } else {
        error = ConnectManagedClient(manager, region, r->ClientWord, &r->ClientId, &end);
      }
      r->Status = uint32_t(error);
      r->ServiceId = error == Success ? manager->ServiceId : 0;
      ReplyRecord(list[2], record, kManagerConnectBytes, false);
      if (end)
        list[3] = MessageBuffer{kBufferLast | kBufferObjectMoved, end, 0, 0};
      else
        SetStatusEntry(list[3], 0);
      break;
    }
    case kManagerRefusedRequest:
      record = RecordOf(list[0], kManagerRefusedBytes);
      if (!record) break;
      record[1] = uint32_t(Failure);
      ReplyRecord(list[2], record, kManagerRefusedBytes, true);
      break;
    case kManagerDisconnectRequest: {
      Object end = ObjectOf(list[1]);
      record = RecordOf(list[0], kManagerDisconnectBytes);
      if (!record) {
        if (end) CloseObject(end);
        break;
      }
      auto* r = reinterpret_cast<ManagerDisconnectRecord*>(record);
      Object region = 0;
      Error error =
          DisconnectManagedClient(manager, r->ClientId, end, r->WantRegion ? &region : nullptr);
      r->Status = uint32_t(error);
      ReplyRecord(list[2], record, kManagerDisconnectBytes, false);
      if (region)
        list[3] = MessageBuffer{kBufferLast | kBufferObjectMoved, region, 0, 0};
      else
        SetStatusEntry(list[3], 0);
      break;
    }
    default:
      break;
  }
  return 0;
}
