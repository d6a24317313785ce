// The Net2272 driver and the layer above it, running against the board's Net2272 model: the
// test is the bus (tokens to the model) and the client (the IODevice record's operations), and
// delivers the chip's interrupt to the driver's handler while the line is asserted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bsp/usb/net2272.h"
#include "machine/abi/board_abi.h"
#include "machine/devices/net2272/net2272.h"

namespace {

struct LevelSink : machine::IrqSink {
  bool low = false;
  void set_input_level(int, bool high) override { low = !high; }
};

struct World {
  machine::Net2272* chip = nullptr;
  LevelSink line;
  ForwardedInterruptHandler* handler = nullptr;
  std::vector<uint32_t> enabled;
  std::vector<std::string> registered;
  uint64_t bad_accesses = 0;
  // Interrupts taken at any register access, as on the board (where an operation can be
  // interrupted between any two accesses), rather than only between the test's steps.
  bool at_every_access = false;
  int taking = 0;
  int deferred_seen = 0;
};
World g;

uint32_t Offset(uint32_t address) { return address - kNet2272Base; }
bool Ours(uint32_t address) { return address - kNet2272Base < machine::Net2272::kSize; }
board_u32 Read8(board_u32 a) {
  uint32_t v = 0xFF;
  if (!Ours(a) || !g.chip->read(Offset(a), 1, v)) g.bad_accesses++;
  return v;
}
board_u32 Read16(board_u32 a) {
  uint32_t v = 0xFFFF;
  if (!Ours(a) || !g.chip->read(Offset(a), 2, v)) g.bad_accesses++;
  return v;
}
void Write8(board_u32 a, board_u32 v) {
  if (!Ours(a) || !g.chip->write(Offset(a), 1, v)) g.bad_accesses++;
}
void Write16(board_u32 a, board_u32 v) {
  if (!Ours(a) || !g.chip->write(Offset(a), 2, v)) g.bad_accesses++;
}
BoardOps MakeBoard() {
  BoardOps b = {};
  b.ReadDevice8 = Read8;
  b.ReadDevice16 = Read16;
  b.WriteDevice8 = Write8;
  b.WriteDevice16 = Write16;
  return b;
}
BoardOps g_board = MakeBoard();

}  // namespace

const BoardOps* BoardOperations = &g_board;
void IOSynchronize() {
  if (!g.at_every_access || g.taking || !g.line.low || !g.handler) return;
  g.taking++;
  net2272InterruptHandler(nullptr, g.handler);
  // Once the handler has put work aside, no further interrupt comes: as for an operation the
  // kernel runs with external interrupts off, only the driver itself can do that work.
  if (Net2272Instance.Deferred) {
    g.deferred_seen++;
    g.at_every_access = false;
  }
  g.taking--;
}
uint32_t GetInterruptState() { return 0; }
void SetInterruptState(uint32_t) {}
void DisableInterrupts() {}
Error InstallForwardedInterruptHandler(ForwardedInterruptHandler* h) {
  g.handler = h;
  return Success;
}
Error EnableInterrupt(uint32_t vector) {
  g.enabled.push_back(vector);
  return Success;
}
Error RegisterIODevice(IODeviceRecord*, const char* name) {
  g.registered.push_back(name);
  return Success;
}
void SignalIODeviceInterrupt(IODeviceRecord*) {}
uint32_t AtomicUpdate(volatile uint32_t* address, uint32_t mask, uint32_t addend) {
  uint32_t old = *address;
  *address = (old & ~mask) + addend;
  return old;
}

namespace {

using Answer = machine::Net2272::Answer;

const uint8_t kGetDevice[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 3);
  return v;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    g = World();
    chip_ = std::make_unique<machine::Net2272>();
    g.chip = chip_.get();
    chip_->irq().connect(&g.line, machine::Net2272::kUic0Input, false);
    memset(&Net2272Instance, 0, sizeof Net2272Instance);
    ASSERT_EQ(net2272Start(&Net2272Instance, kNet2272Vector), Success);
    d_ = &Net2272Instance.Udc;
    r_ = &d_->Record;
    ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::Connected, 1), Success);
    chip_->set_vbus(true);
    chip_->bus_reset(true);
    Pump();
    EXPECT_EQ(Event().Id, kUdcBusReset);
  }
  void TearDown() override { EXPECT_EQ(g.bad_accesses, 0u); }

  // The interrupt, taken while the line is asserted (a level line: the handler must clear it).
  void Pump() {
    for (int pass = 0; pass < 64 && g.line.low; pass++)
      if (net2272InterruptHandler(nullptr, g.handler) != 0) break;
  }
  UdcEvent Event() {
    UdcEvent e = {};
    EXPECT_EQ(r_->ReadStatus(r_, kUdcStatusEvent, &e, sizeof e), Success);
    return e;
  }
  Error Receive(uint32_t ep, uint32_t flags, uint8_t* into, uint32_t length, uint32_t id = 0) {
    MessageBuffer b = {0x81, uint32_t(uintptr_t(into)), length, 0};
    Error e = r_->Read(r_, flags, ep | id << 8, &b);
    Pump();
    return e;
  }
  Error Send(uint32_t ep, uint32_t flags, const uint8_t* from, uint32_t length, uint32_t id = 0) {
    MessageBuffer b = {0x81, uint32_t(uintptr_t(from)), length ? length : 1, 0};
    Error e = r_->Write(r_, flags, ep | id << 8, &b);
    Pump();
    return e;
  }
  Error Configure(int ep, uint32_t direction, uint16_t size, uint32_t type = kUdcTypeBulk) {
    UdcEndpointConfig c = {};
    c.Endpoint = int16_t(ep);
    c.Direction = direction;
    c.Type = type;
    c.MaximumPacketSize = size;
    return r_->WriteStatus(r_, kUdcStatusEndpointConfig, &c, sizeof c);
  }
  Answer Setup(uint8_t address, const uint8_t* s) {
    Answer a = chip_->setup(address, 0, s);
    Pump();
    return a;
  }
  Answer In(uint8_t address, uint8_t ep, std::vector<uint8_t>* p) {
    Answer a = chip_->in(address, ep, p);
    Pump();
    return a;
  }
  Answer Out(uint8_t address, uint8_t ep, const std::vector<uint8_t>& p) {
    Answer a = chip_->out(address, ep, p.data(), p.size());
    Pump();
    return a;
  }
  // A token repeated while NAKed, as a host does (bounded by count, not time).
  Answer OutRetried(uint8_t ep, const std::vector<uint8_t>& p) {
    Answer a = Answer::Nak;
    for (int i = 0; i < 8 && a == Answer::Nak; i++) a = Out(0, ep, p);
    return a;
  }
  Answer InRetried(uint8_t ep, std::vector<uint8_t>* p) {
    Answer a = Answer::Nak;
    for (int i = 0; i < 8 && a == Answer::Nak; i++) a = In(0, ep, p);
    return a;
  }

  std::unique_ptr<machine::Net2272> chip_;
  UsbDeviceController* d_ = nullptr;
  IODeviceRecord* r_ = nullptr;
  uint8_t setup_[8] = {};
};

TEST_F(Driver, StartsDetachedRegistersAndRefusesASecondInstance) {
  EXPECT_EQ(g.registered, std::vector<std::string>{"USBDeviceController"});
  EXPECT_EQ(g.enabled, std::vector<uint32_t>{55});
  EXPECT_EQ(net2272Initialize(55), Success);
  EXPECT_EQ(net2272Initialize(55), MaximumNumberOfResourcesExceeded);
  uint32_t v = 0;
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::BusPower, &v), Success);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::FullSpeed, &v), Success);
  EXPECT_EQ(v, 0u) << "high speed";
  chip_->bus_reset(false);
  Pump();
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::FullSpeed, &v), Success);
  EXPECT_EQ(v, 1u) << "a full-speed link";
}

TEST_F(Driver, AControlReadRunsItsThreeStages) {
  ASSERT_EQ(Receive(0, 0, setup_, 8, 1), Success);
  ASSERT_EQ(Setup(0, kGetDevice), Answer::Ack);
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Flags, kUdcEventFlagSetup);
  EXPECT_EQ(e.Length, 8u);
  EXPECT_EQ(memcmp(setup_, kGetDevice, 8), 0);
  std::vector<uint8_t> descriptor = Bytes(18, 1);
  ASSERT_EQ(Send(0, 1, descriptor.data(), 18, 2), Success);
  std::vector<uint8_t> p;
  ASSERT_EQ(In(0, 0, &p), Answer::Data);
  EXPECT_EQ(p, descriptor);
  e = Event();
  EXPECT_EQ(e.Type, kUdcEventInComplete);
  EXPECT_EQ(e.Length, 18u);
  EXPECT_EQ(Out(0, 0, {}), Answer::Nak) << "the status stage waits for the client";
  uint8_t status[8];
  ASSERT_EQ(Receive(0, 1, status, 8, 3), Success);
  EXPECT_EQ(Out(0, 0, {}), Answer::Ack);
  e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Length, 0u);
  EXPECT_EQ(e.Id, 3u << 8);
}

TEST_F(Driver, ADescriptorOfAWholeNumberOfPacketsEndsWithAZeroLengthPacket) {
  ASSERT_EQ(Receive(0, 0, setup_, 8), Success);
  ASSERT_EQ(Setup(0, kGetDevice), Answer::Ack);
  Event();
  std::vector<uint8_t> d = Bytes(128, 9), got, p;
  ASSERT_EQ(Send(0, 1, d.data(), 128), Success);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(In(0, 0, &p), Answer::Data) << i;
    got.insert(got.end(), p.begin(), p.end());
  }
  EXPECT_EQ(got, d);
  EXPECT_TRUE(p.empty()) << "the third packet is the zero-length one";
  EXPECT_EQ(Event().Type, kUdcEventInComplete);
}

// The status-stage ZLP is answered at address 0, and the address counts only once the client
// writes it after that.
TEST_F(Driver, SetAddressTakesEffectAfterTheStatusStage) {
  const uint8_t set_address[8] = {0, 5, 5, 0, 0, 0, 0, 0};
  ASSERT_EQ(Receive(0, 0, setup_, 8), Success);
  ASSERT_EQ(Setup(0, set_address), Answer::Ack);
  Event();
  std::vector<uint8_t> p;
  EXPECT_EQ(In(0, 0, &p), Answer::Nak) << "held until the client answers";
  ASSERT_EQ(Send(0, 3, setup_, 0), Success);
  EXPECT_EQ(In(5, 0, &p), Answer::None);
  ASSERT_EQ(In(0, 0, &p), Answer::Data);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(Event().Type, kUdcEventInComplete);
  EXPECT_EQ(Setup(5, kGetDevice), Answer::None) << "not yet written";
  ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::Address, 5), Success);
  EXPECT_EQ(Setup(0, kGetDevice), Answer::None);
  EXPECT_EQ(Setup(5, kGetDevice), Answer::Ack);
  uint32_t v = 0;
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::Address, &v), Success);
  EXPECT_EQ(v, 5u);
}

TEST_F(Driver, ASetupPacketWithoutAReceiveWaitsForOne) {
  ASSERT_EQ(Setup(0, kGetDevice), Answer::Ack);
  EXPECT_EQ(Event().Type, kUdcEventNone);
  EXPECT_FALSE(g.line.low) << "its interrupt is taken out of the enables meanwhile";
  ASSERT_EQ(Receive(0, 0, setup_, 8), Success);
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Flags, kUdcEventFlagSetup);
  EXPECT_EQ(memcmp(setup_, kGetDevice, 8), 0);
}

// Before the fix the IN transfer stayed busy, the receive the new setup packet needs was
// refused (205) and the pipe was wedged until a bus reset.
TEST_F(Driver, ASetupDuringAnInDataStageEndsItAndIsDelivered) {
  ASSERT_EQ(Receive(0, 0, setup_, 8), Success);
  ASSERT_EQ(Setup(0, kGetDevice), Answer::Ack);
  Event();
  std::vector<uint8_t> d = Bytes(200, 3), p;
  ASSERT_EQ(Send(0, 1, d.data(), 200, 7), Success);
  ASSERT_EQ(In(0, 0, &p), Answer::Data);
  const uint8_t get_config[8] = {0x80, 6, 0, 2, 0, 0, 9, 0};
  ASSERT_EQ(Setup(0, get_config), Answer::Ack);
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventInEndedEarly);
  EXPECT_EQ(e.Id, 7u << 8);
  ASSERT_EQ(Receive(0, 0, setup_, 8, 8), Success);
  e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Flags, kUdcEventFlagSetup);
  EXPECT_EQ(memcmp(setup_, get_config, 8), 0);
  EXPECT_EQ(In(0, 0, &p), Answer::Nak) << "no stale data from the abandoned stage";
  ASSERT_EQ(Send(0, 1, d.data(), 9), Success);
  ASSERT_EQ(In(0, 0, &p), Answer::Data);
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(Out(0, 0, {}), Answer::Nak) << "the new request's status stage is still held";
}

// The host takes a status-stage ZLP and sends the next setup packet before the handler runs:
// the setup packet ends the ZLP's transfer, and the chip's "transmitted" bit of that ZLP must
// not complete the next request's status stage before the host has taken that one.  It did,
// so the client wrote SET_ADDRESS's address while the host still asked for its ZLP at 0.
TEST_F(Driver, AStatusStageCompletesOnlyWhenTheHostTakesItsOwnZeroLengthPacket) {
  const uint8_t set_configuration[8] = {0, 9, 1, 0, 0, 0, 0, 0};
  const uint8_t set_address[8] = {0, 5, 5, 0, 0, 0, 0, 0};
  ASSERT_EQ(Receive(0, 0, setup_, 8), Success);
  ASSERT_EQ(Setup(0, set_configuration), Answer::Ack);
  EXPECT_EQ(Event().Flags, kUdcEventFlagSetup);
  ASSERT_EQ(Send(0, 3, setup_, 0, 1), Success);
  std::vector<uint8_t> p;
  ASSERT_EQ(chip_->in(0, 0, &p), Answer::Data);
  ASSERT_EQ(chip_->setup(0, 0, set_address), Answer::Ack);
  Pump();
  while (Event().Type != kUdcEventNone) {
  }
  ASSERT_EQ(Receive(0, 0, setup_, 8), Success);
  UdcEvent e = Event();
  EXPECT_EQ(e.Flags, kUdcEventFlagSetup);
  EXPECT_EQ(memcmp(setup_, set_address, 8), 0);
  ASSERT_EQ(Send(0, 3, setup_, 0, 2), Success);
  EXPECT_EQ(Event().Type, kUdcEventNone) << "nothing is complete before the host's IN";
  ASSERT_EQ(In(0, 0, &p), Answer::Data);
  e = Event();
  EXPECT_EQ(e.Type, kUdcEventInComplete);
  EXPECT_EQ(e.Id, 2u << 8);
}

TEST_F(Driver, BulkEndpointsGetAChipEndpointWhenTheHostUsesThem) {
  ASSERT_EQ(Configure(2, kUdcDirectionOut, 64), Success);
  ASSERT_EQ(Configure(2, kUdcDirectionIn, 64), Success);
  std::vector<uint8_t> in(300);
  ASSERT_EQ(Receive(2, 1, in.data(), 300, 1), Success);
  std::vector<uint8_t> a = Bytes(64, 1), b = Bytes(64, 2), c = Bytes(10, 3);
  EXPECT_EQ(Out(0, 2, a), Answer::Nak) << "the first token only finds the virtual endpoint";
  EXPECT_EQ(OutRetried(2, a), Answer::Ack);
  EXPECT_EQ(OutRetried(2, b), Answer::Ack);
  EXPECT_EQ(OutRetried(2, c), Answer::Ack);
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Length, 138u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), in.begin()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), in.begin() + 128));
  // Back the other way, with the zero-length packet a whole number of packets owes.
  std::vector<uint8_t> data = Bytes(128, 40), got, p;
  ASSERT_EQ(Send(2, 1, data.data(), 128, 2), Success);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(InRetried(2, &p), Answer::Data) << i;
    got.insert(got.end(), p.begin(), p.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(p.empty());
  e = Event();
  EXPECT_EQ(e.Type, kUdcEventInComplete);
  EXPECT_EQ(e.Length, 128u);
}

// Five OUT endpoints on three chip endpoints: a chip endpoint is only taken from a record that
// has moved a packet since it got it.
TEST_F(Driver, FiveEndpointsRotateOverThreeChipEndpoints) {
  std::vector<std::vector<uint8_t>> into(6, std::vector<uint8_t>(256));
  for (uint32_t ep = 1; ep <= 5; ep++) {
    ASSERT_EQ(Configure(int(ep), kUdcDirectionOut, 64), Success);
    ASSERT_EQ(Receive(ep, 1, into[ep].data(), 256, ep), Success);
  }
  std::vector<uint8_t> p = Bytes(64, 5);
  for (uint8_t ep = 1; ep <= 3; ep++) EXPECT_EQ(Out(0, ep, p), Answer::Nak);
  for (uint32_t chip = 1; chip <= 3; chip++)
    ASSERT_NE(Net2272Instance.ChipMap[chip], nullptr) << chip;
  // None of the three has moved a packet: endpoint 4 must wait.
  EXPECT_EQ(Out(0, 4, p), Answer::Nak);
  EXPECT_EQ(Out(0, 4, p), Answer::Nak);
  EXPECT_EQ(Net2272Instance.Out[4].ChipEndpoint, kNet2272NoChipEndpoint);
  // Endpoint 1 moves a packet; now the rotation (after chip endpoint 3) takes chip endpoint 1.
  EXPECT_EQ(Out(0, 1, p), Answer::Ack);
  EXPECT_EQ(OutRetried(4, p), Answer::Ack);
  EXPECT_EQ(Net2272Instance.Out[4].ChipEndpoint, 1u);
  EXPECT_EQ(Net2272Instance.Out[1].ChipEndpoint, kNet2272NoChipEndpoint);
  // Endpoint 5 next: chip endpoint 2's record has moved nothing, 3's neither: 1 qualifies.
  EXPECT_EQ(OutRetried(5, p), Answer::Ack);
  EXPECT_EQ(Net2272Instance.Out[5].ChipEndpoint, 1u);
  // Every endpoint still gets its data through.
  std::vector<uint8_t> end = Bytes(3, 9);
  for (uint8_t ep = 1; ep <= 5; ep++) ASSERT_EQ(OutRetried(ep, end), Answer::Ack) << int(ep);
  for (uint8_t ep = 1; ep <= 5; ep++) {
    UdcEvent e = {};
    for (int i = 0; i < 10 && e.Type == 0; i++) {
      for (uint8_t other = 1; other <= 5; other++) Out(0, other, end);
      e = Event();
    }
    EXPECT_EQ(e.Type, kUdcEventOutComplete) << int(ep);
  }
}

TEST_F(Driver, ReleasedOutPacketsGoToTheTransferOrTheStash) {
  ASSERT_EQ(Configure(1, kUdcDirectionOut, 64), Success);
  for (uint32_t ep = 2; ep <= 4; ep++) ASSERT_EQ(Configure(int(ep), kUdcDirectionOut, 64), Success);
  std::vector<uint8_t> first(64);
  ASSERT_EQ(Receive(1, 0, first.data(), 64, 1), Success);
  std::vector<uint8_t> a = Bytes(64, 1), b = Bytes(20, 100);
  // Endpoint 1 gets chip endpoint 1; 2 and 3 take the others and each move a packet.
  EXPECT_EQ(Out(0, 1, a), Answer::Nak);
  std::vector<uint8_t> x2(64), x3(64);
  ASSERT_EQ(Receive(2, 0, x2.data(), 64), Success);
  ASSERT_EQ(Receive(3, 0, x3.data(), 64), Success);
  EXPECT_EQ(Out(0, 2, a), Answer::Nak);
  EXPECT_EQ(Out(0, 3, a), Answer::Nak);
  // Two packets arrive for endpoint 1 in one go, and endpoint 4 asks in the same pass: the
  // handler releases chip endpoint 1 before it services it.
  ASSERT_EQ(chip_->out(0, 1, a.data(), a.size()), Answer::Ack);
  ASSERT_EQ(chip_->out(0, 1, b.data(), b.size()), Answer::Ack);
  std::vector<uint8_t> x4(64);
  ASSERT_EQ(Receive(4, 0, x4.data(), 64), Success);
  ASSERT_EQ(chip_->out(0, 4, a.data(), a.size()), Answer::Nak);
  Pump();
  EXPECT_EQ(Net2272Instance.Out[1].ChipEndpoint, kNet2272NoChipEndpoint);
  // The first packet went into the transfer, which it filled; the second waits in the stash.
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Length, 64u);
  EXPECT_EQ(first, a);
  EXPECT_EQ(Net2272Instance.Stash[1].Count, 1u);
  std::vector<uint8_t> second(512);
  ASSERT_EQ(Receive(1, 1, second.data(), 512, 2), Success);
  e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete) << "a short stashed packet ends the transfer";
  EXPECT_EQ(e.Length, 20u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), second.begin()));
}

TEST_F(Driver, BothHeldPacketsGoToTheStashWhenNoReceiveWaits) {
  for (uint32_t ep = 1; ep <= 4; ep++) ASSERT_EQ(Configure(int(ep), kUdcDirectionOut, 64), Success);
  std::vector<uint8_t> a = Bytes(64, 1), b = Bytes(64, 2), c = Bytes(5, 3);
  std::vector<uint8_t> x(64);
  // Endpoint 1 holds a chip endpoint through a receive, which the first packet completes.
  ASSERT_EQ(Receive(1, 0, x.data(), 64), Success);
  EXPECT_EQ(Out(0, 1, a), Answer::Nak);
  EXPECT_EQ(OutRetried(1, a), Answer::Ack);
  EXPECT_EQ(Event().Type, kUdcEventOutComplete);
  // Two more packets wait in the chip with no receive queued (its interrupt is off: idle).
  EXPECT_EQ(Out(0, 1, b), Answer::Ack);
  EXPECT_EQ(Out(0, 1, c), Answer::Ack);
  std::vector<uint8_t> x2(64), x3(64), x4(64);
  ASSERT_EQ(Receive(2, 0, x2.data(), 64), Success);
  ASSERT_EQ(Receive(3, 0, x3.data(), 64), Success);
  ASSERT_EQ(Receive(4, 0, x4.data(), 64), Success);
  EXPECT_EQ(Out(0, 2, a), Answer::Nak);
  EXPECT_EQ(Out(0, 3, a), Answer::Nak);
  EXPECT_EQ(Out(0, 4, a), Answer::Nak);
  EXPECT_EQ(Net2272Instance.Out[4].ChipEndpoint, 1u) << "the idle chip endpoint was taken";
  EXPECT_EQ(Net2272Instance.Stash[1].Count, 2u);
  std::vector<uint8_t> got(512);
  ASSERT_EQ(Receive(1, 1, got.data(), 512, 9), Success);
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Length, 69u) << "both packets, oldest first, the short one ending it";
  EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), got.begin() + 64));
}

TEST_F(Driver, ConfigurationLimits) {
  EXPECT_EQ(Configure(1, kUdcDirectionIn, 512), Success);
  EXPECT_EQ(Configure(1, kUdcDirectionIn, 1024), Failure);
  EXPECT_EQ(Configure(1, kUdcDirectionIn, 64, kUdcTypeControl), Failure);
  EXPECT_EQ(Configure(-1, kUdcDirectionIn, 64), Success);
  uint32_t v = 0;
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::LastConfigured, &v), Success);
  EXPECT_EQ(v, 2u) << "the first IN record not allocated";
}

TEST_F(Driver, HaltStallsUntilCleared) {
  ASSERT_EQ(Configure(2, kUdcDirectionIn, 64), Success);
  ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::HaltIn, 2), Success);
  std::vector<uint8_t> p;
  EXPECT_EQ(In(0, 2, &p), Answer::Nak) << "no chip endpoint yet";
  std::vector<uint8_t> d = Bytes(8, 1);
  EXPECT_EQ(Send(2, 0, d.data(), 8), UserSuspended);
  EXPECT_EQ(r_->WriteRegister(r_, UdcRegister::ClearHaltIn, 2), Success);
  EXPECT_EQ(Send(2, 0, d.data(), 8), Success);
  EXPECT_EQ(InRetried(2, &p), Answer::Data);
  EXPECT_EQ(p, d);
  EXPECT_EQ(r_->WriteRegister(r_, UdcRegister::HaltIn, 2), Success);
  EXPECT_EQ(In(0, 2, &p), Answer::Stall) << "now on its chip endpoint";
  EXPECT_EQ(r_->WriteRegister(r_, UdcRegister::StallControl, 0), Success);
  EXPECT_EQ(In(0, 0, &p), Answer::Stall);
}

TEST_F(Driver, TestModeFourSendsTheTestPacketAndLeavesTheChipMasked) {
  ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::TestMode, 4), Success);
  // USB 2.0 section 7.1.20, the test packet's data after its PID.
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
      0xAA, 0xAA, 0xAA, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xFE, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xBF, 0xDF, 0xEF, 0xF7,
      0xFB, 0xFD, 0xFC, 0x7E, 0xBF, 0xDF, 0xEF, 0xF7, 0xFB, 0xFD, 0x7E};
  EXPECT_EQ(chip_->test_mode(), 4);
  EXPECT_EQ(chip_->test_packet(), expected);
  EXPECT_GE(Net2272Instance.MaskDepth, 1u);
  chip_->bus_reset(true);
  EXPECT_FALSE(g.line.low) << "masked: the reset does not interrupt";
  EXPECT_EQ(r_->WriteRegister(r_, UdcRegister::TestMode, 6), IllegalRegisterNumber);
}

TEST_F(Driver, BusEventsReachTheClientInOrder) {
  chip_->suspend();
  Pump();
  chip_->resume();
  Pump();
  EXPECT_EQ(Event().Id, kUdcBusSuspend);
  EXPECT_EQ(Event().Id, kUdcBusResume);
  ASSERT_EQ(Configure(1, kUdcDirectionIn, 64), Success);
  chip_->bus_reset(false);
  Pump();
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventBusState);
  EXPECT_EQ(e.Id, kUdcBusReset);
  std::vector<uint8_t> d(4);
  EXPECT_EQ(Send(1, 0, d.data(), 4), IllegalBlockNumber) << "unconfigured by the reset";
}

// Before the fix the handler took the setup packet first, into the receive queued before the
// reset, and the reset then dropped its event: the host's first request after a reset was
// NAKed for ever.
TEST_F(Driver, ASetupRightAfterAResetIsDeliveredAfterTheReset) {
  ASSERT_EQ(Receive(0, 0, setup_, 8, 1), Success);
  chip_->bus_reset(true);
  ASSERT_EQ(chip_->setup(0, 0, kGetDevice), Answer::Ack);  // both pending for one handler pass
  Pump();
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventBusState);
  EXPECT_EQ(e.Id, kUdcBusReset);
  EXPECT_EQ(Event().Type, kUdcEventNone);
  ASSERT_EQ(Receive(0, 0, setup_, 8, 2), Success);
  e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Flags, kUdcEventFlagSetup);
  EXPECT_EQ(e.Id, 2u << 8);
  EXPECT_EQ(memcmp(setup_, kGetDevice, 8), 0);
}

// The virtual-endpoint interrupt arrives while an operation holds the driver lock: the handler
// masks the chip and leaves it; the operation does the assignment as it leaves the lock.
TEST_F(Driver, VirtualEndpointWorkDuringAnOperationIsDoneWhenItLeavesTheLock) {
  ASSERT_EQ(Configure(3, kUdcDirectionOut, 64), Success);
  std::vector<uint8_t> p = Bytes(20, 1), into(64);
  EXPECT_EQ(chip_->out(0, 3, p.data(), p.size()), Answer::Nak);  // latched, not yet enabled
  g.at_every_access = true;
  MessageBuffer b = {0x81, uint32_t(uintptr_t(into.data())), 64, 0};
  ASSERT_EQ(r_->Read(r_, kUdcReadEndOnShortPacket, 3, &b), Success);
  EXPECT_GT(g.deferred_seen, 0) << "the handler ran inside the operation and deferred";
  EXPECT_EQ(Net2272Instance.Deferred, 0u);
  EXPECT_EQ(Net2272Instance.MaskDepth, 0u) << "the mask is lifted again";
  EXPECT_EQ(Net2272Instance.Out[3].ChipEndpoint, 1u) << "assigned on the way out of the lock";
  g.at_every_access = false;
  EXPECT_EQ(Out(0, 3, p), Answer::Ack);
  UdcEvent e = Event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Length, 20u);
}

// The enable bit that never clears: the wait is bounded and the failure reported.
TEST_F(Driver, AnEnableBitThatNeverClearsFailsTheUnconfigure) {
  ASSERT_EQ(Configure(1, kUdcDirectionIn, 64), Success);
  std::vector<uint8_t> d = Bytes(8, 1), p;
  ASSERT_EQ(Send(1, 0, d.data(), 8), Success);
  ASSERT_EQ(InRetried(1, &p), Answer::Data);
  std::string error;
  ASSERT_TRUE(chip_->set_switch("enable_stuck", "1", &error));
  EXPECT_EQ(Configure(1, kUdcDirectionIn, 64, kUdcTypeUnconfigure), OperationTimedOut);
  ASSERT_TRUE(chip_->set_switch("enable_stuck", "0", &error));
  EXPECT_EQ(Configure(1, kUdcDirectionIn, 64, kUdcTypeUnconfigure), Success);
}

}  // namespace
