// Frame input: every frame of the current interface is offered here first.  The mini-stack
// consumes RARP replies for its own Ethernet address, TFTP datagrams from its server and the
// debug agent's datagrams to its own address; everything else goes on to the TCP/IP server
// (or, while none holds the device, to the echo input).
#include <string.h>

#include "kernel_services/netboot/netboot_internal.h"

namespace netboot {
namespace {

constexpr uint8_t kProtocolUdp = 17;
constexpr char kDiscoveryPrefix[] = "VirU PING Service";
constexpr uint32_t kDiscoveryPrefixBytes = sizeof kDiscoveryPrefix - 1;

// The debug agent's input takes UDP datagrams to our own address.
uint32_t ToAgent(const uint8_t* frame, uint32_t unit, uint32_t datagram_end) {
  uint32_t own = NetInterfaceConfigs[unit].IpAddress;
  if (unit != CurrentInterface || own == 0 || pb_be32_load(frame + kIpAt + 16) != own ||
      !AgentUdpFrameInput)
    return 0;
  return AgentUdpFrameInput(frame, datagram_end);
}

uint32_t UdpInput(uint8_t* frame, uint32_t unit, uint32_t length) {
  const uint8_t* ip = frame + kIpAt;
  const uint8_t* udp = frame + kUdpAt;
  uint32_t total = pb_be16_load(ip + 2);
  uint32_t udp_length = pb_be16_load(udp + 4);
  // Every length the headers claim must lie within what was received, and the UDP length must
  // cover its own header within the IP datagram.
  if (total < kIpHeader + kUdpHeader || kEthernetHeader + total > length ||
      udp_length < kUdpHeader || udp_length > total - kIpHeader)
    return 0;
  const uint8_t* payload = udp + kUdpHeader;
  uint32_t payload_length = udp_length - kUdpHeader;
  const NetInterfaceConfig& c = NetInterfaceConfigs[unit];
  uint32_t destination = pb_be32_load(ip + 16), source = pb_be32_load(ip + 12);
  switch (pb_be16_load(udp + 2)) {
    case kNetTftpClientPort: {
      const NetInterfaceConfig& current = Current();
      if (current.IpAddress != 0 && destination == current.IpAddress && Tftp.Server != 0 &&
          source == Tftp.Server) {
        memcpy(Tftp.PeerMac, frame + 6, 6);
        TftpReceiveData(pb_be16_load(udp), payload, payload_length);
        return 1;
      }
      break;
    }
    case kNetDiscoveryPort:
      if (payload_length >= kDiscoveryPrefixBytes &&
          memcmp(payload, kDiscoveryPrefix, kDiscoveryPrefixBytes) == 0) {
        memcpy(Discovery.Mac, frame + 6, 6);
        Discovery.Port = pb_be16_load(udp);
        Discovery.Address = source;
        PostKernelCallback(&DiscoveryReplyCallback, 0);
      }
      break;
    case kNetAgentPort:
      // Only a datagram sent to us alone names our address: not one to a broadcast or
      // multicast Ethernet or IP address, nor one for another station.
      if (unit == CurrentInterface && c.IpAddress == 0 && SameMac(frame, c.MacAddress) &&
          !ZeroMac(c.MacAddress))
        NetLearnOwnAddress(destination);
      break;
    default:
      break;
  }
  return ToAgent(frame, unit, kEthernetHeader + total);
}

}  // namespace
}  // namespace netboot

uint32_t NetReceiveFrame(uint8_t* frame, uint32_t unit, uint32_t length) {
  using namespace netboot;
  if (!frame || unit >= kNetInterfaceCount || length < kEthernetHeader) return 0;
  switch (pb_be16_load(frame + 12)) {
    case kTypeIp: {
      if (length < kUdpPayloadAt) return 0;
      const uint8_t* ip = frame + kIpAt;
      // Only plain unfragmented datagrams: the 20-byte header is the one we read.
      if (ip[0] != 0x45 || (pb_be16_load(ip + 6) & 0x3FFF) != 0 || ip[9] != kProtocolUdp)
        return 0;
      return UdpInput(frame, unit, length);
    }
    case kTypeArp:
      ArpInput(frame, unit, length);
      return 0;
    case kTypeRarp:
      return RarpInput(frame, unit, length);
    default:
      return 0;
  }
}
