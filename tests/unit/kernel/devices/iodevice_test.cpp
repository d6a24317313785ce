// IODevices: registration, opening by record, the calls and the order of their errors, the
// staging of status data and caller buffers, interrupt counts, waits, close and move.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kernel/board/bsp.h"
#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/scheduling/callback.h"
#include "kernel/devices/iodevice.h"
#include "kernel/objects/object.h"
#include "kernel/scheduling/scheduler.h"
#include "tests/unit/kernel/devices/iodevice_world.h"

// The controllers' levels as the task priorities themselves, so that a raise can be seen.
uint32_t InterruptLevelFloor(uint32_t level) { return level; }

// A MemoryRegion of KernelSpace for the memory-region transfers: 0x20000-0x2ffff, whose
// memory lies at physical 0x800000.
constexpr uint32_t kRegionFirst = 0x20000, kRegionLast = 0x2ffff, kRegionBase = 0x800000;
// A test sets this to make MemoryRegionBounds fail; SetUp puts Success back, so the setting does
// not leak into the next test.
Error region_bounds_answer = Success;

// Gives the same bounds whatever object is passed, with last inclusive. The transfer code has to
// add 1 to get a size: 0x2ffff - 0x20000 + 1 is 0x10000 bytes.
Error MemoryRegionBounds(KernelObject*, uint32_t* first, uint32_t* last) {
  if (region_bounds_answer != Success) return region_bounds_answer;
  *first = kRegionFirst;
  *last = kRegionLast;
  return Success;
}

// The offset counts from the region's first byte, not from address 0, and the mapping is linear:
// offset 0x10 answers 0x800010.
Error MemoryRegionPhysicalRange(KernelObject*, uint32_t offset, uint32_t length,
                                uint32_t* physical) {
  // The range may end exactly at the region's end. Offset 0xffff with length 1 sums to 0x10000 and
  // passes; offset 0xff00 with length 0x101 sums to 0x10001 and is refused.
  if (offset + length > kRegionLast - kRegionFirst + 1) return IllegalLength;
  *physical = kRegionBase + offset;
  return Success;
}

namespace {

// Bits the tests put in a MemoryRegion's StateFlags. A transfer from the device into the region
// needs kWrite, one from the region to the device needs kRead, and a device that depends on
// coherence also needs kCoherent.
constexpr uint32_t kRead = 0x001, kWrite = 0x002, kCoherent = 0x400;

// Gives each test a freshly built world and three drivers that are not yet registered: one that
// needs coherent memory, one that works without it, and one with nothing but an Open operation.
// Tests usually go through Open, which registers on demand; those about registration or opening
// call the kernel functions themselves.
class KernelIODevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world is built before the drivers, and region_bounds_answer is put back because it is a
    // global that one test changes.
    BuildIODeviceWorld();
    region_bounds_answer = Success;
    MakeFakeDriver(&coherent, "coherent", false);
    MakeFakeDriver(&dma, "dma0", true);
    // Clearing the record leaves its operation slots null, and only Open is then filled in. That
    // makes this the device on which register, status and transfer calls answer
    // OperationNotImplemented. It may be registered as non-coherent without a Reset because it has
    // no transfer operations.
    memset(&bare, 0, sizeof bare);
    bare.record.Open = dma.record.Open;
    bare.record.Name = "b";
    bare.record.IOCoherentNotRequired = 1;
  }
  // Tests that go through the dispatcher point this global at the user task; without the reset the
  // next test would start with a current task left over.
  void TearDown() override { CurrentTaskRecord = nullptr; }

  // Opens a record in a space (registering it first); the new object.
  KernelObject* Open(FakeDriver* d, AddressSpaceRecord* space) {
    // A record that is closed and opened again stays registered, and a second registration would
    // answer AlreadyRegistered, so the helper registers just once.
    if (!IODeviceIsRegistered(&d->record)) {
      EXPECT_EQ(RegisterIODevice(&d->record, d->record.Name), Success);
    }
    Object handle = 0;
    EXPECT_EQ(CreateIODeviceObject(space, &d->record, &handle), Success);
    // In a virtual space the handle is an index into that space's object table; in KernelSpace it
    // leads straight to the slot.
    return space->Virtual ? LookupObjectIndex(space, handle) : Slot(handle);
  }

  // A wait on the device by an Activity of KernelSpace without a task.
  KernelObject* Wait(KernelObject* device) {
    // The returned Activity's status tells the outcome: Success if a counted interrupt ended the
    // wait at once, WaitingForSend if it was queued on the device.
    KernelObject* a = MakeActivity(nullptr, 0, 0);
    StoreActivityStatus(a, IdleActivity);
    EXPECT_EQ(ActivityReceive(a, device, 0), Success);
    return a;
  }

  // The word is stored unsigned but holds a signed count: positive for interrupts not yet taken,
  // negative for queued waits. 0xfffffffe therefore reads as -2.
  static int32_t Count(KernelObject* device) {
    return int32_t(device->ClassWords[kIODeviceCountWord]);
  }

  // Members of the fixture rather than locals, since the device objects keep pointers to the
  // records while a test runs.
  FakeDriver coherent, dma, bare;
};

// A call through the IODevice dispatcher with a block in kernel memory built from its layout:
// values fill the inputs in order (a buffer takes two, address and length), and W asks for the
// outputs when want is set.  Answers the trap result when it is not 0, else the Error entry.
struct CallResult {
  // Holds either the trap result or the call's Error, so a test compares one number whichever way
  // the call was refused. The block is returned as the call left it, for reading the outputs.
  int32_t answer;
  std::vector<MessageBuffer> block;
};

// Entry 0 carries the call number, the layout's entries follow from index 1, and a closing entry
// comes after them. The layout is looked up from the kernel's own call table, so a test lists only
// input values and need not know where each one lies.
CallResult Call(KernelObject* device, uint32_t number, std::vector<uint32_t> values, bool want) {
  std::vector<MessageBuffer> block(kCallBlockEntries);
  block[0].Address = number;
  CallLayout layout;
  EXPECT_TRUE(ParseCallLayout(FindKernelCall(number)->Layout, &layout));
  size_t next = 0;
  // Inputs past the end of the list become 0. A region transfer given just {0, 0, 0} thus passes a
  // null region handle, and also an address and length of 0.
  auto value = [&]() { return next < values.size() ? values[next++] : 0u; };
  for (uint32_t i = 0; i < layout.Entries; i++) {
    MessageBuffer& e = block[1 + i];
    switch (layout.Kind[i]) {
      // With want unset both address and length are 0, which the calls that must return a value
      // answer with MustNotBeNULL.
      case 'W': e = {0, want ? 1u : 0u, want ? 1u : 0u, 0}; break;
      case 'O': e = {kBufferObjectByHandle, 0, 0, 0}; break;
      case 'v': e = {0, value(), 0, 0}; break;
      case 'o': e = {kBufferObjectByHandle, value(), 0, 0}; break;
      case 'd': case 'D': {
        // The address is taken before the length because both come from the same running index.
        uint32_t address = value();
        e = {kBufferData, address, value(), 0};
        break;
      }
      // Outputs start as all ones, so that a 0 written by the call can be told from an entry that
      // was left alone.
      case 'V': e = {0, 0xffffffffu, 0, 0}; break;
      case 'B': e = {kBufferObjectMoved, 0xffffffffu, 0, 0}; break;
    }
  }
  // The dispatcher writes the Error into this entry's Address. The pattern put there first stands
  // out if no answer was written.
  block[1 + layout.Entries] = {kBufferLast, 0xeeeeeeeeu, 0, 0};
  Object word = 0;
  // The call goes through the class's dispatcher, not straight to the IODevice functions, so the
  // decoding of the block is tested too. No AddressSpace is passed; handles and buffers belong to
  // the space of the current task.
  int32_t trap = ClassRecord(kClassIODevice)->Call(device, block.data(), &word);
  return {trap != 0 ? trap : int32_t(block[1 + layout.Entries].Address), block};
}

// --- Registration ----------------------------------------------------------------------------

TEST_F(KernelIODevices, RegistrationChecksInOrder) {
  // This record stays registered throughout and heads the ring, so the cases below can unlink
  // their own records without having to move RegisteredIODevices.
  ASSERT_EQ(RegisterIODevice(&coherent.record, "coherent"), Success);
  // The 26 letters plus six digits make 32 characters, one more than is accepted; the next name
  // has one digit fewer.
  const char* name32 = "abcdefghijklmnopqrstuvwxyz012345";
  const char* name31 = "abcdefghijklmnopqrstuvwxyz01234";
  // Each row sets up one combination of flags and operations. Rows that break two rules at once,
  // such as a long name together with bad flags, fix which error is reported first.
  struct Case {
    const char* what;
    const char* name;
    bool not_coherent, no_sync, reset, transfers;
    Error answer;
  } const cases[] = {
      {"a name of 32 characters", name32, false, false, true, true, IllegalLength},
      {"31 characters are a name", name31, false, false, true, true, Success},
      {"no synchronisation needs no coherence", "a", false, true, true, true,
       IOSynchronizationNotRequiredSetButIOCoherentNotRequiredUnset},
      {"the name is checked before the flags", name32, false, true, true, true, IllegalLength},
      {"a non-coherent device with transfers needs a reset", "a", true, false, false, true,
       NonIOCoherentIODeviceMustProvideResetFunction},
      {"without transfers it needs none", "a", true, false, false, false, Success},
      {"with a reset it may transfer", "a", true, true, true, true, Success},
      {"no name at all", nullptr, false, false, true, true, Success},
  };
  for (const Case& c : cases) {
    FakeDriver d;
    MakeFakeDriver(&d, c.name, c.not_coherent);
    d.record.IOSynchronizationNotRequired = c.no_sync;
    if (!c.reset) d.record.Reset = nullptr;
    // Both kinds of transfer are taken out, through regions and through caller buffers, since a
    // non-coherent device that can do either needs a Reset.
    if (!c.transfers) {
      d.record.ReadMemoryRegion = d.record.WriteMemoryRegion = nullptr;
      d.record.Read = d.record.Write = nullptr;
    }
    // A refused registration must leave nothing behind: the record is not in the ring and the
    // count is unchanged.
    uint32_t before = RegisteredIODeviceCount;
    EXPECT_EQ(RegisterIODevice(&d.record, c.name), c.answer) << c.what;
    EXPECT_EQ(IODeviceIsRegistered(&d.record), c.answer == Success) << c.what;
    EXPECT_EQ(RegisteredIODeviceCount, before + (c.answer == Success ? 1 : 0)) << c.what;
    if (c.answer == Success) {
      // A missing name is stored with length 0, not refused.
      EXPECT_EQ(d.record.NameLength, c.name ? strlen(c.name) : 0u) << c.what;
      // The record is a local: take it out of the ring again.
      IODeviceRecord* prev = d.record.RingPrev;
      // Unlinks the record by joining its two neighbours. Left in the ring, it would be a pointer
      // to a dead stack object as soon as the iteration ends, and the next registration would
      // follow it.
      prev->RingNext = d.record.RingNext;
      d.record.RingNext->RingPrev = prev;
      RegisteredIODeviceCount--;
    }
  }
  // The refusal must not touch the record: the name from the first registration is still there.
  EXPECT_EQ(RegisterIODevice(&coherent.record, "again"), AlreadyRegistered);
  EXPECT_EQ(coherent.record.Name, std::string("coherent"));
}

// New records go in at the tail, just before the first one, so walking RingNext from
// RegisteredIODevices gives dma, coherent, bare. The first record's RingPrev is therefore the
// newest record.
TEST_F(KernelIODevices, TheRingKeepsRegistrationOrder) {
  FakeDriver* order[] = {&dma, &coherent, &bare};
  for (FakeDriver* d : order) ASSERT_EQ(RegisterIODevice(&d->record, d->record.Name), Success);
  EXPECT_EQ(RegisteredIODeviceCount, 3u);
  IODeviceRecord* r = RegisteredIODevices;
  for (FakeDriver* d : order) {
    EXPECT_EQ(r, &d->record);
    r = r->RingNext;
  }
  EXPECT_EQ(r, &dma.record) << "the ring closes on the first record";
  EXPECT_EQ(dma.record.RingPrev, &bare.record);
}

// --- Opening ---------------------------------------------------------------------------------

TEST_F(KernelIODevices, OpeningByRecordAndItsErrors) {
  Object u = 0;
  // Opening with a null record gives a universal IODevice, the object through which records are
  // then opened by address.
  ASSERT_EQ(CreateIODeviceObject(KernelSpace, nullptr, &u), Success);
  KernelObject* universal = Slot(u);
  ASSERT_EQ(RegisterIODevice(&dma.record, "dma0"), Success);
  // Starts as a value that is not 0, so that the 0 stored by a failed open can be seen.
  Object device = 0xdead;

  // A virtual AddressSpace names only records the kernel knows; this one is never read.
  const uint32_t made_up = 0x40;
  // Address 0 asks for another universal device, which a virtual space may not create; KernelSpace
  // does the same successfully further down.
  EXPECT_EQ(OpenIODeviceRecord(universal, Tw.user, 0, &device),
            CannotCreateUniversalIODeviceFromVirtualAddressSpace);
  EXPECT_EQ(device, 0u);
  EXPECT_EQ(OpenIODeviceRecord(universal, Tw.user, made_up, &device), NotRegistered);
  // This record exists, but a virtual space's open does not register it on the way, so it is
  // refused just like the made-up address.
  EXPECT_EQ(OpenIODeviceRecord(universal, Tw.user, Phys(&coherent.record), &device), NotRegistered);
  EXPECT_FALSE(IODeviceIsRegistered(&coherent.record));

  // Once registered, the same kind of request succeeds: the address only has to match a record in
  // the ring.
  ASSERT_EQ(OpenIODeviceRecord(universal, Tw.user, Phys(&dma.record), &device), Success);
  KernelObject* opened = LookupObjectIndex(Tw.user, device);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(IsClass(opened, kClassIODevice));
  EXPECT_EQ(DeviceRecordOf(opened), &dma.record);
  // Object and record point at each other. The interrupt path starts from the record and needs
  // BoundObject to find the object.
  EXPECT_EQ(dma.record.BoundObject, opened);
  EXPECT_EQ(dma.opens, 1);
  EXPECT_TRUE(OnDeviceList(opened)) << "a device that is not I/O coherent is reset with its space";
  // The object is checked before the record: the record is in use as well, but a device that is
  // not universal is refused first.
  EXPECT_EQ(OpenIODeviceRecord(opened, Tw.user, Phys(&dma.record), &device),
            UniversalIODeviceRequired);
  // A record has at most one open object. The driver's Open must not run a second time for a
  // refused open, which the count of 1 confirms.
  EXPECT_EQ(OpenIODeviceRecord(universal, Tw.user, Phys(&dma.record), &device), ObjectIsInUse);
  EXPECT_EQ(dma.opens, 1);

  // KernelSpace registers a record on its first open.
  ASSERT_EQ(OpenIODeviceRecord(universal, KernelSpace, Phys(&coherent.record), &device), Success);
  EXPECT_TRUE(IODeviceIsRegistered(&coherent.record));
  EXPECT_EQ(coherent.record.BoundObject, Slot(device));
  // A device that needs coherence has no entry in the space's reset list, since its transfers ask
  // for no reset.
  EXPECT_FALSE(OnDeviceList(Slot(device)));
  ASSERT_EQ(OpenIODeviceRecord(universal, KernelSpace, 0, &device), Success);
  EXPECT_EQ(DeviceRecordOf(Slot(device)), nullptr) << "another universal IODevice";

  // The registration's own errors.
  FakeDriver bad;
  // Opening from KernelSpace registers first, so a record with contradictory flags fails with the
  // registration's error before any object is opened.
  MakeFakeDriver(&bad, "bad", false);
  bad.record.IOSynchronizationNotRequired = 1;
  EXPECT_EQ(OpenIODeviceRecord(universal, KernelSpace, Phys(&bad.record), &device),
            IOSynchronizationNotRequiredSetButIOCoherentNotRequiredUnset);
}

// The object is allocated before the driver is asked, so a failing open has to undo the
// allocation: free the slot, answer handle 0 and leave the record unbound. A record left bound
// would answer ObjectIsInUse on the next try.
TEST_F(KernelIODevices, AFailedOpenFreesTheObject) {
  struct Case {
    const char* what;
    bool open_slot;
    Error open_answer;
    Error answer;
  } const cases[] = {
      {"no Open operation", false, Success, OperationNotImplemented},
      {"Open's own error", true, ReadFailed, ReadFailed},
  };
  for (const Case& c : cases) {
    FakeDriver d;
    MakeFakeDriver(&d, "d", false);
    if (!c.open_slot) d.record.Open = nullptr;
    d.open_answer = c.open_answer;
    // The head of the free list is the slot the next allocation takes. Remembering it lets the
    // test look at the slot afterwards and find its Class null again.
    KernelObject* next_slot = KernelSpace->FreeObjects;
    Object device = 0xdead;
    EXPECT_EQ(CreateIODeviceObject(KernelSpace, &d.record, &device), c.answer) << c.what;
    EXPECT_EQ(device, 0u) << c.what;
    EXPECT_EQ(next_slot->Class, nullptr) << c.what;
    EXPECT_EQ(d.record.BoundObject, nullptr) << c.what;
  }

  // A full table: Open is not asked.
  while (AllocateObject(Tw.user, nullptr, ClassRecord(kClassClock))) {
  }
  Object device = 0xdead;
  // The table is checked before the driver's Open, so a device is not started when no object can
  // stand for it.
  EXPECT_EQ(CreateIODeviceObject(Tw.user, &dma.record, &device), ObjectTableIsFull);
  EXPECT_EQ(dma.opens, 0);
  EXPECT_EQ(device, 0u);
}

// --- The calls -------------------------------------------------------------------------------

TEST_F(KernelIODevices, TheCallsCheckInOrder) {
  // The calls take handles and user addresses, which are looked up in the current task's space, so
  // the user task must be current before any of them is made.
  CurrentTaskRecord = Tw.user_task;
  Object u = 0;
  ASSERT_EQ(CreateIODeviceObject(Tw.user, nullptr, &u), Success);
  KernelObject* universal = LookupObjectIndex(Tw.user, u);
  // The four devices separate the checks: the universal one has no record, b has no operations
  // beyond Open, c has operations but needs coherence, and n has operations and does not.
  KernelObject* b = Open(&bare, Tw.user);
  KernelObject* c = Open(&coherent, Tw.user);
  KernelObject* n = Open(&dma, Tw.user);
  Object region = 0;
  KernelObject* r = AllocateObject(Tw.user, &region, ClassRecord(kClassMemoryRegion));
  // The region can be read and written but lacks the coherent bit, so the rows reach the coherence
  // check without failing on permissions first.
  r->StateFlags |= kRead | kWrite;
  const uint32_t buffer = kUserPage0 + 0x100;
  // Rows are built so that the wanted error is the first one met. Status 0 on b asks for 2 bytes
  // because its name "b" plus the NUL needs exactly that, and it succeeds although b has no status
  // operation.
  struct Case {
    const char* what;
    KernelObject* device;
    uint32_t number;
    std::vector<uint32_t> values;
    bool want;
    int32_t answer;
  } const cases[] = {
      {"open on a device with a record", c, 0x4b, {Phys(&dma.record)}, true, UniversalIODeviceRequired},
      {"a region transfer names its region", universal, 0x4c, {0, 0, 0}, false, NULLObjectSpecified},
      {"region read on the universal device", universal, 0x4c, {0, 0, region, 0, 16}, false,
       OperationNotAllowedOnTheUniversalIODevice},
      {"region write without the slot", b, 0x4d, {0, 0, region, 0, 16}, false, OperationNotImplemented},
      {"a coherent device needs a coherent region", c, 0x4c, {0, 0, region, 0, 16}, false,
       TheMemoryRegionIsNotIOCoherent},
      {"register read on the universal device", universal, 0x4e, {0}, true,
       OperationNotAllowedOnTheUniversalIODevice},
      {"register read without the slot", b, 0x4e, {0}, true, OperationNotImplemented},
      {"register read with no place for the value", c, 0x4e, {0}, false, MustNotBeNULL},
      {"the driver's register numbers", c, 0x4e, {9}, true, IllegalRegisterNumber},
      {"register write on the universal device", universal, 0x4f, {0, 1}, false,
       OperationNotAllowedOnTheUniversalIODevice},
      {"register write without the slot", b, 0x4f, {0, 1}, false, OperationNotImplemented},
      {"the driver's register numbers on a write", c, 0x4f, {9, 1}, false, IllegalRegisterNumber},
      {"status read on the universal device", universal, 0x50, {1, buffer, 4}, false,
       OperationNotAllowedOnTheUniversalIODevice},
      {"a status of length 0", c, 0x50, {1, buffer, 0}, false, IllegalLength},
      {"a status of 33 bytes", c, 0x50, {1, buffer, 33}, false, IllegalLength},
      {"status read without the slot", b, 0x50, {1, buffer, 4}, false, OperationNotImplemented},
      {"the name needs no slot", b, 0x50, {0, buffer, 2}, false, Success},
      {"the driver's status numbers", c, 0x50, {7, buffer, 4}, false, IllegalStatusNumber},
      {"status write on the universal device", universal, 0x51, {1, buffer, 4}, false,
       OperationNotAllowedOnTheUniversalIODevice},
      {"a status write of 33 bytes", c, 0x51, {1, buffer, 33}, false, IllegalLength},
      {"status write without the slot", b, 0x51, {1, buffer, 4}, false, OperationNotImplemented},
      {"a count with no place for it", c, 0x52, {}, false, MustNotBeNULL},
      {"a count of the universal device", universal, 0x52, {}, true, Success},
      {"list write on the universal device", universal, 0x72, {0, 0, buffer}, false,
       OperationNotAllowedOnTheUniversalIODevice},
      {"list write without the slot", b, 0x72, {0, 0, buffer}, false, OperationNotImplemented},
      {"caller buffers need a device that works without coherence", c, 0x72, {0, 0, buffer},
       false, TheMemoryRegionIsNotIOCoherent},
      {"no list", n, 0x72, {0, 0, 0}, false, NotEnoughBuffers},
      {"list read on the universal device", universal, 0x73, {0, 0, buffer}, false,
       OperationNotAllowedOnTheUniversalIODevice},
      {"list read without the slot", b, 0x73, {0, 0, buffer}, false, OperationNotImplemented},
      {"no list to read into", n, 0x73, {0, 0, 0}, false, NotEnoughBuffers},
      {"a clear with no place for the count", c, 0x82, {}, false, MustNotBeNULL},
  };
  for (const Case& k : cases)
    EXPECT_EQ(Call(k.device, k.number, k.values, k.want).answer, k.answer) << k.what;
  // The object's class has to match the number's class; a number that belongs to MemoryRegion is
  // refused on an IODevice before its arguments matter.
  EXPECT_EQ(Call(c, 0x0c, {}, false).answer, IncorrectObjectType) << "a MemoryRegion number";
  // The refused transfers must not have reached a driver, and the successful name read is answered
  // by the kernel without one.
  EXPECT_EQ(coherent.reads + coherent.writes + dma.reads + dma.writes, 0);
}

// Even with no output asked for, the new handle is stored in the block: 0 when the open is
// refused, the real handle when it succeeds. A caller thus never mistakes an old value for a
// handle.
TEST_F(KernelIODevices, TheOpenCallWritesItsOutputAlways) {
  CurrentTaskRecord = Tw.user_task;
  Object u = 0;
  ASSERT_EQ(CreateIODeviceObject(Tw.user, nullptr, &u), Success);
  KernelObject* universal = LookupObjectIndex(Tw.user, u);
  CallResult refused = Call(universal, 0x4b, {Phys(&dma.record)}, false);
  EXPECT_EQ(refused.answer, NotRegistered);
  EXPECT_EQ(refused.block[4].Address, 0u);
  ASSERT_EQ(RegisterIODevice(&dma.record, "dma0"), Success);
  CallResult opened = Call(universal, 0x4b, {Phys(&dma.record)}, false);
  EXPECT_EQ(opened.answer, Success);
  EXPECT_EQ(LookupObjectIndex(Tw.user, opened.block[4].Address), dma.record.BoundObject);
}

// The kernel passes register number and value through unchanged, both by direct call and through
// the dispatcher, where the value read comes back in the block's output entry.
TEST_F(KernelIODevices, RegistersPassThroughTheDriver) {
  KernelObject* c = Open(&coherent, KernelSpace);
  EXPECT_EQ(WriteIODeviceRegister(c, 2, 0x1234), Success);
  EXPECT_EQ(coherent.registers[2], 0x1234u);
  uint32_t value = 0;
  EXPECT_EQ(ReadIODeviceRegister(c, 2, &value), Success);
  EXPECT_EQ(value, 0x1234u);
  CurrentTaskRecord = Tw.user_task;
  CallResult read = Call(c, 0x4e, {2}, true);
  EXPECT_EQ(read.answer, Success);
  EXPECT_EQ(read.block[4].Address, 0x1234u);
}

// Number 0 is answered from the record and not by the driver. The buffer must hold the whole name
// with its NUL: "dma0" needs 5 bytes, so 4 is refused and nothing is cut short.
TEST_F(KernelIODevices, StatusZeroIsTheNameWithItsNul) {
  KernelObject* n = Open(&dma, Tw.user);  // "dma0"
  const uint32_t at = kUserPage0 + 0x200;
  // The filler shows that exactly 5 bytes are written; the last three x's must survive.
  WriteUser(at, "xxxxxxxx", 8);
  uint32_t copied = 0;
  EXPECT_EQ(ReadIODeviceStatus(n, Tw.user, 0, at, 4, &copied), IllegalLength);
  EXPECT_EQ(ReadIODeviceStatus(n, Tw.user, 0, at, 5, &copied), Success);
  EXPECT_EQ(copied, 5u);
  char name[8];
  ReadUser(at, name, 8);
  EXPECT_EQ(memcmp(name, "dma0\0xxx", 8), 0);

  FakeDriver unnamed;
  MakeFakeDriver(&unnamed, nullptr, false);
  KernelObject* u = Open(&unnamed, Tw.user);
  // Without a name the status is an empty string, so a buffer of 1 byte for the NUL is enough.
  EXPECT_EQ(ReadIODeviceStatus(u, Tw.user, 0, at, 1, &copied), Success);
  EXPECT_EQ(*UserBytes(at), 0);
}

// For a virtual caller the driver fills the record's StatusBuffer and the kernel copies it on to
// the caller's pages; a write goes the other way. The driver thus never handles a user address.
TEST_F(KernelIODevices, StatusDataIsStagedForVirtualCallers) {
  KernelObject* c = Open(&coherent, Tw.user);
  memcpy(coherent.status, "STATUS-BYTES", 12);
  const uint32_t at = kUserPage0 + 0x300;
  uint32_t copied = 0;
  ASSERT_EQ(ReadIODeviceStatus(c, Tw.user, 1, at, 12, &copied), Success);
  char got[12];
  ReadUser(at, got, 12);
  EXPECT_EQ(memcmp(got, "STATUS-BYTES", 12), 0);
  EXPECT_EQ(memcmp(coherent.record.StatusBuffer, "STATUS-BYTES", 12), 0);
  EXPECT_EQ(copied, 12u);

  // A status read may clear the device's status: a buffer that cannot take it keeps the
  // driver from being asked.
  coherent.reads = 0;
  // Both refusals come before the driver runs, as the unchanged read count shows. Checking the
  // buffer only after the read would lose status that the device has already cleared.
  EXPECT_EQ(ReadIODeviceStatus(c, Tw.user, 1, kUserReadOnly, 12, &copied), InsufficientPermissions);
  EXPECT_EQ(ReadIODeviceStatus(c, Tw.user, 1, kUserUnmapped, 12, &copied), AddressFault);
  EXPECT_EQ(coherent.reads, 0);

  WriteUser(at, "written!", 8);
  ASSERT_EQ(WriteIODeviceStatus(c, Tw.user, 1, at, 8), Success);
  EXPECT_EQ(memcmp(coherent.status, "written!", 8), 0);
  EXPECT_EQ(coherent.status_length, 8u);
  // The caller's bytes are fetched before the driver is called, so the fault leaves the write
  // count at 1, from the good write above.
  EXPECT_EQ(WriteIODeviceStatus(c, Tw.user, 1, kUserUnmapped, 8), AddressFault);
  EXPECT_EQ(coherent.writes, 1);

  // KernelSpace callers' buffers go to the driver as they are.
  memset(coherent.record.StatusBuffer, 0, 32);
  // The staging buffer was just cleared; finding it still 0 afterwards proves that the driver
  // wrote straight into this array.
  uint8_t kernel_buffer[12] = {};
  ASSERT_EQ(ReadIODeviceStatus(c, KernelSpace, 1, Phys(kernel_buffer), 12, &copied), Success);
  EXPECT_EQ(memcmp(kernel_buffer, "written!", 8), 0);
  EXPECT_EQ(coherent.record.StatusBuffer[0], 0);
}

// --- Caller buffers --------------------------------------------------------------------------

TEST_F(KernelIODevices, CallerBuffersBecomePhysicalPiecesCutAtPages) {
  // The driver gets physical addresses, so a buffer that is contiguous for the caller has to be
  // cut wherever a page ends.
  KernelObject* n = Open(&dma, Tw.user);
  const uint32_t list = kUserPage0 + 0x100;
  // The first buffer runs from the end of page 0 into page 1, which lie apart in memory.
  WriteUserEntries(list, {{kBufferData, kUserPage1 - 0x10, 0x20, 0},
                          {kBufferData | kBufferLast, kUserPage0 + 0x800, 8, 0}});
  ASSERT_EQ(ReadIODevice(n, Tw.user, 3, 77, list), Success);
  EXPECT_EQ(dma.reads, 1);
  EXPECT_EQ(dma.type, 3u);
  EXPECT_EQ(dma.block, 77u);
  // Two entries become three pieces: 0x20 bytes starting 0x10 before page 1 split into 0x10 and
  // 0x10, and the 8-byte buffer stays whole.
  ASSERT_EQ(dma.piece_count, 3u);
  const uint32_t expected[3][2] = {{Phys(UserBytes(kUserPage1 - 0x10)), 0x10},
                                   {Phys(UserBytes(kUserPage1)), 0x10},
                                   {Phys(UserBytes(kUserPage0 + 0x800)), 8}};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(dma.pieces[i].Address, expected[i][0]) << i;
    EXPECT_EQ(dma.pieces[i].Length, expected[i][1]) << i;
    // The last-buffer flag belongs on the final piece alone. On an earlier piece it would make the
    // driver stop before the end of the list.
    EXPECT_EQ(dma.pieces[i].Flags, kBufferData | (i == 2 ? kBufferLast : 0)) << i;
  }
  EXPECT_NE(expected[0][0] + 0x10, expected[1][0]) << "the fixture's pages lie apart";

  // A read from the device writes the buffers, a write only reads them.
  WriteUserEntries(list, {{kBufferData | kBufferLast, kUserReadOnly, 8, 0}});
  // The permission needed follows the direction. The read-only page is refused as the target of a
  // device read, yet serves as the source of a device write.
  EXPECT_EQ(ReadIODevice(n, Tw.user, 0, 0, list), InsufficientPermissions);
  EXPECT_EQ(WriteIODevice(n, Tw.user, 0, 0, list), Success);
  EXPECT_EQ(dma.writes, 1);
  EXPECT_EQ(dma.pieces[0].Address, Phys(UserBytes(kUserReadOnly)));
}

// The list is translated completely before the driver is called, so one bad entry anywhere stops
// the whole transfer. The length-0 row shows this with a good buffer ahead of the bad one.
TEST_F(KernelIODevices, CallerListsThatTheDriverNeverSees) {
  KernelObject* n = Open(&dma, Tw.user);
  const uint32_t list = kUserPage0 + 0x100;
  std::vector<MessageBuffer> sixteen;
  // Buffers of 8 bytes placed 16 apart, none crossing a page, so sixteen entries give sixteen
  // pieces.
  for (uint32_t i = 0; i < 16; i++) sixteen.push_back({kBufferData, kUserPage0 + 0x1000 + i * 16, 8, 0});
  sixteen.back().Flags |= kBufferLast;
  std::vector<MessageBuffer> crossing = sixteen;
  // Starting 4 bytes before page 1 with length 8, this buffer splits in two and the total becomes
  // 17. The limit counts pieces, not the caller's entries.
  crossing[5].Address = kUserPage1 - 4;
  struct Case {
    const char* what;
    std::vector<MessageBuffer> entries;
    uint32_t list;
    Error answer;
  } const cases[] = {
      {"sixteen pieces are the most", sixteen, list, Success},
      {"sixteen buffers of which one crosses a page", crossing, list, TooManyBuffers},
      {"a value entry", {{kBufferValue | kBufferLast, 1, 2, 0}}, list, IncompatibleBufferTypes},
      {"a buffer of length 0",
       {{kBufferData, kUserPage0 + 0x800, 8, 0}, {kBufferData | kBufferLast, kUserPage0, 0, 0}},
       list, IncompatibleBufferTypes},
      {"a continuation entry", {{kBufferContinuation | kBufferLast, list, 0, 0}}, list,
       IncompatibleBufferTypes},
      {"a buffer that is not mapped", {{kBufferData | kBufferLast, kUserUnmapped, 8, 0}}, list,
       AddressFault},
      {"a list that is not mapped", {}, kUserUnmapped, AddressFault},
  };
  for (const Case& c : cases) {
    dma.writes = 0;
    // Entries are stored at the good list address, while the call uses the row's own. The row with
    // an unmapped list has no entries to store.
    if (!c.entries.empty()) WriteUserEntries(list, c.entries);
    EXPECT_EQ(WriteIODevice(n, Tw.user, 0, 0, c.list), c.answer) << c.what;
    EXPECT_EQ(dma.writes, c.answer == Success ? 1 : 0) << c.what;
  }
  // Still the count from the first row, the one that succeeded: the later lists never reached the
  // driver.
  EXPECT_EQ(dma.piece_count, 16u);
}

// --- MemoryRegion transfers ------------------------------------------------------------------

TEST_F(KernelIODevices, RegionTransfersResolveTheRange) {
  // The device works without coherence, so the regions here need no coherent bit and the rows test
  // just range and permission.
  KernelObject* n = Open(&dma, KernelSpace);
  KernelObject* r = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassMemoryRegion));
  // Addresses are in the region's own terms, with 0 meaning its first byte. Length -1 from 0x20010
  // gives 0x2ffff - 0x20010 + 1 = 0xfff0 bytes. An address below the region is IllegalAddress, but
  // one past its end is reported as IllegalLength.
  struct Case {
    const char* what;
    bool read;
    uint32_t attributes, address, length;
    Error answer;
    uint32_t physical, transferred;
  } const cases[] = {
      {"address 0 is the region's first", true, kRead | kWrite, 0, 0x100, Success, kRegionBase, 0x100},
      {"length -1 runs to the region's end", true, kWrite, kRegionFirst + 0x10, 0xffffffffu,
       Success, kRegionBase + 0x10, 0xfff0},
      {"an address below the region", true, kWrite, kRegionFirst - 1, 4, IllegalAddress, 0, 0},
      {"length 0", true, kWrite, 0, 0, IllegalLength, 0, 0},
      {"one byte past the end", false, kRead, kRegionLast - 0xff, 0x101, IllegalLength, 0, 0},
      {"an address past the end", false, kRead, kRegionLast + 1, 1, IllegalLength, 0, 0},
      {"the last byte", false, kRead, kRegionLast, 1, Success, kRegionBase + 0xffff, 1},
      {"a read from the device writes the region", true, kRead, 0, 4, InsufficientPermissions, 0, 0},
      {"a write to the device reads it", false, kWrite, 0, 4, InsufficientPermissions, 0, 0},
  };
  for (const Case& c : cases) {
    dma.reads = dma.writes = 0;
    // The row's attributes replace the flags completely, so a permission from the row before
    // cannot let this one through.
    r->StateFlags = c.attributes;
    Error e = c.read ? ReadIODeviceToMemoryRegion(n, KernelSpace, 2, 9, r, c.address, c.length)
                     : WriteIODeviceFromMemoryRegion(n, KernelSpace, 2, 9, r, c.address, c.length);
    EXPECT_EQ(e, c.answer) << c.what;
    EXPECT_EQ(c.read ? dma.reads : dma.writes, c.answer == Success ? 1 : 0) << c.what;
    // After a refusal the driver still holds the values of an earlier transfer, so there is
    // nothing to compare.
    if (c.answer != Success) continue;
    EXPECT_EQ(dma.physical, c.physical) << c.what;
    EXPECT_EQ(dma.length, c.transferred) << c.what;
    EXPECT_EQ(dma.type, 2u);
    EXPECT_EQ(dma.block, 9u);
  }
  // An error from the bounds lookup is handed to the caller unchanged, even though the request
  // itself is valid.
  region_bounds_answer = AddressSpaceIsUseless;
  EXPECT_EQ(ReadIODeviceToMemoryRegion(n, KernelSpace, 0, 0, r, 0, 4), AddressSpaceIsUseless);
}

// A non-coherent transfer marks two places: the record, so the sweep knows which device to reset,
// and the space, so a sweep is made at all. Coherent transfers mark neither.
TEST_F(KernelIODevices, OnlyNonCoherentTransfersAskForAReset) {
  KernelObject* n = Open(&dma, Tw.user);
  KernelObject* c = Open(&coherent, Tw.user);
  KernelObject* r = AllocateObject(KernelSpace, nullptr, ClassRecord(kClassMemoryRegion));
  // The coherent bit is needed here, or the first transfer would be refused and prove nothing
  // about resets.
  r->StateFlags = kRead | kWrite | kCoherent;
  ASSERT_EQ(ReadIODeviceToMemoryRegion(c, Tw.user, 0, 0, r, 0, 4), Success);
  EXPECT_EQ(coherent.record.TransfersOutstanding, 0u);
  EXPECT_EQ(Tw.user->DeviceResetPending, 0u);
  ASSERT_EQ(WriteIODeviceFromMemoryRegion(n, Tw.user, 0, 0, r, 0, 4), Success);
  EXPECT_EQ(dma.record.TransfersOutstanding, 1u);
  EXPECT_EQ(Tw.user->DeviceResetPending, 1u);
  // The sweep before memory of the space is unmapped resets the device that was used.
  BeginDeviceResetSweep(Tw.user);
  EXPECT_EQ(ResetUsedDevices(Tw.user), Success);
  EXPECT_EQ(dma.resets, 1);
  EXPECT_EQ(dma.record.TransfersOutstanding, 0u);
  EXPECT_EQ(coherent.resets, 0);
}

TEST_F(KernelIODevices, TransfersThroughCallerBuffersAskForAResetOfTheCallersSpace) {
  // The pieces are the caller's own pages, which a later unmap of the caller takes away.
  KernelObject* n = Open(&dma, Tw.user);
  const uint32_t list = kUserPage0 + 0x100;
  // A value entry is refused during translation. The marks must be set after that point, or a
  // transfer that never happened would cost a reset.
  WriteUserEntries(list, {{kBufferValue | kBufferLast, 1, 2, 0}});
  EXPECT_EQ(ReadIODevice(n, Tw.user, 0, 0, list), IncompatibleBufferTypes);
  EXPECT_EQ(Tw.user->DeviceResetPending, 0u) << "a list the driver never sees asks for nothing";
  EXPECT_EQ(dma.record.TransfersOutstanding, 0u);
  WriteUserEntries(list, {{kBufferData | kBufferLast, kUserPage0 + 0x800, 8, 0}});
  ASSERT_EQ(ReadIODevice(n, Tw.user, 0, 0, list), Success);
  EXPECT_EQ(Tw.user->DeviceResetPending, 1u);
  EXPECT_EQ(dma.record.TransfersOutstanding, 1u);
  BeginDeviceResetSweep(Tw.user);
  EXPECT_EQ(ResetUsedDevices(Tw.user), Success);
  EXPECT_EQ(dma.resets, 1);
  // Cleared by hand so that the mark seen next can only come from the write.
  Tw.user->DeviceResetPending = 0;
  ASSERT_EQ(WriteIODevice(n, Tw.user, 0, 0, list), Success);
  EXPECT_EQ(Tw.user->DeviceResetPending, 1u);
  EXPECT_EQ(dma.record.TransfersOutstanding, 1u);
}

// --- Interrupt counts ------------------------------------------------------------------------

TEST_F(KernelIODevices, SignalsBeforeTheCallbackRanAreAllCounted) {
  // Signals add up on the record, and the callback later moves the sum to the object. Three
  // signals therefore need one posted callback, and none is lost when it runs late.
  KernelObject* n = Open(&dma, KernelSpace);
  SignalIODeviceInterrupt(&dma.record);
  SignalIODeviceInterrupt(&dma.record);
  SignalIODeviceInterrupt(&dma.record);
  EXPECT_EQ(PendingCallbacks, &dma.record.InterruptCallback);
  // Posting a callback that is already on the list again would damage its links; a null Next shows
  // a list of one.
  EXPECT_EQ(dma.record.InterruptCallback.Next, nullptr) << "posted once";
  EXPECT_EQ(Count(n), 0) << "interrupt level leaves the object alone";
  RunKernelCallbacks();
  EXPECT_EQ(Count(n), 3);
  uint32_t count = 0;
  EXPECT_EQ(GetIODeviceInterruptCount(n, &count), Success);
  EXPECT_EQ(count, 3u);
  // Clearing answers the count it removed, so a caller can read and reset in one step without
  // losing an interrupt in between.
  EXPECT_EQ(ClearIODeviceInterruptCount(n, &count), Success);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Count(n), 0);
  RunKernelCallbacks();
  EXPECT_EQ(Count(n), 0) << "nothing is counted twice";
}

// With no object bound the signal is dropped: no callback is posted, and opening the device
// afterwards does not bring the signal back.
TEST_F(KernelIODevices, SignalsWithoutAnOpenObjectAreNotCounted) {
  ASSERT_EQ(RegisterIODevice(&dma.record, "dma0"), Success);
  SignalIODeviceInterrupt(&dma.record);
  EXPECT_EQ(PendingCallbacks, nullptr);
  KernelObject* n = Open(&dma, KernelSpace);
  RunKernelCallbacks();
  EXPECT_EQ(Count(n), 0);
}

// Callers see interrupts, not waiters, so -2 is reported as 0. Clearing must leave a negative
// count as it is, or the queued waits would no longer be matched by later signals.
TEST_F(KernelIODevices, NegativeCountsStandForWaiters) {
  KernelObject* n = Open(&dma, KernelSpace);
  n->ClassWords[kIODeviceCountWord] = uint32_t(-2);
  uint32_t count = 0xdead;
  EXPECT_EQ(GetIODeviceInterruptCount(n, &count), Success);
  EXPECT_EQ(count, 0u);
  count = 0xdead;
  EXPECT_EQ(ClearIODeviceInterruptCount(n, &count), Success);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Count(n), -2) << "the waits stay";
}

// The answer is 0 when nothing has to be queued and 1 when the caller has to wait. A wait passes
// -1 and a cancelled wait +1: from 0 a wait gives -1 and answers 1, and cancelling it returns the
// count to 0.
TEST(KernelIODeviceConsume, AddsWithoutWrappingAndUsesTheMovePartner) {
  struct Case {
    const char* what;
    // During a move the count may be split over two objects. A partner with interrupts left is
    // used first, so 2 becomes 1 there and the device's own count stays 0; with a partner at 0 the
    // device's own count of 1 is taken.
    int32_t count, partner;  // partner: the move partner's count (INT32_MIN: no partner)
    int32_t delta, answer, count_after, partner_after;
  } const cases[] = {
      {"a counted interrupt is taken", 1, INT32_MIN, -1, 0, 0, 0},
      {"no interrupt: the waiter queues", 0, INT32_MIN, -1, 1, -1, 0},
      {"a cancelled wait gives its count back", -1, INT32_MIN, 1, 0, 0, 0},
      {"the count does not wrap", INT32_MIN, INT32_MIN, -1, 1, INT32_MIN, 0},
      {"mid-move, a partner with a count is used", 0, 2, -1, 0, 0, 1},
      {"mid-move, a partner without one is not", 1, 0, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Zeroed objects have no move partner; one is linked only for the rows that give it a count.
    KernelObject device = {}, partner = {};
    device.ClassWords[kIODeviceCountWord] = uint32_t(c.count);
    if (c.partner != INT32_MIN) {
      partner.ClassWords[kIODeviceCountWord] = uint32_t(c.partner);
      device.MovePartner = &partner;
    }
    EXPECT_EQ(ConsumeIODeviceSignal(&device, c.delta), c.answer) << c.what;
    EXPECT_EQ(int32_t(device.ClassWords[kIODeviceCountWord]), c.count_after) << c.what;
    EXPECT_EQ(int32_t(partner.ClassWords[kIODeviceCountWord]), c.partner_after) << c.what;
  }
}

// --- Waits -----------------------------------------------------------------------------------

TEST_F(KernelIODevices, CountedInterruptsEndWaitsAtOnceAndTheNextOneBlocks) {
  KernelObject* n = Open(&dma, KernelSpace);
  for (int i = 0; i < 3; i++) {
    // The callback runs after each signal, so the count here grows by three separate additions,
    // not by one sum.
    SignalIODeviceInterrupt(&dma.record);
    RunKernelCallbacks();
  }
  EXPECT_EQ(Count(n), 3);
  for (int i = 0; i < 3; i++) {
    // Each wait takes one counted interrupt, 3 down to 0, and finishes without joining the queue.
    // The fourth finds none left and brings the count to -1.
    KernelObject* a = Wait(n);
    EXPECT_EQ(ActivityStatus(a), Success) << i;
    EXPECT_EQ(n->Waiters, nullptr) << i;
  }
  KernelObject* fourth = Wait(n);
  EXPECT_EQ(ActivityStatus(fourth), WaitingForSend);
  EXPECT_EQ(Count(n), -1);
  EXPECT_NE(n->Waiters, nullptr);

  // The signal raises the interrupt level to the waiter's priority until it has run.
  fourth->ClassWords[kActivityOwnerWord] |= 77u << kOwnerPageBits;
  InterruptLevels.Raised = 0;
  SignalIODeviceInterrupt(&dma.record);
  // The raise is made at signal time, before the callback, so the waiter's priority counts from
  // the interrupt on. InterruptLevelFloor returns its argument here, which is why 77 arrives
  // unchanged.
  EXPECT_EQ(InterruptLevels.Raised, 77u);
  EXPECT_EQ(ActivityStatus(fourth), WaitingForSend) << "the callback ends the wait";
  RunKernelCallbacks();
  EXPECT_EQ(ActivityStatus(fourth), Success);
  EXPECT_EQ(Count(n), 0);
  EXPECT_EQ(n->Waiters, nullptr);
}

// One callback run has to end as many waits as there were signals. Waking a single waiter per run
// would leave the second one queued, since the callback was posted just once.
TEST_F(KernelIODevices, TwoSignalsBeforeTheCallbackEndTwoWaits) {
  KernelObject* n = Open(&dma, KernelSpace);
  KernelObject* first = Wait(n);
  KernelObject* second = Wait(n);
  EXPECT_EQ(Count(n), -2);
  SignalIODeviceInterrupt(&dma.record);
  SignalIODeviceInterrupt(&dma.record);
  RunKernelCallbacks();
  EXPECT_EQ(ActivityStatus(first), Success);
  EXPECT_EQ(ActivityStatus(second), Success);
  EXPECT_EQ(Count(n), 0);
}

// A queued wait holds the count at -1. If cancelling did not restore 0, the next signal would be
// used up on a waiter that is gone.
TEST_F(KernelIODevices, ACancelledWaitGivesItsCountBack) {
  KernelObject* n = Open(&dma, KernelSpace);
  KernelObject* a = Wait(n);
  EXPECT_EQ(Count(n), -1);
  EXPECT_EQ(CancelActivity(a, nullptr), Success);
  EXPECT_EQ(Count(n), 0);
  SignalIODeviceInterrupt(&dma.record);
  RunKernelCallbacks();
  EXPECT_EQ(Count(n), 1) << "the signal waits for the next wait";
}

// --- Close and move --------------------------------------------------------------------------

TEST_F(KernelIODevices, CloseUnbindsTheRecordAndEndsTheWaits) {
  KernelObject* n = Open(&dma, KernelSpace);
  KernelObject* waiter = Wait(n);
  SignalIODeviceInterrupt(&dma.record);  // pending when the close comes
  // Saved now because the object's slot is freed by the close, while the repeated calls still need
  // the index.
  uint32_t index = n->Index;
  ASSERT_EQ(BeginCloseObject(KernelSpace->Object, index, 0), Success);
  // The posted callback asked for a reschedule: the close stops and is repeated.
  Error end;
  while ((end = EndCloseObject(KernelSpace->Object, index, 0, nullptr)) == Preempted)
    RescheduleRequested = 0;
  ASSERT_EQ(end, Success);
  // A wait ended by the close reports ObjectClosed, not Success, although a signal was pending:
  // the callback had not yet delivered it.
  EXPECT_EQ(ActivityStatus(waiter), ObjectClosed);
  EXPECT_EQ(dma.record.BoundObject, nullptr);
  EXPECT_EQ(n->Class, nullptr);
  EXPECT_TRUE(IODeviceIsRegistered(&dma.record)) << "the record stays registered";
  // The callback from before the close may still be on the list and must cope with a record that
  // has no object. A signal after that is not even posted.
  RunKernelCallbacks();
  SignalIODeviceInterrupt(&dma.record);
  EXPECT_EQ(PendingCallbacks, nullptr);

  // Opened again, it counts from 0; the signal from before the close is not carried over.
  KernelObject* again = Open(&dma, KernelSpace);
  // The record was still registered, so the helper skipped registration, but the driver's Open ran
  // again.
  EXPECT_EQ(dma.opens, 2);
  SignalIODeviceInterrupt(&dma.record);
  RunKernelCallbacks();
  EXPECT_EQ(Count(again), 1);
}

// The callback lives in the record and can still be on the pending list when the device is
// reopened. Opening must not initialise it again then: clearing its Next would cut off the
// callbacks behind it.
TEST_F(KernelIODevices, ReopeningWhileTheCallbackIsPostedKeepsThePendingList) {
  KernelObject* n = Open(&dma, KernelSpace);
  KernelCallback other;
  int other_runs = 0;
  // A lambda that becomes a plain function pointer cannot capture, so it reaches the local counter
  // through this static pointer.
  static int* runs;
  runs = &other_runs;
  InitializeKernelCallback(&other, [](uint32_t) { (*runs)++; }, "other");
  PostKernelCallback(&other, 0);
  SignalIODeviceInterrupt(&dma.record);  // posted on top of the other callback
  // Closed directly, without the object calls, so that nothing runs or removes the posted callback
  // before the reopen.
  CloseIODevice(n, nullptr);
  Open(&dma, KernelSpace);
  RunKernelCallbacks();
  EXPECT_EQ(other_runs, 1) << "the callback list was not cut";
}

// The record, the count and the private words go over to the new object, and the record's
// BoundObject follows. With the old binding, later signals would be added to a freed slot.
TEST_F(KernelIODevices, MoveRebindsAndCarriesCountAndPrivateWords) {
  KernelObject* n = Open(&dma, KernelSpace);
  for (int i = 0; i < 2; i++) SignalIODeviceInterrupt(&dma.record);
  RunKernelCallbacks();
  // A different value in each word shows up words that are swapped as well as words that are lost.
  for (unsigned i = 0; i < kIODevicePrivateWords; i++)
    n->ClassWords[kIODevicePrivateWord + i] = 0x100 + i;
  Object moved = 0;
  ASSERT_EQ(MoveObjectToAddressSpace(KernelSpace, n, Tw.user, &moved), Success);
  KernelObject* d = LookupObjectIndex(Tw.user, moved);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(n->Class, nullptr) << "the source slot is freed";
  EXPECT_EQ(dma.record.BoundObject, d);
  EXPECT_EQ(DeviceRecordOf(d), &dma.record);
  EXPECT_EQ(Count(d), 2);
  for (unsigned i = 0; i < kIODevicePrivateWords; i++)
    EXPECT_EQ(d->ClassWords[kIODevicePrivateWord + i], 0x100 + i);
  // The new space must reset this non-coherent device, so the moved object has to be on that
  // space's list.
  EXPECT_TRUE(OnDeviceList(d));
  SignalIODeviceInterrupt(&dma.record);
  RunKernelCallbacks();
  // 2 carried over plus 1 signalled after the move: the interrupt path has found the new object
  // through the record.
  EXPECT_EQ(Count(d), 3);
}

// A preempted move is started again from the beginning, so its steps must bear repeating. The
// count is added to the target and the source set to 0: 4 + 1 = 5 the first time, 0 + 5 = 5 the
// second.
TEST_F(KernelIODevices, MoveRunAgainAfterAPreemptionCountsOnce) {
  KernelObject a = {}, b = {};
  IODeviceRecord record = {};
  record.BoundObject = &a;
  SetClassPointer(&a, kIODeviceRecordWord, &record);
  a.ClassWords[kIODeviceCountWord] = 4;
  // The target may already hold a count of its own, which is why the move adds to it and does not
  // overwrite it.
  b.ClassWords[kIODeviceCountWord] = 1;
  EXPECT_EQ(MoveIODevice(&a, &b), Success);
  EXPECT_EQ(MoveIODevice(&a, &b), Success);
  EXPECT_EQ(int32_t(b.ClassWords[kIODeviceCountWord]), 5);
  EXPECT_EQ(int32_t(a.ClassWords[kIODeviceCountWord]), 0);
  EXPECT_EQ(record.BoundObject, &b);
  EXPECT_EQ(ClassPointer<IODeviceRecord>(&b, kIODeviceRecordWord), &record);
}

}  // namespace
