// The USB transfer service's requests, queues and completion records.
#include "bsp/usb_server/usb_marshall.h"

#include <string.h>

#include "bsp/usb_server/usb_server.h"
#include "bsp/usb_server/usb_server_port.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/task_keys.h"
#include "oslib/time/waiting.h"

namespace {

// The smallest bulk packet: the receive space of a request is at least this, whatever speed
// the host later picks.
constexpr uint32_t kSmallestBulkPacket = 64;
constexpr uint32_t kReplyPageBytes = 4096;
constexpr uint32_t kReplyEntries = 13;

uint32_t PacketSize(const UsbServerState* state) {
  return state->BulkPacketSize ? state->BulkPacketSize : kSmallestBulkPacket;
}

uint32_t SlotSize(const UsbBufferSlot* slot) { return slot->Last - slot->First + 1; }

UsbBufferSlot* BoundSlot(UsbInterface* interface, uint32_t slot) {
  if (slot >= interface->SlotCount || !interface->Slots[slot].Region) return nullptr;
  return &interface->Slots[slot];
}

Error WriteCompletion(UsbBufferSlot* slot, uint32_t offset, const UsbCompletionRecord& record) {
  return WriteMemoryRegion(slot->Region, slot->First + offset, uint32_t(uintptr_t(&record)),
                           kUsbCompletionBytes);
}

UsbRequestQueue* QueueOf(UsbInterface* interface, bool receive) {
  return receive ? &interface->Receive : &interface->Transmit;
}

Error CreateRequestQueue(UsbRequestQueue* queue, uint32_t capacity, uint32_t initial) {
  memset(queue, 0, sizeof *queue);
  queue->Entries = static_cast<UsbQueueEntry*>(UsbAllocateZeroed(capacity * sizeof(UsbQueueEntry)));
  if (!queue->Entries) return MemoryAllocationFailed;
  queue->Capacity = capacity;
  Error error = CreateCountingSemaphore(initial, &queue->Semaphore);
  if (error != Success) {
    UsbFree(queue->Entries);
    queue->Entries = nullptr;
    queue->Capacity = 0;
  }
  return error;
}

void DestroyRequestQueue(UsbRequestQueue* queue) {
  if (queue->Semaphore) CloseObject(queue->Semaphore);
  if (queue->Entries) UsbFree(queue->Entries);
  memset(queue, 0, sizeof *queue);
}

// The queued (not yet running) entries, from the head on.
uint32_t QueuedCount(const UsbRequestQueue* queue) {
  uint32_t n = 0, k = queue->Head;
  while (n < queue->Capacity && queue->Entries[k].Slot && &queue->Entries[k] != queue->Pending) {
    n++;
    k = (k + 1) % queue->Capacity;
  }
  return n;
}

void TakeNextRequest(UsbRequestQueue* queue) {
  USB_ASSERT(queue->Pending == NULL);
  if (!queue->Capacity) return;
  UsbQueueEntry* head = &queue->Entries[queue->Head];
  if (!head->Slot) return;
  queue->Pending = head;
  queue->Head = (queue->Head + 1) % queue->Capacity;
}

Error FinishRequest(UsbRequestQueue* queue, uint32_t status, uint32_t length) {
  UsbQueueEntry* entry = queue->Pending;
  USB_ASSERT(entry);
  UsbBufferSlot* mri = entry->Slot;
  USB_ASSERT(mri);
  queue->Completion.Length = length;
  queue->Completion.Status = status;
  Error error = WriteCompletion(mri, entry->Offset, queue->Completion);
  if (error != Success) return error;
  entry->Slot = nullptr;
  USB_ASSERT(queue->Pending != NULL);
  ReleaseSemaphore(queue->Semaphore);
  queue->Pending = nullptr;
  return Success;
}

// The receive length of a request: whole packets of the space behind its record (checked at
// queue time to hold one packet at least), and its own length where it asks for less.
Error StartPendingReceive(UsbServerState* state) {
  UsbInterface* interface = &state->Interface;
  UsbRequestQueue* queue = &interface->Receive;
  UsbQueueEntry* entry = queue->Pending;
  uint32_t packet = PacketSize(state);
  uint32_t space = SlotSize(entry->Slot) - (entry->Offset + kUsbCompletionBytes);
  space -= space % packet;
  uint32_t length = space;
  bool end_on_short = entry->Length < 0;
  if (entry->Length > 0 && uint32_t(entry->Length) < space)
    length = uint32_t(entry->Length) - uint32_t(entry->Length) % packet;
  if (length == 0) return ArgumentError;  // a packet larger than the request's room
  if (end_on_short) RequestShortTermination(state->Client);
  Error error = ReceiveIntoRegion(state->Client, interface->OutEndpoint, entry->Slot->Region,
                                  entry->Slot->First + entry->Offset + kUsbCompletionBytes, length);
  if (error != Success) return error;
  memset(&queue->Completion, 0, sizeof queue->Completion);
  queue->Completion.DataOffset = entry->Offset + kUsbCompletionBytes;
  return Success;
}

Error StartPendingTransmit(UsbServerState* state) {
  UsbInterface* interface = &state->Interface;
  UsbRequestQueue* queue = &interface->Transmit;
  UsbQueueEntry* entry = queue->Pending;
  if (interface->ZeroLength) RequestShortTermination(state->Client);
  Error error = TransmitFromRegion(state->Client, interface->InEndpoint, entry->Slot->Region,
                                   entry->Slot->First + entry->Offset, uint32_t(entry->Length));
  if (error != Success) return error;
  memset(&queue->Completion, 0, sizeof queue->Completion);
  return Success;
}

Error StartPending(UsbServerState* state, bool receive) {
  return receive ? StartPendingReceive(state) : StartPendingTransmit(state);
}

// Takes queued requests and starts the first that can run; one that cannot is finished as
// cancelled so that the module learns of it and the queue moves on.  A bus reset the server has
// not yet taken refuses every transfer: the request then stays the next to run, for the
// configuration after the reset to start (cancelling it would answer the module's request
// with an error for a reset that ends nothing of its own).
Error TakeAndStart(UsbServerState* state, bool receive) {
  UsbRequestQueue* queue = QueueOf(&state->Interface, receive);
  Error first_failure = Success;
  for (;;) {
    TakeNextRequest(queue);
    if (!queue->Pending) return first_failure;
    Error error = StartPending(state, receive);
    if (error == Success || error == TransferFailed) return first_failure;
    if (first_failure == Success) first_failure = error;
    memset(&queue->Completion, 0, sizeof queue->Completion);
    if (FinishRequest(queue, kUsbCancelled, 0) != Success) return first_failure;
  }
}

Error InsertRequest(UsbServerState* state, uint32_t interface_index, bool receive, uint32_t slot,
                    uint32_t offset, int32_t length) {
  UsbInterface* interface = &state->Interface;
  if (interface_index != 0) return ArgumentError;
  UsbBufferSlot* bound = BoundSlot(interface, slot);
  UsbRequestQueue* queue = QueueOf(interface, receive);
  if (!bound || !queue->Capacity) return ArgumentError;
  // The record at the offset, and for a transmit its data, must lie inside the region; a
  // receive needs room for one packet behind the record.
  uint32_t size = SlotSize(bound);
  if (offset > size || size - offset < kUsbCompletionBytes) return ArgumentError;
  uint32_t room = size - offset;
  if (receive) {
    uint32_t packet = PacketSize(state);
    if (room - kUsbCompletionBytes < packet) return ArgumentError;
    if (length > 0 && uint32_t(length) < packet) return ArgumentError;
  } else if (length < 0 || uint32_t(length) > room) {
    return ArgumentError;
  }
  UsbQueueEntry* tail = &queue->Entries[queue->Tail];
  if (tail->Slot) return TooManyOutstandingRequests;
  *tail = UsbQueueEntry{bound, offset, length};
  queue->Tail = (queue->Tail + 1) % queue->Capacity;
  if (!queue->Pending && interface->Configured) return TakeAndStart(state, receive);
  return Success;
}

// Ends every request on a slot that is about to lose its region: the running one is aborted,
// the queued ones leave the ring in order; each gets its cancelled record.
void CancelSlotRequests(UsbServerState* state, UsbBufferSlot* slot, bool receive) {
  UsbRequestQueue* queue = QueueOf(&state->Interface, receive);
  if (!queue->Capacity) return;
  uint32_t queued = QueuedCount(queue);
  uint32_t write = queue->Head;
  for (uint32_t n = 0, read = queue->Head; n < queued; n++, read = (read + 1) % queue->Capacity) {
    UsbQueueEntry entry = queue->Entries[read];
    queue->Entries[read].Slot = nullptr;
    if (entry.Slot == slot) {
      UsbCompletionRecord record = {0, 0, kUsbCancelled, 0};
      if (receive) record.DataOffset = entry.Offset + kUsbCompletionBytes;
      WriteCompletion(slot, entry.Offset, record);
      ReleaseSemaphore(queue->Semaphore);
      continue;
    }
    queue->Entries[write] = entry;
    write = (write + 1) % queue->Capacity;
  }
  queue->Tail = write;
  if (queue->Pending && queue->Pending->Slot == slot) {
    if (receive)
      AbortUdcReceive(state->Client, state->Interface.OutEndpoint);
    else
      AbortUdcTransmit(state->Client, state->Interface.InEndpoint);
    if (FinishRequest(queue, kUsbCancelled, 0) != Success) {
      // The record could not be written; the entry must not hold the region any longer.
      queue->Pending->Slot = nullptr;
      queue->Pending = nullptr;
      ReleaseSemaphore(queue->Semaphore);
    }
    if (state->Interface.Configured) TakeAndStart(state, receive);
  }
}

void ReleaseSlotRegion(UsbServerState* state, UsbBufferSlot* slot) {
  if (!slot->Region) return;
  CancelSlotRequests(state, slot, true);
  CancelSlotRequests(state, slot, false);
  CloseObject(slot->Region);
  *slot = UsbBufferSlot{0, 0, 0};
}

// The page the link-state notices receive their reply into: one per task, freed with it.
TaskKey* ReplyPageKey;

void FreeReplyPage(uint32_t value) { UsbFree(reinterpret_cast<void*>(uintptr_t(value))); }

uint8_t* GetTaskReplyPage() {
  if (!ReplyPageKey && AllocateTaskKey(&ReplyPageKey, FreeReplyPage) != Success && !ReplyPageKey)
    return nullptr;
  uint32_t value = 0;
  GetTaskKey(ReplyPageKey, &value);
  if (!value) {
    value = uint32_t(uintptr_t(UsbAllocateZeroed(kReplyPageBytes)));
    if (!value) return nullptr;
    if (SetTaskKey(ReplyPageKey, value) != Success) {
      UsbFree(reinterpret_cast<void*>(uintptr_t(value)));
      return nullptr;
    }
  }
  return reinterpret_cast<uint8_t*>(uintptr_t(value));
}

}  // namespace

// ---- requests --------------------------------------------------------------------------------

Error OpenUsbInterface(UsbServerState* state, ManagedClient* client, const UsbOpenRecord* record,
                       Object notification, Object* receive_semaphore, Object* transmit_semaphore) {
  *receive_semaphore = *transmit_semaphore = 0;
  UsbInterface* interface = &state->Interface;
  if (record->Interface != 0) return ArgumentError;
  // The ring arithmetic needs one entry at least.
  if (record->ReceiveCapacity == 0 || record->TransmitCapacity == 0) return ArgumentError;
  if (interface->Owner) CloseUsbInterface(state);
  if (record->SlotCount) {
    interface->Slots =
        static_cast<UsbBufferSlot*>(UsbAllocateZeroed(record->SlotCount * sizeof(UsbBufferSlot)));
    if (!interface->Slots) return MemoryAllocationFailed;
  }
  interface->SlotCount = record->SlotCount;
  Error error = CreateRequestQueue(&interface->Receive, record->ReceiveCapacity, 0);
  if (error == Success)
    error = CreateRequestQueue(&interface->Transmit, record->TransmitCapacity,
                               record->TransmitCapacity);
  if (error != Success) {
    DestroyRequestQueue(&interface->Receive);
    DestroyRequestQueue(&interface->Transmit);
    if (interface->Slots) UsbFree(interface->Slots);
    interface->Slots = nullptr;
    interface->SlotCount = 0;
    return error;
  }
  if (record->WantReceiveSemaphore) *receive_semaphore = interface->Receive.Semaphore;
  if (record->WantTransmitSemaphore) *transmit_semaphore = interface->Transmit.Semaphore;
  interface->Owner = client;
  if (notification) {
    if (interface->Notification) CloseObject(interface->Notification);
    interface->Notification = notification;
    NotifyUsbLinkState(state, state->Enabled);
  }
  SetUdcConnected(state->Client, 1);
  return Success;
}

Error BindBufferSlot(UsbServerState* state, uint32_t interface_index, uint32_t slot,
                     Object region) {
  UsbInterface* interface = &state->Interface;
  if (interface_index != 0 || slot >= interface->SlotCount) {
    if (region) CloseObject(region);
    return ArgumentError;
  }
  UsbBufferSlot* s = &interface->Slots[slot];
  ReleaseSlotRegion(state, s);
  if (!region) return ArgumentError;
  uint32_t first = 0, last = 0;
  Error error = GetMemoryRegionAddresses(region, &first, &last);
  if (error != Success) {
    CloseObject(region);
    return error;
  }
  *s = UsbBufferSlot{region, first, last};
  return Success;
}

Error ReleaseBufferSlot(UsbServerState* state, uint32_t interface_index, uint32_t slot) {
  UsbInterface* interface = &state->Interface;
  if (interface_index != 0 || slot >= interface->SlotCount) return ArgumentError;
  ReleaseSlotRegion(state, &interface->Slots[slot]);
  return Success;
}

Error QueueReceive(UsbServerState* state, uint32_t interface, uint32_t slot, uint32_t offset,
                   int32_t length) {
  return InsertRequest(state, interface, true, slot, offset, length);
}

Error QueueTransmit(UsbServerState* state, uint32_t interface, uint32_t slot, uint32_t offset,
                    int32_t length) {
  return InsertRequest(state, interface, false, slot, offset, length);
}

void CloseUsbInterface(UsbServerState* state) {
  UsbInterface* interface = &state->Interface;
  if (interface->Receive.Pending) AbortUdcReceive(state->Client, interface->OutEndpoint);
  if (interface->Transmit.Pending) AbortUdcTransmit(state->Client, interface->InEndpoint);
  DestroyRequestQueue(&interface->Receive);
  DestroyRequestQueue(&interface->Transmit);
  for (uint32_t i = 0; i < interface->SlotCount; i++)
    if (interface->Slots[i].Region) CloseObject(interface->Slots[i].Region);
  if (interface->Slots) UsbFree(interface->Slots);
  interface->Slots = nullptr;
  interface->SlotCount = 0;
  interface->Owner = nullptr;
}

// ---- the server's entry points ---------------------------------------------------------------

namespace {

void Complete(UsbServerState* state, bool receive, uint32_t length) {
  UsbRequestQueue* queue = QueueOf(&state->Interface, receive);
  if (!queue->Pending) return;
  if (FinishRequest(queue, kUsbCompleted, length) != Success) return;
  if (state->Interface.Configured) TakeAndStart(state, receive);
}

void Cancel(UsbServerState* state, bool receive) {
  UsbRequestQueue* queue = QueueOf(&state->Interface, receive);
  if (!queue->Pending) return;
  if (receive)
    AbortUdcReceive(state->Client, state->Interface.OutEndpoint);
  else
    AbortUdcTransmit(state->Client, state->Interface.InEndpoint);
  if (FinishRequest(queue, kUsbCancelled, 0) != Success) return;
  if (state->Interface.Configured) TakeAndStart(state, receive);
}

void Resume(UsbServerState* state, bool receive) {
  UsbRequestQueue* queue = QueueOf(&state->Interface, receive);
  if (!queue->Capacity) return;
  if (queue->Pending) {
    Error error = StartPending(state, receive);
    if (error == Success) return;
    memset(&queue->Completion, 0, sizeof queue->Completion);
    if (FinishRequest(queue, kUsbCancelled, 0) != Success) return;
  }
  TakeAndStart(state, receive);
}

}  // namespace

void UsbReceiveComplete(UsbServerState* state, uint32_t length) { Complete(state, true, length); }
void UsbTransmitComplete(UsbServerState* state, uint32_t length) { Complete(state, false, length); }

void CancelPendingTransfers(UsbServerState* state) {
  Cancel(state, true);
  Cancel(state, false);
}

void ResumeInterfaceTransfers(UsbServerState* state) {
  if (!state->Interface.Owner) return;
  Resume(state, true);
  Resume(state, false);
}

Error NotifyUsbLinkState(UsbServerState* state, uint32_t enabled) {
  Object connection = state->Interface.Notification;
  if (!connection) return Success;
  uint8_t* page = GetTaskReplyPage();
  if (!page) return MemoryAllocationFailed;
  MessageBuffer list[3 + kReplyEntries];
  list[0] = MessageBuffer{kBufferValue, kUsbLinkStateRequest, 1, 0};
  list[1] = MessageBuffer{kBufferValue | kBufferLastInput, enabled, 0, 0};
  list[2] = MessageBuffer{kBufferValue, 0, 0, 0};
  for (uint32_t i = 0; i < kReplyEntries; i++)
    list[3 + i] = MessageBuffer{kBufferReceiveAny, uint32_t(uintptr_t(page)), kReplyPageBytes, 0};
  list[2 + kReplyEntries].Flags |= kBufferLast;
  // The server's only task must not wait on a module that does not take the notice.
  Error error = SendWithTimeout(connection, list, &kUsbNotifyBound);
  if (error != Success) return error;
  return Error(list[2].Address);
}

// ---- the service's handlers ------------------------------------------------------------------

Error UsbClientConnected(ClientManager* manager, ManagedClient* client) {
  uint32_t state = 0;
  Error error = GetManagerUserData(manager, &state);
  if (error != Success) return error;
  return SetClientUserData(client, state);
}

namespace {

void DropClient(ManagedClient* client) {
  uint32_t word = 0;
  if (GetClientUserData(client, &word) != Success || !word) return;
  auto* state = reinterpret_cast<UsbServerState*>(uintptr_t(word));
  if (state->Interface.Owner == client) CloseUsbInterface(state);
}

}  // namespace

Error UsbClientDisconnected(ClientManager*, ManagedClient* client) {
  DropClient(client);
  return Success;
}

uint32_t UsbClientClosed(ReceiveCallback*, uint32_t user_data, uint32_t, uint32_t) {
  DropClient(reinterpret_cast<ManagedClient*>(uintptr_t(user_data)));
  return 0;
}

uint32_t RearmUsbClient(ReceiveCallback*, uint32_t user_data, uint32_t, uint32_t) {
  ResetManagedClientList(reinterpret_cast<ManagedClient*>(uintptr_t(user_data)));
  return 0;
}

namespace {

void StatusReply(MessageBuffer& entry, Error status) {
  entry = MessageBuffer{kBufferLast | kBufferValue, uint32_t(status), 0, 0};
}

bool ValueEntry(const MessageBuffer& entry) {
  return (entry.Flags & kBufferTypeMask) == kBufferValue && entry.Transferred;
}

Object ObjectEntry(const MessageBuffer& entry) {
  uint32_t type = entry.Flags & kBufferTypeMask;
  if ((type != kBufferObjectMoved && type != kBufferObjectByHandle) || !entry.Transferred) return 0;
  return entry.Address;
}

template <typename Record>
Record* DataEntry(const MessageBuffer& entry) {
  if ((entry.Flags & kBufferTypeMask) != kBufferData || entry.Transferred < sizeof(Record) ||
      entry.Length < sizeof(Record))
    return nullptr;
  return reinterpret_cast<Record*>(uintptr_t(entry.Address));
}

MessageBuffer HandleEntry(Object object, bool last) {
  uint32_t flags = last ? kBufferLast : 0u;
  if (!object) return MessageBuffer{flags | kBufferValue, 0, 0, 0};
  return MessageBuffer{flags | kBufferObjectByHandle, object, 0, 0};
}

}  // namespace

uint32_t DispatchUsbServiceRequest(ReceiveCallback*, uint32_t user_data, uint32_t status,
                                   uint32_t) {
  auto* client = reinterpret_cast<ManagedClient*>(uintptr_t(user_data));
  if (!client) return 1;
  MessageBuffer* list = client->List;
  if (Error(status) != WaitingForAReply) {
    ResetManagedClientList(client);
    return 1;
  }
  uint32_t word = 0;
  GetClientUserData(client, &word);
  auto* state = reinterpret_cast<UsbServerState*>(uintptr_t(word));
  if (!state) {
    ResetManagedClientList(client);
    return 1;
  }
  uint32_t type = list[0].Flags & kBufferTypeMask;
  uint32_t code = 0xffffffffu;
  if (type == kBufferData && list[0].Transferred >= 4)
    code = *reinterpret_cast<const uint32_t*>(uintptr_t(list[0].Address));
  else if (type == kBufferValue && list[0].Transferred)
    code = list[0].Address;
  switch (code) {
    case kUsbOpenRequest: {
      auto* record = DataEntry<UsbOpenRecord>(list[0]);
      Object notification = ObjectEntry(list[1]);
      if (!record) {
        if (notification) CloseObject(notification);
        break;
      }
      Object rx = 0, tx = 0;
      Error error = OpenUsbInterface(state, client, record, notification, &rx, &tx);
      if (error != Success && notification && state->Interface.Notification != notification)
        CloseObject(notification);
      record->Status = uint32_t(error);
      list[2] = MessageBuffer{kBufferData, uint32_t(uintptr_t(record)), sizeof(UsbOpenRecord), 0};
      list[3] = HandleEntry(rx, false);
      list[4] = HandleEntry(tx, true);
      break;
    }
    case kUsbBindRequest: {
      auto* record = DataEntry<UsbBindRecord>(list[0]);
      Object region = ObjectEntry(list[1]);
      if (!record) {
        if (region) CloseObject(region);
        break;
      }
      record->Status = uint32_t(BindBufferSlot(state, record->Interface, record->Slot, region));
      list[2] = MessageBuffer{kBufferData | kBufferLast, uint32_t(uintptr_t(record)),
                              sizeof(UsbBindRecord), 0};
      break;
    }
    case kUsbReleaseRequest:
      if (!ValueEntry(list[1])) {
        StatusReply(list[2], ArgumentError);
        break;
      }
      StatusReply(list[2], ReleaseBufferSlot(state, list[1].Address, list[1].Length));
      break;
    case kUsbReceiveRequest:
    case kUsbTransmitRequest: {
      if (!ValueEntry(list[1]) || !ValueEntry(list[2])) {
        StatusReply(list[3], ArgumentError);
        break;
      }
      Error error = code == kUsbReceiveRequest
                        ? QueueReceive(state, list[1].Address, list[1].Length, list[2].Address,
                                       int32_t(list[2].Length))
                        : QueueTransmit(state, list[1].Address, list[1].Length, list[2].Address,
                                        int32_t(list[2].Length));
      StatusReply(list[3], error);
      break;
    }
    default:
      break;
  }
  return 0;
}

const ClientManagerDescriptor UsbServiceDescriptor = {
    kUsbServiceName,
    kUsbServicePassword,
    kUsbServiceId,
    kUsbServiceEntries,
    {UsbClientConnected,
     UsbClientDisconnected,
     {UsbClientClosed, nullptr, RearmUsbClient, DispatchUsbServiceRequest}}};
