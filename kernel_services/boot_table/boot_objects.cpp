// The objects of a boot table, in four passes: the records that Links name are flagged, every
// other record's object is made and placed at its index, the Links are made, and the objects
// Links name take their own indices.
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/calls/kernel_forms.h"
#include "kernel/clocks/clock.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/address_space.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "kernel/tasks/task_info.h"
#include "kernel_services/boot_table/boot_table.h"
#include "kernel_services/boot_table/boot_table_access.h"
#include "kernel_services/boot_table/boot_table_internal.h"
#include "kernel_services/resource_manager/resource_registry.h"
#include "oslib/diagnostics/diagnostics.h"
#include "oslib/tasks/task_data_block.h"
#include "oslib/tasks/tasks.h"
#include "kernel/hooks/service_hooks.h"

// Service hooks: the Resource Manager's connection for an AddressSpace (without the server
// every index 5 gets the closed stand-in) and start-up's clock lookup (without it the boot
// routines search themselves).

using namespace boot_table;

namespace {

constexpr uint32_t kNameRoom = 32;
constexpr uint32_t kResourceManagerIndex = 5;

KernelObject* Slot(Object handle) { return reinterpret_cast<KernelObject*>(uintptr_t(handle)); }

// The KernelSpace object of a class whose name (read by read_name into 32 bytes) equals name,
// in object-index order; 0 when none.
template <typename ReadName>
Object FindKernelObjectByName(ObjectClassId cls, const char* name, ReadName read_name) {
  uint32_t size = KernelTableSize();
  for (uint32_t i = 1; i <= size; i++) {
    KernelObject* o = KernelSlot(i);
    if (!o || !IsClass(o, cls)) continue;
    char text[kNameRoom + 1];
    memset(text, 0, sizeof text);
    if (read_name(Object(uintptr_t(o)), text) != Success) continue;
    if (!strncmp(text, name, kNameRoom)) return Object(uintptr_t(o));
  }
  return 0;
}

Object FindClock(const char* name) {
  if (FindClockByName) return FindClockByName(name);
  return FindKernelObjectByName(kClassClock, name, [](Object o, char* text) {
    return GetClockName(o, uint32_t(uintptr_t(text)), kNameRoom);
  });
}

Object FindDevice(const char* name) {
  return FindKernelObjectByName(kClassIODevice, name, [](Object o, char* text) {
    return ReadIODeviceStatus(o, 0, uint32_t(uintptr_t(text)), kNameRoom);
  });
}

struct Pass {
  const BootTable& t;
  const TableView& v;
};

Error CheckTarget(const Pass& p, const uint8_t* r, SpaceView* target) {
  Error e = ViewSpace(p.t, p.v, Get(r, kObjectArgA), target);
  if (e != Success) return IllegalAddressSpaceNumber;
  uint32_t b = Get(r, kObjectArgB);
  if (b == 0 || b > target->NumObjects) return IllegalObjectNumber;
  return Success;
}

Error MakeConnection(const Pass& p, const SpaceView& s, uint32_t index, uint8_t* r,
                     Object* made) {
  SpaceView peer_space;
  Error e = CheckTarget(p, r, &peer_space);
  if (e != Success) return e;
  uint8_t* peer = peer_space.ObjectRecord(Get(r, kObjectArgB));
  if (Get(peer, kObjectKind) != kKindConnection) return NotAConnection;
  if (Get(peer, kObjectArgA) != s.Number) return NotAConnectionToThisTask;
  if (Get(peer, kObjectArgB) != index) return NotAConnectionToThisObject;
  if (peer == r) return NotAConnectionToThisObject;
  if (!Get(peer, kObjectCreated)) {
    // Each end takes the options its own record names.
    Object mine = 0, theirs = 0;
    if ((e = CreateConnection(KernelSpaceObject(), Get(r, kObjectArgC), Get(peer, kObjectArgC),
                              &mine, &theirs)) != Success)
      return e;
    Put(peer, kObjectCreated, theirs);
    *made = mine;
    return Success;
  }
  // The peer's record made the pair and left this end here.
  if (Get(r, kObjectCreated)) {
    *made = Get(r, kObjectCreated);
    return Success;
  }
  return CreatePeerConnection(KernelSpaceObject(), made, KernelSpaceObject(),
                              IndexOfObject(Slot(Get(peer, kObjectCreated))));
}

Error MakeObject(const Pass& p, const SpaceView& s, uint32_t index, uint8_t* r, Object* made) {
  *made = 0;
  const uint32_t kind = Get(r, kObjectKind), a = Get(r, kObjectArgA), b = Get(r, kObjectArgB),
                 c = Get(r, kObjectArgC);
  Error e = Success;
  switch (kind) {
    case kKindAddressSpace: {
      SpaceView other;
      if (ViewSpace(p.t, p.v, a, &other) != Success || !other.SpaceObject())
        return IllegalAddressSpaceNumber;
      *made = other.SpaceObject();
      return Success;
    }
    case kKindMemoryRegion: {
      SpaceView other;
      if (ViewSpace(p.t, p.v, a, &other) != Success) return IllegalAddressSpaceNumber;
      if (b >= other.NumSegments) return IllegalSegmentNumber;
      uint8_t* seg = other.Segment(b);
      if (pb_be16_load(seg + kSegmentFlags) & kSegmentPaged) {
        if (c >= Get(seg, kSegmentLength) / kTablePageSize) return IllegalPageNumber;
        auto* pages = reinterpret_cast<uint32_t*>(uintptr_t(Get(seg, kSegmentRegion)));
        *made = pages ? pages[c] : 0;
      } else {
        *made = Get(seg, kSegmentRegion);
      }
      return *made ? Success : NULLObjectSpecified;
    }
    case kKindTask:
      if (a >= p.v.NumTasks || !Get(p.v.Task(a), kTaskObject)) return IllegalTaskNumber;
      *made = Get(p.v.Task(a), kTaskObject);
      return Success;
    case kKindConnection:
      return MakeConnection(p, s, index, r, made);
    case kKindActivity: {
      if (a >= p.v.NumTasks || !Get(p.v.Task(a), kTaskObject)) return IllegalTaskNumber;
      Object task = Get(p.v.Task(a), kTaskObject);
      if (c & kActivitySend) return CreateSendActivity(task, made);
      return CreateActivity(task, c & 0xFFFF, c >> 31, b, made);
    }
    case kKindClock: {
      const char* name = String(p.t, a);
      if (!name) return OutsideTable("clock name of object", index);
      Object clock = FindClock(name);
      if (!clock) return strcmp(name, "HighResTimer") ? NotRegistered : Success;
      uint32_t permissions = b;
      if (!permissions && (e = GetClockPermissions(clock, &permissions)) != Success) return e;
      return DuplicateClock(clock, permissions, made);
    }
    case kKindIODevice: {
      const char* name = String(p.t, a);
      if (!name) return OutsideTable("device name of object", index);
      *made = FindDevice(name);
      return *made ? Success : NotRegistered;
    }
    case kKindSemaphore:
      if (a == kSemaphoreCounting) return CreateCountingSemaphore(KernelSpaceObject(), b, made);
      if (a == kSemaphoreBinary) return CreateBinarySemaphore(KernelSpaceObject(), made);
      return CreateHighestLockerSemaphore(KernelSpaceObject(), c, made);
    default:
      return UnknownObjectType;
  }
}

// Index 5 of a space laid out as the standard set: the client end of its own Resource
// Manager pair (whose server end tells the server which AddressSpace asks), or a Semaphore
// left closing so that every call on the index fails.
Error InstallResourceManagerIndex(const BootTable& t, const SpaceView& s) {
  Object space = s.SpaceObject();
  Object end = 0;
  uint32_t classes = s.Virtual() ? uint32_t(kResourceSpaceVirtual) : 0u;
  uint32_t number = s.Number;
  if (t.Downloaded) {
    // A loaded module: the class of loaded modules, and a number of its own.
    uint32_t id = 0;
    GetAddressSpaceUniqueId(space, &id);
    number = kDownloadedRequesterBase + (id & 0x0FFFFFFF);
    classes |= kResourceSpaceModule;
  }
  if (CreateClassedResourceManagerConnection &&
      CreateClassedResourceManagerConnection(number, classes, &end) == Success && end) {
    if (MoveObjectToIndex(space, kResourceManagerIndex, end) == Success) return Success;
    CloseObject(end);
  }
  Object stand_in = 0;
  Error e = CreateCountingSemaphore(KernelSpaceObject(), 0, &stand_in);
  if (e == Success) e = MoveObjectToIndex(space, kResourceManagerIndex, stand_in);
  if (e == Success) e = BeginCloseObject(space, kResourceManagerIndex, 0);
  return e;
}

bool StandardSet(const SpaceView& s) {
  return s.NumObjects >= 5 && Get(s.ObjectRecord(2), kObjectKind) == kKindMemoryRegion &&
         Get(s.ObjectRecord(3), kObjectKind) == kKindClock &&
         Get(s.ObjectRecord(4), kObjectKind) == kKindTask &&
         Get(s.ObjectRecord(5), kObjectKind) == kKindReserved;
}

Error CreatePass(const Pass& p, const SpaceView& s) {
  Object space = s.SpaceObject();
  Error e;
  if (s.NumObjects > s.TableSize && s.Virtual()) return TooManyObjectsInTable;
  if (s.Virtual()) {
    if ((e = SetTableSizeWithPages(space, s.TableSize)) != Success) return e;
    if ((e = MoveToIndex(space, 1, space, true)) != Success) return e;
  } else if (s.NumObjects > KernelTableSize()) {
    return TooManyObjectsInTable;
  }
  for (uint32_t i = 1; i <= s.NumObjects; i++) {
    KickEvery16(i);
    uint8_t* r = s.ObjectRecord(i);
    const uint32_t kind = Get(r, kObjectKind);
    if (kind == kKindReserved || kind == kKindLink) continue;
    if (kind > kKindLast) return UnknownObjectType;
    Object made = 0;
    // Record 2 naming a KernelSpace segment gave the space its free pages: nothing to place.
    bool free_pages = s.Virtual() && i == 2 && kind == kKindMemoryRegion && !Get(r, kObjectArgA);
    if (kind != kKindNone && !free_pages && (e = MakeObject(p, s, i, r, &made)) != Success)
      return e;
    // The index is emptied first; in KernelSpace it holds the placeholder Link.
    if (s.Virtual() || s.Flags == kSpacePhysical) {
      if ((e = EmptyIndex(space, i)) != Success) return e;
    }
    Put(r, kObjectCreated, made);
    if (!made) continue;  // a board without "HighResTimer", or an emptied index
    // An object that Links will name, and a device (which stays KernelSpace's), are reached
    // through a Link of their own; every other object moves to the index.
    bool as_link = Get(r, kObjectLinkTarget) || kind == kKindIODevice;
    AddressSpaceRecord* moved_space = kind == kKindAddressSpace ? SpaceOfObject(Slot(made)) : nullptr;
    TaskRecord* moved_task = kind == kKindTask ? TaskOfObject(Slot(made)) : nullptr;
    if ((e = MoveToIndex(space, i, made, as_link)) != Success) return e;
    if (!as_link) {
      // The object lives at its new slot now; the table follows it.
      if (moved_space) {
        Put(r, kObjectCreated, Object(uintptr_t(moved_space->Object)));
        SpaceView other;
        if (ViewSpace(p.t, p.v, Get(r, kObjectArgA), &other) == Success)
          Put(other.Record, kSpaceObject, Object(uintptr_t(moved_space->Object)));
      }
      if (moved_task) {
        Object now = Object(uintptr_t(moved_task->TaskObject));
        Put(r, kObjectCreated, now);
        Put(p.v.Task(Get(r, kObjectArgA)), kTaskObject, now);
      }
    }
    if (kind == kKindTask && s.Flags == kSpacePhysical && moved_task) {
      // A kernel task's block names the task by the object at this index.  The task may be
      // running already, so its register 14 is read from its record, not through the call
      // (which wants a stopped task).
      if (auto* block = reinterpret_cast<TaskDataBlock*>(uintptr_t(moved_task->Context.R14)))
        block->Task = HandleAt(i);
    }
  }
  if (s.Virtual() && StandardSet(s)) return InstallResourceManagerIndex(p.t, s);
  return Success;
}

// Runs pass on every AddressSpace the table installs here, in table order (a relocatable one
// is the loader's part); the first error ends the walk.
template <typename Step>
Error ForEachInstalledSpace(const BootTable& t, const TableView& v, Step pass) {
  for (uint32_t n = 0; n < v.NumSpaces; n++) {
    SpaceView s;
    Error e = ViewSpace(t, v, n, &s);
    if (e != Success) return e;
    if (s.Flags & kSpaceRelocatable) continue;
    if ((e = pass(s)) != Success) return e;
  }
  return Success;
}

}  // namespace

Error InstallBootTableObjects(const BootTable& t) {
  TableView v;
  Error e = ViewTable(t, &v);
  if (e != Success) return e;
  Pass p{t, v};
  // 1: every record a Link names is flagged, so that pass 2 leaves its object reachable.
  e = ForEachInstalledSpace(t, v, [&](SpaceView& s) -> Error {
    for (uint32_t i = 1; i <= s.NumObjects; i++) {
      KickEvery16(i);
      const uint8_t* r = s.ObjectRecord(i);
      if (Get(r, kObjectKind) != kKindLink) continue;
      SpaceView target;
      Error error = CheckTarget(p, r, &target);
      if (error != Success) return error;
      Put(target.ObjectRecord(Get(r, kObjectArgB)), kObjectLinkTarget, 1);
    }
    return Success;
  });
  if (e != Success) return e;
  // 2: the objects.
  e = ForEachInstalledSpace(t, v, [&](SpaceView& s) { return CreatePass(p, s); });
  if (e != Success) return e;
  // 3: the Links.
  e = ForEachInstalledSpace(t, v, [&](SpaceView& s) -> Error {
    for (uint32_t i = 1; i <= s.NumObjects; i++) {
      KickEvery16(i);
      uint8_t* r = s.ObjectRecord(i);
      if (Get(r, kObjectKind) != kKindLink) continue;
      SpaceView target;
      Error error = CheckTarget(p, r, &target);
      if (error != Success) return error;
      const uint8_t* tr = target.ObjectRecord(Get(r, kObjectArgB));
      Object object = Get(tr, kObjectCreated);
      if (Get(tr, kObjectKind) == kKindAddressSpace) {
        SpaceView named;
        if (ViewSpace(t, v, Get(tr, kObjectArgA), &named) != Success || !named.SpaceObject())
          return IllegalAddressSpaceNumber;
        object = named.SpaceObject();
      }
      if (!object) return NULLObjectSpecified;
      if ((error = EmptyIndex(s.SpaceObject(), i)) != Success) return error;
      if ((error = MoveToIndex(s.SpaceObject(), i, object, true)) != Success) return error;
      Put(r, kObjectCreated, object);
    }
    return Success;
  });
  if (e != Success) return e;
  // 4: the objects Links name move from KernelSpace into their own indices.
  return ForEachInstalledSpace(t, v, [&](SpaceView& s) -> Error {
    for (uint32_t i = 1; i <= s.NumObjects; i++) {
      KickEvery16(i);
      uint8_t* r = s.ObjectRecord(i);
      uint32_t kind = Get(r, kObjectKind);
      if (!Get(r, kObjectLinkTarget) || kind == kKindAddressSpace || kind == kKindTask ||
          kind == kKindIODevice || !Get(r, kObjectCreated))
        continue;
      Error error = EmptyIndex(s.SpaceObject(), i);
      if (error != Success) return error;
      if ((error = MoveObjectToIndex(s.SpaceObject(), i, Get(r, kObjectCreated))) != Success)
        return error;
      Put(r, kObjectCreated, i);
      if (kind != kKindMemoryRegion) continue;
      SpaceView other;
      if (ViewSpace(t, v, Get(r, kObjectArgA), &other) != Success ||
          Get(r, kObjectArgB) >= other.NumSegments)
        continue;
      uint8_t* seg = other.Segment(Get(r, kObjectArgB));
      if (pb_be16_load(seg + kSegmentFlags) & kSegmentPaged) {
        auto* pages = reinterpret_cast<uint32_t*>(uintptr_t(Get(seg, kSegmentRegion)));
        if (pages) pages[Get(r, kObjectArgC)] = i;
      } else {
        Put(seg, kSegmentRegion, i);
      }
    }
    return Success;
  });
}
