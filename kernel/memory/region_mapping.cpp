// Mapping physical MemoryRegions onto virtual ones page by page (restartable through the
// virtual region's pages-mapped count), unmapping them, and making a virtual AddressSpace from
// one free kernel page.
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/activities/transfer.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/list.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/vm.h"

namespace {

uint32_t& PagesMapped(KernelObject* region) { return region->ClassWords[kRegionPagesMappedWord]; }

bool SpaceClosing(const AddressSpaceRecord* space) {
  return !space || !AddressSpaceIsUsable(space);
}

// A device of the space may have been handed the pages behind the mapping (a caller buffer
// is translated to them) and may still be moving data there.  Unless the space holds the
// physical region itself, which keeps the memory its own, or the region is I/O coherent, the
// space's devices are reset before a page goes.  Run at every entry of a restartable unmap,
// so a transfer started while the unmap was preempted is stopped before the next page goes.
Error ResetBeforeUnmap(KernelObject* region) {
  KernelObject* physical = RegionMapping(region);
  AddressSpaceRecord* space = RegionSpace(region);
  if (!physical || !space || !space->Virtual) return Success;
  if (RegionAttributes(physical) & kRegionIOCoherent) return Success;
  if (RegionOwner(physical) == space) return Success;
  return ResetAddressSpaceDevices(space);
}

Error UnmapVirtualRegion(KernelObject* region) {
  AddressSpaceRecord* space = RegionSpace(region);
  if (PagesMapped(region)) {
    Error error = ResetBeforeUnmap(region);
    if (error != Success) return error;
  }
  while (PagesMapped(region)) {
    uint32_t page = PagesMapped(region) - 1;
    uint32_t va = RegionFirst(region) + page * kPageSize;
    // A watched page is forgotten by the debug agent; its entry, should the agent have put
    // the page back for a moment, goes all the same, so that nothing stays mapped after the
    // region has gone.
    if (AgentWatchPageUnmapped) AgentWatchPageUnmapped(space, va);
    UnmapPage(space, va);
    PagesMapped(region) = page;
    if (page && RescheduleDue()) return Preempted;
  }
  LeaveMappingList(region);
  return Success;
}

}  // namespace

Error MapMemoryRegion(KernelObject* virt, KernelObject* physical) {
  AddressSpaceRecord* vspace = RegionSpace(virt);
  AddressSpaceRecord* pspace = RegionSpace(physical);
  if (SpaceClosing(vspace)) return VirtualMemoryRegionAddressSpaceIsBeingClosed;
  if (SpaceClosing(pspace)) return PhysicalMemoryRegionAddressSpaceIsBeingClosed;
  if (!MemoryRegionIsVirtual(virt)) return VirtualMemoryRegionRequired;
  if (!MemoryRegionIsPhysical(physical)) return NotAPhysicalMemoryRegion;
  if (pspace != KernelSpace) return PhysicalMemoryRegionIsFromTheWrongPhysicalSpace;
  uint64_t size = RegionSize(virt);
  uint32_t pages = uint32_t(size / kPageSize);
  KernelObject* mapped = RegionMapping(virt);
  bool restart = mapped == physical && PagesMapped(virt) < pages;
  if (mapped && !restart) return MemoryRegionIsMapped;
  uint32_t vattr = RegionAttributes(virt), pattr = RegionAttributes(physical);
  if ((vattr & kRegionRightsMask) & ~(pattr & kRegionRightsMask))
    return PhysicalMemoryRegionHasLessPermissions;
  if ((pattr & kRegionVolatile) && !(vattr & kRegionVolatile))
    return PhysicalMemoryRegionIsVolatileVirtualMemoryRegionIsNot;
  if (pattr & kRegionIOSpace) return PhysicalMemoryRegionIsNotMappable;
  if (RegionSize(physical) != size) return MemoryRegionLengthsDiffer;
  if (!restart) {
    // Only a length that is not whole pages is refused here; a start off a page boundary is
    // MapPages' to answer, so that it names the side (virtual or physical) that is off.
    if (size % kPageSize) return NotAlignedOnAPageBoundary;
    SetClassPointer(virt, kRegionMappingWord, physical);
    PagesMapped(virt) = 0;
    ListInsertTail(&RegionMappingListDescriptor, RegionMappedHead(physical), virt);
  }
  while (PagesMapped(virt) < pages) {
    uint32_t page = PagesMapped(virt);
    uint32_t va = RegionFirst(virt) + page * kPageSize;
    uint32_t pa = RegionFirst(physical) + page * kPageSize;
    // A page the debug agent watches is recorded by the agent and stays out of the table, so
    // that every access to it still reaches the agent; it counts as mapped.
    bool watched =
        AgentWatchPageMapped && AgentWatchPageMapped(vspace, va, pa, kPageSize, vattr) == 1;
    Error error = watched ? Success : MapPages(vspace, va, pa, kPageSize, vattr);
    if (error != Success) {
      if (page == 0) LeaveMappingList(virt);
      return error;
    }
    PagesMapped(virt) = page + 1;
    BSP_KickWatchdog();
    if (PagesMapped(virt) < pages && RescheduleDue()) return Preempted;
  }
  return Success;
}

// A MemoryRegion that arrives in a message: the sender's region is mapped onto the region the
// receiver names, which must be a virtual one.  Restartable as the map itself is: a repeat
// after Preempted finds the mapping begun and goes on from its pages-mapped count.
Error MapRegionIntoRegion(KernelObject* source_region, KernelObject* destination_region) {
  return MapMemoryRegion(destination_region, source_region);
}

Error UnmapMemoryRegionMappings(KernelObject* region) {
  if (MemoryRegionIsVirtual(region))
    return RegionMapping(region) ? UnmapVirtualRegion(region) : Success;
  while (KernelObject* virt = static_cast<KernelObject*>(*RegionMappedHead(region))) {
    Error error = UnmapVirtualRegion(virt);
    if (error != Success) return error;
    if (*RegionMappedHead(region) && RescheduleDue()) return Preempted;
  }
  return Success;
}

Error CreateVirtualAddressSpace(KernelObject* region, AddressSpaceRecord* caller, Object* space,
                                Object* virtual_region) {
  Error error = CheckFreePageRegion(region);
  if (error != Success) return error;
  // Checked before anything changes, so that a full table leaves the page as it was.
  if (!EnsureTwoUnusedObjects(caller)) return ObjectTableDoesNotHaveTwoUnusedEntries;
  // Nobody may reach the page once it is being cleared: its holder's devices are reset and
  // every Link to it is broken (each step restartable, and done before the clear so that no
  // transfer still in flight lands in the new record).
  error = ResetAddressSpaceDevices(RegionOwner(region));
  if (error != Success) return error;
  error = BreakRegionLinks(region);
  if (error != Success) return error;
  uint32_t page = RegionFirst(region);
  if (!BootPagesBeingAdded) {
    uint32_t& progress = region->ClassWords[kRegionFillProgressWord];
    while (progress < kPageSize) {
      memset(reinterpret_cast<uint8_t*>(uintptr_t(page)) + progress, 0, 128);
      progress += 128;
      if (progress < kPageSize && RescheduleDue()) return Preempted;
    }
  }
  Object space_handle = 0;
  KernelObject* space_object = AllocateObject(caller, &space_handle, ClassRecord(kClassAddressSpace));
  if (!space_object) return ObjectTableDoesNotHaveTwoUnusedEntries;
  auto* record = reinterpret_cast<AddressSpaceRecord*>(uintptr_t(page));
  memset(record, 0, sizeof *record);
  InitializeAddressSpaceRecord(record);
  record->Virtual = 1;
  record->Parent = caller;
  record->TranslationId = -1;
  SetClassPointer(space_object, kRecordWord, record);
  record->Object = space_object;
  // The page's own region goes; the new space's whole range is one virtual region of the caller.
  AddressSpaceRecord* region_owner = RegionOwner(region);
  region->ClassWords[kRegionFillProgressWord] = 0;
  CloseMemoryRegion(region, nullptr);  // off KernelSpace's region list
  if (region_owner) FreeObject(region_owner, region);
  Object vhandle = 0;
  if (!CreateMemoryRegionObject(caller, record, 0, 0xffffffffu, 0, &vhandle)) {
    FreeObject(caller, space_object);
    return ObjectTableIsFull;
  }
  AddToAddressSpaceList(record);
  if (BoardOperations->CreateExecutor) {
    int32_t executor = BoardOperations->CreateExecutor();
    record->Executor = executor > 0 ? executor : 0;
  }
  if (space) *space = space_handle;
  if (virtual_region) *virtual_region = vhandle;
  return Success;
}

namespace calls {

Error MapMemoryRegion(CallFrame& f) { return ::MapMemoryRegion(f.Self, f.Objects[0]); }

Error UnmapMemoryRegion(CallFrame& f) { return UnmapMemoryRegionMappings(f.Self); }

Error CreateVirtualAddressSpace(CallFrame& f) {
  return ::CreateVirtualAddressSpace(f.Self, f.Caller, f.OutObject(0), f.OutObject(1));
}

}  // namespace calls
