// The mini-stack's shared state and the neighbours it calls: one file a protocol, all over
// these records.  Frame input runs in the Ethernet receive context and the senders in kernel
// callbacks; each reply kind has one callback and one buffer, so nothing here needs a lock.
#pragma once

#include <stdint.h>

#include "kernel/scheduling/callback.h"
#include "kernel_services/netboot/netboot.h"
#include "probe/lib/pb_byteorder.h"

// The neighbours' entries.  The debug agent's and the DebugSnoop device's are bound weakly: a
// kernel without them has no agent session and no remote path.
uint32_t AgentUdpFrameInput(const uint8_t* frame, uint32_t length) __attribute__((weak));
uint32_t AgentUdpHostAddress() __attribute__((weak));
const uint8_t* AgentUdpHostMac() __attribute__((weak));
bool AgentUdpSessionIsRemote() __attribute__((weak));
void DebugSnoopQueueDatagram(const uint8_t* data, uint32_t length, uint32_t local_port,
                             uint32_t remote_port, uint32_t remote_address) __attribute__((weak));
void etherDevSendRaw(uint32_t unit, const uint8_t* frame, uint32_t length);

namespace netboot {

// Frame layout (Ethernet II, IPv4 without options, then UDP/ICMP/ARP).
constexpr uint32_t kEthernetHeader = 14, kIpHeader = 20, kUdpHeader = 8;
constexpr uint32_t kIpAt = kEthernetHeader, kUdpAt = kIpAt + kIpHeader;
constexpr uint32_t kUdpPayloadAt = kUdpAt + kUdpHeader;
constexpr uint16_t kTypeIp = 0x0800, kTypeArp = 0x0806, kTypeRarp = 0x8035;
constexpr uint32_t kArpFrameBytes = 44;  // 42 bytes of content, two of padding
constexpr uint32_t kEchoCopyBytes = 1520;
constexpr uint32_t kFrameBytes = 1536;
constexpr uint8_t kUdpTtl = 60, kEchoTtl = 255;
constexpr uint32_t kRarpRequestLimit = 15;
constexpr uint32_t kTftpFirstTimeout = 5, kTftpBlockTimeout = 30, kTftpBlockBytes = 512;

struct ArpCache {
  uint32_t Address;
  uint8_t Mac[6];  // all zero: unresolved
};

struct TftpState {
  uint32_t Server;
  uint16_t ServerPort;     // 69 until the first DATA, then the server's transfer port
  uint32_t NextHop;
  uint8_t PeerMac[6];
  uint32_t Write, End;     // the destination still free
  uint16_t LastBlock;      // the last block acknowledged; 0 before the first
  bool RrqPending;
  uint32_t StartTick;      // 0: no transfer
  uint32_t TimeoutSeconds;
  uint8_t Packet[4 + 1024 + 8];  // the RRQ or ACK to send
  uint32_t PacketLength;
};

struct EchoState {
  bool Pending;
  uint32_t Unit;
  uint8_t Copy[kEchoCopyBytes];
};

struct DiscoveryState {
  uint8_t Mac[6];
  uint32_t Address;
  uint16_t Port;
};

struct RarpState {
  uint32_t Countdown;
  uint32_t Sent;
};

extern uint32_t CurrentInterface;
extern ArpCache Arp;
extern TftpState Tftp;
extern EchoState Echo;
extern DiscoveryState Discovery;
extern RarpState Rarp;
extern uint16_t UdpIdentification;   // pre-incremented: the first frame carries 1
extern uint16_t EchoIdentification;  // post-incremented: the first reply carries 0
extern uint8_t OutFrame[kFrameBytes];       // ARP and RARP requests, announcements, UDP
extern uint8_t ArpReplyFrame[kArpFrameBytes];

extern KernelCallback ArpReplyCallback, RarpTickCallback, TftpPacketCallback,
    AnnounceCallback, DiscoveryReplyCallback, EchoReplyCallback;

inline NetInterfaceConfig& Current() { return NetInterfaceConfigs[CurrentInterface]; }
bool SameMac(const uint8_t* a, const uint8_t* b);
bool ZeroMac(const uint8_t* mac);
// A unicast IPv4 address: not 0, not the limited broadcast, not multicast or reserved.
bool UnicastAddress(uint32_t address);

// The deferred senders and the protocol inputs.
void SendArpReply(uint32_t);
void RarpTick(uint32_t);
void SendTftpPacket(uint32_t server);
void AnnounceAddress(uint32_t);
void SendDiscoveryReply(uint32_t);
void SendIcmpEchoReply(uint32_t);
void ArpInput(const uint8_t* frame, uint32_t unit, uint32_t length);
uint32_t RarpInput(const uint8_t* frame, uint32_t unit, uint32_t length);
// The frame built as one of our UDP datagrams, sent on the current interface.
void SendUdpFrame(const uint8_t* payload, uint32_t length, uint16_t source_port,
                  uint16_t destination_port, uint32_t destination, const uint8_t* mac);

}  // namespace netboot
