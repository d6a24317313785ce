// The transfer service over the fake kernel, with a controller client that only records what
// it is asked to do: the checks of every request at queue time, the queues, the completion
// records, slot release under requests, and the requests' dispatch.
#include "bsp/usb_server/usb_marshall.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bsp/usb_server/usb_server.h"
#include "oslib/calls/library_calls.h"
#include "tests/unit/usb_server/fake_kernel.h"

namespace {

struct Transfer {
  bool receive;
  uint32_t endpoint;
  Object region;
  uint32_t address, length;
  bool end_on_short;
};

struct FakeClient {
  std::vector<Transfer> started;
  std::vector<std::string> aborts;
  uint32_t short_flag = 0;
  int connected = -1;
  Error answer = Success;
};
FakeClient* udc;

}  // namespace

Error ReceiveIntoRegion(UdcClient*, uint32_t endpoint, Object region, uint32_t address,
                        uint32_t length) {
  if (udc->answer != Success) return udc->answer;
  udc->started.push_back({true, endpoint, region, address, length, udc->short_flag != 0});
  udc->short_flag = 0;
  return Success;
}
Error TransmitFromRegion(UdcClient*, uint32_t endpoint, Object region, uint32_t address,
                         uint32_t length) {
  if (udc->answer != Success) return udc->answer;
  udc->started.push_back({false, endpoint, region, address, length, udc->short_flag != 0});
  udc->short_flag = 0;
  return Success;
}
Error AbortUdcReceive(UdcClient*, uint32_t endpoint) {
  udc->aborts.push_back("out " + std::to_string(endpoint));
  return Success;
}
Error AbortUdcTransmit(UdcClient*, uint32_t endpoint) {
  udc->aborts.push_back("in " + std::to_string(endpoint));
  return Success;
}
Error RequestShortTermination(UdcClient*) {
  udc->short_flag = 1;
  return Success;
}
Error SetUdcConnected(UdcClient*, uint32_t on) {
  udc->connected = int(on);
  return Success;
}

namespace {

uint32_t WordAt(const std::vector<uint8_t>& bytes, uint32_t at) {
  uint32_t word;
  memcpy(&word, bytes.data() + at, 4);
  return word;
}

struct MarshallTest : ::testing::Test {
  void SetUp() override {
    fake::Reset();
    udc = &client;
    state = new UsbServerState{};
    state->BulkPacketSize = 512;
    state->Interface.InEndpoint = state->Interface.OutEndpoint = 2;
    state->Interface.ZeroLength = 1;
  }
  void TearDown() override { delete state; }
  void Open(uint32_t rx, uint32_t tx, uint32_t slots) {
    UsbOpenRecord r = {0, 0, 0, rx, 1, tx, 1, slots};
    ASSERT_EQ(OpenUsbInterface(state, owner, &r, 0, &rx_sem, &tx_sem), Success);
  }
  Object Bind(uint32_t slot, uint32_t size) {
    Object region = fake::kernel->Region(0x02000000 + slot * 0x100000, size);
    EXPECT_EQ(BindBufferSlot(state, 0, slot, region), Success);
    return region;
  }
  // The completion record at offset of a slot's region: data offset, length, status.
  std::vector<uint32_t> Record(Object region, uint32_t offset) {
    auto& b = fake::kernel->Bytes(region);
    return {WordAt(b, offset), WordAt(b, offset + 4), WordAt(b, offset + 8)};
  }
  FakeClient client;
  UsbServerState* state = nullptr;
  ManagedClient* owner = reinterpret_cast<ManagedClient*>(uintptr_t(0x4000));
  Object rx_sem = 0, tx_sem = 0;
};

TEST_F(MarshallTest, RequestsAreCheckedAtQueueTime) {
  Open(4, 4, 4);
  Bind(0, 1000);
  struct Row {
    const char* what;
    bool receive;
    uint32_t interface, slot, offset;
    int32_t length;
    Error status;
  } rows[] = {
      {"receive: whole space", true, 0, 0, 0, 0, Success},
      {"receive: end on short", true, 0, 0, 0, -1, Success},
      {"receive: offset past the end", true, 0, 0, 1001, 0, ArgumentError},
      {"receive: offset that wraps", true, 0, 0, 0xfffffff8u, 0, ArgumentError},
      {"receive: no room for a packet", true, 0, 0, 1000 - 16 - 511, 0, ArgumentError},
      {"receive: exactly one packet of room", true, 0, 0, 1000 - 16 - 512, 0, Success},
      {"receive: less than a packet asked", true, 0, 0, 0, 100, ArgumentError},
      {"receive: unbound slot", true, 0, 1, 0, 0, ArgumentError},
      {"receive: slot out of range", true, 0, 5, 0, 0, ArgumentError},
      {"receive: interface 1", true, 1, 0, 0, 0, ArgumentError},
      {"transmit: inside", false, 0, 0, 100, 900, Success},
      {"transmit: zero length", false, 0, 0, 0, 0, Success},
      {"transmit: past the end", false, 0, 0, 100, 901, ArgumentError},
      {"transmit: wraps", false, 0, 0, 0xfffffff0u, 100, ArgumentError},
      {"transmit: negative length", false, 0, 0, 0, -1, ArgumentError},
      {"transmit: no room for the record", false, 0, 0, 990, 0, ArgumentError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Error e = row.receive ? QueueReceive(state, row.interface, row.slot, row.offset, row.length)
                          : QueueTransmit(state, row.interface, row.slot, row.offset, row.length);
    EXPECT_EQ(e, row.status);
    // Keep the rings from filling: the table is about the checks.
    state->Interface.Receive.Tail = state->Interface.Receive.Head = 0;
    state->Interface.Transmit.Tail = state->Interface.Transmit.Head = 0;
    for (uint32_t i = 0; i < 4; i++) {
      state->Interface.Receive.Entries[i].Slot = nullptr;
      state->Interface.Transmit.Entries[i].Slot = nullptr;
    }
  }
  EXPECT_TRUE(client.started.empty()) << "nothing runs before configuration";
}

TEST_F(MarshallTest, AnOpenWithoutQueueRoomIsRefused) {
  for (auto [rx, tx] : {std::pair{0u, 2u}, std::pair{2u, 0u}}) {
    UsbOpenRecord r = {0, 0, 0, rx, 1, tx, 1, 1};
    Object a = 0, b = 0;
    EXPECT_EQ(OpenUsbInterface(state, owner, &r, 0, &a, &b), ArgumentError);
    EXPECT_EQ(state->Interface.Owner, nullptr);
  }
  UsbOpenRecord r = {0, 0, 1, 2, 1, 2, 1, 1};
  Object a = 0, b = 0;
  EXPECT_EQ(OpenUsbInterface(state, owner, &r, 0, &a, &b), ArgumentError) << "interface 1";
}

TEST_F(MarshallTest, ReceiveLengthsAreWholePackets) {
  Open(8, 2, 1);
  Object region = Bind(0, 2000);
  state->Interface.Configured = 1;
  // 1984 bytes of room behind the record: three whole packets.
  struct Row {
    int32_t length;
    uint32_t expected;
    bool end_on_short;
  } rows[] = {{0, 1536, false},  {-1, 1536, true},    {700, 512, false},
              {512, 512, false}, {1100, 1024, false}, {5000, 1536, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    client.started.clear();
    ASSERT_EQ(QueueReceive(state, 0, 0, 0, row.length), Success);
    ASSERT_EQ(client.started.size(), 1u);
    EXPECT_EQ(client.started[0].address, 0x02000000u + 16);
    EXPECT_EQ(client.started[0].length, row.expected);
    EXPECT_EQ(client.started[0].end_on_short, row.end_on_short);
    EXPECT_EQ(client.started[0].region, region);
    UsbReceiveComplete(state, 77);
    EXPECT_EQ(Record(region, 0), (std::vector<uint32_t>{16, 77, 0}));
  }
  EXPECT_EQ(fake::kernel->Count(rx_sem), 6);
}

TEST_F(MarshallTest, EndOnShortOnAThousandBytesTakesOnePacket) {
  Open(1, 1, 1);
  Bind(0, 1000);
  state->Interface.Configured = 1;
  ASSERT_EQ(QueueReceive(state, 0, 0, 0, -1), Success);
  ASSERT_EQ(client.started.size(), 1u);
  EXPECT_EQ(client.started[0].length, 512u);
  EXPECT_EQ(client.started[0].address, 0x02000000u + 16);
  EXPECT_TRUE(client.started[0].end_on_short);
}

TEST_F(MarshallTest, ATransmitCapacityOfTwoRefusesTheThird) {
  Open(1, 2, 1);
  Bind(0, 4096);
  EXPECT_EQ(fake::kernel->Count(tx_sem), 2);
  EXPECT_EQ(QueueTransmit(state, 0, 0, 0, 10), Success);
  EXPECT_EQ(QueueTransmit(state, 0, 0, 100, 10), Success);
  EXPECT_EQ(QueueTransmit(state, 0, 0, 200, 10), TooManyOutstandingRequests);
}

TEST_F(MarshallTest, RequestsQueuedBeforeConfigurationStartInOrderAfterIt) {
  Open(2, 2, 2);
  Object a = Bind(0, 4096);
  Object b = Bind(1, 4096);
  ASSERT_EQ(QueueTransmit(state, 0, 0, 0, 64), Success);
  ASSERT_EQ(QueueTransmit(state, 0, 1, 32, 100), Success);
  ASSERT_EQ(QueueReceive(state, 0, 1, 0, 0), Success);
  EXPECT_TRUE(client.started.empty());
  state->Interface.Configured = 1;
  ResumeInterfaceTransfers(state);
  ASSERT_EQ(client.started.size(), 2u);
  EXPECT_TRUE(client.started[0].receive);
  EXPECT_EQ(client.started[1].region, a);
  EXPECT_EQ(client.started[1].length, 64u);
  EXPECT_TRUE(client.started[1].end_on_short) << "transmits ask for the terminating packet";
  UsbTransmitComplete(state, 64);
  ASSERT_EQ(client.started.size(), 3u);
  EXPECT_EQ(client.started[2].region, b);
  EXPECT_EQ(client.started[2].address, 0x02100000u + 32);
  EXPECT_EQ(Record(a, 0), (std::vector<uint32_t>{0, 64, 0}));
  EXPECT_EQ(fake::kernel->Count(tx_sem), 3) << "the module took no places; one came back";
}

TEST_F(MarshallTest, SuspendCancelsRunningRequestsAndStartsTheNext) {
  Open(2, 2, 1);
  Object region = Bind(0, 8192);
  state->Interface.Configured = 1;
  ASSERT_EQ(QueueReceive(state, 0, 0, 0, 0), Success);
  ASSERT_EQ(QueueReceive(state, 0, 0, 4096, 0), Success);
  ASSERT_EQ(QueueTransmit(state, 0, 0, 1000, 10), Success);
  CancelPendingTransfers(state);
  EXPECT_EQ(client.aborts, (std::vector<std::string>{"out 2", "in 2"}));
  EXPECT_EQ(Record(region, 0), (std::vector<uint32_t>{16, 0, 1}));
  EXPECT_EQ(Record(region, 1000), (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(fake::kernel->Count(rx_sem), 1);
  ASSERT_EQ(client.started.size(), 3u);
  EXPECT_EQ(client.started[2].address, 0x02000000u + 4096 + 16);
}

TEST_F(MarshallTest, ReleasingASlotFinishesItsRequestsFirst) {
  for (bool rebind : {false, true}) {
    SCOPED_TRACE(rebind ? "rebound" : "released");
    client = FakeClient{};
    SetUp();
    Open(4, 4, 2);
    Object a = Bind(0, 8192);
    Object b = Bind(1, 8192);
    state->Interface.Configured = 1;
    ASSERT_EQ(QueueReceive(state, 0, 0, 0, 0), Success);     // runs
    ASSERT_EQ(QueueReceive(state, 0, 0, 2048, 0), Success);  // queued on the same slot
    ASSERT_EQ(QueueReceive(state, 0, 1, 0, 0), Success);     // queued on the other
    ASSERT_EQ(QueueReceive(state, 0, 0, 4096, 0), Success);  // queued on the same slot
    ASSERT_EQ(client.started.size(), 1u);
    auto& bytes = fake::kernel->Bytes(a);
    if (rebind) {
      Object fresh = fake::kernel->Region(0x03000000, 4096);
      ASSERT_EQ(BindBufferSlot(state, 0, 0, fresh), Success);
    } else {
      ASSERT_EQ(ReleaseBufferSlot(state, 0, 0), Success);
    }
    EXPECT_EQ(client.aborts, (std::vector<std::string>{"out 2"}));
    // Every request on the slot got its cancelled record before the region went.
    for (uint32_t offset : {0u, 2048u, 4096u}) EXPECT_EQ(WordAt(bytes, offset + 8), 1u) << offset;
    EXPECT_FALSE(fake::kernel->Open(a));
    EXPECT_EQ(fake::kernel->Count(rx_sem), 3);
    // The request on the other slot is the one that runs now, and nothing is left behind it.
    ASSERT_EQ(client.started.size(), 2u);
    EXPECT_EQ(client.started[1].region, b);
    UsbReceiveComplete(state, 5);
    EXPECT_EQ(client.started.size(), 2u);
    EXPECT_EQ(Record(b, 0), (std::vector<uint32_t>{16, 5, 0}));
    TearDown();
    state = nullptr;
  }
  state = new UsbServerState{};
}

TEST_F(MarshallTest, ARequestThatCannotStartIsCancelledAndTheQueueMovesOn) {
  Open(4, 4, 1);
  Object region = Bind(0, 8192);
  state->Interface.Configured = 1;
  client.answer = IllegalLength;
  EXPECT_EQ(QueueReceive(state, 0, 0, 0, 0), IllegalLength);
  EXPECT_EQ(Record(region, 0), (std::vector<uint32_t>{0, 0, 1}));
  client.answer = Success;
  EXPECT_EQ(QueueReceive(state, 0, 0, 64, 0), Success);
  EXPECT_EQ(client.started.size(), 1u);
}

// A module that queues while the controller holds a bus reset the server has not taken yet:
// the request is accepted and waits for the configuration after the reset.  It was answered
// TransferFailed and cancelled, and the loopback module stopped on the error.
TEST_F(MarshallTest, ARequestQueuedUnderAnUntakenResetWaitsForTheNextConfiguration) {
  Open(4, 4, 1);
  Object region = Bind(0, 8192);
  state->Interface.Configured = 1;
  client.answer = TransferFailed;
  EXPECT_EQ(QueueReceive(state, 0, 0, 0, -1), Success);
  EXPECT_EQ(fake::kernel->Count(rx_sem), 0) << "no completion";
  client.answer = Success;
  state->Interface.Configured = 0;  // the reset taken
  state->Interface.Configured = 1;
  ResumeInterfaceTransfers(state);
  ASSERT_EQ(client.started.size(), 1u);
  EXPECT_EQ(client.started[0].region, region);
  EXPECT_EQ(client.started[0].address, 0x02000000u + 16);
  UsbReceiveComplete(state, 7);
  EXPECT_EQ(Record(region, 0), (std::vector<uint32_t>{16, 7, 0}));
}

TEST_F(MarshallTest, LinkStateNoticesAreBounded) {
  Object module_end = 0, our_end = 0;
  CreateConnection(&module_end, &our_end);
  state->Enabled = 1;
  UsbOpenRecord r = {0, 0, 0, 1, 0, 1, 0, 1};
  Object a = 0, b = 0;
  ASSERT_EQ(OpenUsbInterface(state, owner, &r, our_end, &a, &b), Success);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(fake::kernel->notices, (std::vector<uint32_t>{1}));
  EXPECT_EQ(client.connected, 1);
  fake::kernel->notify_answer = Error(49);
  EXPECT_EQ(NotifyUsbLinkState(state, 0), Error(49));
}

// ---- dispatch --------------------------------------------------------------------------------

struct DispatchTest : MarshallTest {
  void SetUp() override {
    MarshallTest::SetUp();
    memory.assign(4096, 0);
    managed = reinterpret_cast<ManagedClient*>(memory.data());
    managed->List = reinterpret_cast<MessageBuffer*>(memory.data() + 512);
    managed->UserData = uint32_t(uintptr_t(state));
    list = managed->List;
    data = memory.data() + 1024;
  }
  uint32_t Dispatch() {
    return DispatchUsbServiceRequest(nullptr, uint32_t(uintptr_t(managed)), WaitingForAReply, 0);
  }
  void Values(uint32_t i, uint32_t a, uint32_t b) { list[i] = {kBufferValue, a, b, 1}; }
  std::vector<uint8_t> memory;
  ManagedClient* managed = nullptr;
  MessageBuffer* list = nullptr;
  uint8_t* data = nullptr;
};

TEST_F(DispatchTest, OpenHandsOutTheSemaphoresAskedFor) {
  for (uint32_t want : {0u, 1u}) {
    SCOPED_TRACE(want);
    UsbOpenRecord r = {0, 99, 0, 2, want, 2, want, 2};
    memcpy(data, &r, sizeof r);
    list[0] = {kBufferData, uint32_t(uintptr_t(data)), 32, 32};
    list[1] = {kBufferValue | kBufferLastInput, 0, 0, 1};
    EXPECT_EQ(Dispatch(), 0u);
    EXPECT_EQ(list[2].Flags, kBufferData);
    EXPECT_EQ(reinterpret_cast<UsbOpenRecord*>(uintptr_t(list[2].Address))->Status, 0u);
    uint32_t handle_flags = want ? kBufferObjectByHandle : kBufferValue;
    EXPECT_EQ(list[3].Flags, handle_flags);
    EXPECT_EQ(list[4].Flags, kBufferLast | handle_flags);
    if (want) {
      EXPECT_EQ(list[3].Address, state->Interface.Receive.Semaphore);
      EXPECT_EQ(list[4].Address, state->Interface.Transmit.Semaphore);
    }
    EXPECT_EQ(state->Interface.Owner, managed);
  }
}

TEST_F(DispatchTest, SlotAndQueueRequests) {
  Open(2, 2, 4);
  state->Interface.Owner = managed;
  UsbBindRecord bind = {1, 99, 0, 3};
  memcpy(data, &bind, sizeof bind);
  Object region = fake::kernel->Region(0x01000000, 4096);
  list[0] = {kBufferData, uint32_t(uintptr_t(data)), 16, 16};
  list[1] = {kBufferObjectMoved | kBufferLastInput, region, 0, 1};
  Dispatch();
  EXPECT_EQ(list[2].Flags, kBufferLast | kBufferData);
  EXPECT_EQ(reinterpret_cast<UsbBindRecord*>(uintptr_t(list[2].Address))->Status, 0u);
  EXPECT_EQ(state->Interface.Slots[3].Region, region);

  struct Row {
    uint32_t code, interface, slot, offset, length;
    Error status;
  } rows[] = {{3, 0, 3, 0, 0, Success},
              {4, 0, 3, 100, 50, Success},
              {3, 0, 5, 0, 0, ArgumentError},
              {3, 1, 3, 0, 0, ArgumentError},
              {4, 0, 2, 0, 10, ArgumentError}};
  for (const Row& row : rows) {
    Values(0, row.code, 0);
    Values(1, row.interface, row.slot);
    Values(2, row.offset, row.length);
    list[2].Flags |= kBufferLastInput;
    Dispatch();
    EXPECT_EQ(list[3].Flags, kBufferLast | kBufferValue);
    EXPECT_EQ(Error(list[3].Address), row.status) << row.code << " slot " << row.slot;
  }
  Values(0, 2, 0);
  Values(1, 0, 3);
  list[1].Flags |= kBufferLastInput;
  Dispatch();
  EXPECT_EQ(Error(list[2].Address), Success);
  EXPECT_FALSE(fake::kernel->Open(region));
  Values(1, 0, 9);
  list[1].Flags |= kBufferLastInput;
  Dispatch();
  EXPECT_EQ(Error(list[2].Address), ArgumentError);
}

}  // namespace
