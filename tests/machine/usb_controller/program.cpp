// The controller test program: an AddressSpace in the USB server's place of a test image that
// drives "USBDeviceController" directly, without the server.  At start it tries the
// IODevice's refusals and prints one line per row; then it attaches and serves as a small
// vendor-class device: the standard requests on endpoint 0, a bulk loopback (OUT 0x02 back on
// IN 0x82) and four bulk OUT sinks (endpoints 1, 3, 4, 5), so that a host on the board's USB
// link (usb_controller.py) can try the packet-level rows.  Console lines start with "usbctl: ".
#include <stdint.h>
#include <string.h>

#include "bsp/usb/usb_device_controller.h"
#include "kernel/objects/types.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/diagnostics/number_format.h"
#include "oslib/services/resource_client.h"
#include "oslib/startup/startup.h"

#if USBCTL_OUTSIDER
// Built for another space's place too (the file server's), where no access row lets it have
// the device: it only tries.
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x940000, kFileSystemServerHeapRegions.First, kFileSystemServerHeapRegions.Count,
    kStartupPriorityOption, 5};
#else
extern "C" const StartupConfiguration AddressSpaceStartupConfiguration = {
    0x900000, 0x940000, kUsbServerHeapRegions.First, kUsbServerHeapRegions.Count,
    kStartupPriorityOption, 5};
#endif

namespace {

struct Line {
  char text[200];
  uint32_t used = 0;
  Line& operator<<(const char* t) {
    while (*t && used + 2 < sizeof text) text[used++] = *t++;
    text[used] = 0;
    return *this;
  }
  Line& operator<<(int32_t n) {
    char digits[kDecimalTextSize];
    return *this << FormatDecimalInto(digits, n);
  }
  void Console() {
    Line out;
    out << "usbctl: " << text << "\n";
    WriteConsoleString(out.text);
  }
};

Object device;

// Transfer ids (the block number's upper bytes) of endpoint 0's stages.
enum : uint32_t { kSetupId = 1, kDataId = 2, kStatusInId = 3, kStatusOutId = 4 };
constexpr uint32_t kSinks[] = {1, 3, 4, 5};
constexpr uint32_t kLoopback = 2;
constexpr uint32_t kBulkBytes = 102400;  // a 100000-byte transfer in one receive

uint8_t setup[8];
alignas(64) uint8_t ep0_data[256];
alignas(64) uint8_t status_byte[8];
alignas(4096) uint8_t loop_buffer[kBulkBytes];
alignas(4096) uint8_t sink_buffers[4][2048];
uint32_t sink_totals[4], sink_sums[4];

// What the status stage of the current request does when it is over.
enum class After { Nothing, SetAddress, TestMode };
After after_status = After::Nothing;
uint32_t after_value;
bool configured;

Error Read(uint32_t ep, uint32_t id, uint32_t flags, void* into, uint32_t length) {
  MessageBuffer b = {kBufferData | kBufferLast, uint32_t(uintptr_t(into)), length, 0};
  return Error(ReadIODevice(device, flags, ep | id << 8, uint32_t(uintptr_t(&b))));
}

Error Write(uint32_t ep, uint32_t id, uint32_t flags, const void* from, uint32_t length) {
  // The kernel takes no empty entries: a zero-length packet is flag 2 on a one-byte entry.
  if (length == 0) flags |= kUdcWriteZeroLengthOnly | kUdcWriteZeroLengthWhenExact;
  MessageBuffer b = {kBufferData | kBufferLast, uint32_t(uintptr_t(from)), length ? length : 1, 0};
  return Error(WriteIODevice(device, flags, ep | id << 8, uint32_t(uintptr_t(&b))));
}

void Report(const char* what, Error e) {
  if (e != Success) (Line() << what << " error " << int32_t(e)).Console();
}

void QueueSetup() { Report("setup receive", Read(0, kSetupId, 0, setup, 8)); }

void Stall() {
  Report("stall", Error(WriteIODeviceRegister(device, UdcRegister::StallControl, 0)));
  QueueSetup();
}

Error ConfigureEndpoint(int16_t ep, uint32_t direction, uint32_t type, uint16_t size) {
  UdcEndpointConfig c = {};
  c.Endpoint = ep;
  c.Direction = direction;
  c.Type = type;
  c.MaximumPacketSize = size;
  return Error(WriteIODeviceStatus(device, kUdcStatusEndpointConfig, uint32_t(uintptr_t(&c)),
                                   sizeof c));
}

uint16_t BulkSize() {
  uint32_t full = 1;
  ReadIODeviceRegister(device, UdcRegister::FullSpeed, &full);
  return full ? 64 : 512;
}

void Unconfigure() {
  for (uint32_t ep : kSinks) Report("unconfigure", ConfigureEndpoint(int16_t(ep), kUdcDirectionOut, kUdcTypeUnconfigure, 0));
  Report("unconfigure", ConfigureEndpoint(kLoopback, kUdcDirectionOut, kUdcTypeUnconfigure, 0));
  Report("unconfigure", ConfigureEndpoint(kLoopback, kUdcDirectionIn, kUdcTypeUnconfigure, 0));
  configured = false;
}

void Configure() {
  uint16_t size = BulkSize();
  Report("configure", ConfigureEndpoint(kLoopback, kUdcDirectionIn, kUdcTypeBulk, size));
  Report("configure", ConfigureEndpoint(kLoopback, kUdcDirectionOut, kUdcTypeBulk, size));
  for (uint32_t i = 0; i < 4; i++) {
    Report("configure", ConfigureEndpoint(int16_t(kSinks[i]), kUdcDirectionOut, kUdcTypeBulk, size));
    sink_totals[i] = sink_sums[i] = 0;
    Report("sink receive", Read(kSinks[i], 0, kUdcReadEndOnShortPacket, sink_buffers[i], sizeof sink_buffers[i]));
  }
  Report("loop receive", Read(kLoopback, 0, kUdcReadEndOnShortPacket, loop_buffer, kBulkBytes));
  configured = true;
  (Line() << "configured, bulk packets of " << int32_t(size)).Console();
}

uint32_t Descriptor(uint8_t type, uint8_t index) {
  static const uint8_t kDevice[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x78, 0x56,
                                      0x34, 0x12, 0x00, 0x01, 1, 2, 3, 1};
  if (type == 1) {
    memcpy(ep0_data, kDevice, sizeof kDevice);
    return sizeof kDevice;
  }
  if (type == 2) {
    uint16_t size = BulkSize();
    const uint8_t tree[32] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                              9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                              7, 5, 0x82, 2, uint8_t(size), uint8_t(size >> 8), 0,
                              7, 5, 0x02, 2, uint8_t(size), uint8_t(size >> 8), 0};
    memcpy(ep0_data, tree, sizeof tree);
    return sizeof tree;
  }
  if (type == 3 && index == 0) {
    const uint8_t languages[4] = {4, 3, 0x09, 0x04};
    memcpy(ep0_data, languages, 4);
    return 4;
  }
  if (type == 3 && index <= 6) {
    // Strings 1-5 name themselves; string 6 is long (200 bytes: four packets) on purpose.
    uint32_t chars = index == 6 ? 99 : 8;
    ep0_data[0] = uint8_t(2 + 2 * chars);
    ep0_data[1] = 3;
    const char* text = "usbctl-";
    for (uint32_t i = 0; i < chars; i++) {
      char c = i < 7 ? text[i] : i == 7 ? char('0' + index) : char('a' + i % 26);
      ep0_data[2 + 2 * i] = uint8_t(c);
      ep0_data[3 + 2 * i] = 0;
    }
    return 2 + 2 * chars;
  }
  return 0;
}

void StatusIn(After then, uint32_t value) {
  after_status = then;
  after_value = value;
  Report("status", Write(0, kStatusInId, 0, status_byte, 0));
}

void HandleSetup() {
  uint8_t type = setup[0], request = setup[1];
  uint16_t value = uint16_t(setup[2] | setup[3] << 8), index = uint16_t(setup[4] | setup[5] << 8);
  uint16_t length = uint16_t(setup[6] | setup[7] << 8);
  if (type == 0x80 && request == 6) {
    uint32_t n = Descriptor(uint8_t(value >> 8), uint8_t(value));
    if (!n) return Stall();
    if (n > length) n = length;
    Report("descriptor", Write(0, kDataId, n < length ? kUdcWriteZeroLengthWhenExact : 0, ep0_data, n));
    return;
  }
  if (type == 0x80 && request == 8) {
    ep0_data[0] = configured ? 1 : 0;
    Report("configuration", Write(0, kDataId, 0, ep0_data, 1));
    return;
  }
  if (type == 0 && request == 5) {
    if (value > 127) {
      (Line() << "set address " << int32_t(value) << " stalled").Console();
      return Stall();
    }
    return StatusIn(After::SetAddress, value);
  }
  if (type == 0 && request == 9 && value <= 1) {
    if (configured) Unconfigure();
    if (value == 1) Configure();
    return StatusIn(After::Nothing, 0);
  }
  if (type == 0 && request == 3 && value == 2 && (index & 0xFF) == 0) {
    // TEST_MODE: entered only once the status stage is over, so the host sees it complete.
    return StatusIn(After::TestMode, index >> 8);
  }
  Stall();
}

void StatusOver() {
  if (after_status == After::SetAddress) {
    Error e = Error(WriteIODeviceRegister(device, UdcRegister::Address, after_value));
    (Line() << "address " << int32_t(after_value) << " written, error " << int32_t(e)).Console();
  } else if (after_status == After::TestMode) {
    Error e = Error(WriteIODeviceRegister(device, UdcRegister::TestMode, after_value));
    (Line() << "test mode " << int32_t(after_value) << " entered, error " << int32_t(e)).Console();
  }
  after_status = After::Nothing;
  QueueSetup();
}

void HandleEvent(const UdcEvent& e) {
  uint32_t ep = e.Id & 0xFF, id = e.Id >> 8;
  if (e.Type == kUdcEventBusState) {
    const char* names[] = {"bus reset", "suspend", "resume"};
    (Line() << (e.Id < 3 ? names[e.Id] : "bus state?")).Console();
    if (e.Id == kUdcBusReset) {
      configured = false;
      after_status = After::Nothing;
      QueueSetup();
    }
    return;
  }
  if (ep == 0) {
    // A setup packet lands in whichever endpoint-0 receive is queued: the status stage's
    // too, when the host sends the next request before that receive has seen its
    // zero-length packet (the SETUP flushes it).  Both receive into `setup`.
    if (e.Type == kUdcEventOutComplete && (e.Flags & kUdcEventFlagSetup) && e.Length == 8)
      return HandleSetup();
    if (e.Type == kUdcEventInComplete && id == kDataId) {
      Report("status receive", Read(0, kStatusOutId, kUdcReadEndOnShortPacket, setup, 8));
      return;
    }
    if (e.Type == kUdcEventOutComplete && id == kStatusOutId) return QueueSetup();
    if (e.Type == kUdcEventInComplete && id == kStatusInId) return StatusOver();
    if (e.Type == kUdcEventInEndedEarly) {
      (Line() << "endpoint 0 IN ended early after " << int32_t(e.Length) << " bytes").Console();
      after_status = After::Nothing;
      return QueueSetup();
    }
    (Line() << "endpoint 0 event " << int32_t(e.Type) << " id " << int32_t(id)).Console();
    return QueueSetup();
  }
  if (ep == kLoopback && e.Type == kUdcEventOutComplete) {
    Report("echo", Write(kLoopback, 0, kUdcWriteZeroLengthWhenExact, loop_buffer, e.Length));
    return;
  }
  if (ep == kLoopback && e.Type == kUdcEventInComplete) {
    Report("loop receive", Read(kLoopback, 0, kUdcReadEndOnShortPacket, loop_buffer, kBulkBytes));
    return;
  }
  for (uint32_t i = 0; i < 4; i++) {
    if (ep != kSinks[i] || e.Type != kUdcEventOutComplete) continue;
    sink_totals[i] += e.Length;
    for (uint32_t j = 0; j < e.Length; j++) sink_sums[i] += sink_buffers[i][j];
    if (e.Length < sizeof sink_buffers[i])
      (Line() << "endpoint " << int32_t(ep) << " got " << int32_t(sink_totals[i]) << " bytes, sum "
              << int32_t(sink_sums[i])).Console();
    Report("sink receive", Read(ep, 0, kUdcReadEndOnShortPacket, sink_buffers[i], sizeof sink_buffers[i]));
    return;
  }
  if (e.Type != kUdcEventNone)
    (Line() << "endpoint " << int32_t(ep) << " event " << int32_t(e.Type) << " length "
            << int32_t(e.Length)).Console();
}

// One line per refusal the IODevice owes a client, before the device is attached.
void Rows() {
  struct RegisterRow {
    const char* name;
    uint32_t number, value;
    Error answer;
  } writes[] = {{"address 0", UdcRegister::Address, 0, IllegalAddress},
                {"address 128", UdcRegister::Address, 128, IllegalAddress},
                {"register 7", 7, 1, IllegalRegisterNumber},
                {"test mode 6", UdcRegister::TestMode, 6, IllegalRegisterNumber},
                {"halt endpoint 16", UdcRegister::HaltIn, 16, IllegalAddress}};
  for (const RegisterRow& r : writes) {
    Error e = Error(WriteIODeviceRegister(device, r.number, r.value));
    (Line() << "row " << r.name << (e == r.answer ? " ok" : " FAIL") << " " << int32_t(e)).Console();
  }
  uint32_t count = 0, info6 = 0;
  ReadIODeviceRegister(device, UdcRegister::EndpointCount, &count);
  ReadIODeviceRegister(device, UdcRegister::InfoWord6, &info6);
  (Line() << "row registers " << (count == 16 && info6 == 32 ? "ok" : "FAIL")).Console();
  UdcEvent ev;
  Error e = Error(ReadIODeviceStatus(device, 3, uint32_t(uintptr_t(&ev)), sizeof ev));
  (Line() << "row status 3 " << (e == IllegalStatusNumber ? "ok" : "FAIL")).Console();
  struct ConfigRow {
    const char* name;
    int16_t ep;
    uint32_t type;
    uint16_t size;
    Error answer;
  } configs[] = {{"packet 1024", 1, kUdcTypeBulk, 1024, Failure},
                 {"control type", 1, kUdcTypeControl, 64, Failure},
                 {"packet 0", 1, kUdcTypeBulk, 0, IllegalLength},
                 {"endpoint 0", 0, kUdcTypeBulk, 64, IllegalBlockNumber}};
  for (const ConfigRow& r : configs) {
    e = ConfigureEndpoint(r.ep, kUdcDirectionIn, r.type, r.size);
    (Line() << "row " << r.name << (e == r.answer ? " ok" : " FAIL") << " " << int32_t(e)).Console();
  }
  e = ConfigureEndpoint(kUdcAnyEndpoint, kUdcDirectionIn, kUdcTypeBulk, 64);
  uint32_t chosen = 0;
  ReadIODeviceRegister(device, UdcRegister::LastConfigured, &chosen);
  (Line() << "row any endpoint " << (e == Success && chosen == 1 ? "ok" : "FAIL") << " "
          << int32_t(chosen)).Console();
  ConfigureEndpoint(1, kUdcDirectionIn, kUdcTypeUnconfigure, 0);
  e = Write(1, 0, 0, ep0_data, 4);
  (Line() << "row unconfigured " << (e == IllegalBlockNumber ? "ok" : "FAIL")).Console();
  MessageBuffer list[17];
  for (MessageBuffer& b : list) b = {kBufferData, uint32_t(uintptr_t(ep0_data)), 4, 0};
  list[16].Flags |= kBufferLast;
  e = Error(ReadIODevice(device, 0, 0, uint32_t(uintptr_t(list))));
  (Line() << "row seventeen buffers " << (e == TooManyBuffers ? "ok" : "FAIL") << " "
          << int32_t(e)).Console();
  e = Write(0, 0, kUdcWriteZeroLengthOnly, ep0_data, 4);
  (Line() << "row flags 2 alone " << (e == IllegalLength ? "ok" : "FAIL")).Console();
}

}  // namespace

int main(int, char**, char**) {
  Error e = ProcureResource(&device, USB_DEVICE_CONTROLLER_NAME, nullptr);
#if USBCTL_OUTSIDER
  (Line() << "outsider procure error " << int32_t(e)).Console();
  return 0;
#endif
  if (e != Success) {
    (Line() << "USBDeviceController not procured, error " << int32_t(e)).Console();
    return 1;
  }
  Rows();
  QueueSetup();
  WriteIODeviceRegister(device, UdcRegister::Connected, 1);
  (Line() << "ready").Console();
  for (;;) {
    UdcEvent ev;
    bool any = false;
    while (ReadIODeviceStatus(device, kUdcStatusEvent, uint32_t(uintptr_t(&ev)), sizeof ev) ==
               Success &&
           ev.Type != kUdcEventNone) {
      any = true;
      HandleEvent(ev);
    }
    if (!any) SynchronousReceive(device, nullptr);
  }
}
