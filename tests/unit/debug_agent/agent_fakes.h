// A fake board and target under the agent's link: the serial line and UDP record what they are
// handed, time is a tick counter the test advances, and the target is a small memory, a
// register file and a call log behind an operations table.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace agent_fakes {

constexpr uint32_t kTickRate = 100;
constexpr uint32_t kUserTask = 0x4000;    // an attached user task
constexpr uint32_t kSystemTask = 0x8000;  // the "System" pseudo task
constexpr uint32_t kMemoryBase = 0x10000;
constexpr uint32_t kMemorySize = 0x1000;

extern std::vector<uint8_t> Wire;                   // serial bytes the agent sent
extern std::vector<std::vector<uint8_t>> Datagrams; // UDP datagrams the agent sent
extern uint32_t Ticks;
extern uint8_t Memory[kMemorySize];
extern uint32_t Registers[128];
extern uint32_t MemoryWrites;                       // write operations that reached memory
extern std::vector<std::string> TextCommands;       // lines the shell was handed
extern uint32_t TextCommandResult;
extern std::vector<uint32_t> GroupCalls;            // task counts of group membership calls
extern std::string LinkPassword;                    // what the board provisioned
// Serial bytes the host sends once the agent next waits for its line to move: a host that
// answers a reply as soon as it has seen the reply's end.
extern std::vector<uint8_t> ArrivingWhileSending;

// A fresh agent: the monitor built on the fake table, the link reset, the line and UDP empty.
void Reset();
// The transmit interrupt until the line is idle.
void Pump();
// One tick of the link's transports.
void Tick();

// The host side, built independently of the agent.
uint16_t Crc(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Packet(uint8_t channel, uint8_t sequence, const std::vector<uint8_t>& payload,
                            bool crc);
void SendSerial(const std::vector<uint8_t>& bytes);
void SendText(const std::string& text);
// The packets on the wire since the last call (the wire is cleared).
std::vector<std::vector<uint8_t>> TakePackets();
std::string TakeText();
// One request over the serial line in additive mode and its reply's payload.
std::vector<uint8_t> Request(uint8_t sequence, const std::vector<uint8_t>& payload);
// Encodings of the link's fields.
std::vector<uint8_t> Id(uint32_t v);
std::vector<uint8_t> Be(uint32_t v, uint32_t bytes);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace agent_fakes
