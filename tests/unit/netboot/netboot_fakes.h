// The mini-stack's neighbours on the host: the kernel's callback lists and tick, the Ethernet
// send, the console, the loader's download words, the debug agent's UDP session and the
// DebugSnoop ring, each recording what the mini-stack asked of it; and builders of the frames
// a peer sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/scheduling/scheduler.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/netboot/netboot_internal.h"

namespace netboot_fakes {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTickRate = 60;
extern const uint8_t kBoardMac[6];
extern const uint8_t kPeerMac[6];
extern const uint8_t kGatewayMac[6];
constexpr uint32_t kBoard = 0xC0000202, kPeer = 0xC0000201, kGateway = 0xC00002FE;
constexpr uint32_t kNetmask = 0xFFFFFF00;

struct SentFrame {
  uint32_t Unit;
  Bytes Frame;
};
struct QueuedDatagram {
  Bytes Data;
  uint32_t LocalPort, RemotePort, RemoteAddress;
};

extern std::vector<SentFrame> Sent;
extern std::vector<QueuedDatagram> Queued;
extern std::string Console;
extern uint32_t IpLinesPrinted;
extern uint32_t SettingsLoads;
extern std::vector<uint32_t> Completions;  // CompleteDownload's present, in order
extern std::vector<Bytes> AgentFrames;
extern uint32_t AgentConsumes;
extern bool SessionRemote;
extern uint32_t HostAddress;
extern uint8_t HostMac[6];
extern int64_t PppDevice;  // -1: none

// Fresh state: the mini-stack zeroed as at boot, the board's MAC in record 0, nothing sent.
// NetInit is not run.
void Reset();
// The mini-stack's start with the board's MAC and, when address is non-zero, that address.
void Start(uint32_t address = 0);
// Runs the posted callbacks (not the tick's).
void RunCallbacks();
// One StandardTick: the tick callbacks and the posted ones they leave.
void Tick();
// Offers a frame as the Ethernet layer does: NetReceiveFrame first, then (not consumed) the
// echo input when echo is set; then the callbacks.  Answers NetReceiveFrame's result.
uint32_t Offer(Bytes frame, bool echo = false);
std::vector<SentFrame> TakeSent();

// Frame builders.
Bytes Ethernet(const uint8_t* destination, const uint8_t* source, uint16_t type);
Bytes Udp(const uint8_t* destination_mac, uint32_t source, uint32_t destination,
          uint16_t source_port, uint16_t destination_port, const Bytes& payload);
Bytes Arp(uint16_t type, uint16_t opcode, const uint8_t* sender_mac, uint32_t sender_ip,
          const uint8_t* target_mac, uint32_t target_ip);
// An echo request to destination of frame_length bytes in all (ICMP header and data).
Bytes EchoRequest(uint32_t destination, uint32_t frame_length, uint16_t sequence = 1);
Bytes Text(const std::string& s);

uint16_t Be16(const Bytes& b, size_t at);
uint32_t Be32(const Bytes& b, size_t at);
void PutBe16(Bytes& b, size_t at, uint16_t v);
void PutBe32(Bytes& b, size_t at, uint32_t v);
// The ones'-complement sum of a range, folded (0xFFFF over a range with a right checksum).
uint16_t Sum(const Bytes& b, size_t from, size_t length);

}  // namespace netboot_fakes
