// The USB server's client of the "USBDeviceController" IODevice: endpoint configuration,
// transfers of any length out of or into MemoryRegions and server buffers (cut into device
// transfers and bounced through a page where the kernel cannot reach the memory), the
// translation of the device's event records, and the endpoint-0 control state machine with
// its table of setup-request handlers.
#pragma once

#include <stdint.h>

#include "kernel/objects/types.h"
#include "oslib/locks/task_mutex.h"
#include "oslib/services/callback_service.h"

constexpr uint32_t kUdcEndpoints = 16;

// The device's register numbers.
enum UdcRegister : uint32_t {
  kUdcAddress = 1,
  kUdcBusPower = 2,
  kUdcConnected = 3,
  kUdcInfo4 = 4,
  kUdcInfo5 = 5,
  kUdcInfo6 = 6,
  kUdcStallControl = 8,
  kUdcHaltIn = 9,
  kUdcHaltOut = 10,
  kUdcClearHaltIn = 11,
  kUdcClearHaltOut = 12,
  kUdcAbortIn = 13,
  kUdcAbortOut = 14,
  kUdcFrameNumber = 0x11,
  kUdcFullSpeed = 0x12,
  kUdcControlPacketSize = 0x13,
  kUdcEndpointCount = 0x14,
  kUdcLastConfigured = 0x15,
  kUdcTestMode = 0x18,
};

// The device's status numbers: 1 configures an endpoint, 2 reads the next event.
constexpr uint32_t kUdcConfigureStatus = 1, kUdcEventStatus = 2;

// An event record as the device gives it (status 2): four words {type, flags, length, id}.
constexpr uint32_t kUdcEventBytes = 16;
enum UdcEventType : uint32_t {
  kUdcEventNone = 0,
  kUdcEventOutDone = 1,
  kUdcEventInDone = 2,
  kUdcEventOutEnded = 13,
  kUdcEventInEnded = 14,
  kUdcEventBus = 19,
};
constexpr uint32_t kUdcEventFlagSetup = 2, kUdcEventFlagChip = 1, kUdcEventFlagEarly = 2;
constexpr uint32_t kUdcBusReset = 0, kUdcBusSuspend = 1, kUdcBusResume = 2;

// An endpoint configuration (status 1): 24 bytes, native like every in-memory record.
struct UdcEndpointConfig {
  int16_t Endpoint;  // 1 to 15, or -1 for any free endpoint
  uint16_t Reserved0;
  uint32_t Direction;  // 0 IN, 1 OUT
  uint32_t Type;       // 0 to 3 the USB endpoint type, 4 unconfigure
  uint16_t MaximumPacketSize;
  uint16_t Reserved1;
  uint32_t Reserved2;
  uint8_t Reserved3[4];
};
static_assert(sizeof(UdcEndpointConfig) == 24);
constexpr uint32_t kUdcDirectionIn = 0, kUdcDirectionOut = 1;
constexpr uint32_t kUdcTypeControl = 0, kUdcTypeBulk = 2, kUdcTypeUnconfigure = 4;

// Read and Write flags of the device: bit 0 ends an OUT transfer on a short packet or owes an
// IN transfer its zero-length packet; bit 1 sends one zero-length packet.
constexpr uint32_t kUdcFlagShort = 1, kUdcFlagZeroLength = 2;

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
Error TranslateUdcEvent(UdcClient* client, const uint8_t record[kUdcEventBytes],
                        UdcClientEvent* event);
uint32_t DrainUdcEvents(ReceiveCallback* callback, uint32_t user_data, uint32_t, uint32_t);
