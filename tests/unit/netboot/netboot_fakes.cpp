/*
 * Lets the network code run on a host in steps the test controls, with its surroundings replaced
 * by recorders. Callbacks it posts wait in one of two lists until RunCallbacks or Tick runs them,
 * and what it sends, prints or passes on collects in globals that the tests read. Those globals
 * and the network code's own state outlive a test, so Reset has to come before Start, and Start
 * before frames are offered. The builders produce a peer's frames in network byte order, and the
 * readers take replies apart the same way.
 */
#include "tests/unit/netboot/netboot_fakes.h"

#include <cstring>

#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel_services/console/console.h"
#include "kernel_services/loader/loader.h"

// --- the kernel and its neighbours as the mini-stack sees them -------------------------------

uint32_t TicksProcessed;
volatile uint8_t LoaderBusy;
volatile uint8_t NoNetworkLoad;

namespace netboot_fakes {

const uint8_t kBoardMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x27, 0x0F};
const uint8_t kPeerMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const uint8_t kGatewayMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xFE};

std::vector<SentFrame> Sent;
std::vector<QueuedDatagram> Queued;
std::string Console;
uint32_t IpLinesPrinted;
uint32_t SettingsLoads;
std::vector<uint32_t> Completions;
std::vector<Bytes> AgentFrames;
uint32_t AgentConsumes;
bool SessionRemote;
uint32_t HostAddress;
uint8_t HostMac[6];
int64_t PppDevice = -1;

namespace {
// Posted is drained by RunCallbacks, AtTick by the next Tick. Both hold bare pointers to records
// owned elsewhere.
std::vector<KernelCallback*> Posted, AtTick;

// A non-zero State means the record is already waiting. A second post is then refused with 0 and
// the first argument stands, so a record is not queued twice.
int Take(KernelCallback* c, uint32_t argument, std::vector<KernelCallback*>& list) {
  if (c->State) return 0;
  c->State = 1;
  c->Argument = argument;
  list.push_back(c);
  return 1;
}
}  // namespace

void Reset() {
  using namespace netboot;
  std::memset(NetInterfaceConfigs, 0, sizeof NetInterfaceConfigs);
  ConfiguredInterfaceCount = 0;
  CurrentInterface = 0;
  // Qualified because this namespace has a frame builder called Arp, which would hide the
  // variable.
  netboot::Arp = {};
  netboot::Tftp = {};
  Echo = {};
  Discovery = {};
  Rarp = {};
  UdpIdentification = EchoIdentification = 0;
  // The records and the two lists must be cleared together: a State left at 1 with no list entry
  // would make Take refuse that callback from then on. Routine is cleared too, so a callback must
  // be initialized again before it is posted.
  for (KernelCallback* c : {&ArpReplyCallback, &RarpTickCallback, &TftpPacketCallback,
                            &AnnounceCallback, &DiscoveryReplyCallback, &EchoReplyCallback})
    *c = {};
  Posted.clear();
  AtTick.clear();
  Sent.clear();
  Queued.clear();
  Console.clear();
  Completions.clear();
  AgentFrames.clear();
  IpLinesPrinted = SettingsLoads = 0;
  AgentConsumes = 0;
  SessionRemote = false;
  HostAddress = 0;
  std::memset(HostMac, 0, 6);
  PppDevice = -1;
  TicksProcessed = 1000;
  LoaderBusy = 0;
  NoNetworkLoad = 0;
}

void Start(uint32_t address) {
  // Set before NetInit, so that interface 0 counts as configured and the saved settings are not
  // loaded.
  std::memcpy(NetInterfaceConfigs[0].MacAddress, kBoardMac, 6);
  NetInterfaceConfigs[0].IpAddress = address;
  NetInit();
  RunCallbacks();
  // Drops what the start itself sent, such as the announcement of a known address, so tests count
  // their own frames alone.
  Sent.clear();
}

void RunCallbacks() {
  while (!Posted.empty()) {
    KernelCallback* c = Posted.front();
    Posted.erase(Posted.begin());
    // Cleared before the call, so the routine may post its own record again. That entry joins the
    // end of the list and runs in this same loop, which therefore ends only when routines stop
    // posting.
    c->State = 0;
    c->Routine(c->Argument);
  }
}

void Tick() {
  ++TicksProcessed;
  std::vector<KernelCallback*> due;
  // The list is taken over first: a routine that asks for the next tick again lands in the emptied
  // AtTick and waits for the next call, and the loop's vector does not change under it.
  due.swap(AtTick);
  for (KernelCallback* c : due) {
    c->State = 0;
    c->Routine(c->Argument);
  }
  RunCallbacks();
}

uint32_t Offer(Bytes frame, bool echo) {
  // The receive buffer is larger than any frame: the inputs must keep to the length given.
  Bytes buffer(2048, 0xEE);
  std::memcpy(buffer.data(), frame.data(), frame.size());
  uint32_t consumed = NetReceiveFrame(buffer.data(), 0, uint32_t(frame.size()));
  // Length and unit stand in the opposite order to the call above.
  if (!consumed && echo) NetReceiveIcmpEcho(buffer.data(), uint32_t(frame.size()), 0);
  // Run before returning, so replies that go out through a callback are already in Sent.
  RunCallbacks();
  return consumed;
}

std::vector<SentFrame> TakeSent() {
  std::vector<SentFrame> out;
  out.swap(Sent);
  return out;
}

Bytes Ethernet(const uint8_t* destination, const uint8_t* source, uint16_t type) {
  Bytes f(destination, destination + 6);
  f.insert(f.end(), source, source + 6);
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  return f;
}

Bytes Udp(const uint8_t* destination_mac, uint32_t source, uint32_t destination,
          uint16_t source_port, uint16_t destination_port, const Bytes& payload) {
  Bytes f = Ethernet(destination_mac, kPeerMac, 0x0800);
  // IP header and UDP header in one block, so the offsets are 14 less than in the frame. Both
  // checksums stay zero. An 18-byte payload gives a total of 46, a UDP length of 26 and a 60-byte
  // frame.
  Bytes ip(28, 0);
  ip[0] = 0x45;
  PutBe16(ip, 2, uint16_t(28 + payload.size()));
  ip[8] = 64;
  ip[9] = 17;
  PutBe32(ip, 12, source);
  PutBe32(ip, 16, destination);
  PutBe16(ip, 20, source_port);
  PutBe16(ip, 22, destination_port);
  PutBe16(ip, 24, uint16_t(8 + payload.size()));
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes Arp(uint16_t type, uint16_t opcode, const uint8_t* sender_mac, uint32_t sender_ip,
          const uint8_t* target_mac, uint32_t target_ip) {
  static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes f = Ethernet(kBroadcast, sender_mac, type);
  // Offsets here are also 14 less than in the frame: the target address at 24 is read back at 38.
  // The frame is 42 bytes, without padding.
  Bytes body(28, 0);
  PutBe16(body, 0, 1);
  PutBe16(body, 2, 0x0800);
  body[4] = 6;
  body[5] = 4;
  PutBe16(body, 6, opcode);
  std::memcpy(&body[8], sender_mac, 6);
  PutBe32(body, 14, sender_ip);
  std::memcpy(&body[18], target_mac, 6);
  PutBe32(body, 24, target_ip);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes EchoRequest(uint32_t destination, uint32_t frame_length, uint16_t sequence) {
  Bytes f = Ethernet(kBoardMac, kPeerMac, 0x0800);
  // frame_length must be at least 42, since the headers are written below without growing the
  // frame.
  f.resize(frame_length, 0);
  for (uint32_t i = 42; i < frame_length; i++) f[i] = uint8_t(i * 7);
  f[14] = 0x45;
  PutBe16(f, 16, uint16_t(frame_length - 14));
  f[22] = 64;
  f[23] = 1;
  PutBe32(f, 26, kPeer);
  PutBe32(f, 30, destination);
  // The sum has to follow the other header fields and needs its own field still zero, as resize
  // left it. The same holds for the ICMP checksum below.
  PutBe16(f, 24, uint16_t(~Sum(f, 14, 20)));
  f[34] = 8;
  PutBe16(f, 38, 0x1234);
  PutBe16(f, 40, sequence);
  Bytes icmp(f.begin() + 34, f.end());
  // The zero byte is added to a copy for the sum; the frame keeps its odd length.
  if (icmp.size() & 1) icmp.push_back(0);
  PutBe16(f, 36, uint16_t(~Sum(icmp, 0, icmp.size())));
  return f;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// at() throws on an offset past the end, so a short frame fails the test instead of reading stray
// memory.
uint16_t Be16(const Bytes& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
uint32_t Be32(const Bytes& b, size_t at) { return uint32_t(Be16(b, at)) << 16 | Be16(b, at + 2); }
void PutBe16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v >> 8);
  b.at(at + 1) = uint8_t(v);
}
void PutBe32(Bytes& b, size_t at, uint32_t v) {
  PutBe16(b, at, uint16_t(v >> 16));
  PutBe16(b, at + 2, uint16_t(v));
}
uint16_t Sum(const Bytes& b, size_t from, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += Be16(b, from + i);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (length & 1) sum += uint32_t(b.at(from + length - 1)) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

}  // namespace netboot_fakes

using namespace netboot_fakes;

void InitializeKernelCallback(KernelCallback* c, void (*routine)(uint32_t), const char* name) {
  *c = {};
  c->Routine = routine;
  c->Name = name;
}
int PostKernelCallback(KernelCallback* c, uint32_t argument) { return Take(c, argument, Posted); }
int PostKernelCallbackQuietly(KernelCallback* c, uint32_t argument) {
  return Take(c, argument, Posted);
}
int PostKernelCallbackAtTick(KernelCallback* c, uint32_t argument) {
  return Take(c, argument, AtTick);
}
uint32_t GetTickRate() { return kTickRate; }
int FlushDataCacheRange(uint32_t, uint32_t) { return 0; }
int SynchronizeCodeRange(uint32_t, uint32_t) { return 0; }

void etherDevSendRaw(uint32_t unit, const uint8_t* frame, uint32_t length) {
  // Copies the bytes, so the sender may reuse its buffer, and keeps the length as given, padding
  // included.
  Sent.push_back({unit, Bytes(frame, frame + length)});
}
// Records the format string alone; arguments are not expanded.
void KernelPrintf(const char* format, ...) { Console += format; }
void PrintIpAddressLine() { IpLinesPrinted++; }
uint32_t BSP_InitNetworkSettings() {
  SettingsLoads++;
  // Supplies a MAC but no address.
  std::memcpy(NetInterfaceConfigs[0].MacAddress, kBoardMac, 6);
  return 0;
}
void CompleteDownload(uint32_t present) {
  Completions.push_back(present);
  LoaderBusy = 0;
}

uint32_t AgentUdpFrameInput(const uint8_t* frame, uint32_t length) {
  AgentFrames.emplace_back(frame, frame + length);
  return AgentConsumes;
}
uint32_t AgentUdpHostAddress() { return HostAddress; }
const uint8_t* AgentUdpHostMac() { return HostMac; }
bool AgentUdpSessionIsRemote() { return SessionRemote; }
void DebugSnoopQueueDatagram(const uint8_t* data, uint32_t length, uint32_t local_port,
                             uint32_t remote_port, uint32_t remote_address) {
  Queued.push_back({Bytes(data, data + length), local_port, remote_port, remote_address});
}
// The -1 for no device becomes 0xFFFFFFFF here.
uint32_t NetPppDeviceNumber() { return uint32_t(PppDevice); }
