// The StandardIODevice against a scripted Ethernet IODevice: how it chooses its transfer mode,
// where its pool buffers lie, and what it does with the device's events and the stack's
// transmits, the faults a device or a frame could bring among them.
#include <gtest/gtest.h>

#include <cstring>

#include "tcpip/glue/standard_iodevice.h"
#include "tests/unit/tcpip_glue/scripted_device.h"

namespace {

struct Completion {
  uint32_t argument;
  int32_t length;
};
std::vector<Completion> completions;
void Completed(uint32_t argument, int32_t length, void*) { completions.push_back({argument, length}); }

int owner;

// A device with the Ethernet layer's registers; tweak() changes them before the open.
struct Opened {
  StandardIODeviceContext* c = nullptr;
  NetDeviceInfo* info = nullptr;
  NetDeviceDescription* description = nullptr;
  Error result = Failure;
};

template <typename Tweak>
Opened Open(Tweak tweak) {
  ResetWorld();
  completions.clear();
  Device("__qrv_tcpip_buffers");
  ScriptedDevice& d = Device("EtherDev");
  d.registers = {{0x16, 16}, {0x17, 15}, {0x2a, 0}, {0x32, 0}, {0x33, 0}, {0x38, 16},
                 {0x39, 0}, {0x3f, 8}, {0x52, 2048}, {0x56, 0}, {0x57, 0}, {0x5f, 0}};
  tweak(d);
  Opened o;
  EXPECT_EQ(StandardIODeviceMapBuffers(), 0u);
  void* context = nullptr;
  o.result = StandardIODeviceOpen(&owner, 0, &context, &o.info, &o.description);
  o.c = static_cast<StandardIODeviceContext*>(context);
  return o;
}
Opened Open() {
  return Open([](ScriptedDevice&) {});
}
Opened OpenBlockCalls() {
  return Open([](ScriptedDevice& d) { d.implementsRead = false; });
}

uint8_t stackBuffer[40][2048];
MessageBuffer One(uint32_t n, uint32_t length = 2048) {
  return {0x81, uint32_t(uintptr_t(stackBuffer[n])), length, 0};
}

void Events(std::initializer_list<ScriptedEvent> events) {
  for (auto& e : events) Device("EtherDev").events.push_back(e);
}

// An event as the kernel writes it into the external ring: the entry, then the write index.
void RingEvent(StandardIODeviceContext* c, ScriptedEvent e) {
  memcpy(c->ringEntries + (c->ringHeader[1] % 64) * 16, &e, sizeof e);
  c->ringHeader[1]++;
}

TEST(StandardIODevice, ChoosesItsTransferMode) {
  struct Row {
    const char* name;
    void (*tweak)(ScriptedDevice&);
    uint32_t direct;
    uint32_t buffersPerRequest;
    bool note;
  } rows[] = {
      {"reads into the stack's buffers", [](ScriptedDevice&) {}, 1, 8, false},
      {"no Read slot", [](ScriptedDevice& d) { d.implementsRead = false; }, 0, 1, false},
      {"a transmit offset", [](ScriptedDevice& d) { d.registers[0x57] = 2; }, 0, 1, false},
      {"64-byte alignment", [](ScriptedDevice& d) { d.registers[0x32] = 63; }, 0, 1, true},
      {"pieces unreadable", [](ScriptedDevice& d) { d.registers.erase(0x3f); }, 1, 1, false},
  };
  for (const Row& r : rows) {
    Opened o = Open(r.tweak);
    ASSERT_EQ(o.result, Success) << r.name;
    EXPECT_EQ(o.c->direct, r.direct) << r.name;
    EXPECT_EQ(o.info->buffersPerRequest, r.buffersPerRequest) << r.name;
    EXPECT_EQ(World.diagnostic.find("64-byte alignment.  Falling back to Block calls.") !=
                  std::string::npos,
              r.note)
        << r.name << ": " << World.diagnostic;
    if (!r.direct) EXPECT_EQ(o.info->receiveMask | o.info->transmitMask, 0u) << r.name;
  }
}

TEST(StandardIODevice, DescribesItsDevice) {
  Opened o = Open([](ScriptedDevice& d) { d.registers[0x5f] = 3; });
  EXPECT_STREQ(o.description->driverName, "test_ethernet");
  EXPECT_EQ(o.description->unit, 3u);
  EXPECT_EQ(o.description->busKind, kNetBusIODevice);
  EXPECT_EQ(o.description->number, 0u);
  ResetWorld();
  void* context;
  NetDeviceInfo* info;
  NetDeviceDescription* description;
  EXPECT_EQ(StandardIODeviceOpen(&owner, 1, &context, &info, &description), NotSupported);
  EXPECT_EQ(StandardIODeviceOpen(&owner, 6, &context, &info, &description),
            MaximumNumberOfResourcesExceeded);
}

// The pool buffers lie one device buffer apart (register 0x52), however the kernel's transfer
// unit stands: the device's buffers were sized past it.
TEST(StandardIODevice, PoolBuffersStepByTheDeviceBuffer) {
  Opened o = Open([](ScriptedDevice& d) {
    d.registers[0x52] = 4096;
    d.registers[0x2a] = 0x100;
  });
  uint32_t base = uint32_t(uintptr_t(World.pool.data())) + 0x100;
  EXPECT_EQ(o.c->receivePool[0].physical, base);
  EXPECT_EQ(o.c->receivePool[1].physical, base + 4096);
  EXPECT_EQ(o.c->transmitPool[0].physical, base + 16 * 4096);
  EXPECT_EQ(o.c->transmitPool[15].serverAddress, base + 31 * 4096);
}

TEST(StandardIODevice, CopiesPoolFramesIntoQueuedBuffers) {
  Opened o = OpenBlockCalls();
  MessageBuffer b = One(0);
  ASSERT_EQ(StandardIODevicePostReceive(o.c, 0, &b, Completed, 7), Success);
  memcpy(&World.pool[2 * 2048], "frame-two", 9);
  Events({{1, 1, 9, 2}});
  StandardIODeviceHandleEvents(o.c);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].argument, 7u);
  EXPECT_EQ(completions[0].length, 9);
  EXPECT_EQ(memcmp(stackBuffer[0], "frame-two", 9), 0);
  EXPECT_EQ(Device("EtherDev").handedBack, std::vector<uint32_t>{2});
}

TEST(StandardIODevice, DropsAFrameWithoutABufferAndHandsThePoolBufferBack) {
  Opened o = OpenBlockCalls();
  Events({{1, 1, 60, 3}});
  StandardIODeviceHandleEvents(o.c);
  EXPECT_NE(World.diagnostic.find("TCP/IP: Dropping packet, no buffer on rx queue\n"),
            std::string::npos);
  EXPECT_EQ(Device("EtherDev").handedBack, std::vector<uint32_t>{3});
  EXPECT_TRUE(completions.empty());
}

// A completion's buffer index and length come from the device: one past the pool, or longer
// than the buffer it would be copied into, is dropped and counted, and nothing is written.
TEST(StandardIODevice, DropsCompletionsOutsideWhatWasPosted) {
  struct Row {
    const char* name;
    ScriptedEvent event;
    std::vector<uint32_t> handedBack;
  } rows[] = {
      {"pool index 40", {1, 1, 60, 40}, {}},
      {"a 64 KB length", {1, 1, 65536, 4}, {4}},
      {"longer than the posted buffer", {1, 1, 1000, 5}, {5}},
      {"an unposted receive slot", {1, 1, 60, kSlotBase + 9}, {}},
  };
  for (const Row& r : rows) {
    Opened o = OpenBlockCalls();
    memset(stackBuffer[1], 0xEE, sizeof stackBuffer[1]);
    MessageBuffer b = One(1, 600);
    ASSERT_EQ(StandardIODevicePostReceive(o.c, 0, &b, Completed, 1), Success);
    Events({r.event});
    StandardIODeviceHandleEvents(o.c);
    EXPECT_TRUE(completions.empty()) << r.name;
    EXPECT_EQ(o.c->droppedReceives, 1u) << r.name;
    EXPECT_EQ(Device("EtherDev").handedBack, r.handedBack) << r.name;
    EXPECT_EQ(stackBuffer[1][599], 0xEE) << r.name;
    // The buffer stays queued for the next frame.
    memcpy(&World.pool[6 * 2048], "next", 4);
    Events({{1, 1, 4, 6}});
    StandardIODeviceHandleEvents(o.c);
    ASSERT_EQ(completions.size(), 1u) << r.name;
    EXPECT_EQ(memcmp(stackBuffer[1], "next", 4), 0) << r.name;
  }
}

TEST(StandardIODevice, QueuesNoMoreThanTheLimitInBlockCalls) {
  Opened o = OpenBlockCalls();
  for (uint32_t n = 0; n < 16; n++) {
    MessageBuffer b = One(n);
    ASSERT_EQ(StandardIODevicePostReceive(o.c, 0, &b, Completed, n), Success) << n;
  }
  MessageBuffer b = One(16);
  EXPECT_EQ(StandardIODevicePostReceive(o.c, 0, &b, Completed, 16), TooManyOutstandingRequests);
}

TEST(StandardIODevice, PostsToTheDeviceOnceThePoolIsDrained) {
  Opened o = Open([](ScriptedDevice& d) { d.registers[0x38] = 1; });
  MessageBuffer first = One(0), second = One(1);
  ASSERT_EQ(StandardIODevicePostReceive(o.c, 0, &first, Completed, 0), Success);
  Events({{1, 1, 20, 0}});
  StandardIODeviceHandleEvents(o.c);
  EXPECT_EQ(o.c->receiveLimit, 0);
  ASSERT_EQ(StandardIODevicePostReceive(o.c, 0, &second, Completed, 1), Success);
  // The first read installed the event ring; the second is the buffer.
  ASSERT_EQ(Device("EtherDev").reads.size(), 2u);
  EXPECT_EQ(Device("EtherDev").reads[1][0].Address, second.Address);
  // Events now come through the ring the device writes.
  ASSERT_EQ(o.c->eventSource, 2u);
  RingEvent(o.c, {1, 1, 80, kSlotBase + 0});
  StandardIODeviceHandleEvents(o.c);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1].argument, 1u);
  EXPECT_EQ(completions[1].length, 80);
}

TEST(StandardIODevice, TransmitsListsUpToTheDevicesPieces) {
  Opened o = Open();
  MessageBuffer list[3] = {{1, uint32_t(uintptr_t(stackBuffer[0])), 14, 0},
                           {1, uint32_t(uintptr_t(stackBuffer[1])), 20, 0},
                           {0x81, uint32_t(uintptr_t(stackBuffer[2])), 1000, 0}};
  ASSERT_EQ(StandardIODeviceTransmit(o.c, 0, Completed, 5, list), Success);
  ASSERT_EQ(Device("EtherDev").writes.size(), 1u);
  EXPECT_EQ(Device("EtherDev").writes[0].size(), 3u);
  StandardIODeviceHandleEvents(o.c);  // the status reads' end: the ring from now on
  RingEvent(o.c, {2, 0, 1034, kSlotBase + 0});
  StandardIODeviceHandleEvents(o.c);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].argument, 5u);

  Opened b = OpenBlockCalls();
  EXPECT_EQ(StandardIODeviceTransmit(b.c, 0, Completed, 5, list + 1), Failure);
}

TEST(StandardIODevice, CopiesBlockCallFramesIntoPoolBuffers) {
  Opened o = Open([](ScriptedDevice& d) { d.registers[0x57] = 16; });
  memcpy(stackBuffer[0], "outgoing", 8);
  MessageBuffer one = One(0, 60);
  ASSERT_EQ(StandardIODeviceTransmit(o.c, 0, Completed, 9, &one), Success);
  ASSERT_EQ(Device("EtherDev").poolWrites.size(), 1u);
  EXPECT_EQ(Device("EtherDev").poolWrites[0], (std::pair<uint32_t, uint32_t>{0, 60}));
  EXPECT_EQ(memcmp(&World.pool[16 * 2048 + 16], "outgoing", 8), 0);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].length, 0);
}

// A frame the pool buffer cannot hold past the transmit offset is refused and counted: copied,
// it would run into the next buffer.
TEST(StandardIODevice, RefusesBlockCallFramesLongerThanAPoolBuffer) {
  Opened o = Open([](ScriptedDevice& d) { d.registers[0x57] = 16; });
  memset(&World.pool[17 * 2048], 0x5A, 64);
  MessageBuffer fits = One(0, 2048 - 16), over = One(1, 2048 - 15);
  EXPECT_EQ(StandardIODeviceTransmit(o.c, 0, Completed, 1, &over), Failure);
  EXPECT_EQ(o.c->oversizedTransmits, 1u);
  EXPECT_EQ(World.pool[17 * 2048], 0x5A);
  EXPECT_TRUE(Device("EtherDev").poolWrites.empty());
  EXPECT_EQ(StandardIODeviceTransmit(o.c, 0, Completed, 2, &fits), Success);
}

TEST(StandardIODevice, DeviceResetHandsThePoolBackAgain) {
  Opened o = OpenBlockCalls();
  Events({{0x13, 0, 0, 0}});
  StandardIODeviceHandleEvents(o.c);
  EXPECT_EQ(Device("EtherDev").handedBack.size(), 15u);
  EXPECT_EQ(o.c->restorePending, 1u);
}

TEST(StandardIODevice, HaltsOnEventsItDoesNotKnow) {
  struct Row {
    ScriptedEvent event;
    bool halts;
  } rows[] = {{{4, 0, 0, 5}, false}, {{4, 0, 0, 7}, true}, {{0x99, 0, 0, 0}, true}};
  for (const Row& r : rows) {
    Opened o = Open();
    Events({r.event});
    EXPECT_EQ(Halts([&] { StandardIODeviceHandleEvents(o.c); }), r.halts) << r.event.type;
  }
}

TEST(StandardIODevice, SetsReceiveModes) {
  Opened o = Open();
  EXPECT_EQ(StandardIODeviceSetReceiveMode(o.c, 0, 0), NotSupported);
  // The layer's register 0x55 here is a plain register: it takes the value.
  EXPECT_EQ(StandardIODeviceSetReceiveMode(o.c, 1, 1), Success);
  EXPECT_EQ(Device("EtherDev").registers[0x55], 1u);
  EXPECT_EQ(StandardIODeviceReadStatistic(o.c, 4, nullptr), Failure);
}

}  // namespace
