// The controller client: transfers cut into device transfers, the bounce pages, the event
// translation and drain, and the endpoint-0 control state machine with its standard handlers.
#include "bsp/usb_server/udc_client.h"

#include <string.h>

#include "bsp/usb_server/usb_server_port.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"

namespace {

constexpr const char* kPagePoolName = "__qrv_UDC_pages";
constexpr uint32_t kSetupBytes = 8;
// Old events are read away at open; a device that never runs dry is not read for ever.
constexpr uint32_t kMostStaleEvents = 64;

// The standard requests.
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5,
                  kGetConfiguration = 8, kSetConfiguration = 9;
constexpr uint16_t kEndpointHalt = 0, kDeviceRemoteWakeup = 1, kTestMode = 2;

// The device's event records are in-memory records of this machine: native words.
uint32_t LoadWord(const uint8_t* at) {
  uint32_t word;
  memcpy(&word, at, sizeof word);
  return word;
}

struct Locked {
  explicit Locked(UdcClient* c) : client(c) { LockTaskMutex(client->Lock); }
  ~Locked() { UnlockTaskMutex(client->Lock); }
  UdcClient* client;
};

UdcClientEndpoint* EndpointOf(UdcClient* client, uint32_t endpoint, bool receive) {
  return receive ? &client->Out[endpoint] : &client->In[endpoint];
}

bool Paged(const UdcClientEndpoint* ep, const UdcTransferRequest* request) {
  return ep->Page && request->Region == ep->Page;
}

void ResetControlState(UdcClient* client) {
  client->PendingAddress = 0;
  client->CurrentConfiguration = 0;
  client->PendingConfiguration = -1;
  client->StatusIn = 1;
  client->WaitingForSetup = 0;
  client->StatusStarted = 0;
  client->StatusDeferred = 0;
  client->ControlDataActive = 0;
  client->PendingTestMode = 0;
}

Error EnsureEndpointPage(UdcClient* client, UdcClientEndpoint* ep) {
  if (ep->Page) return Success;
  Object page = 0;
  Error error = AllocatePageRegion(OwnAddressSpace(), &page);
  if (error != Success) return error;
  if (client->PagePoolToProcure) {
    client->PagePoolToProcure = 0;
    Object pool = 0;
    if (ProcureResource(&pool, kPagePoolName, nullptr) == Success) client->PagePool = pool;
  }
  uint32_t first = 0, last = 0;
  error = GetMemoryRegionAddresses(page, &first, &last);
  if (error != Success) {
    CloseObject(page);
    return error;
  }
  uint32_t size = last - first + 1;
  if (client->PagePool) {
    // Pages the kernel can reach for the device: a piece of the pool in place of the fresh one.
    Error back = ReturnMemoryRegionToAddressSpace(OwnAddressSpace(), page);
    if (back != Success && back != PageIsWrongSize && back != NotAlignedOnAPageBoundary)
      CloseObject(page);
    page = 0;
    error = SplitMemoryRegion(client->PagePool, size, &page);
    if (error != Success) return error;
    error = GetMemoryRegionAddresses(page, &first, &last);
    if (error != Success) {
      CloseObject(page);
      return error;
    }
  }
  uint32_t local = first;
  Object mapping = 0;
  MemoryPool* pool = UsbMemoryPool();
  if (pool) {
    error = MapMemory(pool, page, &mapping, &local, nullptr);
    if (error != Success) {
      CloseObject(page);
      return error;
    }
  }
  ep->Page = page;
  ep->PageMapping = mapping;
  ep->PageLocal = local;
  ep->PageSize = size;
  ep->PageFirst = first;
  return Success;
}

Error MaximumLocalChunk(UdcClient* client, uint32_t page_size, uint32_t* chunk) {
  if (!client->MaximumLocalChunk) {
    uint32_t endpoints = 0;
    if (ReadIODeviceRegister(client->Device, UdcRegister::EndpointCount, &endpoints) != Success)
      return OperationNotImplemented;
    if (endpoints <= 2) return OperationNotImplemented;
    client->MaximumLocalChunk = (endpoints - 2) * page_size;
  }
  *chunk = client->MaximumLocalChunk;
  return Success;
}

Error StartTransferChunk(UdcClient* client, UdcClientEndpoint* ep, UdcTransferRequest* request) {
  bool receive = request->Direction == kUdcReceive;
  bool paged = Paged(ep, request);
  if (paged) {
    if (receive && !request->LocalBuffer && request->Total > ep->PageSize) return LengthTooLarge;
    if (request->New) request->Window = receive ? 0 : uint32_t(0) - ep->PageSize;
    if (!receive && request->Progress == request->Window + ep->PageSize) {
      request->Window += ep->PageSize;
      uint32_t left = request->Total - request->Window;
      uint32_t piece = left < ep->PageSize ? left : ep->PageSize;
      if (request->LocalBuffer && piece)
        memcpy(reinterpret_cast<void*>(uintptr_t(ep->PageLocal)),
               request->LocalBuffer + request->Window, piece);
    }
  }
  uint32_t address = request->Address + request->Progress - request->Window;
  uint32_t length = request->Total - request->Progress;
  if (paged) {
    uint32_t held = request->Window + ep->PageSize - request->Progress;
    if (length > held) length = held;
  } else if (!request->Region) {
    uint32_t most = 0;
    Error error = MaximumLocalChunk(client, kPageSize, &most);
    if (error != Success) return error;
    if (length > most) length = most;
  }
  uint32_t flags = 0;
  // Bit 0 is the same for both directions: end on a short packet, or owe the zero-length one.
  if (request->EndOnShort && (receive || request->Progress + length == request->Total))
    flags |= receive ? kUdcReadEndOnShortPacket : kUdcWriteZeroLengthWhenExact;
  uint32_t device_length = length;
  if (!receive && length == 0) {
    flags |= kUdcWriteZeroLengthOnly;
    device_length = 1;
  }
  request->Chunk = length;
  request->KernelFlags = flags;
  Error error;
  if (request->Region) {
    error = receive ? ReadIODeviceToMemoryRegion(client->Device, flags, ep->Number, request->Region,
                                                 address, device_length)
                    : WriteIODeviceFromMemoryRegion(client->Device, flags, ep->Number,
                                                    request->Region, address, device_length);
  } else {
    MessageBuffer list[1] = {{0x81, address, device_length, 0}};
    error = receive ? ReadIODevice(client->Device, flags, ep->Number, uint32_t(uintptr_t(list)))
                    : WriteIODevice(client->Device, flags, ep->Number, uint32_t(uintptr_t(list)));
  }
  if (error == Success || error == UserSuspended) request->New = 0;
  return error;
}

// The common path of every transfer.  The one-shot end-on-short flag (and the lock level it
// holds) is taken first, so that a refused transfer gives both back as well.
Error StartTransfer(UdcClient* client, uint32_t endpoint, bool receive, bool paged, Object region,
                    uint32_t address, uint8_t* buffer, uint32_t length, int32_t end_on_short) {
  LockTaskMutex(client->Lock);
  uint32_t one_shot = client->ShortTermination;
  uint32_t levels = 1;
  if (end_on_short < 0) {
    client->ShortTermination = 0;
    levels += one_shot;
    end_on_short = int32_t(one_shot);
  }
  Error error = Success;
  if (endpoint >= kUdcEndpoints)
    error = IllegalBlockNumber;
  else if (!paged && address == 0)
    error = IllegalAddress;
  else if (receive && length == 0)
    error = IllegalLength;
  if (!receive && length == 0) end_on_short = 1;
  UdcClientEndpoint* ep = error == Success ? EndpointOf(client, endpoint, receive) : nullptr;
  if (error == Success && paged) {
    error = EnsureEndpointPage(client, ep);
    if (error == Success) {
      region = ep->Page;
      address = ep->PageFirst;
    }
  }
  if (error == Success) {
    UdcTransferRequest request = {};
    request.Direction = receive ? kUdcReceive : kUdcTransmit;
    request.New = 1;
    request.Region = region;
    request.Address = address;
    request.Total = length;
    request.EndOnShort = uint32_t(end_on_short);
    request.LocalBuffer = paged ? buffer : nullptr;
    error = StartTransferChunk(client, ep, &request);
    if (error == Success || error == UserSuspended) {
      ep->Request = request;
      if (endpoint == 0) client->ControlDataActive = 1;
      if (error == UserSuspended) {
        ep->Parked = 1;
        error = Success;
      }
    }
  }
  while (levels--) UnlockTaskMutex(client->Lock);
  return error;
}

Error WriteRegister(UdcClient* client, uint32_t number, uint32_t value) {
  return WriteIODeviceRegister(client->Device, number, value);
}

Error WaitForSetup(UdcClient* client) {
  Error error = StartTransfer(client, 0, true, true, 0, 0, nullptr, kSetupBytes, -1);
  if (error == Success) client->WaitingForSetup = 1;
  return error;
}

Error FinishStatusStage(UdcClient* client) {
  client->StatusStarted = 0;
  Error error = Success;
  if (client->PendingAddress) {
    error = WriteRegister(client, UdcRegister::Address, client->PendingAddress);
    client->PendingAddress = 0;
  }
  // A test mode ends every other use of the bus, so it is entered only once the host has its
  // status stage.
  if (client->PendingTestMode) {
    Error entered = WriteRegister(client, UdcRegister::TestMode, client->PendingTestMode);
    client->PendingTestMode = 0;
    if (error == Success) error = entered;
  }
  return error;
}

// ---- standard handlers -----------------------------------------------------------------------

Error HandleSetAddress(UdcClient* client, UdcClientEvent*, const SetupPacket* setup) {
  if (setup->Value > 127) return StallControlRequest(client);
  client->PendingAddress = setup->Value;
  return CompleteControlRequest(client);
}

Error HandleGetStatus(UdcClient* client, UdcClientEvent*, const SetupPacket* setup) {
  if (setup->Length != 2) return StallControlRequest(client);
  switch (setup->RequestType & 0x1F) {
    case 0:
      client->Reply[0] = uint8_t(1 | (client->RemoteWakeup ? 2 : 0));
      client->Reply[1] = 0;
      break;
    case 1:
    case 2:
      client->Reply[0] = client->Reply[1] = 0;
      break;
    default:
      return StallControlRequest(client);
  }
  Error error = TransmitFromBuffer(client, 0, client->Reply, 2, 0);
  if (error != Success) return StallControlRequest(client);
  return CompleteControlRequest(client);
}

Error HandleClearFeature(UdcClient* client, UdcClientEvent*, const SetupPacket* setup) {
  uint32_t recipient = setup->RequestType & 0x1F;
  if (recipient == 0 && setup->Value == kDeviceRemoteWakeup) {
    client->RemoteWakeup = 0;
    return CompleteControlRequest(client);
  }
  if (recipient == 2 && setup->Value == kEndpointHalt) {
    uint32_t endpoint = setup->Index & 0x0F;
    bool in = (setup->Index & 0x80) != 0;
    Error error =
        WriteRegister(client, in ? UdcRegister::ClearHaltIn : UdcRegister::ClearHaltOut, endpoint);
    UdcClientEndpoint* ep = EndpointOf(client, endpoint, !in);
    if (error == Success && ep->Parked) {
      Locked lock(client);
      error = StartTransferChunk(client, ep, &ep->Request);
      if (error == Success) ep->Parked = 0;
    }
    // A halt that stays must not look cleared to the host.
    if (error != Success) return StallControlRequest(client);
    return CompleteControlRequest(client);
  }
  return StallControlRequest(client);
}

Error HandleSetFeature(UdcClient* client, UdcClientEvent*, const SetupPacket* setup) {
  if ((setup->RequestType & 0x1F) != 0) return StallControlRequest(client);
  if (setup->Value == kDeviceRemoteWakeup) {
    client->RemoteWakeup = 1;
    return CompleteControlRequest(client);
  }
  uint32_t selector = setup->Index >> 8;
  if (setup->Value == kTestMode && selector >= 1 && selector <= 5) {
    client->PendingTestMode = selector;
    return CompleteControlRequest(client);
  }
  return StallControlRequest(client);
}

Error HandleGetConfiguration(UdcClient* client, UdcClientEvent*, const SetupPacket*) {
  client->Reply[0] = uint8_t(client->CurrentConfiguration);
  Error error = TransmitFromBuffer(client, 0, client->Reply, 1, 0);
  if (error != Success) return StallControlRequest(client);
  return CompleteControlRequest(client);
}

const SetupHandlerRecord kStandardHandlers[] = {
    {1, 0, 0, kSetAddress, HandleSetAddress},
    {0, 0, kSetupAny, kGetStatus, HandleGetStatus},
    {1, 0, kSetupAny, kClearFeature, HandleClearFeature},
    {1, 0, kSetupAny, kSetFeature, HandleSetFeature},
    {0, 0, 0, kGetConfiguration, HandleGetConfiguration},
};

// ---- the control state machine ---------------------------------------------------------------

void DispatchSetup(UdcClient* client, UdcClientEvent* event) {
  client->WaitingForSetup = 0;
  client->StatusStarted = 0;
  event->Type = kUdcClientNone;
  if (event->Length != kSetupBytes) {
    StallControlRequest(client);
    return;
  }
  uint8_t bytes[kSetupBytes];
  if (event->Data) {
    memcpy(bytes, event->Data, kSetupBytes);
  } else if (event->Region &&
             ReadMemoryRegion(event->Region, event->Address, uint32_t(uintptr_t(bytes)),
                              kSetupBytes) != Success) {
    StallControlRequest(client);
    return;
  }
  SetupPacket setup = ParseSetupPacket(bytes);
  client->StatusIn = (setup.Length == 0 || !(setup.RequestType & 0x80)) ? 1 : 0;
  if (setup.RequestType == 0 && setup.Request == kSetConfiguration)
    client->PendingConfiguration = int32_t(setup.Value & 0xFF);
  if (event->ChipFlag) {
    // A chip that answers some requests itself: those only wait for the next setup packet.
    switch (setup.Request) {
      case 0:
      case 1:
      case 3:
      case 5:
      case 8:
      case 10:
      case 12:
        WaitForSetup(client);
        return;
      case 6:
      case 7:
      case 9:
      case 11:
        WaitForSetup(client);
        break;
      default:
        break;
    }
  }
  for (SetupHandlerEntry* e = client->Handlers; e; e = e->Next) {
    if ((setup.RequestType & e->TypeMask) == e->TypeValue &&
        (setup.Request & e->RequestMask) == e->RequestValue) {
      e->Handler(client, event, &setup);
      return;
    }
  }
  StallControlRequest(client);
}

void HandleControlEvent(UdcClient* client, UdcClientEvent* event) {
  client->ControlDataActive = 0;
  bool failed = event->Type == kUdcClientReceiveFailed || event->Type == kUdcClientTransmitFailed;
  if (event->Setup && !failed) {
    client->StatusDeferred = 0;
    if (client->StatusStarted) FinishStatusStage(client);
    DispatchSetup(client, event);
    return;
  }
  if (client->WaitingForSetup) {
    WriteConsoleString(
        "USB Device Controller: Warning: Received a regular packet while waiting for\n"
        "        a setup packet.  Trying to recover.\n");
    event->Type = kUdcClientNone;
    client->StatusStarted = client->WaitingForSetup = 0;
    WaitForSetup(client);
    return;
  }
  if (failed) {
    event->Type = kUdcClientNone;
    client->StatusStarted = client->WaitingForSetup = 0;
    WaitForSetup(client);
    return;
  }
  if (client->StatusStarted) {
    event->Type = kUdcClientNone;
    // The next setup packet is waited for whatever the address write answered.
    FinishStatusStage(client);
    WaitForSetup(client);
    return;
  }
  if (client->StatusDeferred) {
    client->StatusDeferred = 0;
    event->Type = kUdcClientNone;
    CompleteControlRequest(client);
  }
}

uint32_t WatchError(ReceiveCallback*, uint32_t, uint32_t, uint32_t) { return 1; }
const ReceiveCallbackOps kWatchOps = {nullptr, nullptr, DrainUdcEvents, WatchError};

}  // namespace

// ---- operations ------------------------------------------------------------------------------

SetupPacket ParseSetupPacket(const uint8_t b[8]) {
  return SetupPacket{b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8),
                     uint16_t(b[6] | b[7] << 8)};
}

Error OpenUdcClient(UdcClient** out, Object device, uint32_t user_data) {
  auto* client = static_cast<UdcClient*>(UsbAllocateZeroed(sizeof(UdcClient)));
  if (!client) return MemoryAllocationFailed;
  Error error = CreateTaskMutex(&client->Lock);
  if (error != Success) {
    UsbFree(client);
    return error;
  }
  client->Device = device;
  client->UserData = user_data;
  client->PagePoolToProcure = 1;
  for (uint32_t i = 0; i < kUdcEndpoints; i++) client->In[i].Number = client->Out[i].Number = i;
  WriteRegister(client, UdcRegister::AbortOut, 0);
  WriteRegister(client, UdcRegister::AbortIn, 0);
  for (int16_t ep = 1; ep < int16_t(kUdcEndpoints); ep++) {
    for (uint32_t direction = 0; direction < 2; direction++) {
      UdcEndpointConfig config = {};
      config.Endpoint = ep;
      config.Direction = direction;
      config.Type = kUdcTypeUnconfigure;
      WriteIODeviceStatus(device, kUdcStatusEndpointConfig, uint32_t(uintptr_t(&config)),
                          sizeof config);
    }
  }
  for (uint32_t n = 0; n < kMostStaleEvents; n++) {
    uint8_t record[sizeof(UdcEvent)] = {};
    if (ReadIODeviceStatus(device, kUdcStatusEvent, uint32_t(uintptr_t(record)),
                           sizeof(UdcEvent)) != Success ||
        LoadWord(record) == kUdcEventNone)
      break;
  }
  WriteRegister(client, UdcRegister::Connected, 0);
  ResetControlState(client);
  for (const SetupHandlerRecord& r : kStandardHandlers) {
    error = RegisterSetupHandler(client, &r);
    if (error != Success) {
      while (client->Handlers) {
        SetupHandlerEntry* next = client->Handlers->Next;
        UsbFree(client->Handlers);
        client->Handlers = next;
      }
      DeleteTaskMutex(client->Lock);
      UsbFree(client);
      return error;
    }
  }
  *out = client;
  return Success;
}

Error RegisterSetupHandler(UdcClient* client, const SetupHandlerRecord* r) {
  uint8_t type_mask = 0, type_value = 0;
  if (r->Direction == 0)
    type_mask |= 0x80, type_value |= 0x80;
  else if (r->Direction == 1)
    type_mask |= 0x80;
  else if (r->Direction != kSetupEither)
    return Failure;
  if (r->Type < 4)
    type_mask |= 0x60, type_value |= uint8_t(r->Type << 5);
  else if (r->Type != kSetupAny)
    return Failure;
  if (r->Recipient < 4)
    type_mask |= 0x1F, type_value |= uint8_t(r->Recipient);
  else if (r->Recipient != kSetupAny)
    return Failure;
  uint8_t request_mask = 0, request_value = 0;
  if (r->Request >= 0 && r->Request <= 255)
    request_mask = 0xFF, request_value = uint8_t(r->Request);
  else if (r->Request != -1)
    return Failure;
  Locked lock(client);
  for (SetupHandlerEntry* e = client->Handlers; e; e = e->Next) {
    bool types = ((e->TypeValue ^ type_value) & e->TypeMask & type_mask) == 0;
    bool requests = ((e->RequestValue ^ request_value) & e->RequestMask & request_mask) == 0;
    if (types && requests) return AlreadyRegistered;
  }
  auto* entry = static_cast<SetupHandlerEntry*>(UsbAllocateZeroed(sizeof(SetupHandlerEntry)));
  if (!entry) return MemoryAllocationFailed;
  *entry = SetupHandlerEntry{type_mask,     type_value, request_mask,
                             request_value, r->Handler, client->Handlers};
  client->Handlers = entry;
  return Success;
}

Error WatchUdcEvents(UdcClient* client, CallbackService* service, ReceiveCallback** callback,
                     UdcEventHandler handler) {
  client->EventHandler = handler;
  ReceiveCallback* made = nullptr;
  Error error = AddReceiveCallback(service, &made, &kWatchOps, client->Device, nullptr,
                                   uint32_t(uintptr_t(client)));
  client->Watch = made;
  if (callback) *callback = made;
  return error;
}

Error StartUdcClient(UdcClient* client) {
  Locked lock(client);
  return WaitForSetup(client);
}

Error ConfigureUdcEndpoint(UdcClient* client, UdcEndpointConfig* config) {
  Locked lock(client);
  memset(config->Reserved3, 0, 3);
  Error error = WriteIODeviceStatus(client->Device, kUdcStatusEndpointConfig,
                                    uint32_t(uintptr_t(config)), sizeof *config);
  if (error != Success) return error;
  if (config->Endpoint == -1) {
    uint32_t chosen = 0;
    error = ReadIODeviceRegister(client->Device, UdcRegister::LastConfigured, &chosen);
    if (error == Success) config->Endpoint = int16_t(chosen);
  }
  return error;
}

Error AbortUdcReceive(UdcClient* client, uint32_t endpoint) {
  if (endpoint >= kUdcEndpoints) return IllegalAddress;
  Locked lock(client);
  client->Out[endpoint].Parked = 0;
  return WriteRegister(client, UdcRegister::AbortOut, endpoint);
}

Error AbortUdcTransmit(UdcClient* client, uint32_t endpoint) {
  if (endpoint >= kUdcEndpoints) return IllegalAddress;
  Locked lock(client);
  client->In[endpoint].Parked = 0;
  return WriteRegister(client, UdcRegister::AbortIn, endpoint);
}

Error SetUdcConnected(UdcClient* client, uint32_t on) {
  Locked lock(client);
  Error error = WriteRegister(client, UdcRegister::Connected, on);
  return error == IllegalRegisterNumber ? NotSupported : error;
}

Error ReadControlPacketSize(UdcClient* client, uint32_t* size) {
  return ReadIODeviceRegister(client->Device, UdcRegister::ControlPacketSize, size);
}

Error ReadBusPower(UdcClient* client, uint32_t* present) {
  uint32_t value = 0;
  Error error = ReadIODeviceRegister(client->Device, UdcRegister::BusPower, &value);
  if (error == IllegalRegisterNumber) return NotSupported;
  if (error == Success) *present = value ? 1 : 0;
  return error;
}

Error ReadBusSpeed(UdcClient* client, uint32_t* speed) {
  uint32_t value = 0;
  Error error = ReadIODeviceRegister(client->Device, UdcRegister::FullSpeed, &value);
  if (error != Success) return error;
  if (value > 2) return Failure;
  *speed = value;
  return Success;
}

Error GetUdcClientUserData(UdcClient* client, uint32_t* value) {
  if (!client || !value) return MustNotBeNULL;
  *value = client->UserData;
  return Success;
}

Error ReceiveIntoRegion(UdcClient* client, uint32_t endpoint, Object region, uint32_t address,
                        uint32_t length) {
  return StartTransfer(client, endpoint, true, false, region, address, nullptr, length, -1);
}

Error TransmitFromRegion(UdcClient* client, uint32_t endpoint, Object region, uint32_t address,
                         uint32_t length) {
  return StartTransfer(client, endpoint, false, false, region, address, nullptr, length, -1);
}

Error ReceiveIntoBuffer(UdcClient* client, uint32_t endpoint, uint8_t* buffer, uint32_t length,
                        uint32_t end_on_short) {
  return StartTransfer(client, endpoint, true, true, 0, 0, buffer, length, end_on_short ? 1 : 0);
}

Error TransmitFromBuffer(UdcClient* client, uint32_t endpoint, const uint8_t* buffer,
                         uint32_t length, uint32_t end_on_short) {
  return StartTransfer(client, endpoint, false, true, 0, 0, const_cast<uint8_t*>(buffer), length,
                       end_on_short ? 1 : 0);
}

Error ReceiveIntoBuffer(UdcClient* client, uint32_t endpoint, uint8_t* buffer, uint32_t length) {
  return StartTransfer(client, endpoint, true, true, 0, 0, buffer, length, -1);
}

Error TransmitFromBuffer(UdcClient* client, uint32_t endpoint, const uint8_t* buffer,
                         uint32_t length) {
  return StartTransfer(client, endpoint, false, true, 0, 0, const_cast<uint8_t*>(buffer), length,
                       -1);
}

Error RequestShortTermination(UdcClient* client) {
  LockTaskMutex(client->Lock);
  if (client->ShortTermination) {
    UnlockTaskMutex(client->Lock);
    return Success;
  }
  client->ShortTermination = 1;
  return Success;
}

Error CompleteControlRequest(UdcClient* client) {
  Locked lock(client);
  if (client->StatusStarted || client->StatusDeferred) return Failure;
  if (client->PendingConfiguration >= 0) {
    client->CurrentConfiguration = uint32_t(client->PendingConfiguration);
    client->PendingConfiguration = -1;
  }
  if (client->ControlDataActive) {
    client->StatusDeferred = 1;
    return Success;
  }
  Error error = client->StatusIn
                    ? StartTransfer(client, 0, false, true, 0, 0, nullptr, 0, 1)
                    : StartTransfer(client, 0, true, true, 0, 0, nullptr, kSetupBytes, 1);
  if (error == Success) {
    client->StatusStarted = 1;
    // The status stage's own transfer is no data stage.
    client->ControlDataActive = 0;
  }
  return error;
}

Error StallControlRequest(UdcClient* client) {
  Locked lock(client);
  if (client->StatusStarted || client->WaitingForSetup) return Failure;
  client->PendingConfiguration = -1;
  client->PendingAddress = 0;
  client->PendingTestMode = 0;
  Error error = WriteRegister(client, UdcRegister::StallControl, 0);
  Error waiting = WaitForSetup(client);
  return error != Success ? error : waiting;
}

Error TranslateUdcEvent(UdcClient* client, const uint8_t record[sizeof(UdcEvent)],
                        UdcClientEvent* event) {
  memset(event, 0, sizeof *event);
  uint32_t type = LoadWord(record);
  uint32_t flags = LoadWord(record + 4);
  uint32_t length = LoadWord(record + 8);
  uint32_t id = LoadWord(record + 12);
  if (type == kUdcEventBusState) {
    switch (id) {
      case kUdcBusReset:
        ResetControlState(client);
        for (uint32_t i = 0; i < kUdcEndpoints; i++)
          client->In[i].Parked = client->Out[i].Parked = 0;
        WaitForSetup(client);
        event->Type = kUdcClientBusReset;
        break;
      case kUdcBusSuspend:
        event->Type = kUdcClientSuspend;
        break;
      case kUdcBusResume:
        event->Type = kUdcClientResume;
        break;
      default:
        break;
    }
    return Success;
  }
  uint32_t endpoint = id & 0xFFFF;
  bool receive = type == kUdcEventOutComplete || type == kUdcEventOutEndedEarly;
  bool transmit = type == kUdcEventInComplete || type == kUdcEventInEndedEarly;
  if ((!receive && !transmit) || endpoint >= kUdcEndpoints) return IllegalStatusBuffer;
  UdcClientEndpoint* ep = EndpointOf(client, endpoint, receive);
  UdcTransferRequest* request = &ep->Request;
  event->Endpoint = endpoint;
  bool ended = type == kUdcEventOutEndedEarly || type == kUdcEventInEndedEarly;
  if (ended && flags == kUdcEventFlagEndedByController) {
    request->Progress += length;
    if (endpoint == 0) {
      // The controller ends an endpoint-0 transfer when a new setup packet comes: the host has
      // given that control transfer up, so it is over, not to be continued.
      event->Type = receive ? kUdcClientReceiveFailed : kUdcClientTransmitFailed;
      event->Length = request->Progress;
      HandleControlEvent(client, event);
      return Success;
    }
    // A bulk transfer goes on where it stopped.  One that cannot (a bus reset came first)
    // waits for the configuration that resumes the service's requests; the drain goes on.
    StartTransferChunk(client, ep, request);
    return Success;
  }
  if (ended) {
    event->Type = receive ? kUdcClientReceiveFailed : kUdcClientTransmitFailed;
    event->Length = request->Progress + length;
  } else if (receive) {
    request->Progress += length;
    if (Paged(ep, request) && request->LocalBuffer) {
      memcpy(request->LocalBuffer + request->Window,
             reinterpret_cast<void*>(uintptr_t(ep->PageLocal)),
             request->Progress - request->Window);
      request->Window = request->Progress;
    }
    if (request->Progress < request->Total && length == request->Chunk &&
        !(flags & kUdcEventFlagSetup))
      return StartTransferChunk(client, ep, request);
    event->Type = kUdcClientReceived;
    event->Length = request->Progress;
    if (Paged(ep, request)) {
      event->Data = request->LocalBuffer ? request->LocalBuffer
                                         : reinterpret_cast<uint8_t*>(uintptr_t(ep->PageLocal));
    } else if (!request->Region) {
      event->Data = reinterpret_cast<uint8_t*>(uintptr_t(request->Address));
    } else {
      event->Region = request->Region;
      event->Address = request->Address;
    }
    event->Setup = (flags & kUdcEventFlagSetup) ? 1 : 0;
    event->ChipFlag = flags & kUdcEventFlagChip;
  } else {
    request->Progress += length;
    if (request->Progress < request->Total) return StartTransferChunk(client, ep, request);
    event->Type = kUdcClientTransmitted;
    event->Length = request->Progress;
  }
  if (endpoint == 0) HandleControlEvent(client, event);
  return Success;
}

Error ReadUdcClientEvent(UdcClient* client, UdcClientEvent* event) {
  Locked lock(client);
  for (;;) {
    uint8_t record[sizeof(UdcEvent)] = {};
    Error error = ReadIODeviceStatus(client->Device, kUdcStatusEvent, uint32_t(uintptr_t(record)),
                                     sizeof(UdcEvent));
    if (error != Success) return error;
    if (LoadWord(record) == kUdcEventNone) {
      memset(event, 0, sizeof *event);
      return Success;
    }
    error = TranslateUdcEvent(client, record, event);
    if (error != Success) return error;
    if (event->Type != kUdcClientNone) return Success;
  }
}

uint32_t DrainUdcEvents(ReceiveCallback*, uint32_t user_data, uint32_t, uint32_t) {
  auto* client = reinterpret_cast<UdcClient*>(uintptr_t(user_data));
  for (;;) {
    UdcClientEvent event;
    Error error = ReadUdcClientEvent(client, &event);
    if (error != Success) return uint32_t(error);
    if (event.Type == kUdcClientNone) return 0;
    if (client->EventHandler) client->EventHandler(client, &event);
  }
}
