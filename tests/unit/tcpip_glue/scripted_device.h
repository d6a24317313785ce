// A scripted Ethernet IODevice (and configuration device) behind the glue's port: registers
// and status answers each case sets, the events it queues, and a record of every call the glue
// made, so that the StandardIODevice and the configuration access run without a board.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/objects/types.h"

struct ScriptedEvent {
  uint32_t type, a, b, c;
};

struct ScriptedDevice {
  std::map<uint32_t, uint32_t> registers;  // a number missing answers IllegalRegisterNumber
  bool implementsRead = true;
  std::vector<ScriptedEvent> events;  // status 2 answers these, then type 0
  std::vector<uint8_t> record = std::vector<uint8_t>(0x32C, 0);  // status (block << 16) | 1
  std::string driverName = "test_ethernet";
  uint32_t nextTransmitBuffer = 0;
  // What the glue asked for.
  std::vector<uint32_t> handedBack;                 // ReadIODeviceToMemoryRegion block numbers
  std::vector<std::pair<uint32_t, uint32_t>> poolWrites;  // {buffer, length}
  std::vector<std::vector<MessageBuffer>> reads, writes;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> statusWrites;
  std::map<uint32_t, std::string> statusStrings;  // the configuration device's string items
  std::string hostName;                           // the configuration device's host name
  // A serial device's side: characters register 0x22 reads one by one, events a register
  // write queues (the transmit mode's acknowledgement), writes refused with their error.
  uint32_t characterRegister = 0x22;
  std::vector<uint8_t> characters;
  uint32_t characterReads = 0;
  std::map<uint32_t, std::vector<ScriptedEvent>> onWrite;
  std::map<uint32_t, Error> refusedWrites;
  std::vector<std::pair<uint32_t, uint32_t>> registerWrites;  // {number, value}, in order
  Error writeAnswer = Success;                    // what WriteIODevice answers
  uint32_t busyWrites = 0;  // the next so many writes are refused as busy (a full queue)
  // A serial device's reset register (0 none): writing it drops the writes still out and the
  // events not yet read, as the serial layer's reset does.
  uint32_t resetRegister = 0;
  std::vector<uint32_t> readCookies, writeCookies;
  std::vector<uint8_t> written;                   // the bytes of every write taken, in order
  uint32_t waits = 0, arms = 0;                   // blocking waits and job arms on the device
};

struct ScriptedWorld {
  std::map<std::string, ScriptedDevice> devices;  // by published name
  std::vector<uint8_t> pool = std::vector<uint8_t>(6 * 32 * 4096, 0);
  std::string diagnostic, console;
  bool halted = false;
  std::jmp_buf* haltJump = nullptr;
};
extern ScriptedWorld World;

// The device a published name stands for (made on first use).
ScriptedDevice& Device(const std::string& name);
// The board's Ethernet device as the glue's cases script it, in block calls (every frame
// through the pool: 16 receive and 15 transmit buffers 2048 bytes apart), the link up at
// 1000 Mb/s full duplex, with the packet-buffer region beside it and `mac` in its record.
ScriptedDevice& BlockCallEthernet(const uint8_t* mac);
// Starts every case from nothing: the world, the glue's contexts and the configuration state.
void ResetWorld();
// Runs body; answers true when the glue halted the server task inside it.
template <typename Body>
bool Halts(Body body) {
  std::jmp_buf jump;
  World.haltJump = &jump;
  if (setjmp(jump) == 0) {
    body();
    World.haltJump = nullptr;
    return false;
  }
  World.haltJump = nullptr;
  return true;
}
