// Taking a loaded image apart again: its tasks halted and closed, its AddressSpaces closed
// with everything they held handed back to KernelSpace, its pages returned, and the records
// of loaded images.
#include <stdlib.h>
#include <string.h>

#include "kernel/calls/kernel_forms.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_format.h"
#include "kernel_services/loader/loader.h"
#include "kernel_services/loader/loader_internal.h"
#include "oslib/calls/library_calls.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/tasks.h"

using namespace boot_table;

namespace {

bool Passes(int32_t filter, uint32_t space) { return filter < 0 || uint32_t(filter) == space; }

// Whether a handle the install wrote still names an object of KernelSpace's own table: one it
// moved into an AddressSpace is that space's now (its close takes care of it), and a page
// entry may hold the space's index instead of a handle.
bool KernelHandle(uint32_t handle) {
  if (handle < 0x10000) return false;
  auto* object = reinterpret_cast<KernelObject*>(uintptr_t(handle));
  return ObjectFromIndex(IndexOfObject(object)) == object && object->Class;
}

// Forgets every handle of the spaces of the filter (and of their tasks) that is not
// KernelSpace's, before any space is closed: what a close frees is never named again.
void KeepKernelHandles(const BootTable& t, const TableView& v, int32_t filter) {
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    uint8_t* r = v.Task(k);
    if (Passes(filter, Get(r, kTaskSpace)) && !KernelHandle(Get(r, kTaskObject)))
      Put(r, kTaskObject, 0);
  }
  for (uint32_t n = 0; n < v.NumSpaces; n++) {
    SpaceView s;
    if (ViewSpace(t, v, n, &s) != Success || (n != 0 && !Passes(filter, n))) continue;
    for (uint32_t g = 0; g < s.NumSegments; g++) {
      uint8_t* seg = s.Segment(g);
      uint32_t held = Get(seg, kSegmentRegion);
      if (!held) continue;
      if (!(pb_be16_load(seg + kSegmentFlags) & kSegmentPaged)) {
        if (!KernelHandle(held)) Put(seg, kSegmentRegion, 0);
        continue;
      }
      auto* pages = reinterpret_cast<uint32_t*>(uintptr_t(held));
      const uint32_t count = Get(seg, kSegmentLength) / kTablePageSize;
      for (uint32_t i = 0; i < count; i++)
        if (pages[i] && !KernelHandle(pages[i])) pages[i] = 0;
    }
  }
}

// Halts the tasks of the filter and gives their weight quota back to the donor.
void HaltTasks(const TableView& v, int32_t filter) {
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    uint8_t* r = v.Task(k);
    Object task = Get(r, kTaskObject);
    if (!task || !Passes(filter, Get(r, kTaskSpace))) continue;
    HaltTask(task);
    uint32_t maximum = 0, weight = 0;
    if (GetTaskMaximumPriorityAndWeight(task, &maximum, &weight) == Success)
      SetTaskMaximumPriorityAndWeight(task, LibraryInitialTask, maximum, 0);
  }
}

// Closes a space and takes back what it held: pages and regions go back to KernelSpace,
// anything else handed out is closed.
Error CloseAddressSpaceReclaiming(Object space) {
  const uint32_t index = IndexOfObject(space);
  Error e = BeginCloseObject(OwnAddressSpace(), index, 0);
  if (e != Success) return e;
  for (uint32_t bound = 0; bound < 1u << 20; bound++) {
    Object out = 0;
    e = EndCloseObject(OwnAddressSpace(), index, 1, &out);
    if (e == Preempted) continue;
    if (e != ObjectRecovered) return e;
    if (!out) continue;
    auto* object = reinterpret_cast<KernelObject*>(uintptr_t(out));
    if (IsClass(object, kClassMemoryRegion)) {
      UnmapMemoryRegion(out);
      if (FreeMemoryRegionPages(out) != Success) CloseObject(out);
    } else {
      CloseObject(out);
    }
  }
  return Failure;
}

// Closes a relocatable module's task with its heap stack.  A module with its own library
// never took a task slot of ours: the block's slot words are cleared first.
void CloseModuleTask(Object task, bool own_library) {
  if (own_library) {
    if (TaskDataBlock* block = GetTaskDataBlock(task)) memset(&block->Slot, 0, 12);
  }
  CloseTaskWithHeapStack(task);
}

void CloseTasks(const BootTable& t, const TableView& v, int32_t filter) {
  for (uint32_t k = 0; k < v.NumTasks; k++) {
    uint8_t* r = v.Task(k);
    Object task = Get(r, kTaskObject);
    if (!task || !Passes(filter, Get(r, kTaskSpace))) continue;
    SpaceView s;
    if (ViewSpace(t, v, Get(r, kTaskSpace), &s) == Success && (s.Flags & kSpaceRelocatable))
      CloseModuleTask(task, s.Placement() && s.Placement()->OwnLibrary);
    else
      CloseObject(task);
    Put(r, kTaskObject, 0);
  }
}

// A relocatable module's blocks go back to the kernel heap, with its placement record.
void ReleaseModule(const SpaceView& s) {
  ModulePlacement* placed = s.Placement();
  if (!placed) return;
  free(placed->Blocks[0]);
  free(placed->Blocks[1]);
  free(placed);
  Put(s.Record, kSpaceReserved, 0);
}

// The segments' objects of one space: page arrays freed (in KernelSpace each page goes back to
// its free pages), other regions closed.
void ReleaseSegments(const SpaceView& s) {
  for (uint32_t g = 0; g < s.NumSegments; g++) {
    uint8_t* seg = s.Segment(g);
    uint32_t held = Get(seg, kSegmentRegion);
    if (!held) continue;
    if (pb_be16_load(seg + kSegmentFlags) & kSegmentPaged) {
      auto* pages = reinterpret_cast<uint32_t*>(uintptr_t(held));
      const uint32_t count = Get(seg, kSegmentLength) / kTablePageSize;
      for (uint32_t i = 0; i < count; i++) {
        if (!pages[i]) continue;
        if (s.Number == 0) {
          Error e = FreeMemoryRegionPages(pages[i]);
          if (e != Success && e != NULLObjectSpecified)
            LoaderPrint(" Error occurred while reclaiming image memory %x\n", uint32_t(e));
        } else {
          CloseObject(pages[i]);
        }
        pages[i] = 0;
      }
      free(pages);
    } else {
      CloseObject(held);
    }
    Put(seg, kSegmentRegion, 0);
  }
}

Error CloseSpace(const SpaceView& s) {
  Object space = s.SpaceObject();
  if (!space) return Success;
  Put(s.Record, kSpaceObject, 0);
  return CloseAddressSpaceReclaiming(space);
}

}  // namespace

Error UnloadImage(const BootTable& t) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  HaltTasks(v, -1);
  KeepKernelHandles(t, v, -1);
  Error first = Success;
  for (uint32_t n = 1; n < v.NumSpaces; n++) {
    SpaceView s;
    if (ViewSpace(t, v, n, &s) != Success || s.Flags == kSpacePhysical) continue;
    e = CloseSpace(s);
    if (first == Success) first = e;
  }
  CloseTasks(t, v, -1);
  for (uint32_t n = 1; n < v.NumSpaces; n++) {
    SpaceView s;
    if (ViewSpace(t, v, n, &s) == Success && (s.Flags & kSpaceRelocatable)) ReleaseModule(s);
  }
  // Virtual spaces' segments first (their pages are views of KernelSpace's), KernelSpace's
  // pages last.
  for (uint32_t n = v.NumSpaces; n-- > 0;) {
    SpaceView s;
    if (ViewSpace(t, v, n, &s) == Success) ReleaseSegments(s);
  }
  return first;
}

Error UnloadAddressSpace(const BootTable& t, uint32_t number) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  if (number == 1 && v.NumSpaces == 2) return UnloadImage(t);
  SpaceView s;
  if ((e = ViewSpace(t, v, number, &s)) != Success) return e;
  HaltTasks(v, int32_t(number));
  KeepKernelHandles(t, v, int32_t(number));
  e = CloseSpace(s);
  CloseTasks(t, v, int32_t(number));
  if (s.Flags & kSpaceRelocatable) ReleaseModule(s);
  ReleaseSegments(s);
  return e;
}

bool AllAddressSpacesGone(const BootTable& t) {
  TableView v;
  if (ViewTable(t, &v) != Success) return true;
  for (uint32_t n = 1; n < v.NumSpaces; n++) {
    SpaceView s;
    if (ViewSpace(t, v, n, &s) == Success && s.SpaceObject()) return false;
  }
  return true;
}

void LinkLoadedImage(LoadedImage* image) {
  image->Previous = nullptr;
  image->Next = LoadedImages;
  if (LoadedImages) LoadedImages->Previous = image;
  LoadedImages = image;
}

void UnlinkLoadedImage(LoadedImage* image) {
  if (image->Previous) image->Previous->Next = image->Next;
  else if (LoadedImages == image) LoadedImages = image->Next;
  if (image->Next) image->Next->Previous = image->Previous;
  image->Next = image->Previous = nullptr;
}

void RemoveLoadedImage(LoadedImage* image) {
  if (!image) return;
  UnlinkLoadedImage(image);
  if (RelocatableObject* o = image->Relocatable) {
    if (o->Task) {
      CloseModuleTask(o->Task, o->HasOwnStdLibrary);
    } else if (o->Stack) {
      free(o->Stack);
    }
    RelocationHost host{};
    host.Free = [](void*, void* block) { free(block); };
    FreeRelocatedObject(host, &o->Placed);
    free(o);
  }
  if (image->OwnsData) free(image->Data);
  free(image);
}
