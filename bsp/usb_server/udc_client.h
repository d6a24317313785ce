// The USB server's client of the "USBDeviceController" IODevice: endpoint configuration,
// transfers of any length out of or into MemoryRegions and server buffers (cut into device
// transfers and bounced through a page where the kernel cannot reach the memory), the
// translation of the device's event records, and the endpoint-0 control state machine with
// its table of setup-request handlers.
#pragma once

#include <stdint.h>

#include "bsp/usb/usb_device_controller.h"
#include "kernel/objects/types.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/services/callback_service.h"

// The UdcEvent flag a chip sets for requests it has answered itself (the Net2272 never does).
constexpr uint32_t kUdcEventFlagChip = 1;

struct UdcTransferRequest {
  uint32_t Direction;  // 1 receive (OUT), 0 transmit (IN)
  uint32_t New;
  Object Region;  // the endpoint's page for paged transfers; 0 for the server's memory
  uint32_t Address;
  uint32_t Window;  // paged transfers: the offset of the data the page holds now
  uint32_t Progress;
  uint32_t Total;
  uint32_t Chunk;
  uint32_t KernelFlags;
  uint32_t EndOnShort;
  uint8_t* LocalBuffer;
};
constexpr uint32_t kUdcReceive = 1, kUdcTransmit = 0;

struct UdcClientEndpoint {
  uint32_t Number;
  Object Page;
  Object PageMapping;
  uint32_t PageLocal;
  uint32_t PageSize;
  uint32_t PageFirst;
  UdcTransferRequest Request;
  uint32_t Parked;
};

enum UdcClientEventType : uint32_t {
  kUdcClientNone = 0,
  kUdcClientReceived = 1,
  kUdcClientTransmitted = 2,
  kUdcClientReceiveFailed = 3,
  kUdcClientTransmitFailed = 4,
  kUdcClientBusReset = 5,
  kUdcClientSuspend = 6,
  kUdcClientResume = 7,
};

struct UdcClientEvent {
  uint32_t Type;
  uint32_t Endpoint;
  uint32_t Length;
  uint8_t* Data;
  uint32_t Region;
  uint32_t Address;
  uint32_t Setup;
  uint32_t ChipFlag;
};

// A setup packet as it arrives (two-byte fields little-endian on the wire).
struct SetupPacket {
  uint8_t RequestType;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Length;
};
SetupPacket ParseSetupPacket(const uint8_t bytes[8]);

struct UdcClient;
typedef Error (*SetupHandler)(UdcClient* client, UdcClientEvent* event, const SetupPacket* setup);
typedef void (*UdcEventHandler)(UdcClient* client, UdcClientEvent* event);

// A handler's registration: direction 0 device-to-host, 1 host-to-device, 2 either; type 0
// standard, 1 class, 2 vendor, 3 reserved, 4 any; recipient 0 device, 1 interface, 2
// endpoint, 3 other, 4 any; request 0 to 255 or -1 for any.
struct SetupHandlerRecord {
  uint32_t Direction;
  uint32_t Type;
  uint32_t Recipient;
  int32_t Request;
  SetupHandler Handler;
};
constexpr uint32_t kSetupAny = 4, kSetupEither = 2;

struct SetupHandlerEntry {
  uint8_t TypeMask, TypeValue, RequestMask, RequestValue;
  SetupHandler Handler;
  SetupHandlerEntry* Next;
};

struct UdcClient {
  Object Device;
  TaskMutex* Lock;
  uint32_t MaximumLocalChunk;
  uint32_t ShortTermination;
  UdcClientEndpoint In[kUdcEndpoints];
  UdcClientEndpoint Out[kUdcEndpoints];
  uint32_t UserData;
  Object PagePool;
  uint32_t PagePoolToProcure;
  UdcEventHandler EventHandler;
  ReceiveCallback* Watch;
  // The control state.
  uint32_t PendingAddress;
  uint32_t CurrentConfiguration;
  int32_t PendingConfiguration;
  uint32_t StatusIn;  // 1: the status stage is IN
  uint32_t WaitingForSetup;
  uint32_t StatusStarted;
  uint32_t StatusDeferred;
  uint32_t ControlDataActive;
  uint32_t RemoteWakeup;
  uint32_t PendingTestMode;  // the selector SET_FEATURE(TEST_MODE) enters after its status stage
  SetupHandlerEntry* Handlers;
  uint8_t Reply[2];
};

Error OpenUdcClient(UdcClient** client, Object device, uint32_t user_data);
Error RegisterSetupHandler(UdcClient* client, const SetupHandlerRecord* record);
Error WatchUdcEvents(UdcClient* client, CallbackService* service, ReceiveCallback** callback,
                     UdcEventHandler handler);
Error StartUdcClient(UdcClient* client);
Error ConfigureUdcEndpoint(UdcClient* client, UdcEndpointConfig* config);
Error AbortUdcReceive(UdcClient* client, uint32_t endpoint);
Error AbortUdcTransmit(UdcClient* client, uint32_t endpoint);
Error SetUdcConnected(UdcClient* client, uint32_t on);
Error ReadControlPacketSize(UdcClient* client, uint32_t* size);
Error ReadBusPower(UdcClient* client, uint32_t* present);
// 0 high speed, 1 full speed, 2 low speed.
Error ReadBusSpeed(UdcClient* client, uint32_t* speed);
Error GetUdcClientUserData(UdcClient* client, uint32_t* value);

Error ReceiveIntoRegion(UdcClient* client, uint32_t endpoint, Object region, uint32_t address,
                        uint32_t length);
Error TransmitFromRegion(UdcClient* client, uint32_t endpoint, Object region, uint32_t address,
                         uint32_t length);
Error ReceiveIntoBuffer(UdcClient* client, uint32_t endpoint, uint8_t* buffer, uint32_t length,
                        uint32_t end_on_short);
Error TransmitFromBuffer(UdcClient* client, uint32_t endpoint, const uint8_t* buffer,
                         uint32_t length, uint32_t end_on_short);
// The forms that take the one-shot end-on-short flag.
Error ReceiveIntoBuffer(UdcClient* client, uint32_t endpoint, uint8_t* buffer, uint32_t length);
Error TransmitFromBuffer(UdcClient* client, uint32_t endpoint, const uint8_t* buffer,
                         uint32_t length);
Error RequestShortTermination(UdcClient* client);

Error CompleteControlRequest(UdcClient* client);
Error StallControlRequest(UdcClient* client);

// The event drain's steps, for the receive callback and for tests.
Error ReadUdcClientEvent(UdcClient* client, UdcClientEvent* event);
Error TranslateUdcEvent(UdcClient* client, const uint8_t record[sizeof(UdcEvent)],
                        UdcClientEvent* event);
uint32_t DrainUdcEvents(ReceiveCallback* callback, uint32_t user_data, uint32_t, uint32_t);
