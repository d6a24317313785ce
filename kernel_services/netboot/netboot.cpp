// The mini-stack's settings and start-up: the interface records, the current interface, the
// count of configured interfaces, the deferred senders, address learning and the checksum.
#include <string.h>

#include "kernel_services/console/console.h"
#include "kernel_services/netboot/netboot_internal.h"

// Holds the state the protocol files share and makes it ready for use. NetInit ties each deferred
// callback to its sender, and the frame inputs post those callbacks, so it has to run before the
// first frame is taken in. Current() indexes the interface records by CurrentInterface, whose
// range NetSetCurrentInterface checks before storing it. NetLearnOwnAddress fills in the address
// that the UDP sender requires.
NetInterfaceConfig NetInterfaceConfigs[kNetInterfaceCount];
uint32_t ConfiguredInterfaceCount;

namespace netboot {

uint32_t CurrentInterface;
ArpCache Arp;
TftpState Tftp;
EchoState Echo;
DiscoveryState Discovery;
RarpState Rarp;
uint16_t UdpIdentification;
uint16_t EchoIdentification;
uint8_t OutFrame[kFrameBytes];
uint8_t ArpReplyFrame[kArpFrameBytes];
KernelCallback ArpReplyCallback, RarpTickCallback, TftpPacketCallback, AnnounceCallback,
    DiscoveryReplyCallback, EchoReplyCallback;

bool SameMac(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 6) == 0; }

bool ZeroMac(const uint8_t* mac) {
  static const uint8_t kZero[6] = {};
  return SameMac(mac, kZero);
}

bool UnicastAddress(uint32_t address) {
  // The top four bits decide the class: a first octet of 223 gives 0xD and passes, 224 gives 0xE
  // and fails.
  return address != 0 && address != 0xFFFFFFFF && (address >> 28) < 0xE;
}

namespace {

// One sign of use is enough: the DHCP flag or being the PPP device counts even when the record
// holds no address.
bool Configured(uint32_t unit) {
  const NetInterfaceConfig& c = NetInterfaceConfigs[unit];
  if (!ZeroMac(c.MacAddress)) return true;
  if (c.IpAddress || c.DefaultGateway || c.Netmask) return true;
  if (c.Flags & kNetConfigDhcp) return true;
  return NetPppDeviceNumber && NetPppDeviceNumber() == unit;
}

uint32_t CountConfigured() {
  uint32_t n = 0;
  for (uint32_t unit = 0; unit < kNetInterfaceCount; unit++)
    if (Configured(unit)) n++;
  return n;
}

}  // namespace
}  // namespace netboot

using namespace netboot;

void NetInit() {
  // The board's settings are asked for only when no record is configured, so existing ones stay.
  // The count is taken again because that call may have filled some in.
  if (CountConfigured() == 0) BSP_InitNetworkSettings();
  ConfiguredInterfaceCount = CountConfigured();
  InitializeKernelCallback(&ArpReplyCallback, SendArpReply, "NetSendArpReply");
  InitializeKernelCallback(&RarpTickCallback, RarpTick, "NetRarpTick");
  InitializeKernelCallback(&TftpPacketCallback, SendTftpPacket, "NetSendTftpPacket");
  InitializeKernelCallback(&AnnounceCallback, AnnounceAddress, "NetAnnounceAddress");
  InitializeKernelCallback(&DiscoveryReplyCallback, SendDiscoveryReply, "NetSendDiscoveryReply");
  InitializeKernelCallback(&EchoReplyCallback, SendIcmpEchoReply, "NetSendIcmpEchoReply");
  PostKernelCallbackQuietly(&AnnounceCallback, 0);
  PostKernelCallbackAtTick(&RarpTickCallback, 0);
}

uint32_t NetSetCurrentInterface(uint32_t index, uint32_t apply) {
  if (index >= kNetInterfaceCount) return 1;
  // With apply zero the call only tests whether the index is in range.
  if (apply) CurrentInterface = index;
  return 0;
}

uint32_t NetGetCurrentInterface() { return CurrentInterface; }

void NetLearnOwnAddress(uint32_t address) {
  NetInterfaceConfig& c = Current();
  if (c.IpAddress != 0 || !UnicastAddress(address)) return;
  // An address inside a known subnet whose host part is all ones is that subnet's broadcast.
  if (c.Netmask && c.Netmask != 0xFFFFFFFF && (address | c.Netmask) == 0xFFFFFFFF) return;
  c.IpAddress = address;
  PrintIpAddressLine();
}

uint16_t InternetChecksum(const uint8_t* buffer, uint32_t length) {
  if (length == 0 || (length & 1)) return 0;
  // Carries are folded back until none remain: 0xFFFF + 0x0002 = 0x10001 folds to 0x0002, and the
  // result is 0xFFFD.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i += 2) sum += pb_be16_load(buffer + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
