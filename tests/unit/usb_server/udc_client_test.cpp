// The controller client's endpoint-0 state machine and transfers against the fake controller:
// each row plays the host's side of a control transfer and checks what reached the device.
#include "bsp/usb_server/udc_client.h"

#include <gtest/gtest.h>

#include "bsp/usb_server/usb_descriptors.h"
#include "tests/unit/usb_server/fake_device.h"

namespace {

struct ClientTest : ::testing::Test {
  void SetUp() override {
    fake::Reset();
    fake::ResetDevice();
    ASSERT_EQ(OpenUdcClient(&client, 7, 0), Success);
    ASSERT_EQ(StartUdcClient(client), Success);
    fake::device->writes.clear();
  }
  void Drain() { ASSERT_EQ(DrainUdcEvents(nullptr, uint32_t(uintptr_t(client)), 0, 0), 0u); }
  // A setup packet from the host, handled.
  void Setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    uint8_t s[8] = {type,
                    request,
                    uint8_t(value),
                    uint8_t(value >> 8),
                    uint8_t(index),
                    uint8_t(index >> 8),
                    uint8_t(length),
                    uint8_t(length >> 8)};
    ASSERT_TRUE(fake::device->HostSetup(s)) << "no setup receive was waiting";
    Drain();
  }
  // The IN data or status stage on endpoint 0; false when none runs.
  bool In(std::vector<uint8_t>* data) {
    if (!fake::device->HostIn(0, data)) return false;
    Drain();
    return true;
  }
  bool OutStatus() {
    if (!fake::device->HostOut(0, {})) return false;
    Drain();
    return true;
  }
  bool Stalled() const { return !fake::device->Written(UdcRegister::StallControl).empty(); }
  bool WaitingForSetup() const {
    auto it = fake::device->out.find(0);
    return it != fake::device->out.end() && it->second.length == 8;
  }
  UdcClient* client = nullptr;
};

TEST_F(ClientTest, SetAddressWritesTheAddressOnlyAfterItsStatusStage) {
  Setup(0x00, 5, 5, 0, 0);
  EXPECT_TRUE(fake::device->Written(UdcRegister::Address).empty());
  ASSERT_EQ(fake::device->in.count(0), 1u);
  EXPECT_EQ(fake::device->in[0].flags, kUdcWriteZeroLengthWhenExact | kUdcWriteZeroLengthOnly)
      << "one ZLP";
  std::vector<uint8_t> data;
  ASSERT_TRUE(In(&data));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(fake::device->Written(UdcRegister::Address), (std::vector<uint32_t>{5}));
  EXPECT_TRUE(WaitingForSetup());
}

TEST_F(ClientTest, RequestsThatCannotBeDoneAreStalledAndTheNextSetupIsAwaited) {
  struct Row {
    const char* what;
    uint8_t type, request;
    uint16_t value, index, length;
  } rows[] = {
      {"SET_ADDRESS 200", 0x00, 5, 200, 0, 0},
      {"GET_STATUS with wLength 1", 0x80, 0, 0, 0, 1},
      {"GET_STATUS of another recipient", 0x83, 0, 0, 0, 2},
      {"SET_FEATURE on an endpoint", 0x02, 3, 0, 0x81, 0},
      {"SET_FEATURE TEST_MODE 9", 0x00, 3, 2, 0x0900, 0},
      {"CLEAR_FEATURE of an unknown feature", 0x00, 1, 7, 0, 0},
      {"an unregistered request", 0x40, 0x33, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::device->writes.clear();
    Setup(row.type, row.request, row.value, row.index, row.length);
    EXPECT_TRUE(Stalled());
    EXPECT_TRUE(fake::device->Written(UdcRegister::Address).empty());
    EXPECT_TRUE(fake::device->Written(UdcRegister::TestMode).empty());
    EXPECT_EQ(fake::device->in.count(0), 0u);
    EXPECT_TRUE(WaitingForSetup());
  }
}

TEST_F(ClientTest, ASetupDuringAnInDataStageEndsItAndIsServed) {
  Setup(0x80, 0, 0, 0, 2);
  ASSERT_EQ(fake::device->in.count(0), 1u) << "GET_STATUS's data stage runs";
  // The controller ends the data stage the host gave up on, and delivers the new setup.
  fake::device->in.erase(0);
  fake::device->Post(14, 2, 0, 0);
  Drain();
  EXPECT_EQ(fake::device->in.count(0), 0u) << "the given-up data stage is not started again";
  EXPECT_TRUE(WaitingForSetup());
  Setup(0x00, 5, 7, 0, 0);
  std::vector<uint8_t> data;
  ASSERT_TRUE(In(&data));
  EXPECT_EQ(fake::device->Written(UdcRegister::Address), (std::vector<uint32_t>{7}));
}

TEST_F(ClientTest, TestModeIsEnteredAfterTheStatusStage) {
  Setup(0x00, 3, 2, 0x0400, 0);
  EXPECT_TRUE(fake::device->Written(UdcRegister::TestMode).empty());
  std::vector<uint8_t> data;
  ASSERT_TRUE(In(&data)) << "the status stage runs";
  EXPECT_EQ(fake::device->Written(UdcRegister::TestMode), (std::vector<uint32_t>{4}));
}

TEST_F(ClientTest, GetStatusAndGetConfiguration) {
  std::vector<uint8_t> data;
  Setup(0x80, 0, 0, 0, 2);
  ASSERT_TRUE(In(&data));
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0}));
  ASSERT_TRUE(OutStatus());
  EXPECT_TRUE(WaitingForSetup());

  // SET_CONFIGURATION through a handler that completes it; then GET_CONFIGURATION reads 1.
  SetupHandlerRecord configure = {
      1, 0, 0, 9,
      [](UdcClient* c, UdcClientEvent*, const SetupPacket*) { return CompleteControlRequest(c); }};
  ASSERT_EQ(RegisterSetupHandler(client, &configure), Success);
  EXPECT_EQ(RegisterSetupHandler(client, &configure), AlreadyRegistered);
  Setup(0x00, 9, 1, 0, 0);
  ASSERT_TRUE(In(&data));
  Setup(0x80, 8, 0, 0, 1);
  ASSERT_TRUE(In(&data));
  EXPECT_EQ(data, (std::vector<uint8_t>{1}));
  ASSERT_TRUE(OutStatus());

  // A stalled SET_CONFIGURATION leaves the configuration as it was.
  SetupHandlerRecord refuse = {1, 0, 0, 9, [](UdcClient* c, UdcClientEvent*, const SetupPacket*) {
                                 return StallControlRequest(c);
                               }};
  client->Handlers = client->Handlers->Next;  // drop the completing handler
  ASSERT_EQ(RegisterSetupHandler(client, &refuse), Success);
  Setup(0x00, 9, 0, 0, 0);
  Setup(0x80, 8, 0, 0, 1);
  ASSERT_TRUE(In(&data));
  EXPECT_EQ(data, (std::vector<uint8_t>{1}));
}

TEST_F(ClientTest, AFailedClearHaltIsStalled) {
  fake::device->fail_register = UdcRegister::ClearHaltIn;
  Setup(0x02, 1, 0, 0x82, 0);
  EXPECT_TRUE(Stalled());
  EXPECT_EQ(fake::device->in.count(0), 0u) << "no status stage for a halt that stayed";
  EXPECT_TRUE(WaitingForSetup());
}

TEST_F(ClientTest, AParkedTransferStartsAfterClearHalt) {
  fake::device->halted.insert(2);
  ASSERT_EQ(TransmitFromBuffer(client, 2, reinterpret_cast<const uint8_t*>("abc"), 3, 0), Success);
  EXPECT_EQ(fake::device->in.count(2), 0u);
  EXPECT_EQ(client->In[2].Parked, 1u);
  fake::device->halted.clear();
  Setup(0x02, 1, 0, 0x82, 0);
  EXPECT_EQ(fake::device->in.count(2), 1u);
  EXPECT_EQ(client->In[2].Parked, 0u);
}

TEST_F(ClientTest, ARefusedTransferGivesBackTheShortTerminationAndItsLockLevel) {
  ASSERT_EQ(RequestShortTermination(client), Success);
  EXPECT_EQ(client->Lock->Count, 1u);
  EXPECT_EQ(ReceiveIntoBuffer(client, 16, nullptr, 8), IllegalBlockNumber);
  EXPECT_EQ(client->ShortTermination, 0u);
  EXPECT_EQ(client->Lock->Count, 0u);
  ASSERT_EQ(RequestShortTermination(client), Success);
  EXPECT_EQ(ReceiveIntoRegion(client, 2, 99, 0, 8), IllegalAddress);
  EXPECT_EQ(client->Lock->Count, 0u);
}

TEST_F(ClientTest, ALongReceiveArrivesInPageSizedChunks) {
  std::vector<uint8_t> local(40000);
  ASSERT_EQ(ReceiveIntoBuffer(client, 2, local.data(), 40000, 0), Success);
  std::vector<uint32_t> chunks;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(fake::device->out.count(2), 1u);
    uint32_t length = fake::device->out[2].length;
    chunks.push_back(length);
    ASSERT_TRUE(fake::device->HostOut(2, std::vector<uint8_t>(length, uint8_t(i + 1))));
    UdcClientEvent event;
    ASSERT_EQ(ReadUdcClientEvent(client, &event), Success);
    EXPECT_EQ(event.Type, i < 2 ? kUdcClientNone : kUdcClientReceived);
    EXPECT_EQ(event.Length, i < 2 ? 0u : 40000u);
  }
  EXPECT_EQ(chunks, (std::vector<uint32_t>{16384, 16384, 40000 - 32768}));
  EXPECT_EQ(local[0], 1);
  EXPECT_EQ(local[16384], 2);
  EXPECT_EQ(local[39999], 3);
}

TEST_F(ClientTest, AZeroLengthTransmitIsOneZeroLengthPacket) {
  ASSERT_EQ(TransmitFromBuffer(client, 2, nullptr, 0, 0), Success);
  ASSERT_EQ(fake::device->in.count(2), 1u);
  EXPECT_EQ(fake::device->in[2].flags, kUdcWriteZeroLengthWhenExact | kUdcWriteZeroLengthOnly);
  EXPECT_EQ(fake::device->in[2].length, 1u);
}

// ---- descriptors -------------------------------------------------------------------------

TEST(Descriptors, TreeDeviceAndStrings) {
  UsbIdentity id = {0x3A5C, 0x0101, 64, ""};
  FormatSerialNumber(0x4F545044, 123456, id.Serial);
  EXPECT_STREQ(id.Serial, "123456");
  char none[kSerialTextBytes];
  FormatSerialNumber(0xFFFFFFFF, 123456, none);
  EXPECT_STREQ(none, "-1");
  uint8_t d[18];
  BuildDeviceDescriptor(&id, d);
  EXPECT_EQ(
      std::vector<uint8_t>(d, d + 18),
      (std::vector<uint8_t>{18, 1, 0, 2, 0, 0, 0, 64, 0x5C, 0x3A, 0x01, 0x01, 0, 1, 1, 2, 3, 1}));
  for (uint32_t packet : {512u, 64u}) {
    uint8_t t[32];
    BuildConfigurationTree(2, 2, packet, t);
    EXPECT_EQ(std::vector<uint8_t>(t, t + 32), (std::vector<uint8_t>{9,
                                                                     2,
                                                                     32,
                                                                     0,
                                                                     1,
                                                                     1,
                                                                     4,
                                                                     0xC0,
                                                                     1,  //
                                                                     9,
                                                                     4,
                                                                     0,
                                                                     0,
                                                                     2,
                                                                     0xFF,
                                                                     0,
                                                                     0,
                                                                     5,  //
                                                                     7,
                                                                     5,
                                                                     0x82,
                                                                     2,
                                                                     uint8_t(packet),
                                                                     uint8_t(packet >> 8),
                                                                     0,  //
                                                                     7,
                                                                     5,
                                                                     0x02,
                                                                     2,
                                                                     uint8_t(packet),
                                                                     uint8_t(packet >> 8),
                                                                     0}));
  }
  uint8_t s[64];
  EXPECT_EQ(BuildStringDescriptor(&id, 0, s, sizeof s), 4u);
  EXPECT_EQ(BuildStringDescriptor(&id, 6, s, sizeof s), 0u);
  ASSERT_EQ(BuildStringDescriptor(&id, 3, s, sizeof s), 14u);
  EXPECT_EQ(s[1], 3);
  EXPECT_EQ(s[2], '1');
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(BuildStringDescriptor(&id, 2, s, sizeof s), 2u + 2 * 18);
}

}  // namespace
