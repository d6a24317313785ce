// The shell's object listings (kernel_shell.h): the filter, one object's line and the listing
// of an AddressSpace's table, as "lo", "la", "lA", "lc" and "oi" print them.
#include <stddef.h>

#include "kernel/activities/activity.h"
#include "kernel/activities/semaphore.h"
#include "kernel/clocks/clock.h"
#include "kernel/devices/iodevice.h"
#include "kernel/memory/memory_region.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/error.h"
#include "kernel_services/debug_agent/agent_operations.h"
#include "kernel_services/shell/kernel_shell.h"
#include "kernel_services/shell/shell_text.h"

namespace {

// Turns kernel objects into lines of text for the shell. PrintObjectListing walks the
// AddressSpaces and their tables, ObjectShown applies the filter, and DescribeObject prints what
// passes, adding a task's activities beneath it. References to other objects are resolved by
// searching the tables, so that a holder in another AddressSpace can be named. The text is built
// in the one shared buffer Line, so a line has to be printed before the next is begun, and the
// code is not reentrant.
constexpr uint32_t kLine = kShellLineBytes;
char Line[kLine];

void Add(const char* text) { AppendToLine(Line, text, kLine); }
void AddN(const char* text, uint32_t n) { AppendPartToLine(Line, text, n, kLine); }
void AddDecimal(int64_t value) { AppendDecimalToLine(Line, value, 0, kLine); }

// Gives the single filter bit an object counts under. The class is read only after the null and
// error-bit tests, and a class without a bit of its own falls in with the useless objects.
uint32_t ClassBit(const KernelObject* o) {
  if (!o->Class || (o->StateFlags & kObjectStateErrorBits)) return kFilterUseless;
  switch (ClassIdOf(o)) {
    case kClassIODevice: return kFilterIODevice;
    case kClassClock: return kFilterClock;
    case kClassActivity: return kFilterActivity;
    case kClassConnection: return kFilterConnection;
    case kClassMemoryRegion: return kFilterMemoryRegion;
    case kClassAddressSpace: return kFilterAddressSpace;
    case kClassTask: return kFilterTask;
    case kClassLink: return kFilterLink;
    case kClassSemaphore: return kFilterSemaphore;
    default: return kFilterUseless;
  }
}

// The visitor returns false to end the walk early. The list may be a ring or end in null: the loop
// stops on reaching the first space again or on a null link.
template <typename Visit>
void ForEachSpace(Visit visit) {
  AddressSpaceRecord* first = AllAddressSpaces;
  AddressSpaceRecord* s = first;
  if (!s) return;
  do {
    if (!visit(s)) return;
    s = s->AllSpacesNext;
  } while (s && s != first);
}

// The AddressSpace whose table holds the object (0 when none does).
AddressSpaceRecord* HoldingSpace(const KernelObject* o) {
  if (!o) return nullptr;
  AddressSpaceRecord* found = nullptr;
  ForEachSpace([&](AddressSpaceRecord* s) {
    // The same index exists in many tables, so the pointer decides: an object with index 5 belongs
    // to the space whose slot 5 holds this very object. Index 0 matches no table.
    if (o->Index && o->Index <= s->TableSize && LookupObjectIndex(s, o->Index) == o) found = s;
    return !found;
  });
  return found;
}

// " in AddressSpace " and the name, for an object of another AddressSpace.
void AddElsewhere(AddressSpaceRecord* here, const KernelObject* o) {
  // Adds nothing when the object is null, is in no table, or is held by the space being listed.
  AddressSpaceRecord* there = HoldingSpace(o);
  if (!there || there == here) return;
  Add(" in AddressSpace ");
  uint32_t n;
  const char* name = AddressSpaceName(there, &n);
  AddN(name, n);
}

}  // namespace

// An activity records only the address of the queue it waits in. The object is found by comparing
// that address with the Waiters field of the objects in every table, so a call may scan them all.
// Null means no queue is recorded or no table object owns it.
KernelObject* WaitedObject(const KernelObject* activity) {
  uint32_t queue = activity->ClassWords[kActivityQueueWord];
  if (!queue) return nullptr;
  KernelObject* found = nullptr;
  ForEachSpace([&](AddressSpaceRecord* s) {
    for (uint32_t i = 1; i <= s->TableSize && !found; i++) {
      KernelObject* o = LookupObjectIndex(s, i);
      if (o && o->Class && uint32_t(uintptr_t(&o->Waiters)) == queue) found = o;
    }
    return !found;
  });
  return found;
}

namespace {

void AddActivityState(AddressSpaceRecord* here, const KernelObject* a) {
  Add(" P=");
  AddDecimal(ActivityPriority(a));
  Add(",");
  Error status = ActivityStatus(a);
  KernelObject* on = WaitedObject(a);
  // The order of the tests matters: the running flag wins over any status, and the two statuses
  // win over the plain waiting flag.
  if (a->StateFlags & kActivityRunning) {
    Add(" Running");
  } else if (status == WaitingForReceive || status == WaitingForSend) {
    // The words cross over: status WaitingForReceive is shown as Waiting-Send, and WaitingForSend
    // as Waiting-Receive.
    Add(status == WaitingForReceive ? " Waiting-Send" : " Waiting-Receive");
    if (on) {
      Add(" on Object ");
      AddDecimal(on->Index);
      AddElsewhere(here, on);
    } else {
      Add(" Unknown");
    }
  } else if (a->StateFlags & kActivityWaiting) {
    // Waiting with neither status: a queue that leads to an object is shown as a receive on it,
    // otherwise there is nothing to name and the line says WaitingForever.
    Add(on ? " Waiting-Receive" : " WaitingForever");
    if (on) {
      Add(" on Object ");
      AddDecimal(on->Index);
      AddElsewhere(here, on);
    }
  } else {
    Add((a->StateFlags & kActivityNotify) ? " InterruptPending" : " MessagePending");
  }
}

void AddTaskName(const TaskRecord* t) {
  uint32_t n;
  const char* name = ShownTaskName(t, &n);
  AddN(name, n);
}

// A task's activities under the heading, one line each: interrupt (notify) ones or the others.
void PrintActivities(AddressSpaceRecord* space, const TaskRecord* task, bool notify,
                     ShellPrint print) {
  bool heading = false;
  for (uint32_t i = 1; i <= space->TableSize; i++) {
    KernelObject* a = LookupObjectIndex(space, i);
    if (!a || !IsClass(a, kClassActivity) || ActivityTask(a) != task) continue;
    if (((a->StateFlags & kActivityNotify) != 0) != notify) continue;
    // The heading waits for the first match, so a task without activities of this kind prints
    // nothing at all.
    if (!heading) {
      print(notify ? "  Interrupt Activities: " : "  Other Activities: ");
      heading = true;
    }
    Line[0] = 0;
    Add("   ");
    AddDecimal(i);
    AddActivityState(space, a);
    print(Line);
  }
}

}  // namespace

bool ObjectShown(const KernelObject* object, const ObjectListFilter& filter) {
  uint32_t bit = ClassBit(object);
  // A link is judged by the class of its target, so excluding tasks also hides links to tasks.
  // Excluding links is tested first, while the bit still says link.
  if (bit == kFilterLink) {
    if (filter.Exclude & kFilterLink) return false;
    const KernelObject* target = LinkTarget(object);
    if (target) bit = ClassBit(target);
  }
  // A nonzero Include settles the answer alone; Exclude is then not consulted, apart from the link
  // test above.
  if (filter.Include) return (bit & filter.Include) != 0;
  if (filter.Exclude) return (bit & filter.Exclude) == 0;
  return true;
}

void DescribeObject(AddressSpaceRecord* space, uint32_t index, const KernelObject* o,
                    ShellPrint print) {
  Line[0] = 0;
  AddDecimal(index);
  if (!o->Class || (o->StateFlags & kObjectStateErrorBits)) {
    Add(" Object is useless/being closed");
    print(Line);
    return;
  }
  switch (ClassIdOf(o)) {
    case kClassLink: {
      const KernelObject* target = LinkTarget(o);
      Add(" Link to Object ");
      AddDecimal(target ? target->Index : 0);
      AddElsewhere(space, target);
      break;
    }
    case kClassConnection: {
      const KernelObject* peer = ConnectionPeer(o);
      Add(" Connection to Object ");
      AddDecimal(peer ? peer->Index : 0);
      AddElsewhere(space, peer);
      break;
    }
    case kClassMemoryRegion:
      Add(" MemoryRegion from 0x");
      AppendHexToLine(Line, RegionFirst(o), 8, kLine);
      Add(" to 0x");
      AppendHexToLine(Line, RegionLast(o), 8, kLine);
      break;
    case kClassSemaphore: {
      uint32_t kind = o->ClassWords[kSemaphoreKindWord];
      uint32_t ceiling = o->ClassWords[kSemaphoreCeilingWord];
      // For a semaphore that is not counting, the ceiling picks the name: 0 gives Binary
      // Semaphore, while 200 gives Highest Locker Semaphore, P=200.
      if (kind == kCountingSemaphore) {
        Add(" Counting Semaphore");
      } else if (ceiling == 0) {
        Add(" Binary Semaphore");
      } else {
        Add(" Highest Locker Semaphore, P=");
        AddDecimal(ceiling);
      }
      Add(" value=");
      // The count word is unsigned, so the cast restores its sign: 0xFFFFFFFF prints as -1 and not
      // as 4294967295.
      AddDecimal(int32_t(o->ClassWords[kSemaphoreCountWord]));
      // The owner word is read as a task pointer only for a lock semaphore.
      const TaskRecord* owner = kind == kLockSemaphore
                                    ? ClassPointer<TaskRecord>(o, kSemaphoreOwnerWord)
                                    : nullptr;
      if (owner) {
        Add(" owned by ");
        AddTaskName(owner);
      }
      break;
    }
    case kClassTask: {
      const TaskRecord* t = TaskOfObject(o);
      Add(" Task ");
      if (t) AddTaskName(t);
      // The task's line must go out before PrintActivities reuses Line. For the same reason this
      // case returns, since the print after the switch would repeat the last line built.
      print(Line);
      if (t && t->Space) {
        PrintActivities(t->Space, t, true, print);
        PrintActivities(t->Space, t, false, print);
      }
      return;
    }
    case kClassClock: {
      const ClockDriver* d = ClassPointer<ClockDriver>(o, kClockDriverWord);
      Add(" Clock ");
      if (d && d->Name) AddN(d->Name, d->NameLength);
      break;
    }
    case kClassIODevice: {
      const IODeviceRecord* r = ClassPointer<IODeviceRecord>(o, kIODeviceRecordWord);
      // A device object without a record has no name to show and is listed as universal.
      if (!r) {
        Add(" Universal IODevice");
      } else {
        Add(" IODevice ");
        if (r->Name) AddN(r->Name, r->NameLength);
      }
      break;
    }
    case kClassAddressSpace: {
      Add(" AddressSpace ");
      uint32_t n;
      const char* name = AddressSpaceName(SpaceOfObject(o), &n);
      AddN(name, n);
      break;
    }
    case kClassActivity:
      Add(" Activity");
      AddActivityState(space, o);
      break;
    default:
      Add(" Object is useless/being closed");
      break;
  }
  print(Line);
}

// A null space has two meanings, told apart by named: with named set the lookup failed and an
// error is printed, without it all spaces are listed.
void PrintObjectListing(AddressSpaceRecord* space, bool named, ShellPrint print) {
  print("");
  if (named && !space) {
    print("invalid AddressSpace.");
    return;
  }
  ForEachSpace([&](AddressSpaceRecord* s) {
    // Spaces without tasks are passed over, even one asked for by name; returning true keeps the
    // walk going.
    if ((space && s != space) || !s->Tasks) return true;
    Line[0] = 0;
    Add("Objects for ");
    uint32_t n;
    const char* name = AddressSpaceName(s, &n);
    AddN(name, n);
    Add(" (0x");
    AppendHexToLine(Line, AgentSpaceId(s), 8, kLine);
    Add(")");
    print(Line);
    for (uint32_t i = 1; i <= s->TableSize; i++) {
      KernelObject* o = LookupObjectIndex(s, i);
      // Empty slots are skipped, and the index printed is the slot's number in this space's table.
      if (o && ObjectShown(o, ShellObjectFilter)) DescribeObject(s, i, o, print);
    }
    return true;
  });
  print("");
}
