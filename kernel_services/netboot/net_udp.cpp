// UDP out of the mini-stack (the debug agent's replies, TFTP requests and acknowledgements,
// discovery replies) and the discovery service on port 2224.
#include <string.h>

#include "kernel_services/netboot/netboot_internal.h"

namespace netboot {
namespace {

// Builds outgoing UDP datagrams and picks their way out. NetSendUdp and NetSendAgentUdp meet in
// Send, which either queues the bare payload for DebugSnoop or has SendUdpFrame wrap it in headers
// in the shared OutFrame. SendDiscoveryReply goes straight to SendUdpFrame. The senders return
// nothing, so a dropped datagram goes unreported.
constexpr uint8_t kProtocolUdp = 17;
constexpr uint32_t kEthernetPayloadLimit = 1500;
constexpr char kDiscoveryReply[] = "VirU ECHO VANTORIUS";  // sent with its NUL: 20 bytes

bool RemotePath() { return AgentUdpSessionIsRemote && AgentUdpSessionIsRemote(); }

void Send(bool remote, const uint8_t* payload, uint32_t length, uint16_t source_port,
          uint16_t destination_port, uint32_t destination, const uint8_t* mac) {
  if (remote) {
    // With no DebugSnoop device linked in, a remote datagram is dropped; it does not fall back to
    // the wire.
    if (DebugSnoopQueueDatagram)
      DebugSnoopQueueDatagram(payload, length, source_port, destination_port, destination);
    return;
  }
  SendUdpFrame(payload, length, source_port, destination_port, destination, mac);
}

// The next hop's Ethernet address for a datagram, or null when it is not known.
const uint8_t* NextHopMac(uint16_t source_port, uint32_t destination, const uint8_t* mac) {
  if (source_port == kNetDiscoveryPort) return mac;
  // For the agent's host only the agent's own record counts: while its Ethernet address is null or
  // zero the datagram is dropped, even if the caller passed a mac.
  if (AgentUdpHostAddress && AgentUdpHostMac && destination == AgentUdpHostAddress()) {
    const uint8_t* host = AgentUdpHostMac();
    return host && !ZeroMac(host) ? host : nullptr;
  }
  if (mac && Arp.Address == destination && !ZeroMac(Arp.Mac)) return mac;
  return nullptr;
}

}  // namespace

void SendUdpFrame(const uint8_t* payload, uint32_t length, uint16_t source_port,
                  uint16_t destination_port, uint32_t destination, const uint8_t* mac) {
  const NetInterfaceConfig& c = Current();
  if (destination_port == 0 || c.IpAddress == 0) return;
  // Nothing is fragmented: at most 1500 - 20 - 8 = 1472 bytes go out. The frame is then 42 + 1472
  // = 1514 bytes, padded to 1516, which fits OutFrame.
  if (length > kEthernetPayloadLimit - kIpHeader - kUdpHeader) return;
  const uint8_t* to = NextHopMac(source_port, destination, mac);
  if (!to || ZeroMac(to)) return;
  uint32_t content = kUdpPayloadAt + length;
  // Rounds up to whole words: the 20-byte discovery reply makes 62 bytes of content and 64 sent.
  // The IP and UDP lengths leave the padding out.
  uint32_t sent = (content + 3) & ~3u;
  uint8_t* f = OutFrame;
  memcpy(f, to, 6);
  memcpy(f + 6, c.MacAddress, 6);
  pb_be16_store(f + 12, kTypeIp);
  uint8_t* ip = f + kIpAt;
  ip[0] = 0x45;
  ip[1] = 0;
  pb_be16_store(ip + 2, uint16_t(length + kIpHeader + kUdpHeader));
  pb_be16_store(ip + 4, ++UdpIdentification);
  pb_be16_store(ip + 6, 0);
  ip[8] = kUdpTtl;
  ip[9] = kProtocolUdp;
  // The field must be zero while the header is summed, and the sum must wait until both addresses
  // are in place.
  pb_be16_store(ip + 10, 0);
  pb_be32_store(ip + 12, c.IpAddress);
  pb_be32_store(ip + 16, destination);
  pb_be16_store(ip + 10, InternetChecksum(ip, kIpHeader));
  uint8_t* udp = f + kUdpAt;
  pb_be16_store(udp, source_port);
  pb_be16_store(udp + 2, destination_port);
  pb_be16_store(udp + 4, uint16_t(length + kUdpHeader));
  // Zero tells an IPv4 receiver that no UDP checksum was computed.
  pb_be16_store(udp + 6, 0);
  memcpy(f + kUdpPayloadAt, payload, length);
  // OutFrame is reused, so the padding is cleared of an earlier frame's bytes.
  memset(f + content, 0, sent - content);
  etherDevSendRaw(CurrentInterface, f, sent);
}

void SendDiscoveryReply(uint32_t) {
  // The request came on the wire, and so goes the answer, whatever path the agent's session
  // takes.
  SendUdpFrame(reinterpret_cast<const uint8_t*>(kDiscoveryReply), sizeof kDiscoveryReply,
               kNetDiscoveryPort, Discovery.Port, Discovery.Address, Discovery.Mac);
}

}  // namespace netboot

void NetSendUdp(const uint8_t* payload, uint32_t length, uint16_t source_port,
                uint16_t destination_port, uint32_t destination, const uint8_t* mac) {
  netboot::Send(netboot::RemotePath(), payload, length, source_port, destination_port,
                destination, mac);
}

void NetSendAgentUdp(uint32_t address, uint32_t port, const uint8_t* bytes, uint32_t count,
                     bool remote) {
  // The caller states the path here, so RemotePath is not asked. With a null mac, a datagram on
  // the wire leaves only if it is addressed to the agent's known host.
  netboot::Send(remote, bytes, count, kNetAgentPort, uint16_t(port), address, nullptr);
}
