// The PPP glue over scripted devices: the board without a configuration device, the port
// item (no PPP, a read error, one interface only), the client or server form, the options it
// sets, and the interface's driver on a scripted serial device in both modes (character mode
// as on the board's 16550 ports, buffer mode on a device with registers 0x50 and 0x34), with
// refused writes, a busy or stuck device, a missing acknowledgement and the restart of a link
// that went down.
// Interfaces are the process's for good, so each case that makes one uses a port of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tcpip/core/link/tf_ppp.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/tf_core.h"
#include "tcpip/glue/config_access.h"
#include "tcpip/glue/ppp_glue.h"
#include "tcpip/port_host/tf_port_host.h"
#include "tests/unit/tcpip_glue/scripted_device.h"
#include "tests/unit/tcpip_ppp/ppp_line.h"

namespace {

constexpr char kNoConfigLine[] =
    "TCP/IP: No configuration access provided by BSP.  PPP unsupported.\n";

void Fresh() {
  ResetWorld();
  pppGlueReset();
}

// The configuration device with the PPP port item and the two client credentials.
ScriptedDevice& ConfigDevice(uint32_t port, const std::string& secret = "",
                             const std::string& name = "") {
  ScriptedDevice& c = Device("ConfigurationIODevice");
  c.registers[kPppItemPort] = port;
  c.registers[kPppItemClientSecret] = uint32_t(secret.size());
  c.statusStrings[kPppItemClientSecret] = secret;
  c.registers[kPppItemClientName] = uint32_t(name.size());
  c.statusStrings[kPppItemClientName] = name;
  return c;
}

TEST(PppGlueStart, NoConfigurationDeviceSaysSoOnTheDiagnosticStreamOnly) {
  Fresh();
  Device("SerialDev1");
  EXPECT_EQ(pppGlueStart(), Success);
  EXPECT_EQ(World.diagnostic, kNoConfigLine);
  EXPECT_EQ(World.console, "");
  EXPECT_EQ(pppGlueInterfaces, 0u);
  EXPECT_EQ(pppGlueRecord.device, 0u);
}

TEST(PppGlueStart, PortMinusOneStartsNoPpp) {
  Fresh();
  ConfigDevice(0xFFFFFFFFu, "secret", "user");
  Device("SerialDev1");
  EXPECT_EQ(pppGlueStart(), Success);
  EXPECT_EQ(World.diagnostic, "");
  EXPECT_EQ(pppGlueInterfaces, 0u);
  EXPECT_EQ(pppGlueRecord.device, 0u);
}

TEST(PppGlueStart, PortReadErrorIsReturned) {
  Fresh();
  ConfigDevice(1).registers.erase(kPppItemPort);
  EXPECT_EQ(pppGlueStart(), IllegalRegisterNumber);
  EXPECT_EQ(pppGlueInterfaces, 0u);
}

TEST(PppGlueStart, MissingSerialDeviceIsReturned) {
  Fresh();
  ConfigDevice(2);
  Device("SerialDev1");
  EXPECT_EQ(pppGlueStart(), ResourceNotAvailable);
  EXPECT_EQ(pppGlueRecord.device, 0u);
}

TEST(PppGlueStart, ASecondInterfaceIsRefused) {
  Fresh();
  ConfigDevice(1);
  Device("SerialDev1");
  pppGlueStart();
  EXPECT_EQ(pppGlueInterfaces, 1u);
  EXPECT_EQ(pppGlueStart(), MaximumNumberOfResourcesExceeded);
  EXPECT_EQ(pppGlueInterfaces, 1u);
}

// Either client credential makes the client form; none makes the server form.  A text longer
// than the 32-byte read limit still counts as present.
TEST(PppGlueCreate, EitherClientItemChoosesTheClientForm) {
  struct Case {
    const char* secret;
    const char* name;
    int32_t server;
  } cases[] = {
      {"", "", 1},
      {"s", "", 0},
      {"", "user", 0},
      {"s", "user", 0},
      {"a-secret-far-longer-than-the-thirty-two-byte-limit", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + "/" + c.name);
    Fresh();
    ConfigDevice(1, c.secret, c.name);
    Device("SerialDev1");
    ASSERT_EQ(tfConfigOpen(), Success);
    pppGlueRecord.server = -1;
    pppGlueCreate(&pppGlueRecord, 1);
    EXPECT_NE(pppGlueRecord.device, 0u);
    EXPECT_EQ(pppGlueRecord.server, c.server);
  }
}

TEST(PppGlueCreate, CredentialReadErrorIsReturned) {
  Fresh();
  ConfigDevice(1).registers.erase(kPppItemClientName);
  Device("SerialDev1");
  ASSERT_EQ(tfConfigOpen(), Success);
  pppGlueRecord.server = -1;
  EXPECT_EQ(pppGlueCreate(&pppGlueRecord, 1), IllegalRegisterNumber);
  EXPECT_EQ(pppGlueRecord.server, -1);
}

// ---- the driver on a scripted serial device -----------------------------------------------

Bytes Frame(uint16_t protocol, const Bytes& info) { return pppTestFrame(protocol, info); }

// Whether the glue wrote a good frame of the protocol with that control code.
bool Wrote(const ScriptedDevice& d, uint16_t protocol, uint8_t code) {
  for (const PppFrame& f : pppTestDeframe(Bytes(d.written.begin(), d.written.end())))
    if (f.fcsGood && f.protocol == protocol && !f.info.empty() && f.info[0] == code) return true;
  return false;
}

// A peer's Configure-Request without options.
const Bytes kPeerRequest = {1, 0x42, 0, 4};

// A serial device "SerialDev<port>" that acknowledges the transmit mode; with `buffers` it
// has registers 0x50 and 0x34.
ScriptedDevice& Serial(uint32_t port, bool buffers) {
  ScriptedDevice& s = Device("SerialDev" + std::to_string(port));
  s.onWrite[kPppRegisterTransmitMode] = {{kPppEventRegisterWritten, 0, 0, kPppRegisterTransmitMode}};
  s.resetRegister = kPppRegisterReset;
  if (buffers) {
    s.registers[kPppRegisterBufferCount] = 0;
    s.registers[kPppRegisterBufferSize] = 0;
  }
  return s;
}

// A board with the configuration for a server on `port` at 198.51.100.1 and that serial device.
ScriptedDevice& Board(uint32_t port, bool buffers) {
  Fresh();
  tfHostPortClearStreams();
  static bool started = false;
  if (!started) {
    tfHostPortSetTimeOfDay(false, 0);
    started = tfStackStart() == 0;
  }
  ScriptedDevice& c = ConfigDevice(port);
  c.registers[kPppItemAddress] = 0xC6336401u;
  for (uint32_t item : {kPppItemUserName, kPppItemPapPassword, kPppItemChapSecret}) {
    c.registers[item] = 0;
    c.statusStrings[item] = "";
  }
  c.registers[kPppItemRequireChap] = 0;
  c.registers[kPppItemRequirePap] = 0;
  return Serial(port, buffers);
}

// A character-mode server line on `port`, started: its interface (null when none started).
NetInterface* StartedLine(uint32_t port) {
  Board(port, false);
  if (pppGlueStart() != Success) return nullptr;
  return tfNetIfFindByName(("ppp" + std::to_string(port)).c_str());
}

// Packet data blocks the stack has handed out and not had back.
uint32_t BlocksInUse() {
  uint32_t n = 0;
  for (const StaticBufferClass& c : tfStaticState.classes) n += c.carvedCount - c.freeCount;
  return n;
}

// The device finishes every write still out (each frees its copy).
void FinishWrites(ScriptedDevice& d) {
  for (uint32_t cookie : d.writeCookies) d.events.push_back({kPppEventWriteDone, 0, 0, cookie});
  d.writeCookies.clear();
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
}

uint32_t RegisterWrites(const ScriptedDevice& d, uint32_t number) {
  uint32_t n = 0;
  for (auto& w : d.registerWrites) n += w.first == number;
  return n;
}

// Character mode, as on the board's 16550 ports: the transmit mode acknowledged, receive in
// character mode, the job armed, LCP's request out as a block write; every event 7 is followed
// by reads of exactly its count, and each write's event frees its copy.
TEST(PppGlueDriver, CharacterModeReadsExactlyTheReportedCount) {
  ScriptedDevice& s = Board(3, false);
  ASSERT_EQ(pppGlueStart(), Success);
  NetInterface* ifp = tfNetIfFindByName("ppp3");
  ASSERT_NE(ifp, nullptr);
  EXPECT_EQ(pppGlueRecord.interface, ifp);
  EXPECT_EQ(pppGlueRecord.bufferMode, 0);
  EXPECT_EQ(pppGlueRecord.server, 1);
  EXPECT_STREQ(ifp->linkLayer->name, "PPSERVASYNC");
  ASSERT_GE(s.registerWrites.size(), 2u);
  EXPECT_EQ(s.registerWrites[0], std::make_pair(uint32_t(kPppRegisterTransmitMode), 1u));
  EXPECT_EQ(s.registerWrites[1], std::make_pair(uint32_t(kPppRegisterReceiveMode), 0u));
  EXPECT_EQ(s.arms, 1u);
  EXPECT_TRUE(s.reads.empty());
  EXPECT_EQ(tfPppLinkOf(ifp)->lcp.state, TF_PPP_STOPPED);  // the server waits for the client

  // The peer's request arrives in two reports; one byte more waits in the device.
  Bytes request = Frame(TF_PPP_PROTOCOL_LCP, kPeerRequest);
  s.characters = request;
  s.characters.push_back(0x7E);
  size_t half = request.size() / 2;
  s.events.push_back({kPppEventCharacters, 0, uint32_t(half), 0});
  s.events.push_back({kPppEventCharacters, 0, uint32_t(request.size() - half), 0});
  s.written.clear();
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  EXPECT_EQ(s.characterReads, request.size());
  EXPECT_EQ(s.characters.size(), 1u);
  EXPECT_TRUE(Wrote(s, TF_PPP_PROTOCOL_LCP, 1));  // our request
  EXPECT_TRUE(Wrote(s, TF_PPP_PROTOCOL_LCP, 2));  // its Configure-Ack
  EXPECT_EQ(s.arms, 2u);

  // Each finished write frees its copy.
  uint32_t before = BlocksInUse();
  FinishWrites(s);
  EXPECT_LT(BlocksInUse(), before);
  EXPECT_EQ(World.console, "");
}

// Buffer mode: 0x50 = 5, receive mode 1, 0x34 = 128 and four 128-byte buffers posted; a filled
// buffer is handed up with its count and posted again, a read ended without data is posted
// again, and an unknown event is named on the console.
TEST(PppGlueDriver, BufferModeHandsUpEachFilledBufferAndPostsItAgain) {
  ScriptedDevice& s = Board(4, true);
  ASSERT_EQ(pppGlueStart(), Success);
  EXPECT_EQ(pppGlueRecord.bufferMode, 1);
  EXPECT_EQ(s.registers[kPppRegisterBufferCount], 5u);
  EXPECT_EQ(s.registers[kPppRegisterReceiveMode], 1u);
  EXPECT_EQ(s.registers[kPppRegisterBufferSize], 128u);
  ASSERT_EQ(s.reads.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(s.reads[i].size(), 1u);
    EXPECT_EQ(s.reads[i][0].Length, 128u);
    EXPECT_EQ(s.reads[i][0].Flags, 0x81u);
    EXPECT_EQ(s.readCookies[i], uint32_t(uintptr_t(&pppGlueRecord.rxBuffers[i])));
  }

  // The peer's request lands in buffer 2; the count says how much of it is data.
  Bytes request = Frame(TF_PPP_PROTOCOL_LCP, kPeerRequest);
  PppRxBuffer& b = pppGlueRecord.rxBuffers[2];
  memcpy(reinterpret_cast<void*>(uintptr_t(b.buffer.Address)), request.data(), request.size());
  memset(reinterpret_cast<uint8_t*>(uintptr_t(b.buffer.Address)) + request.size(), 0x55, 8);
  uint32_t cookie = s.readCookies[2];
  s.written.clear();
  s.events.push_back({kPppEventReadDone, 0, uint32_t(request.size()), cookie});
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  EXPECT_TRUE(Wrote(s, TF_PPP_PROTOCOL_LCP, 2));
  ASSERT_EQ(s.reads.size(), 5u);
  EXPECT_EQ(s.readCookies[4], cookie);
  EXPECT_EQ(s.reads[4][0].Length, 128u);
  EXPECT_EQ(s.reads[4][0].Address, b.buffer.Address);
  EXPECT_NE(b.packet, nullptr);

  // A read that ended without data: the same buffer goes back to the device.
  s.events.push_back({kPppEventReadAborted, 2, 0, s.readCookies[0]});
  s.events.push_back({0x77, 0, 0, 0});
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  ASSERT_EQ(s.reads.size(), 6u);
  EXPECT_EQ(s.readCookies[5], s.readCookies[0]);
  EXPECT_EQ(World.console, "Unknown interrupt status reported by PPP.  Status Cause: 119\n");
  FinishWrites(s);
}

// A count beyond the posted buffer is not handed up as data the device never wrote.
TEST(PppGlueDriver, BufferCountBeyondTheBufferIsRefused) {
  ScriptedDevice& s = Board(5, true);
  ASSERT_EQ(pppGlueStart(), Success);
  NetInterface* ifp = tfNetIfFindByName("ppp5");
  ASSERT_NE(ifp, nullptr);
  uint32_t octets = ifp->octetsIn.low;
  s.events.push_back({kPppEventReadDone, 0, 4096, s.readCookies[1]});
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  EXPECT_EQ(ifp->octetsIn.low, octets);
  FinishWrites(s);
}

// A write the device refuses frees the glue's copy at once and answers -1 to the link.
TEST(PppGlueDriver, RefusedWriteFreesItsCopyAndAnswersMinusOne) {
  NetInterface* ifp = StartedLine(6);
  ASSERT_NE(ifp, nullptr);
  ScriptedDevice& s = Device("SerialDev6");
  s.writeAnswer = Failure;
  uint8_t bytes[64];
  memset(bytes, 0x21, sizeof bytes);
  uint32_t before = BlocksInUse();
  EXPECT_EQ(pppGlueSend(ifp, bytes, sizeof bytes, 1), -1);
  EXPECT_EQ(BlocksInUse(), before);
  s.writeAnswer = Success;
  size_t writes = s.writes.size();
  EXPECT_EQ(pppGlueSend(ifp, bytes, sizeof bytes, 0), 0);
  ASSERT_EQ(s.writes.size(), writes + 1);
  EXPECT_EQ(s.writes.back()[0].Length, 64u);
  EXPECT_NE(s.writes.back()[0].Address, uint32_t(uintptr_t(bytes)));  // a copy
  EXPECT_GT(BlocksInUse(), before);
  FinishWrites(s);
  EXPECT_EQ(BlocksInUse(), before);
}

// A device that is busy (its queue full) for a few writes loses nothing: the refused copy and
// every frame after it are held, and go out in their order as the writes in flight finish.
TEST(PppGlueDriver, BusyDeviceHoldsTheFramesAndWritesThemInOrder) {
  NetInterface* ifp = StartedLine(11);
  ASSERT_NE(ifp, nullptr);
  ScriptedDevice& s = Device("SerialDev11");
  s.written.clear();
  uint32_t before = BlocksInUse();
  auto frame = [](uint8_t fill) { return Bytes(40, fill); };
  // Two writes in flight, then the queue is full for two attempts.
  for (uint8_t fill : {0xA0, 0xA1}) {
    Bytes f = frame(fill);
    ASSERT_EQ(pppGlueSend(ifp, f.data(), uint32_t(f.size()), 1), 0);
  }
  s.busyWrites = 2;
  for (uint8_t fill : {0xB0, 0xB1, 0xB2}) {
    Bytes f = frame(fill);
    EXPECT_EQ(pppGlueSend(ifp, f.data(), uint32_t(f.size()), 1), 0) << int(fill);
  }
  EXPECT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.busyWrites, 1u);  // the frames behind the refused one were not tried past it
  // The first write finishes: the device is still busy once.  The second: all three go.
  for (uint32_t cookie : {s.writeCookies[0], s.writeCookies[1]}) {
    s.events.push_back({kPppEventWriteDone, 0, 0, cookie});
    pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  }
  s.writeCookies.erase(s.writeCookies.begin(), s.writeCookies.begin() + 2);
  Bytes expected;
  for (uint8_t fill : {0xA0, 0xA1, 0xB0, 0xB1, 0xB2}) {
    Bytes f = frame(fill);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(s.written, expected);
  EXPECT_EQ(s.busyWrites, 0u);
  FinishWrites(s);
  EXPECT_EQ(BlocksInUse(), before);
  EXPECT_EQ(World.diagnostic, "");
}

// A line that never drains holds the stack up nowhere: past the held copies a frame is refused
// (its copy freed), and the close gives back every copy it held.
TEST(PppGlueDriver, StuckDeviceRefusesFramesPastTheHeldOnesAndTheCloseFreesThem) {
  NetInterface* ifp = StartedLine(12);
  ASSERT_NE(ifp, nullptr);
  ScriptedDevice& s = Device("SerialDev12");
  s.busyWrites = 0xFFFFFFFFu;
  uint32_t before = BlocksInUse();
  uint8_t bytes[32];
  memset(bytes, 0x5A, sizeof bytes);
  for (uint32_t i = 0; i < kPppHeldWrites; i++)
    EXPECT_EQ(pppGlueSend(ifp, bytes, sizeof bytes, 1), 0) << i;
  uint32_t holding = BlocksInUse();
  EXPECT_GT(holding, before);
  EXPECT_EQ(pppGlueSend(ifp, bytes, sizeof bytes, 1), -1);
  EXPECT_EQ(BlocksInUse(), holding);
  EXPECT_TRUE(s.writes.empty());
  EXPECT_EQ(pppGlueClose(ifp), 0);
  EXPECT_EQ(BlocksInUse(), before);
}

// The close's reset drops the device's writes still out, and their events with them: the close
// frees their copies itself, once.
TEST(PppGlueDriver, CloseFreesTheCopiesTheDeviceStillHad) {
  NetInterface* ifp = StartedLine(13);
  ASSERT_NE(ifp, nullptr);
  ScriptedDevice& s = Device("SerialDev13");
  FinishWrites(s);
  uint32_t before = BlocksInUse();
  uint8_t bytes[48];
  memset(bytes, 0x33, sizeof bytes);
  for (int i = 0; i < 3; i++) ASSERT_EQ(pppGlueSend(ifp, bytes, sizeof bytes, 1), 0);
  // One finished before the close: its event frees it, and the close does not free it again.
  s.events.push_back({kPppEventWriteDone, 0, 0, s.writeCookies[0]});
  s.writeCookies.erase(s.writeCookies.begin());
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  EXPECT_GT(BlocksInUse(), before);
  EXPECT_EQ(pppGlueClose(ifp), 0);
  EXPECT_TRUE(s.writeCookies.empty());
  EXPECT_EQ(BlocksInUse(), before);
  EXPECT_EQ(World.console, "");
}

// No more copies are out at the device than the glue keeps note of: past them the device
// counts as busy and the frames are held, each going out as a write finishes.
TEST(PppGlueDriver, CopiesOutAtTheDeviceAreBoundedByTheirTable) {
  NetInterface* ifp = StartedLine(14);
  ASSERT_NE(ifp, nullptr);
  ScriptedDevice& s = Device("SerialDev14");
  FinishWrites(s);
  size_t writes = s.writes.size();
  uint32_t before = BlocksInUse();
  uint8_t bytes[16];
  memset(bytes, 0x44, sizeof bytes);
  for (uint32_t i = 0; i < kPppWrittenCopies + kPppHeldWrites; i++)
    ASSERT_EQ(pppGlueSend(ifp, bytes, sizeof bytes, 1), 0) << i;
  EXPECT_EQ(s.writes.size() - writes, kPppWrittenCopies);
  EXPECT_EQ(pppGlueSend(ifp, bytes, sizeof bytes, 1), -1);
  s.events.push_back({kPppEventWriteDone, 0, 0, s.writeCookies[0]});
  s.writeCookies.erase(s.writeCookies.begin());
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  EXPECT_EQ(s.writes.size() - writes, kPppWrittenCopies + 1);
  EXPECT_EQ(pppGlueClose(ifp), 0);
  EXPECT_EQ(BlocksInUse(), before);
}

// Without the device's acknowledgement the open gives up after its bounded waits, says so,
// and the start goes on (the server serves its other interfaces).
TEST(PppGlueDriver, MissingAcknowledgementFailsTheOpenAfterTheBound) {
  ScriptedDevice& s = Board(7, false);
  s.onWrite.clear();
  EXPECT_EQ(pppGlueStart(), Success);
  EXPECT_EQ(s.waits, kPppOpenWaits);
  EXPECT_EQ(RegisterWrites(s, kPppRegisterReceiveMode), 0u);
  EXPECT_TRUE(s.written.empty());
  std::string console = tfHostPortStream(4) + World.console;
  EXPECT_NE(console.find("pppGlueOpen"), std::string::npos) << console;
  EXPECT_NE(World.console.find("QRVNET: PPP: Failed to start PPP interface."), std::string::npos);
}

// A device that refuses the receive mode fails the open with the warning.
TEST(PppGlueDriver, RefusedReceiveModeFailsTheOpen) {
  ScriptedDevice& s = Board(8, false);
  s.refusedWrites[kPppRegisterReceiveMode] = Failure;
  EXPECT_EQ(pppGlueStart(), Success);
  std::string warnings = tfHostPortStream(3) + tfHostPortStream(4);
  EXPECT_NE(warnings.find("Failed to configure rx buffer mode."), std::string::npos) << warnings;
}

// A link that went down is configured again: the close resets the device, the open asks for
// the transmit mode again and LCP starts over.
TEST(PppGlueDriver, LinkDownRestartsTheLink) {
  ScriptedDevice& s = Board(9, false);
  ASSERT_EQ(pppGlueStart(), Success);
  NetInterface* ifp = tfNetIfFindByName("ppp9");
  ASSERT_NE(ifp, nullptr);
  // The peer asks and is acked, acks ours, then ends the link.
  PppLink* link = tfPppLinkOf(ifp);
  s.characters = Frame(TF_PPP_PROTOCOL_LCP, kPeerRequest);
  s.events.push_back({kPppEventCharacters, 0, uint32_t(s.characters.size()), 0});
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  ASSERT_EQ(link->lcp.state, TF_PPP_ACK_SENT);
  Bytes line;
  Bytes ack = {2, link->sentRequestId[0], 0, uint8_t(4 + link->sentOptionsLength[0])};
  ack.insert(ack.end(), link->sentOptions[0], link->sentOptions[0] + link->sentOptionsLength[0]);
  Bytes f = Frame(TF_PPP_PROTOCOL_LCP, ack);
  line.insert(line.end(), f.begin(), f.end());
  f = Frame(TF_PPP_PROTOCOL_LCP, {5, 9, 0, 4});
  line.insert(line.end(), f.begin(), f.end());
  s.characters = line;
  s.events.push_back({kPppEventCharacters, 0, uint32_t(line.size()), 0});
  s.written.clear();
  pppHandleDeviceEvent(uint32_t(uintptr_t(&pppGlueRecord)));
  EXPECT_TRUE(Wrote(s, TF_PPP_PROTOCOL_LCP, 6));  // Terminate-Ack
  // The restart timer ends the Stopping state; the owner hears the link finished.
  for (int i = 0; i < 400 && RegisterWrites(s, kPppRegisterReset) == 0; i++) {
    tfTimerTick();
    tfTimerRunDue();
  }
  EXPECT_EQ(RegisterWrites(s, kPppRegisterReset), 1u);
  EXPECT_EQ(RegisterWrites(s, kPppRegisterTransmitMode), 2u);
  EXPECT_EQ(tfPppLinkOf(ifp)->lcp.state, TF_PPP_STOPPED);  // waiting for the client again
  EXPECT_EQ(World.console.find("Failed to restart"), std::string::npos);
  FinishWrites(s);
}

// The client form: either client credential gives "PPPASYNC"; the configured credentials
// become the options (CHAP and PAP offered, CHAP required with the look-up installed).
TEST(PppGlueConfigure, CredentialsBecomeTheLinksOptions) {
  Board(10, false);
  ScriptedDevice& c = Device("ConfigurationIODevice");
  c.statusStrings[kPppItemClientName] = "probe";
  c.registers[kPppItemClientName] = 5;
  c.statusStrings[kPppItemUserName] = "probe";
  c.registers[kPppItemUserName] = 5;
  c.statusStrings[kPppItemChapSecret] = "s3cret";
  c.registers[kPppItemChapSecret] = 6;
  c.statusStrings[kPppItemPapPassword] = "pw";
  c.registers[kPppItemPapPassword] = 2;
  c.registers[kPppItemRequireChap] = 1;
  ASSERT_EQ(pppGlueStart(), Success);
  NetInterface* ifp = tfNetIfFindByName("ppp10");
  ASSERT_NE(ifp, nullptr);
  EXPECT_STREQ(ifp->linkLayer->name, "PPPASYNC");
  PppLink* link = tfPppLinkOf(ifp);
  EXPECT_EQ(link->chunkRequested, 1500u);
  EXPECT_EQ(link->ipcpTemplate.address, 0xC6336401u);
  EXPECT_EQ(link->willingAuth, TF_PPP_AUTH_MASK_CHAP | TF_PPP_AUTH_MASK_PAP);
  EXPECT_EQ(link->peerRequiredAuth, TF_PPP_AUTH_MASK_CHAP);
  EXPECT_STREQ(link->chapLocalName, "probe");
  EXPECT_STREQ(link->chapLocalSecret, "s3cret");
  EXPECT_STREQ(link->papUser, "probe");
  EXPECT_STREQ(link->papPassword, "pw");
  EXPECT_EQ(link->chapSecret, &pppGlueChapSecret);
  FinishWrites(Device("SerialDev10"));
}

// The look-ups match the configured name, password and secret exactly: a prefix, a longer
// text and empty configured credentials never match, and an empty secret is none.
TEST(PppGlueCredentials, MatchExactlyAndNeverEmpty) {
  struct Case {
    const char* user;
    const char* password;
    const char* secret;
    const char* givenUser;
    const char* givenPassword;
    bool pap;
    const char* chap;  // the secret returned, or null
  } cases[] = {
      {"probe", "pw", "s3cret", "probe", "pw", true, "s3cret"},
      {"probe", "pw", "s3cret", "prob", "pw", false, nullptr},
      {"probe", "pw", "s3cret", "probe1", "pw", false, nullptr},
      {"probe", "pw", "s3cret", "probe", "p", false, "s3cret"},
      {"probe", "pw", "s3cret", "probe", "pwx", false, "s3cret"},
      {"probe", "pw", "s3cret", "", "", false, nullptr},
      {"", "", "s3cret", "", "", false, nullptr},
      {"", "", "s3cret", "anyone", "anything", false, nullptr},
      {"probe", "", "", "probe", "", false, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.givenUser) + "/" + k.givenPassword);
    Fresh();
    ScriptedDevice& c = Device("ConfigurationIODevice");
    c.registers[kPppItemUserName] = uint32_t(strlen(k.user));
    c.statusStrings[kPppItemUserName] = k.user;
    c.registers[kPppItemPapPassword] = uint32_t(strlen(k.password));
    c.statusStrings[kPppItemPapPassword] = k.password;
    c.registers[kPppItemChapSecret] = uint32_t(strlen(k.secret));
    c.statusStrings[kPppItemChapSecret] = k.secret;
    ASSERT_EQ(tfConfigOpen(), Success);
    EXPECT_EQ(pppGluePapCheck(k.givenUser, k.givenPassword), k.pap ? 1 : 0);
    const char* secret = pppGlueChapSecret(k.givenUser);
    if (k.chap)
      EXPECT_STREQ(secret, k.chap);
    else
      EXPECT_EQ(secret, nullptr);
  }
}

}  // namespace
