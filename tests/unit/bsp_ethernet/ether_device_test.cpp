// The Ethernet IODevice layer against a fake driver and the kernel services it calls, on a
// packet-buffer region of host memory: registration, registers, status, the buffer hand-over
// rules, the event rings, start, the mini-stack's share, reset, and the faults it refuses.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bsp/board/network_settings.h"
#include "bsp/ethernet/ether_device.h"
#include "kernel/memory/memory_region.h"

// ---- the kernel and board services the layer calls ----
namespace {
struct World {
  std::vector<std::string> registered;
  int signals = 0;
  std::string printed;
  uint32_t region_bytes = 64 * 1024;
  int frames_to_ministack = 0;
  uint32_t ministack_consumes = 0;
  uint32_t starting_mtu = 1520;
  std::vector<uint32_t> stored_mtu;
};
World g;
// Room for six units, one more than the device table takes, so the sixth registration is refused
// by the table and not by the region. The layer keeps addresses in 32 bits, so this array must lie
// below 4 GiB for a test to follow one back to its bytes.
alignas(4096) uint8_t g_region[6 * 64 * 1024];
const uint32_t kDeclared2048 = 2048;
const uint32_t* const kSizes[] = {&kDeclared2048, nullptr};
}  // namespace

NetInterfaceConfig NetInterfaceConfigs[kNetInterfaceCount];
Error RegisterIODevice(IODeviceRecord*, const char* name) {
  g.registered.push_back(name);
  return Success;
}
void SignalIODeviceInterrupt(IODeviceRecord*) { ++g.signals; }
int FlushDataCacheRange(uint32_t, uint32_t) { return 0; }
// Clears the mask's bits, then adds: a mask of 0 with an addend of 1 counts up, and a mask of all
// ones stores the addend. The result is the word before the update. Being plain code, it serves a
// single thread.
uint32_t AtomicUpdate(volatile uint32_t* address, uint32_t mask, uint32_t addend) {
  uint32_t old = *address;
  *address = (old & ~mask) + addend;
  return old;
}
// Returns 0 when the value was stored and 1, with the word untouched, when it differed from the
// expected one. The sense is the opposite of a success flag.
uint32_t CompareAndSwap(volatile uint32_t* address, uint32_t expected, uint32_t value) {
  if (*address != expected) return 1;
  *address = value;
  return 0;
}
const MemoryMapEntry* BSP_GetMemoryMap(uint32_t* count, uint32_t* first_ram) {
  // Filled in again on every call, so a test can change region_bytes between two registrations.
  // The end address is that of the last byte, hence the - 1.
  static MemoryMapEntry map[2];
  map[0] = {0, 0, 0x10000, 0xFFFFF, "ram"};
  map[1] = {0, 0, uint32_t(uintptr_t(g_region)), uint32_t(uintptr_t(g_region)) + g.region_bytes - 1,
            "__qrv_tcpip_buffers"};
  *count = 2;
  *first_ram = 0;
  return map;
}
void BspPrintf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g.printed += text;
}
const uint32_t* const* etherBufferSizeList() { return kSizes; }
uint32_t etherStartingTransferUnit() { return g.starting_mtu; }
void etherStoreTransferUnit(uint32_t bytes) { g.stored_mtu.push_back(bytes); }
uint32_t NetReceiveFrame(uint8_t*, uint32_t, uint32_t) {
  ++g.frames_to_ministack;
  return g.ministack_consumes;
}

namespace {

struct Call {
  uint32_t address, length, count, cookie, source;
};

struct FakeDriver {
  EtherDevice device;  // first, as the layer expects of a driver's port record
  std::vector<Call> receives, transmits;
  int resets = 0, starts = 0;
  std::vector<std::vector<uint8_t>> filters;
  Error receive_result = Success, transmit_result = Success;
  bool has_filter = true;
};
// Valid because device is the first member, so the two addresses are the same. A member placed
// before it would break this cast.
FakeDriver* driverOf(EtherDevice* d) { return reinterpret_cast<FakeDriver*>(d); }

// Keeps the first element of the list and its count; later elements are not recorded. A receive
// has no source, so that field is 0.
Error fakeReceive(EtherDevice* d, const MessageBuffer* list, uint32_t count, uint32_t cookie) {
  driverOf(d)->receives.push_back({list[0].Address, list[0].Length, count, cookie, 0});
  return driverOf(d)->receive_result;
}
Error fakeTransmit(EtherDevice* d, const MessageBuffer* list, uint32_t count, uint32_t cookie,
                   uint32_t source) {
  driverOf(d)->transmits.push_back({list[0].Address, list[0].Length, count, cookie, source});
  return driverOf(d)->transmit_result;
}
void fakeReset(EtherDevice* d) { ++driverOf(d)->resets; }
Error fakeStart(EtherDevice* d) {
  ++driverOf(d)->starts;
  return Success;
}
Error fakeFilter(EtherDevice* d, const uint8_t* a) {
  driverOf(d)->filters.emplace_back(a, a + 6);
  return Success;
}
Error fakeConfigure(EtherDevice*, uint32_t) { return Success; }

const EtherDriverConfig kConfig = {0xE, 1, fakeConfigure, 0, 0};
// Returned by value, so a test can edit its own copy. The cache maintenance flag makes Reset
// mandatory, as the refusal of a table without it shows.
EtherDriverOps baseOps() {
  EtherDriverOps ops{};
  ops.Receive = fakeReceive;
  ops.Transmit = fakeTransmit;
  ops.Reset = fakeReset;
  ops.MaximumReceiveBuffers = 1;
  ops.MaximumTransmitBuffers = 8;
  ops.NeedsCacheMaintenance = 1;
  ops.Start = fakeStart;
  ops.AddFilter = fakeFilter;
  ops.Config = &kConfig;
  return ops;
}

class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    g = World{};
    // These belong to the layer and survive from test to test. The size must return to 0 too,
    // because it is computed once and a later registration would find the old value.
    EtherDeviceCount = 0;
    EtherBufferSize = 0;
    for (auto& p : EtherDevices) p = nullptr;
    std::memset(NetInterfaceConfigs, 0, sizeof NetInterfaceConfigs);
    const uint8_t mac[6] = {0x02, 0, 0x5E, 1, 2, 3};
    std::memcpy(NetInterfaceConfigs[0].MacAddress, mac, 6);
  }
  // Registers the driver and posts its buffers, as the driver's attach does.
  EtherDevice* attach(FakeDriver& f, EtherDriverOps ops = baseOps()) {
    // ops is attach's own copy and is gone when attach returns, so the tests rely on the layer to
    // keep the contents of the table and not its address.
    EXPECT_EQ(etherDevRegisterDriver(&f.device, &ops, "fake_ethernet"), Success);
    etherDevPostAllReceiveBuffers(&f.device);
    // Forgets the sixteen postings, so that a test counts just those made after the attach.
    f.receives.clear();
    return &f.device;
  }
  Error reg(EtherDevice* d, uint32_t n, uint32_t* v) { return d->Record.ReadRegister(&d->Record, n, v); }
  Error status(EtherDevice* d, uint32_t n, void* b, uint32_t l) {
    return d->Record.ReadStatus(&d->Record, n, b, l);
  }
  Error give(EtherDevice* d, uint32_t n) { return d->Record.ReadMemoryRegion(&d->Record, 0, n, 0, 2048); }
  // Takes the oldest event out of the internal ring. An empty ring succeeds as well, with a Type
  // of 0.
  EtherDevEvent event(EtherDevice* d) {
    EtherDevEvent e{};
    EXPECT_EQ(status(d, 2, &e, sizeof e), Success);
    return e;
  }
  // The user's start: 15 credits back, register 5.
  void start(EtherDevice* d, bool internal_ring = true) {
    // While credits last, a give returns a credit and hands no buffer to the driver. The start's
    // own event is then read away, so the next event a test sees is one it caused. With an
    // external ring the event is not in the internal one, and this read must be skipped.
    for (uint32_t i = 0; i < 15; ++i) ASSERT_EQ(give(d, i), Success);
    ASSERT_EQ(d->Record.WriteRegister(&d->Record, 5, 0), Success);
    if (internal_ring) {
      ASSERT_EQ(event(d).Type, kEtherRegisterWriteComplete);
    }
  }
};

TEST_F(Layer, RegistrationNamesUnitsAndRefusesWhatItCannotServe) {
  g.region_bytes = sizeof g_region;
  FakeDriver drivers[6];
  const EtherDriverOps ops5 = baseOps();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(etherDevRegisterDriver(&drivers[i].device, &ops5, "fake"), Success);
  // The first unit has no number in its name, and numbering starts at 2 with the second.
  EXPECT_EQ(g.registered, (std::vector<std::string>{"EtherDev", "EtherDev2", "EtherDev3",
                                                    "EtherDev4", "EtherDev5"}));
  EtherDriverOps ops = baseOps();
  // A sixth: the table has room for five; nothing else changes.
  EXPECT_EQ(etherDevRegisterDriver(&drivers[5].device, &ops, "fake"), MaximumNumberOfResourcesExceeded);
  EXPECT_EQ(EtherDeviceCount, 5u);
  EXPECT_EQ(g.registered.size(), 5u);
  EXPECT_EQ(EtherBufferSize, 2048u);
}

// The buffer size is the largest of the kernel's word and the declarations, computed once and
// stored back into the kernel's word, so that AddressSpaces learn the stride from the kernel.
TEST_F(Layer, TheBufferSizeIsStoredBackAsTheTransferUnit) {
  struct Row {
    uint32_t starting, size;
  } rows[] = {{1520, 2048}, {4096, 4096}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.starting);
    // Resets g as well, so the row's transfer unit and the region size must be set after it.
    SetUp();
    g.starting_mtu = row.starting;
    g.region_bytes = sizeof g_region;
    FakeDriver a, b;
    EtherDriverOps ops = baseOps();
    ASSERT_EQ(etherDevRegisterDriver(&a.device, &ops, "fake"), Success);
    ASSERT_EQ(etherDevRegisterDriver(&b.device, &ops, "fake"), Success);
    EXPECT_EQ(EtherBufferSize, row.size);
    // One stored value after two registrations: the second found the size already set and did not
    // store it again.
    EXPECT_EQ(g.stored_mtu, std::vector<uint32_t>{row.size});
    uint32_t v = 0;
    EXPECT_EQ(a.device.Record.ReadRegister(&a.device.Record, 0x52, &v), Success);
    EXPECT_EQ(v, row.size);
  }
}

TEST_F(Layer, RegistrationRefusals) {
  struct Row {
    const char* what;
    void (*edit)(EtherDriverOps*);
  };
  const Row rows[] = {
      {"no reset, not coherent", [](EtherDriverOps* o) { o->Reset = nullptr; }},
      {"no receive", [](EtherDriverOps* o) { o->Receive = nullptr; }},
      {"no transmit", [](EtherDriverOps* o) { o->Transmit = nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeDriver f;
    EtherDriverOps ops = baseOps();
    row.edit(&ops);
    EXPECT_EQ(etherDevRegisterDriver(&f.device, &ops, "fake"), Failure);
    EXPECT_EQ(EtherDeviceCount, 0u);
  }
}

TEST_F(Layer, APoolRegionOfOneUnitTakesOnlyTheFirst) {
  FakeDriver a, b;
  EtherDriverOps ops = baseOps();
  EXPECT_EQ(etherDevRegisterDriver(&a.device, &ops, "fake"), Success);
  EXPECT_EQ(etherDevRegisterDriver(&b.device, &ops, "fake"), Failure);
  // The message names the unit by its index, 1 for the second, and the failed registration leaves
  // the count at 1.
  EXPECT_EQ(g.printed, "fake[1]: Tcpip buffer pool is too small!\n");
  EXPECT_EQ(EtherDeviceCount, 1u);
}

TEST_F(Layer, RegistersReadAsTheLayerAndDriverSay) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  struct Row {
    uint32_t number;
    Error result;
    uint32_t value;
  };
  // Some values can be traced: 0x39 repeats the 0xE of kConfig, 0x3e and 0x3f the limits of 1 and
  // 8 in baseOps, 0x52 the buffer size. The two refusals differ, IllegalRegisterNumber for 0x99
  // and Failure for 0x18, and their values are not checked.
  const Row rows[] = {{0x16, Success, 16},   {0x17, Success, 15},  {0x2a, Success, 0},
                      {0x37, Success, 16},   {0x38, Success, 16},  {0x39, Success, 0xE},
                      {0x3e, Success, 1},    {0x3f, Success, 8},   {0x52, Success, 2048},
                      {0x56, Success, 0},    {0x57, Success, 0},   {0x5f, Success, 0},
                      {0x99, IllegalRegisterNumber, 0}, {0x18, Failure, 0}};
  for (const Row& row : rows) {
    uint32_t v = 0;
    EXPECT_EQ(reg(d, row.number, &v), row.result) << std::hex << row.number;
    if (row.result == Success) {
      EXPECT_EQ(v, row.value) << std::hex << row.number;
    }
  }
}

// The record is 0x32C bytes: its 26th block is 12 bytes long, and nothing past the record is
// copied into the caller's buffer.
TEST_F(Layer, InterfaceRecordBlocksStopAtTheRecordsEnd) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  auto* record = reinterpret_cast<uint8_t*>(&NetInterfaceConfigs[0]);
  for (uint32_t i = 0; i < kEtherInterfaceRecordBytes; ++i) record[i] = uint8_t(i * 3);
  struct Row {
    uint32_t k;
    Error result;
    uint32_t copied;
  };
  // The record's 0x32C is 812 bytes. Block 25 starts at 25 * 32 = 800, so 12 are left, and block
  // 26 would start at 832, past the end.
  for (Row row : {Row{0, Success, 32}, Row{24, Success, 32}, Row{25, Success, 12},
                  Row{26, IllegalStatusNumber, 0}}) {
    uint8_t buffer[32];
    // The fill shows which bytes were left alone: for block 25 the last 20 must still be 0xAA,
    // although the caller offers room for 32.
    std::memset(buffer, 0xAA, sizeof buffer);
    // The upper half of the status number selects the block and the lower half, 1, the interface
    // record.
    EXPECT_EQ(status(d, (row.k << 16) | 1, buffer, 32), row.result) << row.k;
    for (uint32_t i = 0; i < 32; ++i)
      EXPECT_EQ(buffer[i], i < row.copied ? record[32 * row.k + i] : 0xAA) << row.k << " " << i;
  }
}

TEST_F(Layer, EventAndTransmitPoolStatus) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  // Starts nonzero, so the Type of 0 read back must have been written by the layer: an empty ring
  // is a success, not an error.
  EtherDevEvent e{9, 9, 9, 9};
  EXPECT_EQ(status(d, 2, &e, 16), Success);
  EXPECT_EQ(e.Type, 0u);
  EXPECT_EQ(status(d, 2, &e, 8), IllegalLength);
  uint32_t index = 99;
  // The refused call takes no buffer, as the loop that follows still gets index 0 first.
  EXPECT_EQ(status(d, 4, &index, 2), IllegalLength);
  // Sixteen transmit buffers are handed out in order. None has been sent and completed, so the
  // seventeenth request fails.
  for (uint32_t i = 0; i < 16; ++i) {
    ASSERT_EQ(status(d, 4, &index, 4), Success);
    EXPECT_EQ(index, i);
  }
  EXPECT_EQ(status(d, 4, &index, 4), Failure);
  EXPECT_EQ(status(d, 0x77, &index, 4), IllegalStatusNumber);
}

// Credits first; then only a buffer the user holds goes back to the driver, so that one buffer
// never stands behind two descriptors.
TEST_F(Layer, ReceiveBuffersGoBackOnlyFromTheUser) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  // The pool has sixteen buffers, 0 to 15, so 16 is the first number out of range. It is refused
  // even while credits are open.
  EXPECT_EQ(give(d, 16), IllegalBlockNumber);
  start(d);
  // The fifteen gives spent credits. The driver has held all sixteen buffers since the attach, so
  // posting them again would put one buffer behind two descriptors.
  EXPECT_TRUE(f.receives.empty());
  EXPECT_EQ(d->ReceiveClaim, 15u);
  // Buffer 15 is the driver's: the user cannot return it.
  EXPECT_EQ(give(d, 15), IllegalBlockNumber);
  EXPECT_TRUE(f.receives.empty());
  EXPECT_EQ(d->ReceiveClaim, 15u);
  // A frame in buffer 3 makes it the user's; its return reaches the driver, once.
  EXPECT_EQ(etherDevReceiveComplete(d, d->ReceivePool[3], 60, 3), 1u);
  EtherDevEvent e = event(d);
  EXPECT_EQ(e.Type, kEtherReadBlockComplete);
  EXPECT_EQ(e.B, 60u);
  EXPECT_EQ(e.C, 3u);
  EXPECT_EQ(give(d, 3), Success);
  ASSERT_EQ(f.receives.size(), 1u);
  EXPECT_EQ(f.receives[0].address, d->ReceivePool[3]);
  EXPECT_EQ(f.receives[0].cookie, 3u);
  // The buffer went back to the driver a moment ago, so a second return is refused and nothing is
  // posted.
  EXPECT_EQ(give(d, 3), IllegalBlockNumber);
  EXPECT_EQ(f.receives.size(), 1u);
  // One frame out to the user and one buffer back leave the claim where it was.
  EXPECT_EQ(d->ReceiveClaim, 15u);
}

TEST_F(Layer, PoolTransmitsGoInTheOrderTakenWithinTheBuffer) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  start(d);
  uint32_t first = 0, second = 0;
  ASSERT_EQ(status(d, 4, &first, 4), Success);
  ASSERT_EQ(status(d, 4, &second, 4), Success);
  struct Row {
    uint32_t length, n;
    Error result;
  };
  // The refusals must change nothing: both buffers are sent after them, in the order they were
  // taken. The length runs from 1 to the buffer size of 2048, so 0 and 2049 are the nearest values
  // outside.
  const Row rows[] = {{60, 7, IllegalBlockNumber},   // never taken
                      {60, second, IllegalBlockNumber},  // not the oldest
                      {0, first, IllegalLength},
                      {2049, first, IllegalLength},
                      {60, 16, IllegalBlockNumber}};
  for (const Row& row : rows) {
    EXPECT_EQ(d->Record.WriteMemoryRegion(&d->Record, row.length, row.n, 0, 2048), row.result)
        << row.length << " " << row.n;
  }
  EXPECT_TRUE(f.transmits.empty());
  // Sending the oldest buffer first makes the second one the oldest, so the same call that failed
  // in the table now succeeds.
  EXPECT_EQ(d->Record.WriteMemoryRegion(&d->Record, 2048, first, 0, 2048), Success);
  EXPECT_EQ(d->Record.WriteMemoryRegion(&d->Record, 60, second, 0, 2048), Success);
  ASSERT_EQ(f.transmits.size(), 2u);
  EXPECT_EQ(f.transmits[0].address, d->TransmitPool[first]);
  EXPECT_EQ(f.transmits[0].length, 2048u);
  EXPECT_EQ(f.transmits[0].source, kEtherSourcePool);
  EXPECT_EQ(f.transmits[1].cookie, second);
  // The driver has this buffer and has not completed it, so it is no longer the user's to send.
  EXPECT_EQ(d->Record.WriteMemoryRegion(&d->Record, 60, second, 0, 2048), IllegalBlockNumber);
  etherDevTransmitComplete(d, 2048, kEtherSourcePool, first);
  EtherDevEvent e = event(d);
  EXPECT_EQ(e.Type, kEtherWriteBlockComplete);
  EXPECT_EQ(e.C, first);
  uint32_t tx = 0;
  EXPECT_EQ(reg(d, 0x1d, &tx), Success);
  // Two transmits were accepted but one was completed, and the register counts the completed one.
  EXPECT_EQ(tx, 1u);
}

// Every accepted request owes the user one event; one whose event could find the 64-slot ring
// full is refused, and no event ever lands on an unread one.
TEST_F(Layer, RequestsWhoseEventsCouldNotFitAreRefused) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  start(d);  // 15 owed by the claim
  MessageBuffer list[1] = {{kEtherLastBuffer, 0x100000, 60, 0}};
  // The claim of 15 and these 49 add up to the ring's 64 slots, so the next request is refused
  // before it reaches the driver.
  for (int i = 0; i < 49; ++i) ASSERT_EQ(d->Record.Write(&d->Record, 0, uint32_t(i), list), Success) << i;
  EXPECT_EQ(d->Record.Write(&d->Record, 0, 99, list), TooManyOutstandingRequests);
  EXPECT_EQ(f.transmits.size(), 49u);
  for (int i = 0; i < 49; ++i) etherDevTransmitComplete(d, 60, kEtherSourceCaller, uint32_t(i));
  // The fifteen receive events fill the last slots: 49 + 15 = 64 unread, and none lost.
  for (uint32_t i = 0; i < 15; ++i) etherDevReceiveComplete(d, d->ReceivePool[i], 64, i);
  EXPECT_EQ(d->EventsLost, 0u);
  // Full: 64 unread events; an event from nowhere (a reset) is dropped, not written over one.
  EXPECT_EQ(give(d, 0), TooManyOutstandingRequests);
  // The events come out in the order they went in, the transmits first. After the 64th the ring
  // reads as empty.
  for (int i = 0; i < 49; ++i) {
    EtherDevEvent e = event(d);
    ASSERT_EQ(e.Type, kEtherWriteBlockComplete);
    ASSERT_EQ(e.C, uint32_t(i));
  }
  for (uint32_t i = 0; i < 15; ++i) ASSERT_EQ(event(d).C, i);
  EXPECT_EQ(event(d).Type, 0u);
}

TEST_F(Layer, ExternalRingInstallation) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  alignas(16) static uint32_t header[2];
  alignas(16) static EtherDevEvent ring[64];
  // Builds the user's two-element list, header first and ring second. With two false the first
  // element carries the last-buffer mark, so the list ends before the ring.
  auto list = [&](uint32_t header_len, uint32_t ring_len, bool two) {
    std::vector<MessageBuffer> l = {
        {two ? 0u : kEtherLastBuffer, uint32_t(uintptr_t(header)), header_len, 0},
        {kEtherLastBuffer, uint32_t(uintptr_t(ring)), ring_len, 0}};
    return l;
  };
  struct Row {
    uint32_t type, entries, header_len, ring_len;
    bool two;
    Error result;
  };
  // The header is two words, 8 bytes, and the ring 64 events of 16 bytes, 1024; 1008 would hold
  // 63. Each refused row differs from the good one in a single value. The good row must come last,
  // because it installs the ring that the rest of the test uses.
  const Row rows[] = {{0x80000001, 48, 8, 1024, true, IllegalBlockNumber},
                      {0x80000002, 64, 8, 1024, true, IllegalBlockType},
                      {0x80000001, 64, 8, 1024, false, NotEnoughBuffers},
                      {0x80000001, 64, 4, 1024, true, IllegalLength},
                      {0x80000001, 64, 8, 1008, true, IllegalLength},
                      {0x80000001, 64, 8, 1024, true, Success}};
  for (const Row& row : rows) {
    auto l = list(row.header_len, row.ring_len, row.two);
    EXPECT_EQ(d->Record.Read(&d->Record, row.type, row.entries, l.data()), row.result)
        << row.entries << " " << std::hex << row.type;
  }
  start(d, false);  // the start's event goes to the user's ring
  EXPECT_EQ(ring[0].Type, kEtherRegisterWriteComplete);
  // One event has been put in the ring, and the second word of the header has moved to 1 with it.
  EXPECT_EQ(header[1], 1u);
  EXPECT_EQ(d->Record.Reset(&d->Record), Success);
  // The reset sets the first word of the user's header and detaches the ring.
  EXPECT_EQ(header[0], 1u);
  EXPECT_EQ(d->ExternalRing, 0u);
}

TEST_F(Layer, StartFiltersOwnAndBroadcastAndTellsTheUser) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  int signals = g.signals;
  start(d);
  ASSERT_EQ(f.filters.size(), 2u);
  EXPECT_EQ(f.filters[0], (std::vector<uint8_t>{0x02, 0, 0x5E, 1, 2, 3}));
  EXPECT_EQ(f.filters[1], std::vector<uint8_t>(6, 0xFF));
  // The fifteen credits raise no interrupt; the single signal belongs to the start's event.
  EXPECT_EQ(g.signals, signals + 1);

  FakeDriver nofilter;
  EtherDriverOps ops = baseOps();
  // Registration accepts a driver without a filter function, and the lack of it shows when the
  // user starts the device.
  ops.AddFilter = nullptr;
  // The second unit needs pool space of its own, so the region must grow before its attach.
  g.region_bytes = 2 * 64 * 1024;
  EtherDevice* e = attach(nofilter, ops);
  // The second unit goes by record 1, which SetUp left zeroed, so it needs an address before its
  // start.
  std::memcpy(NetInterfaceConfigs[1].MacAddress, NetInterfaceConfigs[0].MacAddress, 6);
  EXPECT_EQ(e->Record.WriteRegister(&e->Record, 5, 0), WriteFailed);
}

TEST_F(Layer, BeforeStartFramesGoToTheMiniStackAndItsSendsReachTheDriver) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  // The result is 0 here, where a frame delivered to a started user gives 1.
  EXPECT_EQ(etherDevReceiveComplete(d, d->ReceivePool[5], 100, 5), 0u);
  EXPECT_EQ(g.frames_to_ministack, 1);
  uint8_t frame[60];
  for (int i = 0; i < 60; ++i) frame[i] = uint8_t(i);
  etherDevSendRaw(0, frame, sizeof frame);
  ASSERT_EQ(f.transmits.size(), 1u);
  EXPECT_EQ(f.transmits[0].source, kEtherSourceMiniStack);
  EXPECT_EQ(f.transmits[0].length, 60u);
  // The driver was given the address of a buffer in the region, not of the caller's array, so the
  // comparison shows that the frame was copied there.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(f.transmits[0].address)), frame, 60), 0);
  etherDevSendRaw(3, frame, sizeof frame);  // no such unit: dropped
  EXPECT_EQ(f.transmits.size(), 1u);
  uint32_t rx = 0;
  EXPECT_EQ(reg(d, 0x1c, &rx), Success);
  // A frame that went to the mini-stack counts as received too.
  EXPECT_EQ(rx, 1u);
}

TEST_F(Layer, AUserResetHoldsTheSlotsUntilTheDriverIsDone) {
  FakeDriver f;
  EtherDevice* d = attach(f);
  start(d);
  EXPECT_EQ(d->Record.Reset(&d->Record), Success);
  EXPECT_EQ(f.resets, 1);
  // A second reset while the first is under way succeeds but does not reach the driver again.
  EXPECT_EQ(d->Record.Reset(&d->Record), Success);
  EXPECT_EQ(f.resets, 1);
  MessageBuffer list[1] = {{kEtherLastBuffer, 0x100000, 60, 0}};
  // Until the driver reports that it is done, returns and transmits are refused, since it may
  // still be using the buffers.
  EXPECT_EQ(give(d, 0), Failure);
  EXPECT_EQ(d->Record.Write(&d->Record, 0, 1, list), Failure);
  etherDevResetDone(d);
  EXPECT_EQ(event(d).Type, kEtherDeviceReset);
  // The start posted nothing, so these sixteen come from the end of the reset. The device is back
  // as it was after the attach: credits at 15, not started, and the give below spends a credit.
  EXPECT_EQ(f.receives.size(), 16u);  // every buffer posted again
  EXPECT_EQ(d->ReceiveCredits, 15u);
  EXPECT_EQ(d->Started, 0u);
  EXPECT_EQ(give(d, 0), Success);
}

}  // namespace
