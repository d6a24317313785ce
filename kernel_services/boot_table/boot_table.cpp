// InstallBootTable and the routines around it: the checked views of a table, the count that
// sizes KernelSpace's object table, the reserved KernelSpace indices and the boundary of the
// loadable image in the memory map.
#include "kernel_services/boot_table/boot_table.h"

#include <stdlib.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_internal.h"
#include "oslib/diagnostics/diagnostics.h"
#include "kernel/hooks/console_hooks.h"

namespace bt = boot_table;
using bt::Get;
using bt::Put;

BootTableStartupInfo BootTableStartup;


namespace boot_table {

void Print(const char* format, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (KernelPrintf) KernelPrintf(format, a, b, c, d);
}

void DebugMessage(const char* text) {
  if (DiscardDebugMessage) DiscardDebugMessage(text);
}

Error OutsideTable(const char* what, uint32_t number) {
  Print("Boot table: %s %d does not lie in the table.\n", uint32_t(uintptr_t(what)), number);
  return IllegalAddress;
}

Error ViewTable(const BootTable& t, TableView* v) {
  if (!t.Memory || t.Size < kHeaderSize) return OutsideTable("header", 0);
  const uint8_t* h = t.Memory;
  v->NumSpaces = Get(h, kNumAddressSpaces);
  v->NumTasks = Get(h, kNumTasks);
  v->NumLibraries = Get(h, kNumSharedLibraries);
  v->Spaces = Records(t, Get(h, kAddressSpaces), v->NumSpaces, kSpaceSize);
  v->Tasks = Records(t, Get(h, kTasks), v->NumTasks, kTaskSize);
  v->Libraries = Records(t, Get(h, kSharedLibraries), v->NumLibraries, kLibrarySize);
  if (v->NumSpaces && !v->Spaces) return OutsideTable("AddressSpace array of", v->NumSpaces);
  if (v->NumTasks && !v->Tasks) return OutsideTable("task array of", v->NumTasks);
  if (v->NumLibraries && !v->Libraries)
    return OutsideTable("shared-library array of", v->NumLibraries);
  return Success;
}

Error ViewSpace(const BootTable& t, const TableView& v, uint32_t number, SpaceView* s) {
  if (number >= v.NumSpaces) return IllegalAddressSpaceNumber;
  s->Record = v.Spaces + number * kSpaceSize;
  s->Number = number;
  s->Flags = Get(s->Record, kSpaceFlags);
  s->NumSegments = Get(s->Record, kSpaceNumSegments);
  s->NumObjects = Get(s->Record, kSpaceNumObjects);
  s->TableSize = Get(s->Record, kSpaceObjectTableSize);
  s->Segments = Records(t, Get(s->Record, kSpaceSegments), s->NumSegments, kSegmentSize);
  s->Objects = Records(t, Get(s->Record, kSpaceObjects), s->NumObjects, kObjectSize);
  if (s->NumSegments && !s->Segments) return OutsideTable("segment array of AddressSpace", number);
  if (s->NumObjects && !s->Objects) return OutsideTable("object array of AddressSpace", number);
  return Success;
}

Object KernelSpaceObject() { return Object(uintptr_t(KernelSpace->Object)); }

uint32_t KernelTableSize() {
  uint32_t size = 0;
  GetObjectTableSize(KernelSpaceObject(), &size);
  return size;
}

KernelObject* KernelSlot(uint32_t index) { return ObjectFromIndex(index); }

Object HandleAt(uint32_t index) {
  KernelObject* o = KernelSlot(index);
  return o && o->Class ? Object(uintptr_t(o)) : 0;
}

BootTableStartupInfo StartupInfo() {
  BootTableStartupInfo s = BootTableStartup;
  uint32_t size = KernelTableSize();
  if (!s.InitialKernelObjects) {
    // Without start-up's count, every index in use before the table belongs to start-up.
    for (uint32_t i = 1; i <= size; i++)
      if (HandleAt(i)) s.InitialKernelObjects = i;
  }
  if (!s.FirstSystemRegionIndex) s.FirstSystemRegionIndex = 2;
  if (!s.FirstIODeviceIndex) {
    s.IODeviceCount = 0;
    for (uint32_t i = 1; i <= size; i++) {
      KernelObject* o = KernelSlot(i);
      if (!o || !IsClass(o, kClassIODevice)) continue;
      if (!s.FirstIODeviceIndex) s.FirstIODeviceIndex = i;
      s.IODeviceCount++;
    }
    if (!s.FirstIODeviceIndex) s.FirstIODeviceIndex = s.InitialKernelObjects + 1;
  }
  return s;
}

Error GivePageTo(Object space) {
  Object page = AllocateKernelPage();
  if (!page) return MemoryPoolExhausted;
  return ReturnMemoryRegionToAddressSpace(space, page);
}

Error SetTableSizeWithPages(Object space, uint32_t size) {
  // Each page the table asks for comes from the kernel's pages; the bound keeps a source that
  // cannot help from being asked forever.
  for (uint32_t attempt = 0; attempt < 4096; attempt++) {
    Error e = SetObjectTableSize(space, size);
    if (e != NotEnoughPagesOnAddressSpaceFreeList) return e;
    e = GivePageTo(space);
    if (e != Success) return e == MemoryPoolExhausted ? e : MemoryPoolExhausted;
  }
  return MemoryPoolExhausted;
}

Error EmptyIndex(Object space, uint32_t index) {
  Error e = BeginCloseObject(space, index, 0);
  if (e == ObjectIsNotInUse) return Success;  // already unused
  if (e != Success) return e;
  return EndCloseObject(space, index, 0, nullptr);
}

Error MoveToIndex(Object space, uint32_t index, Object object, bool as_link) {
  if (!as_link) return MoveObjectToIndex(space, index, object);
  Object link = 0;
  Error e = CreateLink(KernelSpaceObject(), object, &link);
  if (e != Success) return e;
  e = MoveObjectToIndex(space, index, link);
  if (e != Success) CloseObject(link);
  return e;
}

}  // namespace boot_table

using namespace boot_table;

BootTable ImageBootTable() {
  return {BootTableSection, uint32_t(uintptr_t(BootTableSection)),
          uint32_t(BootTableSectionEnd - BootTableSection)};
}

Error CountBootTableObjects(const BootTable& t, uint32_t* count) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  uint32_t n = *count;
  for (uint32_t a = 0; a < v.NumSpaces; a++) {
    SpaceView s;
    if ((e = ViewSpace(t, v, a, &s)) != Success) return e;
    if (s.Flags != kSpacePhysical) n += 2;
    for (uint32_t g = 0; g < s.NumSegments; g++) {
      uint8_t* seg = s.Segment(g);
      n++;
      uint16_t flags = pb_be16_load(seg + kSegmentFlags);
      if (!(flags & kSegmentPaged)) continue;
      uint32_t address = Get(seg, kSegmentAddress), length = Get(seg, kSegmentLength);
      if (address % kTablePageSize) return NotAlignedOnAPageBoundary;
      if (length % kTablePageSize || length == 0) return IllegalLength;
      uint32_t pages = length / kTablePageSize;
      bool twice = (flags & kSegmentCopyToRam) ||
                   ((flags & kSegmentZero) && Get(seg, kSegmentPhysical) == kNoSegment);
      n += twice ? 2 * pages : pages;
      if (!Get(seg, kSegmentRegion)) {
        // One word per page, 8-byte aligned (the heap's blocks are), all unused.
        void* array = calloc(pages, sizeof(uint32_t));
        if (!array) return MemoryAllocationFailed;
        Put(seg, kSegmentRegion, uint32_t(uintptr_t(array)));
      }
      KickEvery16(g);
    }
    n += s.NumObjects;
  }
  n += 2 * v.NumTasks;
  *count = n;
  return Success;
}

Error InstallBootTableFrom(const BootTable& t) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  BootTableStartupInfo info = StartupInfo();
  uint32_t count = info.FirstIODeviceIndex + info.IODeviceCount + 11;
  if (v.NumSpaces == 0) return Success;
  if ((e = CountBootTableObjects(t, &count)) != Success) return e;
  // Never below what the table holds already: start-up's objects stay where they are.
  uint32_t size = KernelTableSize();
  if ((e = SetTableSizeWithPages(KernelSpaceObject(), count > size ? count : size)) != Success)
    return e;

  SpaceView kernel;
  if ((e = ViewSpace(t, v, 0, &kernel)) != Success) return e;
  if (kernel.Flags != kSpacePhysical) return IllegalPhysicalSpaceNumber;
  for (uint32_t i = 1; i <= kernel.NumObjects; i++) {
    KickEvery16(i);
    if (Get(kernel.ObjectRecord(i), kObjectKind) == kKindReserved) continue;
    uint32_t reserved = info.InitialKernelObjects;
    if (i <= reserved) {
      Print("Error: Objects 1 through %d are reserved by the system.\n", reserved, 0, 0, 0);
      Print("       Weldrun specified object %d cannot be created.\n", i, 0, 0, 0);
      Print("       Increase the InitialKernelObjects keyword in the .bsp file \n", 0, 0, 0, 0);
      Print("       to %d and the ObjectIndex %d specified in the .int file.\n", reserved + 1, i,
            0, 0);
      return ObjectIndexIsInUse;
    }
    // A placeholder holds the index until the record's own object takes it.
    Object link = 0;
    if ((e = CreateLink(KernelSpaceObject(), KernelSpaceObject(), &link)) != Success) return e;
    if ((e = MoveObjectToIndex(KernelSpaceObject(), i, link)) != Success) {
      CloseObject(link);
      return e;
    }
  }
  if ((e = LoadAddressSpaces(t, nullptr)) != Success) return e;
  if ((e = MapSharedLibraries(t, t)) != Success) return e;
  if ((e = CreateBootTasks(t, -1)) != Success) return e;
  if ((e = InstallBootTableObjects(t)) != Success) return e;
  if ((e = AssignTaskObjectIndexes(t, -1)) != Success) return e;
  return StartBootTasks(t, -1);
}

Error InstallBootTable() { return InstallBootTableFrom(ImageBootTable()); }

void SetBootImageBoundary(MemoryMapEntry* entry, MemoryMapEntry* next) {
  BootTable t = ImageBootTable();
  if (!entry || t.Size < kHeaderSize) return;
  uint32_t start = Get(t.Memory, kImageStart), size = Get(t.Memory, kImageSize);
  if (!size) return;
  uint64_t end = (uint64_t(start) + size + kTablePageSize - 1) & ~uint64_t(kTablePageSize - 1);
  // Only a boundary inside the entry can split it.
  if (end == 0 || end > 0xFFFFFFFFull || end - 1 < entry->First || end - 1 >= entry->Last) return;
  uint32_t last = entry->Last;
  entry->Last = uint32_t(end - 1);
  if (next) {
    *next = *entry;
    next->First = uint32_t(end);
    next->Last = last;
  }
}
