// The USB transfer service: program modules open the server's one interface on their private
// connection, bind MemoryRegions of their own to numbered slots and queue receives and
// transmits that name a slot, an offset and a length.  One request of each direction runs at a
// time, straight into or out of the module's region; when it ends a 16-byte completion record
// is written into the region at the request's offset and the direction's semaphore released.
#pragma once

#include <stdint.h>

#include "bsp/usb_server/client_manager.h"
#include "kernel/objects/types.h"

struct UsbServerState;

struct UsbBufferSlot {
  Object Region;  // 0: free
  uint32_t First;
  uint32_t Last;
};

struct UsbQueueEntry {
  UsbBufferSlot* Slot;  // 0: a free entry
  uint32_t Offset;
  int32_t Length;
};

// Written into the module's region (native words, as every record two AddressSpaces of this
// machine share): where the data begin (receive: offset + 16;
// transmit: 0), the bytes transferred, 0 completed or 1 cancelled, and a reserved word.
struct UsbCompletionRecord {
  uint32_t DataOffset;
  uint32_t Length;
  uint32_t Status;
  uint32_t Reserved;
};
static_assert(sizeof(UsbCompletionRecord) == 16);
constexpr uint32_t kUsbCompletionBytes = 16;
constexpr uint32_t kUsbCompleted = 0, kUsbCancelled = 1;

struct UsbRequestQueue {
  UsbQueueEntry* Entries;
  uint32_t Capacity;
  uint32_t Tail;
  uint32_t Head;
  UsbQueueEntry* Pending;
  UsbCompletionRecord Completion;
  Object Semaphore;
};

struct UsbInterface {
  UsbBufferSlot* Slots;
  uint32_t SlotCount;
  UsbRequestQueue Transmit;
  UsbRequestQueue Receive;
  ManagedClient* Owner;
  uint32_t InEndpoint;
  uint32_t OutEndpoint;
  uint32_t Configured;
  uint32_t ZeroLength;
  Object Notification;
};

// Request 0's record (32 bytes) and request 1's (16 bytes), native words.
struct UsbOpenRecord {
  uint32_t Code, Status, Interface, ReceiveCapacity, WantReceiveSemaphore, TransmitCapacity,
      WantTransmitSemaphore, SlotCount;
};
static_assert(sizeof(UsbOpenRecord) == 32);
struct UsbBindRecord {
  uint32_t Code, Status, Interface, Slot;
};
static_assert(sizeof(UsbBindRecord) == 16);

enum UsbServiceRequest : uint32_t {
  kUsbOpenRequest = 0,
  kUsbBindRequest = 1,
  kUsbReleaseRequest = 2,
  kUsbReceiveRequest = 3,
  kUsbTransmitRequest = 4,
  kUsbLinkStateRequest = 11,
};

// The service as the client manager publishes it.  Program modules know its name and password.
constexpr const char* kUsbServiceName = "usb_server_connection3";
constexpr const char* kUsbServicePassword = "elm_garnet_sunbeams9";
extern const ClientManagerDescriptor UsbServiceDescriptor;
constexpr uint32_t kUsbServiceEntries = 7;
constexpr uint32_t kUsbServiceId = 0x8794E;

// The requests, as the dispatcher runs them for the calling client.
Error OpenUsbInterface(UsbServerState* state, ManagedClient* client, const UsbOpenRecord* record,
                       Object notification, Object* receive_semaphore, Object* transmit_semaphore);
Error BindBufferSlot(UsbServerState* state, uint32_t interface, uint32_t slot, Object region);
Error ReleaseBufferSlot(UsbServerState* state, uint32_t interface, uint32_t slot);
Error QueueReceive(UsbServerState* state, uint32_t interface, uint32_t slot, uint32_t offset,
                   int32_t length);
Error QueueTransmit(UsbServerState* state, uint32_t interface, uint32_t slot, uint32_t offset,
                    int32_t length);
void CloseUsbInterface(UsbServerState* state);

// For the server: the ends of running requests, suspend and loss of power, configuration.
void UsbReceiveComplete(UsbServerState* state, uint32_t length);
void UsbTransmitComplete(UsbServerState* state, uint32_t length);
void CancelPendingTransfers(UsbServerState* state);
void ResumeInterfaceTransfers(UsbServerState* state);
Error NotifyUsbLinkState(UsbServerState* state, uint32_t enabled);

// The service's handlers.
Error UsbClientConnected(ClientManager* manager, ManagedClient* client);
Error UsbClientDisconnected(ClientManager* manager, ManagedClient* client);
uint32_t UsbClientClosed(ReceiveCallback* callback, uint32_t user_data, uint32_t, uint32_t);
uint32_t RearmUsbClient(ReceiveCallback* callback, uint32_t user_data, uint32_t, uint32_t);
uint32_t DispatchUsbServiceRequest(ReceiveCallback* callback, uint32_t user_data, uint32_t status,
                                   uint32_t);

// How long a link-state notice waits for a module to take it.
constexpr Time kUsbNotifyBound = {1, 0};
