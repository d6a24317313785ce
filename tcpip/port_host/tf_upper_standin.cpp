// Stand-ins for the layers above the lower half of the core.
#include "tcpip/port_host/tf_upper_standin.h"

#include <map>

namespace {
std::vector<TfStandinCall> g_calls;
bool g_socket = false;
std::map<uint32_t, int32_t> g_groups;
int g_token;

// Flattens the packet into one run of bytes, starting at offset 0 and totalLength long.
std::vector<uint8_t> tfStandinBytes(NetPacket* packet) {
  std::vector<uint8_t> out(packet->totalLength);
  tfPacketCopyOut(packet, 0, out.data(), packet->totalLength);
  return out;
}

// Takes over the packet. Its bytes are copied into the record before it is freed, so a test can
// look at them long afterwards. A null packet leaves a record with a name and no data.
void tfStandinRecord(const char* entry, NetPacket* packet) {
  TfStandinCall c;
  c.entry = entry;
  if (packet) c.data = tfStandinBytes(packet);
  g_calls.push_back(c);
  if (packet) tfPacketFree(packet);
}
}  // namespace

// This is the live list, not a copy: a caller may clear it, and later calls or tfStandinReset
// change what the reference shows.
std::vector<TfStandinCall>& tfStandinCalls() { return g_calls; }
void tfStandinReset() {
  g_calls.clear();
  g_socket = false;
  g_groups.clear();
}
void tfStandinSetSocket(bool present) { g_socket = present; }
void tfStandinJoin(uint32_t group, int32_t slot) { g_groups[group] = slot; }

void tfUdpInput(NetPacket* packet) { tfStandinRecord("udp", packet); }
void tfRawInput(NetPacket* packet) { tfStandinRecord("raw", packet); }
void tfIgmpInput(NetPacket* packet) { tfStandinRecord("igmp", packet); }
void tfTcpSegmentIn(NetPacket* packet) { tfStandinRecord("tcp", packet); }

void tfIgmpInit(void) {
  tfSettings.igmpUnsolicitedInterval = 10;
  tfSettings.igmpV1RouterTimeout = 400;
}
void tfIgmpInterfaceStart(NetInterface*, int32_t index) {
  TfStandinCall c;
  c.entry = "igmp-start";
  c.a = static_cast<uint32_t>(index);
  g_calls.push_back(c);
}
int32_t tfIgmpGroupIndex(NetInterface*, uint32_t group, int32_t* index) {
  auto it = g_groups.find(group);
  // For a group that was not joined, index is left untouched.
  if (it == g_groups.end()) return TF_ENOENT;
  *index = it->second;
  return 0;
}

void tfTcpStartUp(void) {}
void tfTcpIcmpError(StackSocket*, int32_t error, const uint8_t*, uint8_t code) {
  TfStandinCall c;
  c.entry = "tcp-icmp-error";
  c.error = error;
  c.a = code;
  g_calls.push_back(c);
}

void tfSocketTableInit(uint32_t) {}
StackSocket* tfSocketLookup(uint8_t protocol, uint32_t local_address, uint16_t local_port, uint32_t,
                            uint16_t, uint16_t flags) {
  TfStandinCall c;
  c.entry = "lookup";
  // Protocol in the top byte, local port in the low 16 bits: protocol 17 with port 53 is recorded
  // as 0x11000035. The remote address and port are not recorded.
  c.a = (static_cast<uint32_t>(protocol) << 24) | local_port;
  c.b = local_address;
  c.error = flags;
  g_calls.push_back(c);
  return g_socket ? reinterpret_cast<StackSocket*>(&g_token) : nullptr;
}
void tfSocketNotify(StackSocket*, int32_t which, uint32_t events, int32_t error) {
  TfStandinCall c;
  c.entry = "notify";
  c.a = static_cast<uint32_t>(which);
  c.b = events;
  c.error = error;
  g_calls.push_back(c);
}
// The packet is recorded and freed at once, and success is reported, so the caller must not use it
// afterwards.
int32_t tfSocketQueueReceive(StackSocket*, NetPacket* packet) {
  tfStandinRecord("queue", packet);
  return 0;
}
int32_t tfSocketFinish(StackSocket*, int32_t, int32_t, int32_t result) { return result; }
int32_t tfSocketIcmpReport(StackSocket*, int32_t error, uint8_t type, uint8_t code, uint32_t sender,
                           uint32_t, const uint8_t*, NetPacket* message) {
  TfStandinCall c;
  c.entry = "icmp-report";
  c.error = error;
  // Type above code: type 3 with code 1 is recorded as 0x0301.
  c.a = (static_cast<uint32_t>(type) << 8) | code;
  c.b = sender;
  g_calls.push_back(c);
  // The message is owned here even though its bytes are not recorded, so it is freed.
  if (message) tfPacketFree(message);
  return 0;
}
// Notes only the requested size; the block itself is neither changed nor freed here.
int32_t tfSocketPacketFreed(NetPacket*, PacketDataBlock* block, int32_t) {
  TfStandinCall c;
  c.entry = "socket-freed";
  c.a = block->requestedSize;
  g_calls.push_back(c);
  return 0;
}
