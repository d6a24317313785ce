// The kernel of every boot-table scenario: it installs the boot table that the image builder
// put into its ".boottable" section, from a task standing in for "Initial", on a board with the
// "StandardTick" clock (and "HighResTimer", unless built without it), the memory map's system
// regions at consecutive KernelSpace indices, the device "EtherDev", and a RAM range from 16 MB that the table's
// segments are cut from.  A watcher at a low priority runs once the installer and every
// program wait: it reports the installer's result, and after a successful install dumps every
// AddressSpace's object table for the layout checker.
#include <stdint.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/clocks/clock.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel/activities/activity.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/boot_table/boot_table.h"
#ifdef BOARD_WITH_RESOURCE_MANAGER
#include "kernel_services/resource_manager/resource_manager.h"
#endif
#include "oslib/calls/library_calls.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_format.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/tasks/tasks.h"
#include "probe/lib/pb_byteorder.h"
#include "tests/machine/boottable_common/boot_image_map.h"
#include "tests/machine/kernel_common/scenario.h"

const char ScenarioName[] = "boottable";

namespace bt = boot_table;

namespace {



// The KernelSpace indices the scenario keeps for its own objects (every table here reserves at
// least these).
constexpr uint32_t kScenarioKernelObjects = 20;

Error install_result = Success;
bool install_returned;
TaskRecord* installer;
Object standard_clock;

const char* const kClassNames[] = {"IODevice", "Clock", "Activity", "Connection", "MemoryRegion",
                                   "AddressSpace", "Task", "Link", "Semaphore", "-"};

// A device of the board for the table's device records.
Error OpenDevice(IODeviceRecord*) { return Success; }
IODeviceRecord ether_device;

void SaySigned(int32_t v) {
  if (v < 0) {
    Say("-");
    SayNumber(uint32_t(-v));
  } else {
    SayNumber(uint32_t(v));
  }
}

// Calls f(space, segment record, physical segment record or 0) for every paged segment of a
// virtual space.  The table may be a damaged fixture: arrays that leave the section are
// skipped quietly here (reporting them is the routines' part).
template <typename F>
void ForEachVirtualPagedSegment(const BootTable& t, F f) {
  auto records = [&](uint32_t pointer, uint32_t count, uint32_t each) {
    return bt::Records(t, pointer, count, each);
  };
  const uint8_t* h = t.Memory;
  uint32_t n = pb_be32_load(h + bt::kNumAddressSpaces);
  uint8_t* spaces = records(pb_be32_load(h + bt::kAddressSpaces), n, bt::kSpaceSize);
  if (!spaces) return;
  auto segments = [&](uint32_t s, uint32_t* count) {
    *count = pb_be32_load(spaces + s * bt::kSpaceSize + bt::kSpaceNumSegments);
    return records(pb_be32_load(spaces + s * bt::kSpaceSize + bt::kSpaceSegments), *count,
                   bt::kSegmentSize);
  };
  uint32_t kernel_count = 0;
  uint8_t* kernel = segments(0, &kernel_count);
  for (uint32_t s = 1; s < n; s++) {
    uint32_t count = 0;
    uint8_t* segs = segments(s, &count);
    if (!segs || pb_be32_load(spaces + s * bt::kSpaceSize + bt::kSpaceFlags) != bt::kSpaceVirtual)
      continue;
    for (uint32_t g = 0; g < count; g++) {
      uint8_t* seg = segs + g * bt::kSegmentSize;
      if (!(pb_be16_load(seg) & bt::kSegmentPaged)) continue;
      uint32_t physical = pb_be32_load(seg + bt::kSegmentPhysical);
      f(s, seg, kernel && physical < kernel_count ? kernel + physical * bt::kSegmentSize : nullptr);
    }
  }
}

uint8_t PatternByte(uint32_t i) { return uint8_t(i * 7 + 3); }

// Before the install: the physical pages behind every copy segment get a pattern.
void FillCopySources(const BootTable& t) {
  ForEachVirtualPagedSegment(t, [](uint32_t, uint8_t* seg, uint8_t* physical) {
    if (!(pb_be16_load(seg) & bt::kSegmentCopyToRam) || !physical) return;
    auto* p = reinterpret_cast<uint8_t*>(uintptr_t(pb_be32_load(physical + bt::kSegmentAddress)));
    for (uint32_t i = 0; i < pb_be32_load(physical + bt::kSegmentLength); i++) p[i] = PatternByte(i);
  });
}

// After it: each page of a paged segment is mapped onto its physical segment's page, a copy
// of it (copy), or a page of zeros of its own (zero without physical memory).
void CheckPagedSegments(const BootTable& t) {
  uint32_t pages_checked = 0;
  bool all_ok = true;
  ForEachVirtualPagedSegment(t, [&](uint32_t, uint8_t* seg, uint8_t* physical) {
    uint16_t flags = pb_be16_load(seg);
    uint32_t pages = pb_be32_load(seg + bt::kSegmentLength) / bt::kTablePageSize;
    auto* array = reinterpret_cast<uint32_t*>(uintptr_t(pb_be32_load(seg + bt::kSegmentRegion)));
    auto* backing = physical ? reinterpret_cast<uint32_t*>(
                                   uintptr_t(pb_be32_load(physical + bt::kSegmentRegion)))
                             : nullptr;
    for (uint32_t i = 0; i < pages && array; i++) {
      auto* v = reinterpret_cast<KernelObject*>(uintptr_t(array[i]));
      KernelObject* m = v && IsClass(v, kClassMemoryRegion) ? RegionMapping(v) : nullptr;
      bool ok = m != nullptr;
      const auto* bytes = m ? reinterpret_cast<const uint8_t*>(uintptr_t(RegionFirst(m))) : nullptr;
      if (ok && (flags & bt::kSegmentCopyToRam)) {
        auto* source = reinterpret_cast<KernelObject*>(uintptr_t(backing ? backing[i] : 0));
        ok = source && RegionFirst(m) != RegionFirst(source);
        for (uint32_t b = 0; ok && b < bt::kTablePageSize; b++)
          ok = bytes[b] == PatternByte(i * bt::kTablePageSize + b);
      } else if (ok && (flags & bt::kSegmentZero)) {
        for (uint32_t b = 0; ok && b < bt::kTablePageSize; b++) ok = bytes[b] == 0;
      } else if (ok) {
        ok = backing && m == reinterpret_cast<KernelObject*>(uintptr_t(backing[i]));
      }
      all_ok = all_ok && ok;
      pages_checked++;
    }
  });
  Say("paged pages checked ");
  SayNumber(pages_checked);
  Say("\n");
  Check(all_ok, "every page of a paged segment is its physical page, a copy or zeros");
}

// Each library to be mapped is mapped onto the physical library of its name and version.
void CheckSharedLibraries(const BootTable& t) {
  bt::TableView v;
  bt::SpaceView kernel;
  if (bt::ViewTable(t, &v) != Success || bt::ViewSpace(t, v, 0, &kernel) != Success) return;
  for (uint32_t i = 0; i < v.NumLibraries; i++) {
    const uint8_t* lib = v.Libraries + i * bt::kLibrarySize;
    if (pb_be32_load(lib + bt::kLibraryPhysical) != bt::kNoSegment) continue;
    const char* name = bt::String(t, pb_be32_load(lib + bt::kLibraryName));
    const uint8_t* match = nullptr;
    for (uint32_t j = 0; j < v.NumLibraries && !match; j++) {
      const uint8_t* other = v.Libraries + j * bt::kLibrarySize;
      const char* other_name = bt::String(t, pb_be32_load(other + bt::kLibraryName));
      if (name && other_name && !strcmp(name, other_name) &&
          pb_be32_load(other + bt::kLibraryVersion) == pb_be32_load(lib + bt::kLibraryVersion) &&
          pb_be32_load(other + bt::kLibraryPhysical) != bt::kNoSegment)
        match = other;
    }
    bt::SpaceView space;
    bool ok = match && bt::ViewSpace(t, v, pb_be32_load(lib + bt::kLibrarySpace), &space) == Success;
    if (ok) {
      auto* region = reinterpret_cast<KernelObject*>(uintptr_t(pb_be32_load(
          space.Segment(pb_be32_load(lib + bt::kLibrarySegment)) + bt::kSegmentRegion)));
      auto* physical = reinterpret_cast<KernelObject*>(uintptr_t(pb_be32_load(
          kernel.Segment(pb_be32_load(match + bt::kLibraryPhysical)) + bt::kSegmentRegion)));
      ok = region && physical && RegionMapping(region) == physical;
    }
    Say("shared library ");
    SayNumber(i);
    Say(ok ? " mapped\n" : " not mapped\n");
    Check(ok, "a shared library is mapped onto its physical library");
  }
}

// The loadable image's range ends the memory-map entry that holds it, on a page boundary.
void CheckImageBoundary(const BootTable& t) {
  uint32_t start = pb_be32_load(t.Memory + bt::kImageStart),
           size = pb_be32_load(t.Memory + bt::kImageSize);
  MemoryMapEntry entry = BootImageMapEntry(), next = {};
  SetBootImageBoundary(&entry, &next);
  uint32_t end = (start + size + bt::kTablePageSize - 1) & ~(bt::kTablePageSize - 1);
  Check(size && entry.First == BootImageMapEntry().First && entry.Last == end - 1 && next.First == end &&
            next.Last == BootImageMapEntry().Last,
        "the image's range ends its memory-map entry", entry.Last, next.First);
}

// The entry of the table's KernelSpace tasks: each finds its block through register 14, with
// the object its Kind 4 record placed and its stack's base, prints its name and halts.
extern "C" void KernelTableTask() {
  TaskRecord* me = CurrentTaskRecord;
  auto* block = reinterpret_cast<TaskDataBlock*>(uintptr_t(me->Context.R14));
  char name[40] = {};
  for (uint32_t i = 0; i < me->NameLength && i + 1 < sizeof name; i++) name[i] = me->NameBuffer[i];
  Say(name);
  Say("\n");
  uint32_t argument = 0, low = 0, high = 0;
  GetTaskArgument(Object(uintptr_t(me->TaskObject)), &argument);
  GetTaskStackLimits(Object(uintptr_t(me->TaskObject)), &low, &high);
  Check(block && block->Task == Object(uintptr_t(me->TaskObject)) && block->StackBase == low &&
            uintptr_t(block) + sizeof *block <= high + kTaskDataBlockSize,
        "a KernelSpace task's block names it and its stack", block ? block->Task : 0,
        uint32_t(uintptr_t(me->TaskObject)));
  Check(argument == 0x5A5A, "a KernelSpace task has its argument", argument);
  for (;;) HaltTask(Object(uintptr_t(me->TaskObject)));
}

// Before the install: KernelSpace task records without an entry get KernelTableTask.
void FillKernelTaskEntries(const BootTable& t) {
  bt::TableView v;
  if (bt::ViewTable(t, &v) != Success) return;
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    uint8_t* r = v.Task(k);
    if (pb_be32_load(r + bt::kTaskSpace) == 0 && pb_be32_load(r + bt::kTaskEntry) == 0)
      pb_be32_store(r + bt::kTaskEntry, uint32_t(uintptr_t(&KernelTableTask)));
  }
}

// The installer stands for an "Initial" task whose stack was filled with "FREESTAK": its
// stack page's limits are set and its lowest word reads "FREE", so the tasks of the table get
// filled stacks as well.
void MarkInstallerStackFilled() {
  uint32_t here = uint32_t(uintptr_t(&here));
  uint32_t page = here & ~(bt::kTablePageSize - 1);
  Object self = Object(uintptr_t(CurrentTaskRecord->TaskObject));
  Check(SetTaskStackLimits(self, page, page + bt::kTablePageSize) == Success,
        "the installer's stack limits");
  *reinterpret_cast<uint32_t*>(uintptr_t(page)) = kStackFillEven;
}

// After it: the lowest page of every virtual task's stack still holds the fill.
void CheckFilledStacks(const BootTable& t) {
  bt::TableView v;
  bt::SpaceView kernel;
  if (bt::ViewTable(t, &v) != Success || bt::ViewSpace(t, v, 0, &kernel) != Success) return;
  uint32_t filled = 0, stacks = 0;
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    bt::SpaceView space;
    if (bt::ViewSpace(t, v, pb_be32_load(v.Task(k) + bt::kTaskSpace), &space) != Success ||
        space.Number == 0)
      continue;
    const uint8_t* seg = space.Segment(pb_be32_load(v.Task(k) + bt::kTaskStackSegment));
    uint32_t physical = pb_be32_load(seg + bt::kSegmentPhysical);
    if (physical >= kernel.NumSegments) continue;
    stacks++;
    const char* low = reinterpret_cast<const char*>(
        uintptr_t(pb_be32_load(kernel.Segment(physical) + bt::kSegmentAddress)));
    if (!memcmp(low, "FREESTAKFREESTAK", 16)) filled++;
  }
  Say("filled stacks ");
  SayNumber(filled);
  Say(" of ");
  SayNumber(stacks);
  Say("\n");
  Check(stacks && filled == stacks, "every task's stack was filled with FREESTAK", filled, stacks);
}

void InstallerBody(uint32_t) {
  InitializeOsLibrary();
  // As start-up leaves them: the library's time-outs and sleeps run on the standard clock.
  LibraryClock = StandardTickClock = standard_clock;
  MarkInstallerStackFilled();
  BootTableStartup.FirstSystemRegionIndex = MakeSystemRegions();
  // As start-up does, the scenario tells the routines how many KernelSpace indices are its own:
  // a fixed count, so that fixtures can name the last reserved index and the first one past it.
  uint32_t highest = 0;
  for (uint32_t i = 1; i <= KernelSpace->TableSize; i++) {
    KernelObject* o = LookupObjectIndex(KernelSpace, i);
    if (o && o->Class) highest = i;
  }
  Check(highest <= kScenarioKernelObjects, "the scenario's own objects lie within its reserved count",
        highest, kScenarioKernelObjects);
  BootTableStartup.InitialKernelObjects = kScenarioKernelObjects;
  FillCopySources(ImageBootTable());
  FillKernelTaskEntries(ImageBootTable());
#ifdef BOARD_WITH_RESOURCE_MANAGER
  // As start-up makes KernelSpace's pair before the table and runs the server's boot module
  // after it: the programs' requests wait until the server runs.
  Check(CreateResourceManagerConnection(0, &ResourceManagerConnection) == Success,
        "KernelSpace's Resource Manager connection");
#endif
  install_result = InstallBootTable();
#ifdef BOARD_WITH_RESOURCE_MANAGER
  if (install_result == Success) Check(StartResourceManager() == 0, "the Resource Manager runs");
#endif
  install_returned = true;
  Say("boot table installed with ");
  SaySigned(install_result);
  Say("\n");
  CheckSuccess(install_result);
}

// Where a kernel object lies among the table's AddressSpaces: its space's number, or -1.
int32_t SpaceNumberOf(const BootTable& t, const KernelObject* o) {
  uint32_t n = pb_be32_load(t.Memory + bt::kNumAddressSpaces);
  const uint8_t* spaces = t.Memory + (pb_be32_load(t.Memory + bt::kAddressSpaces) - t.Address);
  for (uint32_t s = 0; s < n; s++) {
    auto* so = reinterpret_cast<KernelObject*>(
        uintptr_t(pb_be32_load(spaces + s * bt::kSpaceSize + bt::kSpaceObject)));
    AddressSpaceRecord* record = s == 0 ? KernelSpace : (so ? SpaceOfObject(so) : nullptr);
    if (record && o->Index && LookupObjectIndex(record, o->Index) == o) return int32_t(s);
  }
  return -1;
}

// Which of the table's AddressSpaces an AddressSpace object stands for, or -1.
int32_t SpaceRecordNumber(const BootTable& t, const KernelObject* o) {
  uint32_t n = pb_be32_load(t.Memory + bt::kNumAddressSpaces);
  const uint8_t* spaces = t.Memory + (pb_be32_load(t.Memory + bt::kAddressSpaces) - t.Address);
  for (uint32_t s = 1; s < n; s++) {
    auto* so = reinterpret_cast<KernelObject*>(
        uintptr_t(pb_be32_load(spaces + s * bt::kSpaceSize + bt::kSpaceObject)));
    if (so && SpaceOfObject(so) == SpaceOfObject(o)) return int32_t(s);
  }
  return SpaceOfObject(o) == KernelSpace ? 0 : -1;
}

void DescribeObject(const BootTable& t, const KernelObject* o) {
  ObjectClassId c = ClassIdOf(o);
  Say(kClassNames[c]);
  if (o->StateFlags & kObjectBeingClosed) Say(" closing");
  if (c == kClassAddressSpace) {
    Say(" space ");
    SaySigned(SpaceRecordNumber(t, o));
  }
  if (c == kClassConnection && ConnectionPeer(o)) {
    const KernelObject* peer = ConnectionPeer(o);
    Say(" peer ");
    SaySigned(SpaceNumberOf(t, peer));
    Say(" ");
    SayNumber(peer->Index);
  }
}

// One line per used index: "slot <space> <index> <class> [details] [-> <space> <index> ...]".
void DumpTables(const BootTable& t) {
  uint32_t n = pb_be32_load(t.Memory + bt::kNumAddressSpaces);
  const uint8_t* spaces = t.Memory + (pb_be32_load(t.Memory + bt::kAddressSpaces) - t.Address);
  for (uint32_t s = 0; s < n; s++) {
    const uint8_t* r = spaces + s * bt::kSpaceSize;
    auto* so = reinterpret_cast<KernelObject*>(uintptr_t(pb_be32_load(r + bt::kSpaceObject)));
    AddressSpaceRecord* record = s == 0 ? KernelSpace : (so ? SpaceOfObject(so) : nullptr);
    if (!record) continue;
    uint32_t size = s == 0 ? pb_be32_load(r + bt::kSpaceNumObjects) : record->TableSize;
    for (uint32_t i = 1; i <= size; i++) {
      KernelObject* o = LookupObjectIndex(record, i);
      if (!o || !o->Class) continue;
      Say("slot ");
      SayNumber(s);
      Say(" ");
      SayNumber(i);
      Say(" ");
      DescribeObject(t, o);
      if (IsClass(o, kClassLink) && LinkTarget(o)) {
        const KernelObject* target = LinkTarget(o);
        Say(" -> ");
        SaySigned(SpaceNumberOf(t, target));
        Say(" ");
        SayNumber(target->Index);
        Say(" ");
        DescribeObject(t, target);
      }
      Say("\n");
    }
  }
  uint32_t tasks = pb_be32_load(t.Memory + bt::kNumTasks);
  const uint8_t* records = t.Memory + (pb_be32_load(t.Memory + bt::kTasks) - t.Address);
  for (uint32_t k = 0; k < tasks; k++) {
    auto* o = reinterpret_cast<KernelObject*>(
        uintptr_t(pb_be32_load(records + k * bt::kTaskSize + bt::kTaskObject)));
    TaskRecord* task = o && IsClass(o, kClassTask) ? TaskOfObject(o) : nullptr;
    Say("task ");
    SayNumber(k);
    if (!task) {
      Say(" missing\n");
      continue;
    }
    Say(" status ");
    SayNumber(task->Status);
    Say(" pc ");
    SayHex(task->Context.Frame.Pc);
    Say(" sp ");
    SayHex(task->Context.Frame.R1);
    Say(" flags ");
    SayHex(task->RunFlags);
    Say(" exception ");
    SayHex(task->ExceptionCode);
    Say(" at ");
    SayHex(task->ExceptionAddress);
    Say("\n");
  }
  Say("dump end\n");
}

void WatcherBody(uint32_t) {
  Say("boot table result ");
  SaySigned(install_returned ? install_result : 0x7fffffff);
  Say("\n");
  if (!Check(install_returned, "the installer returned", installer->Status,
             installer->ExceptionCode)) {
    Say("installer stopped at ");
    SayHex(installer->ExceptionAddress);
    Say("\n");
  }
  if (install_result != Success) {
    Check(LastFailedError == install_result, "CheckSuccess stopped the installer with its error",
          uint32_t(LastFailedError));
  } else {
#ifdef BOARD_WITHOUT_HIGH_RES_TIMER
    Say("board clocks StandardTick\n");
#else
    Say("board clocks StandardTick HighResTimer\n");
#endif
    CheckPagedSegments(ImageBootTable());
    CheckImageBoundary(ImageBootTable());
    CheckSharedLibraries(ImageBootTable());
    CheckFilledStacks(ImageBootTable());
    DumpTables(ImageBootTable());
  }
  FinishScenario();
}

}  // namespace

void ScenarioMain() {
  Check(InitializeStandardTick() == Success, "the StandardTick clock is registered");
  Object& standard = standard_clock;
  Object high = 0;
  Time boot = {60, 0};
  Check(CreatePrimaryClock(StandardTickDriver(), KernelSpace, &standard) == Success &&
            ::SetClockTime(reinterpret_cast<KernelObject*>(uintptr_t(standard)), &boot) == Success,
        "the StandardTick clock");
#ifndef BOARD_WITHOUT_HIGH_RES_TIMER
  Check(HighResTimerDriver() &&
            CreatePrimaryClock(HighResTimerDriver(), KernelSpace, &high) == Success &&
            ::SetClockTime(reinterpret_cast<KernelObject*>(uintptr_t(high)), &boot) == Success,
        "the HighResTimer clock");
#endif
  (void)high;
  ether_device.Open = OpenDevice;
  ether_device.IOCoherentNotRequired = 1;
  Object device = 0;
  Check(RegisterIODevice(&ether_device, "EtherDev") == Success &&
            CreateIODeviceObject(KernelSpace, &ether_device, &device) == Success,
        "the board's device \"EtherDev\"");
  // As the real "Initial": the tasks it makes get their priorities and weights from it.
  installer = CreateScenarioTask("Initial", InstallerBody, 0, 255, kMaximumWeight, 1);
  CreateScenarioTask("Watcher", WatcherBody, 0, 5, 1, 1);
}
