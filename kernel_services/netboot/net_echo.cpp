// ICMP echo: a request for our address is copied whole and answered from the copy by a posted
// callback; a second request before that has run is left alone.
#include <string.h>

#include "kernel_services/netboot/netboot_internal.h"

namespace netboot {
namespace {

constexpr uint8_t kProtocolIcmp = 1, kEchoRequest = 8, kEchoReply = 0;
constexpr uint32_t kIcmpHeader = 8;

uint32_t RoundUp(uint32_t n, uint32_t to) { return (n + to - 1) & ~(to - 1); }

}  // namespace

void SendIcmpEchoReply(uint32_t) {
  uint8_t* f = Echo.Copy;
  uint8_t* ip = f + kIpAt;
  uint32_t total = pb_be16_load(ip + 2);
  uint32_t end = kEthernetHeader + total;  // below the copy's size: the input made sure
  uint32_t sent = RoundUp(end, 4);
  // The zero after the data evens an odd ICMP length for its checksum, and the padding to the
  // word never carries bytes of an earlier frame.
  memset(f + end, 0, sent - end);
  uint8_t* icmp = ip + kIpHeader;
  uint32_t icmp_length = total - kIpHeader;
  icmp[0] = kEchoReply;
  pb_be16_store(icmp + 2, 0);
  pb_be16_store(icmp + 2, InternetChecksum(icmp, RoundUp(icmp_length, 2)));
  const NetInterfaceConfig& c = NetInterfaceConfigs[Echo.Unit];
  memcpy(ip + 16, ip + 12, 4);
  pb_be32_store(ip + 12, c.IpAddress);
  ip[8] = kEchoTtl;
  pb_be16_store(ip + 4, EchoIdentification++);
  pb_be16_store(ip + 10, 0);
  pb_be16_store(ip + 10, InternetChecksum(ip, kIpHeader));
  uint8_t mac[6];
  memcpy(mac, f, 6);
  memcpy(f, f + 6, 6);
  memcpy(f + 6, mac, 6);
  etherDevSendRaw(Echo.Unit, f, sent);
  Echo.Pending = false;
}

}  // namespace netboot

uint32_t NetReceiveIcmpEcho(uint8_t* frame, uint32_t length, uint32_t unit) {
  using namespace netboot;
  if (unit >= kNetInterfaceCount || length < kEthernetHeader + kIpHeader + kIcmpHeader)
    return 0;
  const uint8_t* ip = frame + kIpAt;
  uint32_t total = pb_be16_load(ip + 2);
  uint32_t own = NetInterfaceConfigs[unit].IpAddress;
  // Only a plain header (no options) is answered, and the frame with the zero byte after its
  // data must fit the copy.
  if (pb_be16_load(frame + 12) != kTypeIp || ip[0] != 0x45 ||
      (pb_be16_load(ip + 6) & 0x3FFF) != 0 || ip[9] != kProtocolIcmp ||
      ip[kIpHeader] != kEchoRequest || Echo.Pending || own == 0 ||
      pb_be32_load(ip + 16) != own || total < kIpHeader + kIcmpHeader ||
      kEthernetHeader + total > length || kEthernetHeader + total >= kEchoCopyBytes)
    return 0;
  Echo.Pending = true;
  Echo.Unit = unit;
  memcpy(Echo.Copy, frame, kEthernetHeader + total);
  PostKernelCallback(&EchoReplyCallback, 0);
  return 1;
}
