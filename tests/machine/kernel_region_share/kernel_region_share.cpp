// A MemoryRegion shared through a message.  Two virtual AddressSpaces are built the way the
// kernel's own callers build them (a free kernel page becomes each space, its code and stack
// are mapped onto regions split from its whole virtual range).  The sender holds a physical
// region of two pages, mapped into its own range; the receiver holds a virtual region at the
// same address with nothing mapped onto it.  A task of each, on the two ends of a Connection:
// the sender sends its region as a mapping entry, the receiver's receive names its virtual
// region, and from then on both read what the other writes.  The same mapping sent again
// finds the receiver's region mapped (its error, and the sender's call fails with it), and a
// sender's object that is no region is the sender's error (the receiver's call fails with it).
// Unmapping the physical region at the end takes both views away.
#include <stdint.h>
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/memory/vm.h"
#include "kernel/processor/exception.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "tests/machine/kernel_common/scenario.h"
#include "tests/machine/kernel_common/scenario_spaces.h"

const char ScenarioName[] = "kernel_region_share";

extern "C" const uint8_t UserProgramImage[], UserProgramImageEnd[];

namespace {

constexpr uint32_t kCodeVa = 0x10000, kStackVa = 0x20000, kSharedVa = 0x30000,
                   kUnmappedVa = 0x400000;
constexpr uint32_t kSharedPages = 2;
constexpr uint32_t kConnectionIndex = 10, kSharedRegionIndex = 11, kViewIndex = 12;
constexpr uint32_t kRead = kRegionRead, kWrite = kRegionWrite, kExecute = kRegionExecute;
constexpr uint32_t kUserReadWrite = 0x030;  // page-entry bits: user read and write

bool StoppedAtTheEnd(const TaskRecord* t) {
  return t && t->Status == kTaskStoppedByException && t->ExceptionCode == 0xdead0100 &&
         t->ExceptionAddress == kUnmappedVa;
}

uint32_t PageEntry(const ScenarioSpace& u, uint32_t va) {
  uint32_t* slot = PageTableSlot(u.record->PageTableRoot, va, 2);
  return slot ? *slot : 0;
}

void Driver(uint32_t) {
  Check(SetObjectTableSize(KernelSpaceObject(), 200) == Success, "KernelSpace's table grows");

  Object code = KernelPageRegion();
  uint32_t size = uint32_t(UserProgramImageEnd - UserProgramImage);
  Check(size <= kPageSize &&
            WriteMemoryRegion(code, RegionFirstAddress(code), uint32_t(uintptr_t(UserProgramImage)), size) ==
                Success,
        "the program is written into its code page", size);

  // Two consecutive free pages: the second page region lies directly below the first.
  Object shared = KernelPageRegion();
  Check(CombineMemoryRegions(shared, KernelPageRegion()) == Success,
        "two page regions combine into the shared region");
  uint32_t shared_first = 0, shared_last = 0;
  GetMemoryRegionAddresses(shared, &shared_first, &shared_last);
  auto* shared_words = reinterpret_cast<volatile uint32_t*>(uintptr_t(shared_first));

  ScenarioSpace sender = BuildScenarioSpace(4), receiver = BuildScenarioSpace(4);
  Check(MapSpaceRegion(sender, kCodeVa, kRead | kExecute, code) == Success &&
            MapSpaceRegion(sender, kStackVa, kRead | kWrite, sender.stack) == Success &&
            MapSpaceRegion(sender, kSharedVa, kRead | kWrite, shared) == Success &&
            MapSpaceRegion(receiver, kCodeVa, kRead | kExecute, code) == Success &&
            MapSpaceRegion(receiver, kStackVa, kRead | kWrite, receiver.stack) == Success,
        "code and stacks mapped into both spaces, the shared region into the sender's");
  Object view = SpaceRegionAt(receiver, kSharedVa, kSharedPages * kPageSize, kRead | kWrite);
  Object end_a = 0, end_b = 0;
  Check(view && MoveObjectToIndex(sender.space, kSharedRegionIndex, shared) == Success &&
            MoveObjectToIndex(receiver.space, kViewIndex, view) == Success &&
            CreateConnection(KernelSpaceObject(), 0, 0, &end_a, &end_b) == Success &&
            MoveObjectToIndex(sender.space, kConnectionIndex, end_a) == Success &&
            MoveObjectToIndex(receiver.space, kConnectionIndex, end_b) == Success,
        "the sender holds the physical region, the receiver its virtual region, each an end");
  KernelObject* physical = LookupObjectIndex(sender.record, kSharedRegionIndex);
  KernelObject* virt = LookupObjectIndex(receiver.record, kViewIndex);
  Check(physical && MemoryRegionIsPhysical(physical) && RegionIsMappedOnto(physical) && virt &&
            MemoryRegionIsVirtual(virt) && !RegionIsMapped(virt) &&
            PageEntry(receiver, kSharedVa) == 0,
        "before the message nothing is mapped at the receiver's shared address");

  TaskRecord* r = StartSpaceTask(receiver, kCodeVa, kStackVa + kPageSize - 16, 1);
  TaskRecord* s = StartSpaceTask(sender, kCodeVa, kStackVa + kPageSize - 16, 0);
  for (int i = 0; i < 100 && !(StoppedAtTheEnd(r) && StoppedAtTheEnd(s)); i++)
    YieldToOtherTasks();
  Check(StoppedAtTheEnd(r) && StoppedAtTheEnd(s), "both tasks ran to their end",
        r ? r->Status : 0, s ? s->Status : 0);

  const uint32_t* rr = receiver.results;
  const uint32_t* sr = sender.results;
  Check(sr[0] == Success && rr[0] == Success, "the mapping entry went through: both calls Success",
        sr[0], rr[0]);
  Check(rr[1] == kViewIndex && rr[2] == 1,
        "the receiver's entry keeps its own region and counts one transferred", rr[1], rr[2]);
  Check(RegionMapping(virt) == physical && virt->ClassWords[kRegionPagesMappedWord] == kSharedPages,
        "the receiver's virtual region is mapped onto the sender's region, both pages",
        virt->ClassWords[kRegionPagesMappedWord]);
  Check(PageEntry(receiver, kSharedVa) == (shared_first | kUserReadWrite) &&
            PageEntry(receiver, kSharedVa + kPageSize) ==
                ((shared_first + kPageSize) | kUserReadWrite),
        "its page table maps the sender's pages, user read and write",
        PageEntry(receiver, kSharedVa), PageEntry(receiver, kSharedVa + kPageSize));
  Check(rr[3] == 0xa11ce001 && rr[4] == 0xa11ce002,
        "the receiver reads the words the sender wrote into both pages", rr[3], rr[4]);
  Check(sr[3] == 0xb0b00001 && sr[4] == 0xb0b00002,
        "and the sender reads the words the receiver wrote", sr[3], sr[4]);
  Check(shared_words[0] == 0xa11ce001 && shared_words[1] == 0xb0b00001 &&
            shared_words[kPageSize / 4] == 0xa11ce002 &&
            shared_words[kPageSize / 4 + 1] == 0xb0b00002,
        "all four words are in the physical pages");
  Check(rr[5] == MemoryRegionIsMapped && sr[1] == TransferFailed,
        "the same mapping again: the receiver's region is mapped already, the sender's call fails",
        rr[5], sr[1]);
  Check(sr[2] == IncorrectObjectType && rr[6] == TransferFailed,
        "a Connection end sent as a region: the sender's error, the receiver's call fails",
        sr[2], rr[6]);

  Check(RepeatWhilePreempted([&] { return UnmapMemoryRegionMappings(physical); }) == Success &&
            !RegionIsMapped(virt) && !RegionIsMappedOnto(physical) &&
            PageEntry(receiver, kSharedVa) == 0 && PageEntry(sender, kSharedVa) == 0,
        "unmapping the physical region takes both views away");
  FinishScenario();
}

}  // namespace

void ScenarioMain() { CreateScenarioTask("Driver", Driver, 0, 100, 1, 1); }
