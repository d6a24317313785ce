// The device reset of an AddressSpace before memory its devices might still reach goes away:
// the unmap of a virtual region, the close and the move of a Link to a region, the close of a
// region its Links stand for, and the page that becomes the record of a new virtual
// AddressSpace.  Each sweep resets a device with
// transfers outstanding once, leaves the others alone, and goes on where it stopped when a
// reschedule cut it short.
#include <stdlib.h>
#include <string.h>

#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/vm.h"
#include "tests/unit/kernel/memory/region_world.h"

namespace {

constexpr uint32_t kSlice = 0x800000;  // a slice of the user space with no table yet
constexpr uint32_t kRw = kRegionRead | kRegionWrite;

// A device of the user space, after the world's own (which is never armed here), so that a
// sweep cut short after its first object has not yet come to this one.
IODeviceRecord watched;
int watched_resets;
// What the test notes at the moment of a reset.
bool (*probe)();
// Holds what the probe returned at the latest reset. It means something only if a reset has
// happened since it was cleared.
bool probe_answer;

// Runs the probe from inside the reset, so it sees page tables and memory as they are at that
// moment; this is how the tests prove order. It leaves TransfersOutstanding alone, so a count that
// drops to 0 was cleared by the kernel.
Error WatchedReset(IODeviceRecord*) {
  watched_resets++;
  if (probe) probe_answer = probe();
  return Success;
}

// Adds a second device and a spare page to the region world. The device's record and the probe
// variables are globals that outlive a test, so SetUp puts them back to a known state each time.
class RegionReset : public RegionTest {
 protected:
  void SetUp() override {
    // The base has to run first, since it prepares the W that the lines below change.
    RegionTest::SetUp();
    spare = static_cast<uint8_t*>(aligned_alloc(kPageSize, kPageSize));
    // Mapping in kSlice needs a second-level table, and this page is there for the space to make
    // it from.
    ReturnPageToAddressSpace(W.user, spare);
    W.user->SecondLevelTables = 1;  // the world's own table for its first slice
    memset(&watched, 0, sizeof watched);
    watched.IOCoherentNotRequired = 1;
    watched.Reset = WatchedReset;
    watched_resets = 0;
    probe = nullptr;
    probe_answer = false;
    KernelObject* device = AllocateObject(W.user, nullptr, ClassRecord(kClassIODevice));
    SetClassPointer(device, kRecordWord, &watched);
    // Appending places the watched device behind the world's own, and the countdowns in the tests
    // rely on that order.
    DeviceListAppend(W.user, device);
  }
  void TearDown() override {
    // The space may still have the spare page on its free list or in use as a table, so the page
    // is freed only after the base has taken the world down.
    RegionTest::TearDown();
    free(spare);
  }
  // The user space handed the watched device a transfer.
  static void Arm() {
    // The device's count and the space's flag are set together; a case with nothing outstanding
    // clears both.
    watched.TransfersOutstanding = 1;
    W.user->DeviceResetPending = 1;
  }
  // Gives 0 both for an empty entry and for an address with no table, so 0 means unmapped either
  // way.
  static uint32_t Entry(uint32_t va) {
    uint32_t* slot = PageTableSlot(W.user->PageTableRoot, va, 2);
    return slot ? *slot : 0;
  }
  // The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  static KernelObject* Mapped(uint32_t va, uint32_t pages, KernelObject* physical) {
    KernelObject* virt = UserRegion(va, pages * kPageSize, kRw);
    EXPECT_EQ(MapMemoryRegion(virt, physical), Success);
    return virt;
  }
  uint8_t* spare = nullptr;
};

// The probe takes no arguments, so the address must be set here before the call that may reset the
// device.
uint32_t probed_va;
bool PageStillMapped() {
  uint32_t* slot = PageTableSlot(W.user->PageTableRoot, probed_va, 2);
  return slot && *slot;
}

TEST_F(RegionReset, UnmapResetsTheSpacesDevicesBeforeThePagesGo) {
  AsUser();
  // Only the first row meets all three conditions: the page belongs to another space, it is not
  // I/O-coherent, and a transfer is outstanding. Each other row drops one of them and expects no
  // reset.
  struct Case {
    const char* what;
    bool kernel_owns_page;
    uint32_t attributes;
    bool armed;
    int resets;
  } const cases[] = {
      {"a page of KernelSpace's, a transfer outstanding", true, kRwx, true, 1},
      {"a page the space holds itself", false, kRwx, true, 0},
      {"an I/O-coherent page", true, kRwx | kRegionIOCoherent, true, 0},
      {"nothing outstanding", true, kRwx, false, 0},
  };
  uint32_t page = 2;
  for (const Case& c : cases) {
    // Every row gets its own page and address: page 2 goes to 0x800000 + 2 * 0x10000 = 0x820000,
    // page 3 to 0x830000. The address is worked out before page++ moves on.
    uint32_t va = kSlice + page * 4 * kPageSize;
    KernelObject* physical = PoolRegion(c.kernel_owns_page ? KernelSpace : W.user, page++, 1,
                                        c.attributes);
    KernelObject* virt = Mapped(va, 1, physical);
    watched_resets = 0;
    // Both marks are cleared because a row that resets nothing may leave them set for the next
    // one.
    watched.TransfersOutstanding = 0;
    W.user->DeviceResetPending = 0;
    if (c.armed) Arm();
    probed_va = va;
    probe = PageStillMapped;
    probe_answer = false;
    ASSERT_EQ(UnmapMemoryRegionMappings(virt), Success) << c.what;
    EXPECT_EQ(watched_resets, c.resets) << c.what;
    EXPECT_EQ(W.device_resets, 0) << c.what << ": the world's device had nothing outstanding";
    if (c.resets) {
      EXPECT_TRUE(probe_answer) << c.what << ": the reset came before the page went";
      // WatchedReset does not touch the count, so the sweep itself must have cleared it.
      EXPECT_EQ(watched.TransfersOutstanding, 0u) << c.what;
    }
    // The page goes in every row, whether or not a reset was needed first.
    EXPECT_EQ(Entry(va), 0u) << c.what;
  }
}

TEST_F(RegionReset, ASecondUnmapWithNothingNewOutstandingResetsNothing) {
  AsUser();
  KernelObject* physical = PoolRegion(KernelSpace, 2, 1);
  KernelObject* virt = Mapped(kSlice, 1, physical);
  Arm();
  ASSERT_EQ(UnmapMemoryRegionMappings(virt), Success);
  EXPECT_EQ(watched_resets, 1);
  // Mapped again but not armed again: the first sweep used up the outstanding transfer, so the
  // second unmap has nothing to reset.
  ASSERT_EQ(MapMemoryRegion(virt, physical), Success);
  ASSERT_EQ(UnmapMemoryRegionMappings(virt), Success);
  EXPECT_EQ(watched_resets, 1);
  // Unmapping the physical region unmaps every view of it with one sweep of the space.
  KernelObject* second = Mapped(kSlice + 4 * kPageSize, 1, physical);
  ASSERT_EQ(MapMemoryRegion(virt, physical), Success);
  Arm();
  ASSERT_EQ(UnmapMemoryRegionMappings(physical), Success);
  // Two views go, yet the count rises from 1 to 2 and not to 3.
  EXPECT_EQ(watched_resets, 2);
  EXPECT_FALSE(RegionIsMapped(virt));
  EXPECT_FALSE(RegionIsMapped(second));
}

TEST_F(RegionReset, ASweepCutShortGoesOnBeforeAnyPageGoes) {
  AsUser();
  KernelObject* physical = PoolRegion(KernelSpace, 2, 1);
  KernelObject* virt = Mapped(kSlice, 1, physical);
  Arm();
  RescheduleTestCountdown = 1;  // after the world's device, before the watched one
  // The sweep is finished in full before the first entry is cleared. Otherwise the watched device
  // could still be moving data to a page that is no longer mapped.
  EXPECT_EQ(UnmapMemoryRegionMappings(virt), Preempted);
  EXPECT_EQ(watched_resets, 0);
  EXPECT_NE(Entry(kSlice), 0u) << "still mapped";
  RescheduleRequested = 0;
  // The repeated call takes up the sweep at the watched device and only then unmaps.
  EXPECT_EQ(UnmapMemoryRegionMappings(virt), Success);
  EXPECT_EQ(watched_resets, 1);
  EXPECT_EQ(Entry(kSlice), 0u);
  EXPECT_EQ(W.device_resets, 0);
}

TEST_F(RegionReset, ATransferStartedWhileTheUnmapWasCutShortIsStoppedBeforeTheNextPage) {
  AsUser();
  KernelObject* physical = PoolRegion(KernelSpace, 2, 2);
  KernelObject* virt = Mapped(kSlice, 2, physical);
  Arm();
  // Two devices visited, the last page unmapped, then the reschedule.
  RescheduleTestCountdown = 3;
  // Pages go from the last to the first, so 0x804000 is already unmapped at the cut while 0x800000
  // is still there.
  EXPECT_EQ(UnmapMemoryRegionMappings(virt), Preempted);
  EXPECT_EQ(watched_resets, 1);
  EXPECT_EQ(Entry(kSlice + kPageSize), 0u);
  EXPECT_NE(Entry(kSlice), 0u);
  RescheduleRequested = 0;
  // Stands for a transfer begun between the two attempts. The sweep already done does not cover
  // it, so the repeat has to sweep again before it goes on.
  Arm();
  probed_va = kSlice;
  probe = PageStillMapped;
  EXPECT_EQ(UnmapMemoryRegionMappings(virt), Success);
  // One reset for each Arm: the first from before the cut, the second from the repeat.
  EXPECT_EQ(watched_resets, 2);
  EXPECT_TRUE(probe_answer) << "reset before the first page went";
  EXPECT_EQ(Entry(kSlice), 0u);
}

// --- Links -----------------------------------------------------------------------------------

Error Close(Object handle) {
  // A close has two halves. If the first fails the second is not tried, and a Preempted from the
  // second goes to the caller, as nothing is retried here.
  Error e = BeginCloseObject(W.user_object, handle, 0);
  if (e != Success) return e;
  return EndCloseObject(W.user_object, handle, 0, nullptr);
}

TEST_F(RegionReset, ClosingALinkResetsTheHoldersDevicesWhenTheyMightReachTheMemory) {
  AsUser();
  KernelObject* physical = PoolRegion(KernelSpace, 0, 1);
  KernelObject* coherent = PoolRegion(KernelSpace, 1, 1, kRwx | kRegionIOCoherent);
  KernelObject* mapped = UserRegion(0x40000, kPageSize);
  RecordMapping(mapped, PoolRegion(KernelSpace, 2, 1), 1);
  KernelObject* unmapped = UserRegion(0x80000, kPageSize);
  // A reset is due only where the Link gave a way to memory that is not I/O-coherent. The unmapped
  // region has no memory behind it, and the last target is not a region at all.
  struct Case {
    const char* what;
    KernelObject* target;
    int resets;
  } const cases[] = {
      {"a physical region: devices reach it by its addresses", physical, 1},
      {"a mapped virtual region", mapped, 1},
      {"an unmapped virtual region", unmapped, 0},
      {"an I/O-coherent region", coherent, 0},
      {"an object that is no region", W.user_object, 0},
  };
  for (const Case& c : cases) {
    Object handle = 0;
    ASSERT_NE(CreateLinkObject(c.target, W.user, &handle), nullptr) << c.what;
    watched_resets = 0;
    // Armed in every row, so a count of 0 means the close chose not to reset, not that there was
    // nothing to stop.
    Arm();
    ASSERT_EQ(Close(handle), Success) << c.what;
    EXPECT_EQ(watched_resets, c.resets) << c.what;
    // The index still finds the slot, but its Class is null, which marks it as free.
    EXPECT_EQ(LookupObjectIndex(W.user, handle)->Class, nullptr) << c.what;
  }
  // A Link held by KernelSpace resets nothing of the user space.
  Object handle = 0;
  KernelObject* link = CreateLinkObject(physical, KernelSpace, &handle);
  watched_resets = 0;
  Arm();
  // Close works on the user's table, while this Link has its slot in KernelSpace's, so the class's
  // own close is called directly.
  ASSERT_EQ(CloseLink(link, nullptr), Success);
  EXPECT_EQ(watched_resets, 0);
}

TEST_F(RegionReset, AClosedLinkLeavesItsRegionOnlyOnceTheResetIsDone) {
  AsUser();
  KernelObject* physical = PoolRegion(KernelSpace, 0, 1);
  Object handle = 0;
  KernelObject* link = CreateLinkObject(physical, W.user, &handle);
  Arm();
  // The two halves are called apart here, so that the second can be cut short and repeated by
  // itself.
  ASSERT_EQ(BeginCloseObject(W.user_object, handle, 0), Success);
  RescheduleTestCountdown = 1;
  EXPECT_EQ(EndCloseObject(W.user_object, handle, 0, nullptr), Preempted);
  EXPECT_EQ(watched_resets, 0);
  // While the Link is on the list, the region still knows this holder and its devices; taking it
  // off early would lose that before the reset.
  EXPECT_EQ(physical->Links, link) << "still on the region's list";
  RescheduleRequested = 0;
  EXPECT_EQ(EndCloseObject(W.user_object, handle, 0, nullptr), Success);
  EXPECT_EQ(watched_resets, 1);
  EXPECT_EQ(physical->Links, nullptr);
  EXPECT_EQ(link->Class, nullptr);
}

TEST_F(RegionReset, MovingALinkAwayResetsTheOldHoldersDevices) {
  AsUser();
  KernelObject* physical = PoolRegion(KernelSpace, 0, 1);
  Object handle = 0;
  KernelObject* link = CreateLinkObject(physical, W.user, &handle);
  Arm();
  // Must start at 0 and be passed unchanged to the repeat: it carries the state of the move from
  // one attempt to the next.
  Object progress = 0;
  RescheduleTestCountdown = 1;
  EXPECT_EQ(MoveObjectToAddressSpace(W.user, link, KernelSpace, &progress), Preempted);
  EXPECT_NE(progress, 0u);
  EXPECT_EQ(watched_resets, 0);
  EXPECT_EQ(physical->Links, link) << "the region still has the old Link";
  RescheduleRequested = 0;
  EXPECT_EQ(MoveObjectToAddressSpace(W.user, link, KernelSpace, &progress), Success);
  EXPECT_EQ(watched_resets, 1);
  // After a move into KernelSpace the progress word holds the address of the new object, not an
  // index.
  auto* moved = reinterpret_cast<KernelObject*>(uintptr_t(progress));
  ASSERT_TRUE(IsClass(moved, kClassLink));
  EXPECT_EQ(LinkTarget(moved), physical);
  EXPECT_EQ(LinkOwner(moved), KernelSpace);
  EXPECT_EQ(physical->Links, moved);
  // The list of Links is a ring, so a Link that is alone on it points to itself.
  EXPECT_EQ(moved->Next, moved) << "the only Link to the region";
  EXPECT_EQ(link->Class, nullptr);

  // Moved back, the new holder is KernelSpace, which is not swept: nothing more is reset.
  Arm();
  Object back = 0;
  ASSERT_EQ(MoveObjectToAddressSpace(KernelSpace, moved, W.user, &back), Success);
  EXPECT_EQ(watched_resets, 1);
  // A move into the user space hands out a handle, so this result goes through the table and is
  // not cast to a pointer.
  EXPECT_EQ(LinkOwner(LookupObjectIndex(W.user, back)), W.user);
}

TEST_F(RegionReset, ClosingALinkedRegionResetsTheLinkHoldersBeforeItBreaksTheirLinks) {
  AsKernel();
  Object handle = 0;
  KernelObject* physical = PoolRegion(KernelSpace, 0, 1, kRwx, &handle);
  KernelObject* link = CreateLinkObject(physical, W.user, nullptr);
  Arm();
  ASSERT_EQ(BeginCloseObject(KernelSpace->Object, physical->Index, 0), Success);
  RescheduleTestCountdown = 1;
  EXPECT_EQ(EndCloseObject(KernelSpace->Object, physical->Index, 0, nullptr), Preempted);
  EXPECT_EQ(watched_resets, 0);
  // The broken Link would no longer lead from the region to its holder, so the sweep has to come
  // first.
  EXPECT_EQ(LinkTarget(link), physical) << "not broken before its holder is reset";
  RescheduleRequested = 0;
  EXPECT_EQ(EndCloseObject(KernelSpace->Object, physical->Index, 0, nullptr), Success);
  EXPECT_EQ(watched_resets, 1);
  // The Link's slot stays with its holder, but the Link is useless and has no target.
  EXPECT_EQ(GetObjectStateError(link), ObjectIsUseless);
  EXPECT_EQ(LinkTarget(link), nullptr);
}

// --- A page that becomes a virtual AddressSpace ----------------------------------------------

uint32_t probed_page;
// The untouched pool holds 0xa5, so a first byte with that value means the page has not been
// cleared yet.
bool PageNotYetCleared() { return *reinterpret_cast<uint8_t*>(uintptr_t(probed_page)) == 0xa5; }

TEST_F(RegionReset, ANewAddressSpaceBreaksEveryLinkToItsPageFirst) {
  AsKernel();
  KernelObject* page = PoolRegion(KernelSpace, 6, 1);
  Object user_handle = 0, kernel_handle = 0;
  // One Link has a user holder whose devices need the reset, the other a KernelSpace holder that
  // is not swept; both must end up broken.
  KernelObject* user_link = CreateLinkObject(page, W.user, &user_handle);
  KernelObject* kernel_link = CreateLinkObject(page, KernelSpace, &kernel_handle);
  Arm();
  probed_page = PoolPage(6);
  probe = PageNotYetCleared;
  uint32_t kernel_free = FreeSlots(KernelSpace);
  Object space = 0, whole = 0;
  RescheduleTestCountdown = 1;
  EXPECT_EQ(CreateVirtualAddressSpace(page, KernelSpace, &space, &whole), Preempted);
  // A slot taken before the cut would be taken a second time by the repeat, so the sweep comes
  // ahead of any allocation.
  EXPECT_EQ(FreeSlots(KernelSpace), kernel_free) << "nothing allocated yet";
  EXPECT_EQ(page->Links, user_link) << "the Link is broken only once its holder is reset";
  RescheduleRequested = 0;
  Error e;
  // Later steps may be preempted too, so the call is repeated with the same arguments until it
  // gives another result, and the request is cleared each time.
  while ((e = CreateVirtualAddressSpace(page, KernelSpace, &space, &whole)) == Preempted)
    RescheduleRequested = 0;
  ASSERT_EQ(e, Success);
  EXPECT_EQ(watched_resets, 1);
  EXPECT_TRUE(probe_answer) << "the reset came before the page was cleared";
  for (KernelObject* link : {user_link, kernel_link}) {
    EXPECT_EQ(GetObjectStateError(link), ObjectIsUseless);
    EXPECT_EQ(LinkTarget(link), nullptr);
  }
  EXPECT_EQ(LookupObjectIndex(W.user, user_handle), user_link) << "its handle stays until closed";
  // A Link that lost its target can still be closed in the usual way by its holder.
  EXPECT_EQ(Close(user_handle), Success);
  AddressSpaceRecord* record = SpaceOfObject(reinterpret_cast<KernelObject*>(uintptr_t(space)));
  // The record of the new space lies in the page itself, at the page's own physical address.
  EXPECT_EQ(uint32_t(uintptr_t(record)), PoolPage(6));
  EXPECT_TRUE(record->Virtual);
}

TEST_F(RegionReset, AFullTableLeavesThePageAndItsLinksAsTheyWere) {
  AsKernel();
  KernelObject* page = PoolRegion(KernelSpace, 6, 1);
  KernelObject* link = CreateLinkObject(page, W.user, nullptr);
  // Uses up KernelSpace's slots; the call needs two, one for the space and one for its whole
  // region.
  while (AllocateObject(KernelSpace, nullptr, ClassRecord(kClassSemaphore))) {
  }
  Arm();
  Object space = 0, whole = 0;
  EXPECT_EQ(CreateVirtualAddressSpace(page, KernelSpace, &space, &whole),
            ObjectTableDoesNotHaveTwoUnusedEntries);
  EXPECT_EQ(LinkTarget(link), page);
  EXPECT_EQ(GetObjectStateError(link), Success);
  // The device was armed, so no reset means the lack of slots was found before the sweep, when
  // nothing had to be undone.
  EXPECT_EQ(watched_resets, 0);
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(uintptr_t(PoolPage(6))), 0xa5) << "not cleared";
}

}  // namespace
