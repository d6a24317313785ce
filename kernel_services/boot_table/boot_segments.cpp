// AddressSpaces and their segments: physical segments cut out of the memory map's system
// regions, virtual AddressSpaces with their segments cut out of their whole range and mapped
// onto KernelSpace segments, page by page for Paged segments, and the shared libraries.
#include <stdlib.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/processor/processor.h"
#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_internal.h"
#include "oslib/diagnostics/diagnostics.h"

// The Dynamic Loader's object loader (bound weakly: without the loader no table may hold a
// relocatable module).
uint32_t LoadRelocatableObject(const uint8_t* image, uint32_t length, uint32_t* entry,
                               int32_t offsets[2], uint8_t* blocks[2], uint32_t* own_library)
    __attribute__((weak));

using namespace boot_table;

namespace {

constexpr uint32_t kMemoryMapKindBits = 0x000F0000;
constexpr uint32_t kCopyPiece = 256;

bool IsMemoryRegion(Object handle) {
  auto* o = reinterpret_cast<KernelObject*>(uintptr_t(handle));
  return o && IsClass(o, kClassMemoryRegion);
}

// Maps a virtual region onto a physical one, giving the space a page of the kernel's for its
// mapping tables each time it runs short.
Error MapWithPages(Object space, Object virtual_region, Object physical) {
  for (uint32_t attempt = 0; attempt < 64; attempt++) {
    Error e = MapMemoryRegion(virtual_region, physical);
    if (e != NotEnoughPagesForMappingTables) return e;
    if ((e = GivePageTo(space)) != Success) return e;
  }
  return NotEnoughPagesForMappingTables;
}

// Splits length bytes off the front of *region.  A split that takes all of it leaves the old
// handle useless: it is closed and the new region carries on.
Error SplitFront(Object* region, uint32_t length, Object* piece) {
  uint32_t first = 0, last = 0;
  Error e = GetMemoryRegionAddresses(*region, &first, &last);
  if (e != Success) return e;
  if (uint64_t(last) - first + 1 < length) return SegmentAddressNotAvailable;
  bool whole = uint64_t(last) - first + 1 == length;
  if ((e = SplitMemoryRegion(*region, length, piece)) != Success) return e;
  if (whole) {
    CloseObject(*region);
    *region = 0;
  }
  return Success;
}

Error FillRegion(Object region) {
  uint32_t first = 0, last = 0;
  Error e = GetMemoryRegionAddresses(region, &first, &last);
  if (e != Success) return e;
  return FillMemoryRegion(region, first, last - first + 1, 0);
}

// A kernel page holding a copy of a physical page.
Error CopyPage(Object from, Object* copy) {
  *copy = AllocateKernelPage();
  if (!*copy) return MemoryPoolExhausted;
  uint32_t a = 0, a_last = 0, b = 0, b_last = 0;
  Error e = GetMemoryRegionAddresses(from, &a, &a_last);
  if (e == Success) e = GetMemoryRegionAddresses(*copy, &b, &b_last);
  if (e == Success && a_last - a != b_last - b) e = MemoryRegionLengthsDiffer;
  uint8_t piece[kCopyPiece];
  for (uint32_t at = 0; e == Success && at <= a_last - a; at += kCopyPiece) {
    e = ReadMemoryRegion(from, a + at, uint32_t(uintptr_t(piece)), kCopyPiece);
    if (e == Success) e = WriteMemoryRegion(*copy, b + at, uint32_t(uintptr_t(piece)), kCopyPiece);
  }
  if (e != Success) {
    CloseObject(*copy);
    *copy = 0;
  }
  return e;
}

// A new page of a KernelSpace segment: the loader's contents, or zeros.
Error FillNewPage(Object page, const uint8_t* physical, uint32_t i,
                  const BootLoadInformation* load) {
  if (!load || !load->FillPage) return FillRegion(page);
  uint32_t first = 0, last = 0;
  Error e = GetMemoryRegionAddresses(page, &first, &last);
  if (e != Success) return e;
  if (last - first + 1 != kTablePageSize) return IllegalLength;
  e = load->FillPage(load->Context, Get(physical, kSegmentAddress), i,
                     reinterpret_cast<uint8_t*>(uintptr_t(first)));
  if (e == Success) SynchronizeCodeRange(first, kTablePageSize);
  return e;
}

Error LoadPagedSegment(const SpaceView& s, uint8_t* seg, Object* region, uint8_t* physical,
                       const BootLoadInformation* load) {
  uint16_t flags = pb_be16_load(seg + kSegmentFlags);
  uint32_t pages = Get(seg, kSegmentLength) / kTablePageSize;
  auto* array = reinterpret_cast<uint32_t*>(uintptr_t(Get(seg, kSegmentRegion)));
  if (!array) return MemoryAllocationFailed;  // not counted first
  uint32_t* backing_pages =
      physical ? reinterpret_cast<uint32_t*>(uintptr_t(Get(physical, kSegmentRegion))) : nullptr;
  if (physical && !backing_pages) return MemoryRegionIsMapped;
  for (uint32_t i = 0; i < pages; i++) {
    Object page = 0;
    Error e = SplitFront(region, kTablePageSize, &page);
    if (e != Success) return e;
    array[i] = page;
    Object backing = 0;
    if (physical) {
      if (!backing_pages[i]) {
        // A page the loader fills (at boot every physical page exists).
        backing_pages[i] = AllocateKernelPage();
        if (!backing_pages[i]) {
          DebugMessage("Not enough memory for load");
          return MemoryPoolExhausted;
        }
        if ((e = FillNewPage(backing_pages[i], physical, i, load)) != Success) return e;
      }
      backing = backing_pages[i];
      if (flags & kSegmentCopyToRam) {
        if (flags & kSegmentZero) return CopyToRAMAndZeroAreIncompatible;
        if ((e = CopyPage(backing, &backing)) != Success) return e;
      }
    } else {
      if (flags & kSegmentCopyToRam) return CopyToRAMHasNoPhysicalSegmentToCopy;
      if (s.Virtual() && (flags & kSegmentZero)) {
        backing = AllocateKernelPage();
        if (!backing) return MemoryPoolExhausted;
      }
    }
    if (backing && s.Virtual() && (e = MapWithPages(s.SpaceObject(), page, backing)) != Success)
      return e;
    if (flags & kSegmentZero) {
      e = FillRegion(backing ? backing : page);
      if (e != Success) return e;
    }
    KickEvery16(i);
  }
  return Success;
}

Error LoadSegment(const BootTable& t, const TableView& v, const SpaceView& s, uint32_t g,
                  Object* region, const BootLoadInformation* load = nullptr) {
  uint8_t* seg = s.Segment(g);
  uint16_t flags = pb_be16_load(seg + kSegmentFlags);
  uint32_t attributes = Get(seg, kSegmentAttributes), address = Get(seg, kSegmentAddress),
           length = Get(seg, kSegmentLength), physical_number = Get(seg, kSegmentPhysical);
  if (!*region) return SegmentIsNotInAnyMemoryRegion;
  uint32_t first = 0, last = 0;
  Error e = GetMemoryRegionAddresses(*region, &first, &last);
  if (e != Success) return e;
  if (first > address || address > last) return SegmentIsNotInAnyMemoryRegion;
  if (length == 0) return ZeroLengthMemoryRegionIsIllegal;
  if (address > first) {
    Object gap = 0;
    if ((e = SplitFront(region, address - first, &gap)) != Success) return e;
    CloseObject(gap);
  }
  Object piece = 0;
  if ((e = SplitFront(region, length, &piece)) != Success) return e;
  if (attributes && (e = SetMemoryRegionAttributes(piece, attributes, 0)) != Success) return e;

  uint8_t* physical = nullptr;
  if (physical_number != kNoSegment) {
    if (s.Flags == kSpacePhysical) return PhysicalSegmentNumberMustBeMinusOneOnAPhysicalSegment;
    SpaceView kernel;
    if ((e = ViewSpace(t, v, 0, &kernel)) != Success) return e;
    if (physical_number >= kernel.NumSegments) return IllegalSegmentNumber;
    physical = kernel.Segment(physical_number);
    if (Get(physical, kSegmentLength) != length) return SegmentLengthsDiffer;
    if ((pb_be16_load(physical + kSegmentFlags) ^ flags) & kSegmentPaged)
      return SegmentsMustBothBePagedOrBothNotPaged;
  }
  if (flags & kSegmentPaged) {
    Object rest = piece;
    e = LoadPagedSegment(s, seg, &rest, physical, load);
    if (rest) CloseObject(rest);
    return e;
  }
  if (flags & kSegmentCopyToRam) return CopyToRAMIllegalInNonPagedSegments;
  Put(seg, kSegmentRegion, piece);
  if (physical) {
    Object backing = Get(physical, kSegmentRegion);
    if (!IsMemoryRegion(backing)) return MemoryRegionIsMapped;
    if ((e = MapWithPages(s.SpaceObject(), piece, backing)) != Success) return e;
  } else if (s.Virtual() && (flags & kSegmentZero)) {
    return VirtualZeroPageIllegalInNonPagedSegments;
  }
  if (flags & kSegmentZero) return FillRegion(piece);
  return Success;
}

Error LoadPhysicalSpaces(const BootTable& t, const TableView& v) {
  uint32_t count = 0, kernel_index = 0;
  const MemoryMapEntry* map = BSP_GetMemoryMap ? BSP_GetMemoryMap(&count, &kernel_index) : nullptr;
  if (!map) count = 0;
  BootTableStartupInfo info = StartupInfo();
  uint32_t e = 0, index = info.FirstSystemRegionIndex;
  auto system = [&](uint32_t i) { return (map[i].Flags & kMemoryMapKindBits) == 0; };
  auto advance = [&] {
    if (system(e)) index++;
    e++;
  };
  for (uint32_t p = 0; p < v.NumSpaces; p++) {
    SpaceView s;
    Error error = ViewSpace(t, v, p, &s);
    if (error != Success) return error;
    if (s.Flags != kSpacePhysical) break;
    while (e < count && map[e].PhysicalSpace < p) advance();
    if (e == count) return IllegalPhysicalSpaceNumber;
    if (map[e].PhysicalSpace > p) return PhysicalSpaceNumbersAreNotContiguousFromZero;
    Put(s.Record, kSpaceObject, p == 0 ? KernelSpaceObject() : HandleAt(index));
    for (uint32_t g = 0; g < s.NumSegments; g++) {
      uint32_t address = Get(s.Segment(g), kSegmentAddress);
      while (e < count && map[e].PhysicalSpace == p && map[e].Last < address) advance();
      if (e == count || map[e].PhysicalSpace != p) return SegmentAddressNotAvailable;
      if (map[e].First > address || !system(e)) return SegmentIsNotInAnyMemoryRegion;
      Object region = HandleAt(index);
      if (!IsMemoryRegion(region)) return SegmentIsNotInAnyMemoryRegion;
      if ((error = LoadSegment(t, v, s, g, &region)) != Success) return error;
      KickEvery16(g);
    }
  }
  return Success;
}

// A relocatable module (AddressSpace Flags 8): the loader's object loader places the file that
// the image holds at the KernelSpace segment behind the record's first backed segment into
// the kernel heap; its tasks start at their entries moved by the module's base and carry the
// offsets of its blocks.  Nothing else of the record is built: it has no objects.
Error PlaceModule(const BootTable& t, const TableView& v, const SpaceView& s,
                  const BootLoadInformation* load) {
  if (!&LoadRelocatableObject || !load || !load->SegmentImage) return KernelCallNotImplemented;
  if (s.NumObjects != 0 || s.Placement()) return IllegalObjectNumber;
  SpaceView kernel;
  Error e = ViewSpace(t, v, 0, &kernel);
  if (e != Success) return e;
  uint32_t backing = kNoSegment;
  for (uint32_t g = 0; g < s.NumSegments && backing == kNoSegment; g++)
    backing = Get(s.Segment(g), kSegmentPhysical);
  if (backing == kNoSegment) return IllegalSegmentNumber;
  if (backing >= kernel.NumSegments) return IllegalSegmentNumber;
  uint32_t length = 0;
  const uint8_t* image =
      load->SegmentImage(load->Context, Get(kernel.Segment(backing), kSegmentAddress), &length);
  if (!image) return SegmentIsNotInAnyMemoryRegion;
  auto* placed = static_cast<ModulePlacement*>(calloc(1, sizeof(ModulePlacement)));
  if (!placed) return MemoryAllocationFailed;
  uint32_t entry = 0;
  if (LoadRelocatableObject(image, length, &entry, placed->Offsets, placed->Blocks,
                            &placed->OwnLibrary) != 0) {
    free(placed);
    return Failure;
  }
  // From here the unload finds the blocks through the record, whatever fails next.
  Put(s.Record, kSpaceReserved, uint32_t(uintptr_t(placed)));
  const uint32_t base = uint32_t(placed->Offsets[0]);
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    uint8_t* r = v.Task(k);
    if (Get(r, kTaskSpace) != s.Number) continue;
    Put(r, kTaskEntry, Get(r, kTaskEntry) + base);
    Put(r, kTaskSecondaryEntry, base);
    Put(r, kTaskActivity, uint32_t(placed->Offsets[1]));
  }
  return Success;
}

}  // namespace

Error LoadAddressSpace(const BootTable& t, uint32_t number, const BootLoadInformation* load) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  SpaceView s;
  if ((e = ViewSpace(t, v, number, &s)) != Success) return e;
  if (s.Flags == kSpacePhysical) return IllegalPhysicalSpaceNumber;
  if (s.Flags & kSpaceRelocatable) return PlaceModule(t, v, s, load);
  Object page = AllocateKernelPage();
  if (!page) return MemoryPoolExhausted;
  Object space = 0, whole = 0;
  if ((e = CreateVirtualAddressSpace(page, &space, &whole)) != Success) return e;
  Put(s.Record, kSpaceObject, space);
  for (uint32_t g = 0; g < s.NumSegments; g++) {
    if ((e = LoadSegment(t, v, s, g, &whole, load)) != Success) return e;
    KickEvery16(g);
  }
  // Record 2 naming a KernelSpace segment: its pages become the space's free pages.
  if (s.NumObjects >= 2 && Get(s.ObjectRecord(2), kObjectKind) == kKindMemoryRegion &&
      Get(s.ObjectRecord(2), kObjectArgA) == 0) {
    SpaceView kernel;
    if ((e = ViewSpace(t, v, 0, &kernel)) != Success) return e;
    uint32_t b = Get(s.ObjectRecord(2), kObjectArgB);
    if (b >= kernel.NumSegments) return IllegalSegmentNumber;
    uint8_t* seg = kernel.Segment(b);
    if ((pb_be16_load(seg + kSegmentFlags) & kSegmentPaged) && load) {
      // A downloaded image's KernelSpace is paged: the space's free pages are fresh pages of
      // the kernel's, one for each page of the segment.
      uint32_t length = Get(seg, kSegmentLength);
      if (length % kTablePageSize) return IllegalLength;
      for (uint32_t i = 0; i < length / kTablePageSize; i++) {
        if ((e = GivePageTo(space)) != Success) return e;
        KickEvery16(i);
      }
      if (whole) CloseObject(whole);
      return Success;
    }
    if (pb_be16_load(seg + kSegmentFlags) & kSegmentPaged) return IllegalSegmentNumber;
    Object region = Get(seg, kSegmentRegion);
    if (!IsMemoryRegion(region)) return SegmentIsNotInAnyMemoryRegion;
    uint32_t length = Get(seg, kSegmentLength);
    if (length % kTablePageSize) return IllegalLength;
    for (uint32_t i = 0; i < length / kTablePageSize; i++) {
      Object free_page = 0;
      if ((e = SplitFront(&region, kTablePageSize, &free_page)) != Success) return e;
      if ((e = ReturnMemoryRegionToAddressSpace(space, free_page)) != Success) return e;
      KickEvery16(i);
    }
    if (region) CloseObject(region);
    Put(seg, kSegmentRegion, 0);
  }
  if (whole) CloseObject(whole);
  return Success;
}

Error LoadAddressSpaces(const BootTable& t, const BootLoadInformation* load) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  if (!load && (e = LoadPhysicalSpaces(t, v)) != Success) return e;
  for (uint32_t n = 0; n < v.NumSpaces; n++) {
    SpaceView s;
    if ((e = ViewSpace(t, v, n, &s)) != Success) return e;
    if (s.Flags == kSpacePhysical) continue;
    if ((e = LoadAddressSpace(t, n, load)) != Success) return e;
  }
  return Success;
}

Error MapSharedLibraries(const BootTable& t, const BootTable& p) {
  TableView tv, pv;
  Error e = ViewTable(t, &tv);
  if (e == Success) e = ViewTable(p, &pv);
  if (e != Success) return e;
  for (uint32_t i = 0; i < tv.NumLibraries; i++) {
    const uint8_t* lib = tv.Libraries + i * kLibrarySize;
    if (Get(lib, kLibraryPhysical) != kNoSegment) continue;
    const char* name = String(t, Get(lib, kLibraryName));
    if (!name) return OutsideTable("name of shared library", i);
    const uint8_t* match = nullptr;
    for (uint32_t j = 0; j < pv.NumLibraries && !match; j++) {
      const uint8_t* candidate = pv.Libraries + j * kLibrarySize;
      const char* other = String(p, Get(candidate, kLibraryName));
      if (other && !strcmp(name, other) &&
          Get(candidate, kLibraryVersion) == Get(lib, kLibraryVersion) &&
          Get(candidate, kLibraryPhysical) != kNoSegment)
        match = candidate;
    }
    if (!match) {
      Print("No physical library exists to match Shared Library %d, could not map.\n", i);
      return Failure;
    }
    SpaceView s, kernel;
    e = ViewSpace(t, tv, Get(lib, kLibrarySpace), &s);
    if (e == Success) e = ViewSpace(p, pv, 0, &kernel);
    if (e == Success && (Get(lib, kLibrarySegment) >= s.NumSegments ||
                         Get(match, kLibraryPhysical) >= kernel.NumSegments))
      e = IllegalSegmentNumber;
    if (e == Success)
      e = MapWithPages(s.SpaceObject(), Get(s.Segment(Get(lib, kLibrarySegment)), kSegmentRegion),
                       Get(kernel.Segment(Get(match, kLibraryPhysical)), kSegmentRegion));
    if (e != Success) {
      Print("Cannot map Shared Library %d.\n", i);
      return e;
    }
  }
  return Success;
}
