// The USBDeviceController layer against a fake chip driver and the kernel calls it makes:
// transfer start rules, the zero-length packet table, registers, status records, the event
// ring and the progress routines, and the faults it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bsp/usb/udc_layer.h"

namespace {
struct World {
  std::vector<std::string> registered;
  int signals = 0;
  std::vector<std::string> calls;
  int chosen_endpoint = 7;
  Error start_result = Success;
};
World g;
}  // namespace

Error RegisterIODevice(IODeviceRecord*, const char* name) {
  g.registered.push_back(name);
  return Success;
}
void SignalIODeviceInterrupt(IODeviceRecord*) { ++g.signals; }
uint32_t AtomicUpdate(volatile uint32_t* address, uint32_t mask, uint32_t addend) {
  uint32_t old = *address;
  *address = (old & ~mask) + addend;
  return old;
}

namespace {

void note(const std::string& s) { g.calls.push_back(s); }

UdcChipOps FakeOps() {
  UdcChipOps o = {};
  o.StartOutTransfer = [](UsbDeviceController*, uint32_t ep, uint32_t total) {
    note("out " + std::to_string(ep) + " " + std::to_string(total));
    return g.start_result;
  };
  o.StartInTransfer = [](UsbDeviceController*, uint32_t ep) {
    note("in " + std::to_string(ep));
    return g.start_result;
  };
  o.GetAddress = [](UsbDeviceController*) -> uint32_t { return 9; };
  o.SetAddress = [](UsbDeviceController*, uint32_t a) {
    note("address " + std::to_string(a));
    return Success;
  };
  o.SetSoftConnect = [](UsbDeviceController*, uint32_t on) { note("connect " + std::to_string(on)); };
  o.GetFullSpeed = [](UsbDeviceController*) -> uint32_t { return 1; };
  o.GetControlPacketSize = [](UsbDeviceController*) -> uint32_t { return 64; };
  o.StallControl = [](UsbDeviceController*, uint32_t) { return Success; };
  o.SetHalt = [](UsbDeviceController*, uint32_t, uint32_t) { return Success; };
  o.ClearHalt = [](UsbDeviceController*, uint32_t, uint32_t) { return Success; };
  o.AbortOut = [](UsbDeviceController*, uint32_t) { return Success; };
  o.AbortIn = [](UsbDeviceController*, uint32_t) { return Success; };
  o.ConfigureEndpoint = [](UsbDeviceController*, UdcEndpointConfig* c) {
    if (c->Endpoint == kUdcAnyEndpoint) c->Endpoint = int16_t(g.chosen_endpoint);
    return Success;
  };
  o.ResetController = [](UsbDeviceController*) { return Success; };
  o.InfoWord6 = 32;
  return o;
}

class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    g = World();
    UdcChipOps ops = FakeOps();
    ASSERT_EQ(CreateUsbDeviceController(&d_, &ops, "USBDeviceController", nullptr), Success);
    r_ = &d_.Record;
  }
  Error configure(int endpoint, uint32_t direction, uint32_t type, uint16_t size) {
    UdcEndpointConfig c = {};
    c.Endpoint = int16_t(endpoint);
    c.Direction = direction;
    c.Type = type;
    c.MaximumPacketSize = size;
    return r_->WriteStatus(r_, kUdcStatusEndpointConfig, &c, sizeof c);
  }
  UdcEvent event() {
    UdcEvent e = {};
    EXPECT_EQ(r_->ReadStatus(r_, kUdcStatusEvent, &e, sizeof e), Success);
    return e;
  }
  Error write(uint32_t flags, uint32_t block, uint32_t length) {
    MessageBuffer b = {0x81, uint32_t(uintptr_t(data_)), length, 0};
    return r_->Write(r_, flags, block, &b);
  }
  Error read(uint32_t flags, uint32_t block, uint32_t length, uint8_t* into) {
    MessageBuffer b = {0x81, uint32_t(uintptr_t(into)), length, 0};
    return r_->Read(r_, flags, block, &b);
  }
  UsbDeviceController d_;
  IODeviceRecord* r_ = nullptr;
  uint8_t data_[4096] = {};
  uint8_t in_[4096] = {};
};

TEST_F(Layer, CreationRegistersDetachedWithEndpointZeroConfigured) {
  EXPECT_EQ(g.registered, std::vector<std::string>{"USBDeviceController"});
  EXPECT_EQ(g.calls, std::vector<std::string>{"connect 0"});
  uint32_t v = 1;
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::Connected, &v), Success);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::ControlPacketSize, &v), Success);
  EXPECT_EQ(v, 64u);
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::EndpointCount, &v), Success);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::InfoWord6, &v), Success);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::BusPower, &v), IllegalRegisterNumber)
      << "a chip without the operation";
  EXPECT_EQ(r_->ReadRegister(r_, 7, &v), IllegalRegisterNumber);
  EXPECT_EQ(r_->WriteRegister(r_, 0x12, 1), IllegalRegisterNumber);
  EXPECT_EQ(event().Type, kUdcEventNone);
}

// Which totals owe a zero-length packet, by flags, on a 64-byte endpoint.
TEST_F(Layer, ZeroLengthPacketFlagTable) {
  ASSERT_EQ(configure(1, kUdcDirectionIn, kUdcTypeBulk, 64), Success);
  struct Row {
    uint32_t flags, length;
    Error answer;
    uint32_t owed;
  } rows[] = {{1, 64, Success, 1},  {0, 64, Success, 0},      {2, 10, IllegalLength, 0},
              {3, 10, Success, 1},  {1, 65, Success, 0},      {0, 0 + 1, Success, 0},
              {1, 128, Success, 1}, {4, 64, IllegalBlockType, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.flags) + "/" + std::to_string(row.length));
    ASSERT_EQ(write(row.flags, 1, row.length), row.answer);
    if (row.answer != Success) continue;
    EXPECT_EQ(d_.In[1].ShortFlag, row.owed);
    ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::AbortIn, 1), Success);
  }
  // An odd packet size takes the division path.
  ASSERT_EQ(configure(2, kUdcDirectionIn, kUdcTypeBulk, 48), Success);
  ASSERT_EQ(write(1, 2, 96), Success);
  EXPECT_EQ(d_.In[2].ShortFlag, 1u);
  ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::AbortIn, 2), Success);
  ASSERT_EQ(write(1, 2, 100), Success);
  EXPECT_EQ(d_.In[2].ShortFlag, 0u);
}

TEST_F(Layer, SeventeenEntriesWithoutAnEndAreTooManyAndLeaveTheEndpointIdle) {
  ASSERT_EQ(configure(3, kUdcDirectionOut, kUdcTypeBulk, 512), Success);
  MessageBuffer list[17];
  for (MessageBuffer& b : list) b = {1, uint32_t(uintptr_t(in_)), 8, 0};
  list[16].Flags |= 0x80;
  EXPECT_EQ(r_->Read(r_, 0, 3, list), TooManyBuffers);
  EXPECT_EQ(d_.Out[3].Busy, 0u);
  EXPECT_TRUE(g.calls.size() == 1) << "no chip call";
}

TEST_F(Layer, StartRules) {
  ASSERT_EQ(configure(4, kUdcDirectionOut, kUdcTypeBulk, 512), Success);
  EXPECT_EQ(read(0, 5, 16, in_), IllegalBlockNumber) << "not configured";
  EXPECT_EQ(read(0, 16, 16, in_), IllegalBlockNumber);
  EXPECT_EQ(read(2, 4, 16, in_), IllegalBlockType);
  ASSERT_EQ(read(1, 0x1204, 16, in_), Success);
  EXPECT_EQ(read(0, 4, 16, in_), TooManyOutstandingRequests);
  EXPECT_EQ(g.calls.back(), "out 4 16");
  // Endpoint 0 is one pipe: a receive while its IN transfer runs is refused.
  ASSERT_EQ(write(1, 0, 18), Success);
  EXPECT_EQ(read(0, 0, 8, in_), TooManyOutstandingRequests);
  // A failed chip start leaves the endpoint idle.
  ASSERT_EQ(configure(6, kUdcDirectionIn, kUdcTypeBulk, 512), Success);
  g.start_result = Failure;
  EXPECT_EQ(write(0, 6, 10), Failure);
  EXPECT_EQ(d_.In[6].Busy, 0u);
  g.start_result = Success;
  // Halted endpoints take no transfers (this chip does not allow them).
  ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::HaltIn, 6), Success);
  EXPECT_EQ(r_->WriteRegister(r_, UdcRegister::HaltIn, 6), Failure) << "already halted";
  EXPECT_EQ(write(0, 6, 10), UserSuspended);
  ASSERT_EQ(r_->WriteRegister(r_, UdcRegister::ClearHaltIn, 6), Success);
  EXPECT_EQ(write(0, 6, 10), Success);
}

// Before the fix a transfer while a reset was pending answered Success and started nothing,
// so the caller waited for an event that never came.
TEST_F(Layer, TransfersWhileABusResetIsUnreadFail) {
  ASSERT_EQ(configure(1, kUdcDirectionIn, kUdcTypeBulk, 64), Success);
  UdcBusReset(&d_);
  EXPECT_EQ(read(0, 0, 8, in_), TransferFailed);
  EXPECT_EQ(write(1, 0, 8), TransferFailed);
  UdcEvent e = event();
  EXPECT_EQ(e.Type, kUdcEventBusState);
  EXPECT_EQ(e.Id, kUdcBusReset);
  EXPECT_EQ(read(0, 0, 8, in_), Success);
  EXPECT_EQ(write(1, 1, 8), IllegalBlockNumber) << "the reset unconfigured endpoint 1";
}

TEST_F(Layer, AZeroPacketSizeIsRefused) {
  EXPECT_EQ(configure(1, kUdcDirectionIn, kUdcTypeBulk, 0), IllegalLength);
  EXPECT_EQ(d_.In[1].Configured, 0u);
  EXPECT_EQ(configure(1, kUdcDirectionIn, kUdcTypeUnconfigure, 0), Success);
}

TEST_F(Layer, ConfigurationChecksAndTheChipsChoice) {
  struct Row {
    int endpoint;
    uint32_t direction, type;
    Error answer;
  } rows[] = {{0, 0, 2, IllegalBlockNumber},  {16, 0, 2, IllegalBlockNumber},
              {-2, 0, 2, IllegalBlockNumber}, {1, 0, 5, IllegalBlockType},
              {1, 2, 2, Failure},             {-1, 0, 4, Failure},
              {-1, 1, 2, Success}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    EXPECT_EQ(configure(row.endpoint, row.direction, row.type, 64), row.answer);
  }
  uint32_t v = 0;
  EXPECT_EQ(r_->ReadRegister(r_, UdcRegister::LastConfigured, &v), Success);
  EXPECT_EQ(v, 7u) << "the endpoint the chip chose for -1";
  EXPECT_EQ(d_.Out[7].Configured, 1u);
  UdcEndpointConfig c = {};
  EXPECT_EQ(r_->WriteStatus(r_, kUdcStatusEndpointConfig, &c, 20), IllegalLength);
  EXPECT_EQ(r_->WriteStatus(r_, 2, &c, 24), IllegalStatusNumber);
  UdcEvent e;
  EXPECT_EQ(r_->ReadStatus(r_, 1, &e, 16), IllegalStatusNumber);
  EXPECT_EQ(r_->ReadStatus(r_, 2, &e, 12), IllegalLength);
}

TEST_F(Layer, AddressRegister) {
  struct Row {
    uint32_t value;
    Error answer;
  } rows[] = {{0, IllegalAddress}, {128, IllegalAddress}, {0xFFFFFFFF, IllegalAddress},
              {127, Success},      {1, Success}};
  for (const Row& row : rows) EXPECT_EQ(r_->WriteRegister(r_, 1, row.value), row.answer);
  EXPECT_EQ(g.calls.back(), "address 1");
  EXPECT_EQ(g.calls[g.calls.size() - 2], "address 127");
  uint32_t v = 0;
  EXPECT_EQ(r_->ReadRegister(r_, 1, &v), Success);
  EXPECT_EQ(v, 9u);
}

TEST_F(Layer, BusStatesComeFirstInTheirOrderThenTheRing) {
  ASSERT_EQ(read(0, 0x300, 8, in_), Success);
  UdcOutDataReceived(&d_, 0, 8, 0);  // queued before the reset: dropped by it
  UdcBusReset(&d_);
  ASSERT_EQ(event().Id, kUdcBusReset);
  ASSERT_EQ(read(0, 0x500, 8, in_), Success);
  UdcBusResume(&d_);
  UdcBusSuspend(&d_);
  UdcBusSuspend(&d_);  // collapses into one
  UdcOutDataReceived(&d_, 0, 8, 0);
  UdcEvent e = event();
  EXPECT_EQ(e.Type, kUdcEventBusState);
  EXPECT_EQ(e.Id, kUdcBusSuspend);
  EXPECT_EQ(event().Id, kUdcBusResume);
  e = event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Id, 0x500u);
  EXPECT_EQ(event().Type, kUdcEventNone);
}

// Before the fix the ring overwrote its oldest records once 32 were unread.
TEST_F(Layer, TransfersAreRefusedWhileTheRingCouldOverflow) {
  ASSERT_EQ(configure(1, kUdcDirectionIn, kUdcTypeBulk, 64), Success);
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(write(0, 1 | uint32_t(i) << 8, 4), Success) << i;
    UdcInComplete(&d_, 1);
  }
  EXPECT_EQ(write(0, 1, 4), TooManyOutstandingRequests);
  for (int i = 0; i < 32; i++) EXPECT_EQ(event().Id, 1u | uint32_t(i) << 8);
  EXPECT_EQ(write(0, 1, 4), Success);
}

// Before the fix a setup packet found endpoint 0 IN still busy (the host gave up on its data
// stage), so no receive could be queued for it and the pipe stayed wedged.
TEST_F(Layer, ASetupPacketEndsAPendingEndpointZeroInTransfer) {
  ASSERT_EQ(write(1, 0x4400, 18), Success);
  uint32_t address = 0, length = 0;
  UdcGetOutBuffer(&d_, 0, 1, &address, &length, 0);
  EXPECT_EQ(length, 0u) << "no receive queued yet";
  UdcEvent e = event();
  EXPECT_EQ(e.Type, kUdcEventInEndedEarly);
  EXPECT_EQ(e.Flags, kUdcEventFlagEndedByController);
  EXPECT_EQ(e.Id, 0x4400u);
  ASSERT_EQ(read(0, 0x4500, 8, in_), Success);
  const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
  EXPECT_EQ(UdcOutCopyPacket(&d_, 0, 1, setup, 8, 0), 0u);
  e = event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Flags, kUdcEventFlagSetup);
  EXPECT_EQ(e.Length, 8u);
  EXPECT_EQ(memcmp(in_, setup, 8), 0);
}

TEST_F(Layer, ASetupPacketEndsAReceiveThatHoldsData) {
  ASSERT_EQ(read(0, 0x1000, 64, in_), Success);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  UdcOutCopyPacket(&d_, 0, 0, data, 5, 0);
  UdcEvent e = event();
  EXPECT_EQ(e.Type, kUdcEventNone) << "no short-packet end asked for";
  uint32_t address = 0, length = 0;
  UdcGetOutBuffer(&d_, 0, 1, &address, &length, 0);
  EXPECT_EQ(length, 0u);
  e = event();
  EXPECT_EQ(e.Type, kUdcEventOutEndedEarly);
  EXPECT_EQ(e.Flags, 0u);
  EXPECT_EQ(e.Length, 5u);
}

TEST_F(Layer, OutPacketsFillTheListAndAShortOneEndsIt) {
  ASSERT_EQ(configure(2, kUdcDirectionOut, kUdcTypeBulk, 64), Success);
  MessageBuffer list[2] = {{1, uint32_t(uintptr_t(in_)), 100, 0},
                           {0x81, uint32_t(uintptr_t(in_ + 100)), 100, 0}};
  ASSERT_EQ(r_->Read(r_, 1, 0x702, list), Success);
  std::vector<uint8_t> p(64);
  for (int i = 0; i < 64; i++) p[i] = uint8_t(i);
  EXPECT_EQ(UdcOutCopyPacket(&d_, 2, 0, p.data(), 64, 0), 1u);
  EXPECT_EQ(UdcOutCopyPacket(&d_, 2, 0, p.data(), 64, 0), 1u);
  EXPECT_EQ(in_[64], 0) << "the second packet goes on at byte 64";
  EXPECT_EQ(in_[127], 63);
  EXPECT_EQ(UdcOutCopyPacket(&d_, 2, 0, p.data(), 10, 0), 0u);
  UdcEvent e = event();
  EXPECT_EQ(e.Type, kUdcEventOutComplete);
  EXPECT_EQ(e.Length, 138u);
  EXPECT_EQ(e.Id, 0x702u);
  // Without the short-packet flag the list must fill.
  ASSERT_EQ(r_->Read(r_, 0, 0x802, list), Success);
  EXPECT_EQ(UdcOutCopyPacket(&d_, 2, 0, p.data(), 10, 0), 1u);
  EXPECT_EQ(event().Type, kUdcEventNone);
}

TEST_F(Layer, InBuffersAdvanceAndGiveBackBytes) {
  ASSERT_EQ(configure(1, kUdcDirectionIn, kUdcTypeBulk, 64), Success);
  MessageBuffer list[2] = {{1, uint32_t(uintptr_t(data_)), 100, 0},
                           {0x81, uint32_t(uintptr_t(data_ + 200)), 28, 0}};
  ASSERT_EQ(r_->Write(r_, 1, 0x901, list), Success);
  uint32_t address, length, owed;
  UdcGetInBuffer(&d_, 1, &address, &length, &owed, 0);
  EXPECT_EQ(address, uint32_t(uintptr_t(data_)));
  EXPECT_EQ(length, 100u);
  UdcGetInBuffer(&d_, 1, &address, &length, &owed, 1);
  EXPECT_EQ(address, uint32_t(uintptr_t(data_ + 200)));
  UdcGetInBuffer(&d_, 1, &address, &length, &owed, 2);
  EXPECT_EQ(length, 0u) << "past the last entry";
  UdcInDataSent(&d_, 1, 64);
  UdcInDataSent(&d_, 1, 64);  // crosses into the second buffer
  UdcGetInBuffer(&d_, 1, &address, &length, &owed, 0);
  EXPECT_EQ(address, uint32_t(uintptr_t(data_ + 228)));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(owed, 1u) << "128 bytes, a whole number of packets";
  UdcInDataUnsent(&d_, 1, 40);  // two packets taken back from a released chip endpoint
  UdcGetInBuffer(&d_, 1, &address, &length, &owed, 0);
  EXPECT_EQ(address, uint32_t(uintptr_t(data_ + 88)));
  EXPECT_EQ(length, 12u);
  UdcInDataSent(&d_, 1, 40);
  UdcInDataSent(&d_, 1, 0);
  UdcGetInBuffer(&d_, 1, &address, &length, &owed, 0);
  EXPECT_EQ(owed, 0u);
  UdcEndTransfer(&d_, 1, 1);
  UdcEvent e = event();
  EXPECT_EQ(e.Type, kUdcEventInComplete);
  EXPECT_EQ(e.Length, 128u);
}

TEST_F(Layer, EndTransferTellsCompleteFromEndedEarly) {
  ASSERT_EQ(configure(1, kUdcDirectionIn, kUdcTypeBulk, 64), Success);
  ASSERT_EQ(write(1, 0xA01, 64), Success);
  UdcInDataSent(&d_, 1, 64);
  UdcEndTransfer(&d_, 1, 1);  // the owed zero-length packet never went
  UdcEvent e = event();
  EXPECT_EQ(e.Type, kUdcEventInEndedEarly);
  EXPECT_EQ(e.Flags, kUdcEventFlagEndedByController);
  EXPECT_EQ(e.Length, 64u);
  EXPECT_EQ(UdcTransferBusy(&d_, 1, 1), 0u);
}

}  // namespace
