// The USB server AddressSpace: start-up, the answers to GET_DESCRIPTOR and SET_CONFIGURATION,
// the reactions to completions and bus events, and the watch on bus power.
#include <assert.h>
#include <string.h>

#include "bsp/usb_server/usb_descriptors.h"
#include "bsp/usb_server/usb_server.h"
#include "bsp/usb_server/usb_server_port.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/services/callback_service.h"
#include "oslib/services/resource_client.h"
#include "oslib/tasks/tasks.h"
#include "probe/lib/pb_byteorder.h"
#include "probe/lib/pb_os_vantorius.h"
#include "probe/lib/port_firmware/pb_health_client.h"

namespace {

constexpr uint32_t kHealthConnection = 10;
constexpr uint32_t kServerPriority = 250, kServerStack = 8192;
constexpr uint32_t kClockPermissions = 5;
constexpr uint8_t kGetDescriptor = 6, kSetConfiguration = 9;

UsbServerState State;
UsbIdentity Identity;
uint8_t DeviceDescriptor[kDeviceDescriptorBytes];
uint8_t ConfigurationTree[kConfigurationTreeBytes];
CallbackService* Service;
ClientManager** Manager;
Object BusPowerClock;
ReceiveCallback* BusPowerWatch;
ReceiveCallback* EventWatch;

UsbServerState* StateOf(UdcClient* client) {
  uint32_t word = 0;
  GetUdcClientUserData(client, &word);
  return reinterpret_cast<UsbServerState*>(uintptr_t(word));
}

// A send that fails is not the server's end: a bus reset the host began after its setup packet
// refuses it, and the reset's event waits for the next setup packet.
Error Send(UsbServerState* state, const uint8_t* data, uint32_t length, uint32_t wanted) {
  uint32_t sent = length;
  if (wanted > length) {
    // The host asked for more: a descriptor that ends on a packet boundary gets its
    // zero-length packet.
    RequestShortTermination(state->Client);
  } else {
    sent = wanted;
  }
  Error error = TransmitFromBuffer(state->Client, 0, data, sent);
  if (error != Success) return error;
  return CompleteControlRequest(state->Client);
}

Error HandleGetDescriptor(UdcClient* client, UdcClientEvent*, const SetupPacket* setup) {
  UsbServerState* state = StateOf(client);
  uint32_t speed = 0;
  CheckSuccess(ReadBusSpeed(client, &speed));
  state->BulkPacketSize = speed == 0 ? 512 : 64;
  state->Interface.InEndpoint = state->Interface.OutEndpoint = kBulkEndpoint;
  EnableUsbLink(state);
  uint32_t type = setup->Value >> 8, index = setup->Value & 0xFF;
  if (setup->RequestType == 0x80) {
    if (type == 1 && index == 0) {
      BuildDeviceDescriptor(&Identity, DeviceDescriptor);
      return Send(state, DeviceDescriptor, kDeviceDescriptorBytes, setup->Length);
    }
    if (type == 2 && index == 0) {
      BuildConfigurationTree(state->Interface.InEndpoint, state->Interface.OutEndpoint,
                             state->BulkPacketSize, ConfigurationTree);
      uint32_t wanted = setup->Length;
      if (wanted > kDescriptorBufferBytes) {
        UsbPrint("USB Device: WARNING: Filled up buffer with config descriptor.\n");
        wanted = kDescriptorBufferBytes;
      }
      uint32_t copied = wanted < kConfigurationTreeBytes ? wanted : kConfigurationTreeBytes;
      memcpy(state->Descriptors, ConfigurationTree, copied);
      return Send(state, state->Descriptors, kConfigurationTreeBytes, wanted);
    }
    if (type == 3) {
      uint32_t n =
          BuildStringDescriptor(&Identity, index, state->Descriptors, kDescriptorBufferBytes);
      if (n) {
        return Send(state, state->Descriptors, n, setup->Length);
      }
    }
  }
  UsbPrint(
      "USB Device: Unhandled descriptor request (reqType=%02x, type=%02x, index=%02x, "
      "len=%d)\n",
      setup->RequestType, type, index, int(setup->Length));
  return StallControlRequest(client);
}

Error ConfigureBulk(UsbServerState* state, uint32_t endpoint, uint32_t direction) {
  UdcEndpointConfig config = {};
  config.Endpoint = int16_t(endpoint);
  config.Direction = direction;
  config.Type = kUdcTypeBulk;
  config.MaximumPacketSize = uint16_t(state->BulkPacketSize ? state->BulkPacketSize : 64);
  return ConfigureUdcEndpoint(state->Client, &config);
}

Error HandleSetConfiguration(UdcClient* client, UdcClientEvent* event, const SetupPacket* setup) {
  UsbServerState* state = StateOf(client);
  EnableUsbLink(state);
  assert(setup->RequestType == 0x00);
  switch (setup->Value & 0xFF) {
    case 0:
      DeconfigureDevice(state);
      break;
    case 1: {
      // The bulk endpoints are 2 whatever the host asked before: after a bus reset it may
      // configure without another GET_DESCRIPTOR.
      UsbInterface* interface = &state->Interface;
      interface->InEndpoint = interface->OutEndpoint = kBulkEndpoint;
      Error error = ConfigureBulk(state, interface->InEndpoint, kUdcDirectionIn);
      if (error == Success) error = ConfigureBulk(state, interface->OutEndpoint, kUdcDirectionOut);
      if (error != Success) return StallControlRequest(client);
      interface->Configured = 1;
      ResumeInterfaceTransfers(state);
      break;
    }
    default:
      return StallControlRequest(client);
  }
  if (!event->ChipFlag) return CompleteControlRequest(client);
  return Success;
}

void UnconfigureBulkEndpoint(UsbServerState* state, uint32_t endpoint, uint32_t direction) {
  if (direction == kUdcDirectionIn)
    AbortUdcTransmit(state->Client, endpoint);
  else
    AbortUdcReceive(state->Client, endpoint);
  UdcEndpointConfig config = {};
  config.Endpoint = int16_t(endpoint);
  config.Direction = direction;
  config.Type = kUdcTypeUnconfigure;
  ConfigureUdcEndpoint(state->Client, &config);
}

void HandleUsbEvent(UdcClient* client, UdcClientEvent* event) {
  UsbServerState* state = StateOf(client);
  UsbInterface* interface = &state->Interface;
  switch (event->Type) {
    case kUdcClientReceived:
      if (event->Endpoint != interface->OutEndpoint || event->Endpoint == 0) break;
      UsbReceiveComplete(state, event->Length);
      return;
    case kUdcClientTransmitted:
      if (event->Endpoint != interface->InEndpoint || event->Endpoint == 0) break;
      UsbTransmitComplete(state, event->Length);
      return;
    case kUdcClientReceiveFailed:
    case kUdcClientTransmitFailed:
      UsbPrint("USB Device: Read or write failed!  Halting task.\n");
      HaltTask(CurrentTask());
      return;
    case kUdcClientBusReset:
      UsbPrint("USB Device: Bus reset\n");
      DeconfigureDevice(state);
      return;
    case kUdcClientSuspend:
      DisableUsbLink(state);
      UsbPrint("USB Device: Suspend\n");
      return;
    case kUdcClientResume:
      UsbPrint("USB Device: Resume\n");
      return;
    default:
      break;
  }
  CheckSuccess(Failure);
}

uint32_t CheckBusPower(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  uint32_t present = 0;
  CheckSuccess(ReadBusPower(State.Client, &present));
  if (!present) DisableUsbLink(&State);
  uint32_t count = 0;
  ClearClockAlarmCount(BusPowerClock, &count);
  return 0;
}

uint32_t ClearAlarmCount(ReceiveCallback*, uint32_t, uint32_t, uint32_t) {
  uint32_t count = 0;
  ClearClockAlarmCount(BusPowerClock, &count);
  return 0;
}

const ReceiveCallbackOps kBusPowerOps = {nullptr, nullptr, CheckBusPower, ClearAlarmCount};

// The one-time-programmable block is the boot-ROM sector's last 4 KB.  It is read through the
// sector's region: the address the sector is mapped at lies where this machine's AddressSpaces
// have no memory of their own (the executor's range above 0xC0000000), so the mapped copy
// cannot be read.  A block that cannot be read leaves the bytes zero (no "OTPD").
void ReadOtpBlock(uint8_t* out) {
  Object region = 0;
  if (ProcureResource(&region, "pb_rom_bootsect", nullptr) != Success) return;
  uint32_t first = 0, last = 0;
  if (GetMemoryRegionAddresses(region, &first, &last) == Success && last - first >= 0xFFF)
    ReadMemoryRegion(region, last - 0xFFF, uint32_t(uintptr_t(out)), sizeof(pb_otp_info));
  CloseObject(region);
}

void OpenUsbDevice(UsbServerState* state) {
  Object device = 0;
  CheckSuccess(ProcureResource(&device, USB_DEVICE_CONTROLLER_NAME, nullptr));
  CheckSuccess(OpenUdcClient(&state->Client, device, uint32_t(uintptr_t(state))));
  const SetupHandlerRecord descriptors = {0, kSetupAny, kSetupAny, kGetDescriptor,
                                          HandleGetDescriptor};
  const SetupHandlerRecord configuration = {1, 0, 0, kSetConfiguration, HandleSetConfiguration};
  CheckSuccess(RegisterSetupHandler(state->Client, &descriptors));
  CheckSuccess(RegisterSetupHandler(state->Client, &configuration));
  uint32_t size = 0;
  CheckSuccess(ReadControlPacketSize(state->Client, &size));
  Identity.ControlPacketSize = uint8_t(size);
  CheckSuccess(StartUdcClient(state->Client));
  state->Interface.ZeroLength = 1;
}

}  // namespace

void EnableUsbLink(UsbServerState* state) {
  state->Enabled = 1;
  NotifyUsbLinkState(state, 1);
}

void DisableUsbLink(UsbServerState* state) {
  if (state->Enabled) CancelPendingTransfers(state);
  state->Enabled = 0;
  NotifyUsbLinkState(state, 0);
}

void DeconfigureDevice(UsbServerState* state) {
  UsbInterface* interface = &state->Interface;
  interface->Configured = 0;
  if (interface->InEndpoint) UnconfigureBulkEndpoint(state, interface->InEndpoint, kUdcDirectionIn);
  if (interface->OutEndpoint)
    UnconfigureBulkEndpoint(state, interface->OutEndpoint, kUdcDirectionOut);
  // The numbers stay 2: the device has no other bulk endpoints to offer.
}

int main() {
  memset(&State, 0, sizeof State);
  // Before anything takes memory from the pool: it leaves out what this board cannot map.
  UsbMemoryPool();
  State.Interface.InEndpoint = State.Interface.OutEndpoint = kBulkEndpoint;
  CheckSuccess(Error(pb_map_rom_bootsect()));
  CheckSuccess(health_client_connect(ObjectFromIndex(kHealthConnection), "usb"));
  uint8_t otp[sizeof(pb_otp_info)] = {};
  ReadOtpBlock(otp);
  FormatSerialNumber(pb_be32_load(otp), int32_t(pb_be32_load(otp + 8)), Identity.Serial);
  Identity.Vendor = USB_ID_VENDOR;
  Identity.Product = USB_ID_PRODUCT;
  CreateCallbackServiceTask(&Service, nullptr, "USB Server", kServerPriority, kServerStack,
                            uint32_t(uintptr_t(&State)));
  OpenUsbDevice(&State);
  CheckSuccess(WatchUdcEvents(State.Client, Service, &EventWatch, HandleUsbEvent));
  CheckSuccess(DuplicateClock(StandardTickClock, kClockPermissions, &BusPowerClock));
  const Time second = {1, 0};
  CheckSuccess(SetClockAlarm(BusPowerClock, 1, nullptr, &second));
  CheckSuccess(AddReceiveCallback(Service, &BusPowerWatch, &kBusPowerOps, BusPowerClock, nullptr,
                                  uint32_t(uintptr_t(&State))));
  CreateManagedService(&Manager, &UsbServiceDescriptor, Service, uint32_t(uintptr_t(&State)));
  // Everything that answers the host is in place: attach, so that a host enumerates the probe
  // from boot on (bulk transfers wait, NAKed, until a module queues its requests).
  SetUdcConnected(State.Client, 1);
  ExitCurrentTask(0);
  return 0;
}
