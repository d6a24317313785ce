// The kernel's UDP ports through the server.  While this server holds the Ethernet, frames for
// the debug agent (2220) and the kernel's TFTP client (2221) reach the stack, not the kernel:
// each such datagram goes to the kernel's "DebugSnoopDev" as one SnoopDatagram record, and the
// kernel's replies, which it queues on that device's ring, are fetched when the device signals
// and sent from their local port.  Both directions stage their record in one page region of
// this AddressSpace; both run in the server's task (the stack's input and the event loop).
#include <string.h>

#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/memory/memory_pool.h"
#include "oslib/services/resource_client.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_port.h"
#include "tcpip/server/server.h"

namespace {

constexpr char kDeviceName[] = "DebugSnoopDev";
constexpr uint16_t kAgentPort = 2220, kTftpPort = 2221;
constexpr uint32_t kHeader = 16, kSlotPayload = 1000;
// The page's halves: what goes to the kernel, and the fetched slot.
constexpr uint32_t kIncoming = 0, kOutgoing = 0x2000, kHalf = 0x2000;
constexpr uint32_t kFetchBytes = kHeader + kSlotPayload + 8;  // longer than any slot
constexpr uint32_t kRelayPriority = 5;
constexpr int32_t kInet = 2, kDatagram = 2;

struct Relay {
  Object Device;
  Object Region;
  uint32_t First;    // the region's first address, for the device's transfers
  uint8_t* Page;     // where this AddressSpace sees it
  int32_t Sockets[2];  // bound to 2220 and 2221 when the kernel first sends from them
  Object Activity;
};
Relay R;

void Put32(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v >> 24);
  at[1] = uint8_t(v >> 16);
  at[2] = uint8_t(v >> 8);
  at[3] = uint8_t(v);
}
uint32_t Get32(const uint8_t* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

int32_t BoundSocket(uint16_t port) {
  int32_t s = tfSocket(kInet, kDatagram, 0);
  if (s < 0) return -1;
  uint8_t address[16];
  tfSocketAddressPut(address, port, 0);
  if (tfBind(s, address, sizeof address) != 0) {
    tfClose(s);
    return -1;
  }
  return s;
}

// Every datagram the kernel queued, in order, until the status says none is left.  A fetch
// that fails leaves the slot where it is: the next signal tries again.
int32_t SendQueued(ServerJob*, uint32_t, Object activity, Error) {
  for (uint32_t n = 0; n < 16; n++) {
    uint32_t index = 0;
    if (ReadIODeviceRegister(R.Device, 0, &index) != Success || index >= 16) break;
    if (ReadIODeviceToMemoryRegion(R.Device, 1, index, R.Region, R.First + kOutgoing,
                                   kFetchBytes) != Success)
      break;
    const uint8_t* record = R.Page + kOutgoing;
    uint32_t destination = Get32(record), port = Get32(record + 4) & 0xFFFF;
    uint32_t local = Get32(record + 8), length = Get32(record + 12);
    if ((local != kAgentPort && local != kTftpPort) || length > kSlotPayload) continue;
    // The stack's sockets are taken only once the kernel uses the path.
    int32_t& s = R.Sockets[local == kAgentPort ? 0 : 1];
    if (s < 0) s = BoundSocket(uint16_t(local));
    if (s < 0) continue;
    uint8_t to[16];
    tfSocketAddressPut(to, uint16_t(port), destination);
    tfSendTo(s, record + kHeader, int32_t(length), 0, to, sizeof to);
  }
  RearmReceive("SnoopRelay", activity, R.Device, nullptr);
  return 0;
}

}  // namespace

int32_t tfPortUdpKernelInput(uint32_t source, uint16_t source_port, uint16_t destination_port,
                             const uint8_t* payload, uint32_t length) {
  if (!R.Device || (destination_port != kAgentPort && destination_port != kTftpPort)) return 0;
  if (kHeader + length > kHalf) return 0;
  uint8_t* record = R.Page + kIncoming;
  Put32(record, source);
  Put32(record + 4, source_port);
  Put32(record + 8, destination_port);
  Put32(record + 12, length);
  memcpy(record + kHeader, payload, length);
  WriteIODeviceFromMemoryRegion(R.Device, 0, 0, R.Region, R.First + kIncoming, kHeader + length);
  return 1;
}

// The relay starts with the server; a kernel without the device leaves the ports to the stack.
Error StartSnoopRelay() {
  Object device = 0;
  if (ProcureResource(&device, kDeviceName, nullptr) != Success || !device) return Success;
  Object region = 0, mapping = 0;
  uint32_t at = 0, first = 0, last = 0;
  Error e = AllocatePageRegion(OwnAddressSpace(), &region);
  if (e == Success) e = GetMemoryRegionAddresses(region, &first, &last);
  if (e == Success) e = MapMemory(LibraryMemoryPool, region, &mapping, &at, nullptr);
  if (e != Success) return e;
  R.Region = region;
  R.First = first;
  R.Page = reinterpret_cast<uint8_t*>(uintptr_t(at));
  R.Sockets[0] = R.Sockets[1] = -1;
  e = CreateServerJob(SendQueued, 0, CurrentTask(), kRelayPriority, &R.Activity, nullptr);
  if (e != Success) return e;
  R.Device = device;
  RearmReceive("SnoopRelay", R.Activity, R.Device, nullptr);
  return Success;
}
