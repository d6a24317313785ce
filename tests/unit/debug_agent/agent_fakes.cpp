/*
 * Runs the agent's link in memory, with no real line, clock or target behind it. Bytes from
 * SendSerial enter the agent's receive routine one at a time, AgentServiceLink acts on them, and
 * what the agent transmits lands in Wire, where TakePackets, TakeText or Request collect it.
 * Operations reach the target through the table from AgentFillOperations and work on the shared
 * Memory and Registers arrays. As this state is global, Reset has to run before each test, and
 * Pump after servicing to move queued output onto Wire.
 */
#include "tests/unit/debug_agent/agent_fakes.h"

#include <cstring>

#include "kernel_services/debug_agent/agent_link.h"
#include "kernel_services/debug_agent/agent_monitor.h"

namespace agent_fakes {

std::vector<uint8_t> Wire;
std::vector<std::vector<uint8_t>> Datagrams;
uint32_t Ticks;
uint8_t Memory[kMemorySize];
uint32_t Registers[128];
uint32_t MemoryWrites;
std::vector<std::string> TextCommands;
uint32_t TextCommandResult;
std::vector<uint32_t> GroupCalls;
std::string LinkPassword = "K7sT1qE7bL5oS5kT";
std::vector<uint8_t> ArrivingWhileSending;

namespace {

// Not restored by Reset, so the bytes a test draws depend on how many draws came before it in the
// same process.
uint32_t RandomCounter = 0x5A5A0000;

bool Known(uint32_t task) { return task == kUserTask || task == kSystemTask; }

bool InMemory(uint32_t address, uint32_t size) {
  // The end is exclusive: four bytes at 0x10FFC fit because they stop exactly at 0x11000, while
  // four at 0x10FFD are refused.
  return address >= kMemoryBase && address + size <= kMemoryBase + kMemorySize;
}

uint32_t ReadRegister(uint32_t task, uint32_t number, uint32_t* value) {
  // A refusal leaves *value untouched, so callers must look at the result first. The limit matches
  // the size of Registers.
  if (!Known(task) || number >= 128) return 0;
  *value = Registers[number];
  return 1;
}
uint32_t WriteRegister(uint32_t task, uint32_t number, uint32_t value) {
  if (!Known(task) || number >= 128) return 0;
  Registers[number] = value;
  return 1;
}
uint32_t ReadMemory(uint32_t task, uint32_t, uint32_t address, uint32_t* value, uint32_t size) {
  if (!Known(task) || !InMemory(address, size)) return 0;
  // Zeroed first because a one or two byte read fills just part of it. The size must not exceed
  // four, the width of this local.
  uint32_t v = 0;
  std::memcpy(&v, &Memory[address - kMemoryBase], size);
  *value = v;
  return 1;
}
uint32_t WriteMemory(uint32_t task, uint32_t, uint32_t address, uint32_t value, uint32_t size) {
  if (!Known(task) || !InMemory(address, size)) return 0;
  std::memcpy(&Memory[address - kMemoryBase], &value, size);
  // Counted after the checks, so a refused write leaves the count alone; this is how a test can
  // tell that a repeated request ran once.
  MemoryWrites++;
  return 1;
}
uint32_t WriteVerified(uint32_t task, uint32_t space, uint32_t address, uint32_t value,
                       uint32_t size) {
  return WriteMemory(task, space, address, value, size);
}
uint32_t AttachTask(uint32_t task, uint32_t) { return Known(task) ? 1 : 0; }
const char kVersion[] = "VANTORIUS v5.0.11-devl";
uint32_t Connect(uint32_t, uint32_t* tid, uint32_t* flags, uint32_t* id, uint32_t* version,
                 uint32_t* count, const void** name, uint32_t* size) {
  *tid = kSystemTask;
  *flags = 0x1382278 | 2;
  *id = 0x41007;
  *version = 10;
  *count = sizeof kVersion;
  *name = kVersion;
  *size = 220;
  DebugSessionWord = 1;
  return 1;
}
uint32_t Quit(uint32_t) { return 1; }
uint32_t TextCommand() {
  uint32_t length;
  const uint8_t* line = AgentTextLine(&length);
  // Built from pointer and length, so the line needs no terminating zero.
  TextCommands.emplace_back(reinterpret_cast<const char*>(line), length);
  return TextCommandResult;
}
uint32_t TextHelp() { return 0; }
const char* Version() { return kVersion; }
const char* Board() { return "Test Board @ 500 Mhz"; }
const char* Notice() { return "Notice line one\r\nbuilt today"; }
uint32_t Query0(uint32_t, uint32_t) { return 0; }
uint32_t Query1(uint32_t task, uint32_t bits) { return task ? bits & 7 : 0; }

}  // namespace

// Tests that need writes to be allowed clear AccessMode after this call, since it puts the
// restricted, checking mode back.
void Reset() {
  Wire.clear();
  Datagrams.clear();
  Ticks = 1000;
  std::memset(Memory, 0, sizeof Memory);
  std::memset(Registers, 0, sizeof Registers);
  MemoryWrites = 0;
  TextCommands.clear();
  TextCommandResult = 0;
  GroupCalls.clear();
  LinkCheckMode = 0;
  AccessMode = kAccessRestricted | kAccessChecking;
  AgentTransport = 0;
  AgentSerialSwitch = 0;
  AgentUdpSession = {};
  DebugSessionWord = 0;
  LinkPassword = "K7sT1qE7bL5oS5kT";
  ArrivingWhileSending.clear();
  InitializeMonitor(nullptr);
}

void Pump() {
  // The bound turns a transmitter that never goes idle into a failed expectation rather than a
  // hung test.
  for (uint32_t guard = 0; guard < 100000 && AgentSerialTransmitNext(); guard++) {
  }
}

void Tick() {
  // Time moves before the handlers run, so a handler that reads AgentTickCount sees the new tick.
  Ticks++;
  AgentSerialTick();
  DriverTimerTick();
}

// Works bit by bit, high bit first, so it can confirm the agent's table-driven form. The ASCII
// digits 1 to 9 give 0x29B1.
uint16_t Crc(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= uint16_t(b << 8);
    for (int i = 0; i < 8; i++) crc = crc & 0x8000 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// Layout is channel, payload length, sequence, check high byte, check low byte, payload. The check
// covers everything but itself, and the one-byte length limits a payload to 255 bytes.
std::vector<uint8_t> Packet(uint8_t channel, uint8_t sequence, const std::vector<uint8_t>& payload,
                            bool crc) {
  std::vector<uint8_t> covered = {channel, uint8_t(payload.size()), sequence};
  covered.insert(covered.end(), payload.begin(), payload.end());
  uint16_t check;
  if (crc) {
    check = Crc(covered);
  } else {
    // Header bytes are added and payload bytes subtracted, modulo 65536. For channel 0, sequence 0
    // and payload 12 00 (hex), 2 - 0x12 gives 0xFFF0, sent as FF F0.
    uint32_t sum = channel + payload.size() + sequence;
    for (uint8_t b : payload) sum -= b;
    check = uint16_t(sum);
  }
  std::vector<uint8_t> p = {channel, uint8_t(payload.size()), sequence, uint8_t(check >> 8),
                            uint8_t(check)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

void SendSerial(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) AgentSerialReceiveChar(b);
}

void SendText(const std::string& text) {
  SendSerial(std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<std::vector<uint8_t>> TakePackets() {
  std::vector<std::vector<uint8_t>> packets;
  size_t i = 0;
  while (i + 5 <= Wire.size()) {
    size_t n = 5 + Wire[i + 1];
    // A packet cut short ends the split, and its bytes are dropped when the wire is cleared below.
    if (i + n > Wire.size()) break;
    packets.emplace_back(Wire.begin() + i, Wire.begin() + i + n);
    i += n;
  }
  Wire.clear();
  return packets;
}

std::string TakeText() {
  std::string s(Wire.begin(), Wire.end());
  Wire.clear();
  return s;
}

std::vector<uint8_t> Request(uint8_t sequence, const std::vector<uint8_t>& payload) {
  // Leftover output from earlier steps would otherwise be split along with this reply.
  Wire.clear();
  SendSerial(Packet(0, sequence, payload, false));
  AgentServiceLink();
  Pump();
  auto packets = TakePackets();
  if (packets.empty()) return {};
  // The last packet is taken as the reply. A reply with no payload, such as a control packet,
  // looks the same to the caller as no reply.
  return std::vector<uint8_t>(packets.back().begin() + 5, packets.back().end());
}

std::vector<uint8_t> Id(uint32_t v) {
  if (v < 0x80) return {uint8_t(v)};
  // Larger values get a lead byte of 0x80 plus the byte count, then the bytes high first: 0x80
  // becomes 81 80 and 0x12345 becomes 83 01 23 45.
  uint32_t n = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
  std::vector<uint8_t> out = {uint8_t(0x80 + n)};
  for (int i = int(n) - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// Fixed width, high byte first: Be(7, 4) is 00 00 00 07. Higher bytes that don't fit are dropped,
// and the width must not exceed four.
std::vector<uint8_t> Be(uint32_t v, uint32_t bytes) {
  std::vector<uint8_t> out;
  for (int i = int(bytes) - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace agent_fakes

using namespace agent_fakes;

// --- The board under the link ---------------------------------------------------------------

uint32_t AgentTickRate() { return kTickRate; }
uint32_t AgentTickCount() { return Ticks; }
void AgentLinePutChar(uint8_t c) { Wire.push_back(c); }
void AgentLineReleased() {}
void AgentUdpSend(const uint8_t* bytes, uint32_t count) {
  Datagrams.emplace_back(bytes, bytes + count);
}
bool AgentTransportIdle() {
  if (!ArrivingWhileSending.empty()) {
    std::vector<uint8_t> bytes;
    // Emptied before delivery, so the batch arrives once even if receiving it leads back into this
    // function.
    bytes.swap(ArrivingWhileSending);
    SendSerial(bytes);
  }
  // Each call moves transmission one step, so output progresses while the agent waits without a
  // separate Pump.
  AgentSerialTransmitNext();
  return true;
}
void AgentWakeUp(uint32_t) {}
void AgentFlushDataCache(const void*, uint32_t) {}
void AgentRandomBytes(uint8_t* buffer, uint32_t length) {
  // Repeats the counter's four bytes, low byte first: the first draw is 00 00 5A 5A, the next 01
  // 01 5B 5B.
  for (uint32_t i = 0; i < length; i++) buffer[i] = uint8_t(RandomCounter >> (8 * (i & 3)));
  RandomCounter += 0x01010101;
}
void AgentLoadLinkPassword() {
  MonitorSetLinkPassword(reinterpret_cast<const uint8_t*>(LinkPassword.data()),
                         uint32_t(LinkPassword.size()));
}
bool AgentTaskReachesKernel(uint32_t task) { return task == kSystemTask; }

// --- The target's operations ----------------------------------------------------------------

void AgentFillOperations(AgentOperations* t) {
  *t = {};
  // The table was cleared above, so entries not assigned here stay null, which gives the tests
  // rows without a handler.
  t->Version = kAgentOperationsVersion;
  t->VersionText = Version;
  t->BoardName = Board;
  t->NoticeText = Notice;
  t->Connect = Connect;
  t->Quit = Quit;
  t->TextCommand = TextCommand;
  t->TextHelp = TextHelp;
  t->AttachTask = AttachTask;
  t->ReadRegister = ReadRegister;
  t->WriteRegister = WriteRegister;
  t->ReadMemory = ReadMemory;
  t->WriteMemory = WriteMemory;
  t->WriteVerified = WriteVerified;
  t->BufferQuery0 = Query0;
  t->BufferQuery1 = Query1;
}
uint32_t AgentFillMemory(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t AgentReadRegister(uint32_t task, uint32_t number, uint32_t* value) {
  // Shares the table's helper, so direct calls and table calls see the same registers and the same
  // refusals.
  return ReadRegister(task, number, value);
}
uint32_t AgentReadMemory(uint32_t task, uint32_t space, uint32_t address, uint32_t* value,
                         uint32_t size) {
  return ReadMemory(task, space, address, value, size);
}
uint32_t AgentGroupMembership(uint32_t, uint32_t, uint32_t, uint32_t count, const uint32_t*) {
  // Keeps the count alone; the task list itself is not recorded.
  GroupCalls.push_back(count);
  return 1;
}
uint32_t AgentGroupAction(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }
