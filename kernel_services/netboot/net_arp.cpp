// ARP and RARP: the one-entry cache, replies to requests for our address, the announcement of
// a learned address, the broadcast requests of the TFTP client's next hop, and RARP once a
// second (at most 15 requests) while the current interface has no address.
#include <string.h>

#include "kernel/clocks/clock.h"
#include "kernel_services/netboot/netboot_internal.h"

namespace netboot {
namespace {

// Handles Ethernet ARP and RARP frames for the boot client. ArpInput and RarpInput check a
// received frame, update the shared Arp and Tftp state or the interface's address, and post kernel
// callbacks for what follows. ArpInput leaves its answer in ArpReplyFrame, which SendArpReply
// transmits; requests go through Broadcast, which builds in OutFrame and sends at once. RarpTick
// keeps its pace in Rarp and continues only while it posts itself for another tick.
constexpr uint16_t kArpRequest = 1, kArpReply = 2, kRarpRequest = 3, kRarpReply = 4;
constexpr uint32_t kArpBody = kEthernetHeader;  // hardware type onwards
// The 28 bytes are 8 of fixed fields, then the sender's MAC and IP and the target's MAC and IP (6
// + 4 + 6 + 4).
constexpr uint32_t kContentBytes = kEthernetHeader + 28;
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Fills the target MAC of an ARP request, where that address is the unknown being asked for.
constexpr uint8_t kNoMac[6] = {};

void Build(uint8_t* frame, const uint8_t* destination, const uint8_t* source, uint16_t type,
           uint16_t opcode, const uint8_t* sender_mac, uint32_t sender_ip,
           const uint8_t* target_mac, uint32_t target_ip) {
  // Clears the full frame so that bytes after the content carry nothing from the frame built there
  // before.
  memset(frame, 0, kArpFrameBytes);
  memcpy(frame, destination, 6);
  memcpy(frame + 6, source, 6);
  pb_be16_store(frame + 12, type);
  uint8_t* body = frame + kArpBody;
  pb_be16_store(body, 1);
  pb_be16_store(body + 2, kTypeIp);
  body[4] = 6;
  body[5] = 4;
  pb_be16_store(body + 6, opcode);
  memcpy(body + 8, sender_mac, 6);
  pb_be32_store(body + 14, sender_ip);
  memcpy(body + 18, target_mac, 6);
  pb_be32_store(body + 24, target_ip);
}

// The fixed part every ARP and RARP frame we take must carry: Ethernet and IPv4 addresses.
bool WellFormed(const uint8_t* frame, uint32_t length) {
  const uint8_t* body = frame + kArpBody;
  // The length test comes first, so a short frame is rejected before its fields are read.
  return length >= kContentBytes && pb_be16_load(body) == 1 &&
         pb_be16_load(body + 2) == kTypeIp && body[4] == 6 && body[5] == 4;
}

// Uses unit as an index without checking it, so callers must pass a valid interface.
void Broadcast(uint32_t unit, uint16_t type, uint16_t opcode, uint32_t sender_ip,
               const uint8_t* target_mac, uint32_t target_ip) {
  const uint8_t* own = NetInterfaceConfigs[unit].MacAddress;
  Build(OutFrame, kBroadcast, own, type, opcode, own, sender_ip, target_mac, target_ip);
  etherDevSendRaw(unit, OutFrame, kArpFrameBytes);
}

}  // namespace

void ArpInput(const uint8_t* frame, uint32_t unit, uint32_t length) {
  if (!WellFormed(frame, length)) return;
  const uint8_t* body = frame + kArpBody;
  const uint8_t* sender_mac = body + 8;
  uint32_t sender_ip = pb_be32_load(body + 14);
  const NetInterfaceConfig& c = NetInterfaceConfigs[unit];
  switch (pb_be16_load(body + 6)) {
    case kArpReply:
      // A sender of 0 would match a cache address or next hop that is itself 0.
      if (sender_ip == 0) return;
      if (sender_ip == Arp.Address) memcpy(Arp.Mac, sender_mac, 6);
      if (sender_ip == Tftp.NextHop) {
        memcpy(Tftp.PeerMac, sender_mac, 6);
        if (Tftp.RrqPending) {
          // Cleared before posting, so a repeated reply does not post the packet callback again.
          Tftp.RrqPending = false;
          Arp.Address = Tftp.Server;
          PostKernelCallback(&TftpPacketCallback, Tftp.Server);
        }
      }
      return;
    case kArpRequest:
      // Our own announcement seen again asks nothing of us.
      if (c.IpAddress == 0 || pb_be32_load(body + 24) != c.IpAddress ||
          SameMac(sender_mac, c.MacAddress))
        return;
      // Sender and target trade places, and the reply goes to the asker alone. The addresses are
      // copied now, so the later send does not need the received frame.
      Build(ArpReplyFrame, sender_mac, c.MacAddress, kTypeArp, kArpReply, c.MacAddress,
            c.IpAddress, sender_mac, sender_ip);
      PostKernelCallback(&ArpReplyCallback, 0);
      return;
    default:
      return;
  }
}

uint32_t RarpInput(const uint8_t* frame, uint32_t unit, uint32_t length) {
  const NetInterfaceConfig& c = NetInterfaceConfigs[unit];
  if (c.IpAddress != 0 || !WellFormed(frame, length)) return 0;
  const uint8_t* body = frame + kArpBody;
  // The reply must name our MAC as its target. The zero test keeps an interface without a MAC from
  // matching a reply whose target is also zero.
  if (pb_be16_load(body + 6) != kRarpReply || !SameMac(body + 18, c.MacAddress) ||
      ZeroMac(c.MacAddress))
    return 0;
  if (unit == CurrentInterface) NetLearnOwnAddress(pb_be32_load(body + 24));
  PostKernelCallback(&AnnounceCallback, 0);
  return 1;
}

void SendArpReply(uint32_t) { etherDevSendRaw(CurrentInterface, ArpReplyFrame, kArpFrameBytes); }

void AnnounceAddress(uint32_t) {
  uint32_t own = Current().IpAddress;
  // Sender and target IP are both our own, which is how an ARP announcement is formed. Without an
  // address nothing is sent.
  if (own) Broadcast(CurrentInterface, kTypeArp, kArpRequest, own, kNoMac, own);
}

void RarpTick(uint32_t) {
  const NetInterfaceConfig& c = Current();
  // Returns without posting another tick, so the cycle ends once an address is known; DHCP or a
  // missing MAC ends it too.
  if (c.IpAddress != 0 || (c.Flags & kNetConfigDhcp) || ZeroMac(c.MacAddress)) return;
  if (Rarp.Countdown > 0) {
    Rarp.Countdown--;
    PostKernelCallbackAtTick(&RarpTickCallback, 0);
    return;
  }
  if (Rarp.Sent >= kRarpRequestLimit) return;
  Rarp.Sent++;
  // This tick and the rate's less one that follow make the second.
  uint32_t rate = GetTickRate();
  // At 100 ticks a second this is 99: 99 ticks count down to 0 and the next one sends, 100 ticks
  // after the last request. A rate of 0 sends on each tick.
  Rarp.Countdown = rate ? rate - 1 : 0;
  Broadcast(CurrentInterface, kTypeRarp, kRarpRequest, 0, c.MacAddress, 0);
  PostKernelCallbackAtTick(&RarpTickCallback, 0);
}

}  // namespace netboot

void NetSendArpRequest(uint32_t unit, uint32_t address) {
  using namespace netboot;
  if (unit >= kNetInterfaceCount) return;
  uint32_t own = NetInterfaceConfigs[unit].IpAddress;
  if (!own) return;
  Arp.Address = address;
  // Clearing the MAC keeps the previous address's answer from being taken for the new one's. It
  // stays zero until ArpInput sees a matching reply.
  memset(Arp.Mac, 0, 6);
  Broadcast(unit, kTypeArp, kArpRequest, own, kNoMac, address);
}
