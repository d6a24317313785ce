#include "tests/machine/kernel_calls/call_suite.h"

#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_interface.h"
#include "kernel/calls/call_table.h"
#include "kernel/processor/exception_frame.h"
#include "kernel/scheduling/scheduler.h"

namespace {

const SuiteEnvironment* env;
int failures;

void Check(bool ok, const char* what, uint32_t a = 0, uint32_t b = 0) {
  if (!ok) failures++;
  env->Report(ok, what, a, b);
}

// Where the suite keeps the CallBlock in the user space (inside page 0).
constexpr uint32_t kBlock = kUserPage0 + 0x100;
constexpr uint32_t kErrorMarker = 0xeeeeeeee;

MessageBuffer* BlockAt(uint32_t va) { return reinterpret_cast<MessageBuffer*>(UserBytes(va)); }

int32_t Trap(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6 = 0) {
  env->EnterCaller(World.caller);
  int32_t result = SystemCallEntry(r3, r4, r5, r6, 0x1234);
  env->LeaveCaller();
  return result;
}

// A builtin trap: its result reaches the caller through a callback that the main loop runs
// before it picks a task, while the caller is still the current task.
int32_t BuiltinTrap(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6 = 0) {
  env->EnterCaller(World.caller);
  int32_t result = SystemCallEntry(r3, r4, r5, r6, 0x1234);
  RunKernelCallbacks();
  env->LeaveCaller();
  return result;
}

// The entry that receives the Error of a call, by the call's layout.
uint32_t ErrorEntryOf(uint32_t number, const MessageBuffer* block) {
  CallLayout layout;
  ParseCallLayout(CallLayoutOf(FindKernelCall(number), block), &layout);
  return 1 + layout.Entries;
}

// --- The conformance table -------------------------------------------------------------------

struct Expected {
  int32_t trap;
  bool error_written;
  int32_t error;
};

// The answers of the built operations to a block of zeros (no outputs wanted, index 0, object
// 0, length 0).  own: the call is made on the caller's own AddressSpace.
bool BuiltAnswer(uint32_t number, bool own, int32_t* error) {
  struct Row {
    uint32_t number;
    int32_t own, other;
  };
  static const Row rows[] = {
      {0x00, IllegalObjectNumber, IllegalObjectNumber},
      {0x01, NULLObjectSpecified, NULLObjectSpecified},
      {0x02, NULLObjectSpecified, NULLObjectSpecified},
      {0x04, NULLObjectSpecified, MustBeCurrentAddressSpace},
      {0x0f, Success, Success},
      {0x19, Success, Success},
      {0x1a, ObjectIsInUse, ObjectIsInUse},  // size 0 stops at the last entry in use
      {0x54, NULLObjectSpecified, NULLObjectSpecified},
      {0x65, MustNotBeNULL, MustNotBeNULL},
      {0x67, KernelCallNotImplemented, KernelCallNotImplemented},
      {0x71, Success, Success},
      {0x77, IllegalAddressSpaceNumber, IllegalAddressSpaceNumber},
      {0x78, Success, Success},
      {0x7a, IllegalObjectNumber, IllegalObjectNumber},
      {0x7b, Success, Success},
      {0x7c, Success, Success},
      {0x7d, Success, Success},
      {0x7e, IllegalSizeForRead, IllegalSizeForRead},  // size 0
      {0x7f, IllegalSizeForWrite, IllegalSizeForWrite},
      {0x80, Success, Success},
      {0x8f, Success, Success},
      {0x90, Success, Success},
      {0x95, NULLObjectSpecified, MustBeCurrentAddressSpace},
      // Task calls on the caller's own task (scheduling priority 50, maximum 100).
      {0x5a, Success, Success},
      {0x63, Success, Success},
      {0x64, NotSupported, NotSupported},
      {0x6b, Success, Success},  // 0x21 has set the priority to 0
      {0x6c, Success, Success},
      {0x6e, Success, Success},
      {0x8d, NotSupported, NotSupported},
      // Semaphore creation: value 0 and priority 0 (another AddressSpace is refused first).
      {0x55, Success, TaskMustBeCurrentTask},
      {0x5d, Success, MustBeCurrentAddressSpace},
      {0x6d, IllegalPriority, MustBeCurrentAddressSpace},
      // Calls on a counting semaphore of count 0, in number order: nothing to obtain, a
      // release counts 1, and the clear takes it back to 0 for the next case.
      {0x57, ResourceNotAvailable, ResourceNotAvailable},
      {0x58, Success, Success},
      {0x59, Success, Success},
      {0x75, Success, Success},
      // Task calls on the caller's own task with a block of zeros, in number order (the
      // priority and weight call sets both to 0, the halt and exit calls stop the task).
      {0x1d, Success, Success},
      {0x1e, Success, Success},
      {0x1f, MustNotBeNULL, MustNotBeNULL},
      {0x20, Success, Success},
      {0x21, Success, Success},
      {0x22, Success, Success},
      {0x24, Success, Success},
      {0x25, MustNotBeNULL, MustNotBeNULL},
      {0x26, Success, Success},  // length 0
      {0x27, Success, Success},
      {0x28, Success, Success},
      {0x29, IllegalSizeForRead, IllegalSizeForRead},  // size 0
      {0x2a, IllegalSizeForWrite, IllegalSizeForWrite},
      {0x2b, Success, Success},
      {0x2c, Success, Success},
      {0x2d, Success, Success},
      {0x2e, MustNotBeNULL, MustNotBeNULL},
      {0x2f, TaskIsNotStopped, TaskIsNotStopped},  // saved registers of a running task
      {0x30, TaskIsNotStopped, TaskIsNotStopped},
      {0x31, TaskIsNotStopped, TaskIsNotStopped},
      {0x32, TaskIsNotStopped, TaskIsNotStopped},
      {0x33, TaskIsNotStopped, TaskIsNotStopped},
      {0x34, TaskIsNotStopped, TaskIsNotStopped},
      {0x35, TaskIsNotStopped, TaskIsNotStopped},
      {0x36, TaskIsNotStopped, TaskIsNotStopped},
      {0x37, Success, Success},
      {0x38, NoActivityReady, NoActivityReady},
      {0x39, Success, Success},
      {0x3f, Success, Success},
      {0x5b, TaskHasNoName, TaskHasNoName},
      {0x5c, TaskCantHaveAName, TaskCantHaveAName},
      {0x5e, ExecutableFileUnknown, ExecutableFileUnknown},
      {0x5f, TaskCantHaveAnExecutableFile, TaskCantHaveAnExecutableFile},
      {0x60, Success, Success},
      {0x61, Success, Success},
      {0x62, Success, Success},
      {0x68, Success, Success},
      {0x69, Success, Success},
      {0x6f, Success, Success},
      {0x70, MustNotBeNULL, MustNotBeNULL},
      {0x74, IllegalObjectNumber, IllegalObjectNumber},  // the task's activity is not in this table
      {0x84, Success, Success},
      {0x86, Success, Success},
      {0x87, Success, Success},
      {0x88, MustNotBeNULL, MustNotBeNULL},
      {0x89, Success, Success},
      {0x8a, Success, Success},  // no bytes, on the task stopped by 0x87
      {0x8b, Success, Success},
      {0x8c, Success, Success},
      {0x92, Success, Success},
      {0x93, MustNotBeNULL, MustNotBeNULL},
      {0x94, Success, Success},
      {0x9b, Success, Success},
      // Task and Connection creation in an AddressSpace: only one's own may make a Connection.
      {0x18, Success, Success},
      {0x3a, Success, TaskMustBeCurrentTask},
      // Activity calls on an idle Activity, in number order.
      {0x3b, NULLObjectSpecified, NULLObjectSpecified},
      {0x3d, Success, Success},
      {0x3e, Success, Success},  // no fault to turn down: nothing to settle
      {0x40, Success, Success},
      {0x41, Success, Success},
      {0x42, Success, Success},
      {0x66, ActivityNotWaitingForUserError, ActivityNotWaitingForUserError},
      {0x6a, Success, Success},
      {0x85, Success, Success},
      // A page region from the space's spares.
      {0x13, Success, Success},
      // IODevice calls on the universal IODevice, from a virtual AddressSpace.
      {0x4b, CannotCreateUniversalIODeviceFromVirtualAddressSpace,
       CannotCreateUniversalIODeviceFromVirtualAddressSpace},
      {0x4e, OperationNotAllowedOnTheUniversalIODevice, OperationNotAllowedOnTheUniversalIODevice},
      {0x4f, OperationNotAllowedOnTheUniversalIODevice, OperationNotAllowedOnTheUniversalIODevice},
      {0x50, OperationNotAllowedOnTheUniversalIODevice, OperationNotAllowedOnTheUniversalIODevice},
      {0x51, OperationNotAllowedOnTheUniversalIODevice, OperationNotAllowedOnTheUniversalIODevice},
      {0x52, MustNotBeNULL, MustNotBeNULL},
      {0x72, OperationNotAllowedOnTheUniversalIODevice, OperationNotAllowedOnTheUniversalIODevice},
      {0x73, OperationNotAllowedOnTheUniversalIODevice, OperationNotAllowedOnTheUniversalIODevice},
      {0x82, MustNotBeNULL, MustNotBeNULL},
      // MemoryRegion calls on a region that belongs to no AddressSpace.
      {0x05, AddressSpaceIsUseless, AddressSpaceIsUseless},
      {0x07, Success, Success},
      {0x08, MustNotBeNULL, MustNotBeNULL},
      {0x0a, AddressSpaceIsUseless, AddressSpaceIsUseless},
      {0x0b, AddressSpaceIsUseless, AddressSpaceIsUseless},
      {0x0c, AddressSpaceIsUseless, AddressSpaceIsUseless},
      {0x0d, AddressSpaceIsUseless, AddressSpaceIsUseless},
      {0x0e, AddressSpaceIsUseless, AddressSpaceIsUseless},
      {0x14, AddressSpaceIsUseless, AddressSpaceIsUseless},
      {0x81, PageIsWrongSize, PageIsWrongSize},
      {0x10, PageIsWrongSize, PageIsWrongSize},  // not one whole page
      {0x16, Success, Success},                  // nothing is mapped
      {0x17, VirtualMemoryRegionRequired, VirtualMemoryRegionRequired},
      // Clock calls on a Clock without a driver and without permissions.
      {0x43, ObjectIsUseless, ObjectIsUseless},
      {0x44, TheTimeMustNotBeNULL, TheTimeMustNotBeNULL},
      {0x45, InsufficientPermissions, InsufficientPermissions},
      {0x46, InsufficientPermissions, InsufficientPermissions},
      {0x47, InsufficientPermissions, InsufficientPermissions},
      {0x48, Success, Success},
      {0x49, ObjectIsUseless, ObjectIsUseless},
      {0x4a, InsufficientPermissions, InsufficientPermissions},
      {0x53, ObjectIsUseless, ObjectIsUseless},
      {0x79, TheTimeMustNotBeNULL, TheTimeMustNotBeNULL},
      {0x83, InsufficientPermissions, InsufficientPermissions},
      // MemoryRegion calls with fixed answers, which a caller must want.
      {0x09, MustNotBeNULL, MustNotBeNULL},
      {0x8e, MustNotBeNULL, MustNotBeNULL},
  };
  for (const Row& r : rows)
    if (r.number == number) {
      *error = own ? r.own : r.other;
      return true;
    }
  return false;
}

Expected ExpectedAnswer(ObjectClassId cls, uint32_t number, bool own, bool send_only) {
  // Any number on a Connection is a send, which needs the caller's current Activity; this
  // world's task has none.
  if (cls == kClassConnection) return {NotSupported, false, 0};
  if (number >= 0x9e) return {UnknownSystemCall, false, 0};
  const KernelCallRow* row = FindKernelCall(number);
  if (!row || row->Class != cls) return {IncorrectObjectType, false, 0};
  // An Activity that may only send serves AsynchronousSend alone.
  if (send_only && number != 0x3c) return {NotSupported, false, 0};
  // An object named in the block is fetched before the operation runs: 0 names none.
  if (strstr(row->Layout, "oM") || strstr(row->Layout, "oT") || strstr(row->Layout, "oC"))
    return {Success, true, NULLObjectSpecified};
  int32_t error;
  if (BuiltAnswer(number, own, &error)) return {Success, true, error};
  // The mutex calls serve binary semaphores only; the obtain answers as the trap result.
  if (number == 0x96) return {IncorrectObjectType, false, 0};
  if (number == 0x97) return {Success, true, IncorrectObjectType};
  // Every served number has its answer above; one without is reported, never taken as right.
  return {LastError, true, LastError};
}

void ConformanceTable() {
  struct Case {
    uint32_t index;
    ObjectClassId cls;  // the class that serves the call (a Link's target's)
    bool own;
    const char* name;
    bool send_only = false;
  };
  const Case cases[] = {
      {kUserSelf, kClassAddressSpace, true, "AddressSpace (own, through its Link)"},
      {kUserOther, kClassAddressSpace, false, "AddressSpace (another)"},
      {kUserTask, kClassTask, true, "Task"},
      {kUserIODevice, kClassIODevice, true, "IODevice"},
      {kUserClock, kClassClock, true, "Clock"},
      {kUserActivity, kClassActivity, true, "Activity"},
      {kUserActivity, kClassActivity, true, "send-only Activity", true},
      {kUserConnection, kClassConnection, true, "Connection"},
      {kUserRegion, kClassMemoryRegion, true, "MemoryRegion"},
      {kUserSemaphore, kClassSemaphore, true, "Semaphore"},
      {kUserLinkToSemaphore, kClassSemaphore, true, "Link to a Semaphore"},
  };
  for (const Case& c : cases) {
    KernelObject* called = LookupObjectIndex(World.user, c.index);
    if (c.send_only) called->StateFlags |= kActivitySendOnly;
    int bad = 0;
    for (uint32_t number = 0; number <= 0xa0; number++) {
      MessageBuffer* block = BlockAt(kBlock);
      memset(block, 0, kCallBlockBytes);
      block[0].Address = number;
      uint32_t error_entry = number < kFirstUnknownCall && FindKernelCall(number)
                                 ? ErrorEntryOf(number, block)
                                 : 2;
      block[error_entry] = {kBufferLast, kErrorMarker, 0, 0};
      MessageBuffer before[kCallBlockEntries];
      memcpy(before, block, sizeof before);
      int32_t trap = Trap(c.index, kBlock, kTrapExecute);
      Expected want = ExpectedAnswer(c.cls, number, c.own, c.send_only);
      bool ok = trap == want.trap;
      if (want.error_written) {
        ok = ok && int32_t(block[error_entry].Address) == want.error;
      } else {
        ok = ok && memcmp(before, block, sizeof before) == 0;
      }
      if (!ok) {
        bad++;
        Check(false, c.name, number,
              trap == want.trap ? uint32_t(block[error_entry].Address) : uint32_t(trap));
      }
    }
    if (c.send_only) called->StateFlags &= ~kActivitySendOnly;
    Check(bad == 0, c.name);
  }
}

// --- Resolution and state errors -------------------------------------------------------------

int32_t ClockCall(uint32_t handle) {
  MessageBuffer* block = BlockAt(kBlock);
  memset(block, 0, kCallBlockBytes);
  block[0].Address = 0x45;  // GetClockTime
  return Trap(handle, kBlock, kTrapExecute);
}

void StateErrors() {
  Check(ClockCall(0) == NULLObjectSpecified, "object 0 gives 16");
  Check(ClockCall(World.user->TableSize + 1) == IllegalObjectNumber,
        "an index past the table gives 2");
  Object handle;
  KernelObject* clock = AllocateObject(World.user, &handle, ClassRecord(kClassClock));
  Object link_handle;
  KernelObject* link = CreateLinkObject(clock, World.user, &link_handle);
  struct {
    uint32_t flags;
    int32_t answer;
  } const cases[] = {
      {kObjectBeingClosed | kObjectUseless | kObjectBeingMoved | kObjectBeingMovedTo,
       ObjectBeingClosed},
      {kObjectUseless | kObjectBeingMoved | kObjectBeingMovedTo, ObjectIsUseless},
      {kObjectBeingMoved | kObjectBeingMovedTo, ObjectBeingMoved},
      {kObjectBeingMovedTo, ObjectBeingMovedTo},
      {kObjectSendersQueued, Success},
  };
  for (const auto& c : cases) {
    clock->StateFlags = c.flags;
    Check(ClockCall(handle) == c.answer, "state of the object, in order", c.flags,
          uint32_t(ClockCall(handle)));
    Check(ClockCall(link_handle) == c.answer, "state of a Link's target", c.flags);
  }
  clock->StateFlags = kObjectUseless;
  link->StateFlags = kObjectBeingClosed;
  Check(ClockCall(link_handle) == ObjectBeingClosed, "a Link being closed gives 8 first");
  link->StateFlags = 0;
  clock->StateFlags = 0;
  FreeObject(World.user, clock);
  CloseLink(link, nullptr);
  FreeObject(World.user, link);
  Check(ClockCall(handle) == ObjectIsNotInUse, "a free slot gives 5");
}

// --- Object lifecycle ------------------------------------------------------------------------

// A call on the caller's own AddressSpace with up to three value inputs; the answer is the
// Error entry (or the trap result when that is not 0).
int32_t SpaceCall(uint32_t number, uint32_t a = 0, uint32_t b = 0, uint32_t* output = nullptr,
                  uint32_t space = kUserSelf) {
  MessageBuffer* block = BlockAt(kBlock);
  memset(block, 0, kCallBlockBytes);
  block[0].Address = number;
  CallLayout layout;
  ParseCallLayout(FindKernelCall(number)->Layout, &layout);
  uint32_t in = 0, out_entry = 0;
  const uint32_t values[2] = {a, b};
  for (uint32_t i = 0; i < layout.Entries; i++) {
    MessageBuffer& e = block[1 + i];
    switch (layout.Kind[i]) {
      case 'W': e.Address = output ? 1 : 0; break;
      case 'O': e = {kBufferObjectByHandle, space, 0, 0}; break;
      case 'v': e.Address = in < 2 ? values[in] : 0; in++; break;
      case 'B': case 'V':
        if (!out_entry) out_entry = 1 + i;
        if (output) e.Address = *output;
        break;
    }
  }
  int32_t trap = Trap(space, kBlock, kTrapExecute);
  if (output && out_entry) *output = block[out_entry].Address;
  if (trap != Success) return trap;
  return int32_t(block[1 + layout.Entries].Address);
}

uint32_t NewLink(uint32_t target) {
  uint32_t link = 0;
  SpaceCall(0x04, target, 0, &link);
  return link;
}

int32_t Close(uint32_t index) {
  int32_t e = SpaceCall(0x54, index, 0);
  return e != Success ? e : SpaceCall(0x00, index, 0);
}

void Lifecycle() {
  // The conformance table left the table with every entry in use (its shrink to 0 stopped at
  // the last one), so new objects extend it and freed ones are the only free entries.
  uint32_t a = NewLink(kUserClock), b = NewLink(kUserClock), c = NewLink(kUserClock);
  Check(a && b == a + 1 && c == b + 1, "new Links take new indices in order", a, c);
  Check(Close(b) == Success && Close(c) == Success && Close(a) == Success,
        "three Links closed in the order b, c, a");
  uint32_t x = NewLink(kUserClock), y = NewLink(kUserClock), z = NewLink(kUserClock);
  Check(x == b && y == c && z == a, "freed indices are reused first-freed first", x, z);

  // Two-step close.
  Check(SpaceCall(0x00, kUserClock, 0) == Success && ClockCall(kUserClock) == Success,
        "EndCloseObject without BeginCloseObject changes nothing");
  Check(SpaceCall(0x54, x, 0) == Success, "BeginCloseObject");
  Check(ClockCall(x) == ObjectBeingClosed, "a handle being closed gives 8");
  Check(SpaceCall(0x54, x, 0) == ObjectBeingClosed, "BeginCloseObject twice gives 8");
  Check(SpaceCall(0x00, x, 0) == Success && ClockCall(x) == ObjectIsNotInUse,
        "EndCloseObject frees the slot");
  Check(SpaceCall(0x54, kUserIODevice, 1) == ObjectIsAResource,
        "a resource refuses a close that refuses resources");

  // A Link whose target has been closed is useless.
  Object scratch;
  KernelObject* target = AllocateObject(World.user, &scratch, ClassRecord(kClassClock));
  uint32_t l1 = NewLink(scratch), l2 = NewLink(scratch);
  Check(ClockCall(l1) == Success, "a Link reaches its target");
  Check(Close(scratch) == Success, "the target closes");
  Check(ClockCall(l1) == ObjectIsUseless && ClockCall(l2) == ObjectIsUseless,
        "its Links give 9 ObjectIsUseless, not 5");
  (void)target;

  // An object named inside the block, fetched for the class the call expects (here the
  // MemoryRegion of ReturnMemoryRegionToAddressSpace): its Error, and the operation not run.
  struct {
    uint32_t handle;
    int32_t error;
    const char* what;
  } const fetches[] = {
      {0, NULLObjectSpecified, "an object input of 0 gives 16"},
      {World.user->TableSize + 1, IllegalObjectNumber, "one past the table gives 2"},
      {kUserConnection, GotAConnection, "a Connection gives 95"},
      {kUserClock, IncorrectObjectType, "another class gives 12"},
      {kUserLinkToSemaphore, IncorrectObjectType, "a Link's target of another class gives 12"},
      {l2, ObjectIsUseless, "a Link whose target was closed gives 9"},
      {scratch, ObjectIsNotInUse, "a free slot gives 5"},
  };
  for (const auto& f : fetches) {
    MessageBuffer* b = BlockAt(kBlock);
    memset(b, 0, kCallBlockBytes);
    b[0].Address = 0x12;  // O oM
    b[1] = {kBufferObjectByHandle, kUserSelf, 0, 0};
    b[2] = {kBufferObjectByHandle | kBufferLastInput, f.handle, 0, 0};
    b[3] = {kBufferLast, kErrorMarker, 0, 0};
    int32_t t = Trap(kUserSelf, kBlock, kTrapExecute);
    Check(t == Success && int32_t(b[3].Address) == f.error, f.what, uint32_t(t), b[3].Address);
  }
  // Useless alone does not stop the first close step.
  Check(Close(l1) == Success && Close(l2) == Success, "useless Links close");

  // A move between AddressSpaces, cut short by a reschedule after each Link it carries over
  // and repeated with the same block: the same destination slot, one slot only.
  Object source_handle;
  KernelObject* source = AllocateObject(World.other, &source_handle, ClassRecord(kClassSemaphore));
  source->ClassWords[3] = 0x5e3a;
  KernelObject* links[3];
  for (KernelObject*& l : links) l = CreateLinkObject(source, World.other, nullptr);
  uint32_t unused_before = 0;
  SpaceCall(0x80, 0, 0, &unused_before);
  MessageBuffer* block = BlockAt(kBlock);
  memset(block, 0, kCallBlockBytes);
  block[0].Address = 0x01;  // TakeObjectFromAddressSpace: W O v >o
  block[1].Address = 1;
  block[2] = {kBufferObjectByHandle, kUserOther, 0, 0};
  block[3].Address = source_handle;
  block[4].Flags = kBufferObjectMoved;
  block[5].Flags = kBufferLast;
  int attempts = 0;
  int32_t trap;
  uint32_t destination = 0;
  bool same_destination = true;
  do {
    RescheduleTestCountdown = 1;
    trap = Trap(kUserOther, kBlock, kTrapExecute);
    attempts++;
    if (attempts == 1) destination = block[4].Address;
    same_destination = same_destination && block[4].Address == destination;
  } while (trap == Preempted && attempts < 10);
  RescheduleTestCountdown = 0;
  Check(trap == Success && block[5].Address == Success, "the repeated move finishes",
        uint32_t(trap), block[5].Address);
  Check(attempts == 4, "one attempt per Link carried over, and a last one", uint32_t(attempts));
  Check(same_destination && destination == unused_before,
        "every attempt keeps the destination slot it took first", destination, unused_before);
  uint32_t unused_after = 0;
  SpaceCall(0x80, 0, 0, &unused_after);
  Check(unused_after != destination && LookupObjectIndex(World.user, unused_after)->Class == nullptr,
        "no second destination slot was taken", unused_after);
  KernelObject* moved = LookupObjectIndex(World.user, destination);
  bool retargeted = true;
  for (KernelObject* l : links) retargeted = retargeted && LinkTarget(l) == moved;
  Check(moved && IsClass(moved, kClassSemaphore) && moved->ClassWords[3] == 0x5e3a && retargeted,
        "the object and its Links live in the caller's table now");
  Check(source->Class == nullptr, "the source slot is free");

  // A progress word that names no slot of the destination.
  memset(block, 0, kCallBlockBytes);
  block[0].Address = 0x01;
  block[1].Address = 1;
  block[2] = {kBufferObjectByHandle, kUserOther, 0, 0};
  block[3].Address = source_handle;
  block[4] = {kBufferObjectMoved, 77, 0, 0};
  block[5] = {kBufferLast, kErrorMarker, 0, 0};
  trap = Trap(kUserOther, kBlock, kTrapExecute);
  Check(trap == Success && block[5].Address == NotRestartable, "a bad progress word gives 98",
        uint32_t(trap), block[5].Address);

  // MoveObjectToIndex: an object of the caller to a chosen free index of another AddressSpace,
  // cut short after each Link and repeated: the repeat meets its own destination in progress.
  SetObjectTableSizeOf(World.other, World.other->TableSize + 2);
  const uint32_t chosen = World.other->TableSize;
  Object mover_handle;
  KernelObject* mover = AllocateObject(World.user, &mover_handle, ClassRecord(kClassSemaphore));
  mover->ClassWords[3] = 0x77;
  KernelObject* mover_links[2];
  for (KernelObject*& l : mover_links) l = CreateLinkObject(mover, World.user, nullptr);
  Check(SpaceCall(0x02, chosen + 1, mover_handle, nullptr, kUserOther) == IllegalObjectNumber,
        "an index past the target table gives 2");
  Check(SpaceCall(0x02, 1, mover_handle, nullptr, kUserOther) == ObjectIndexIsInUse,
        "an index in use gives 7");
  attempts = 0;
  do {
    RescheduleTestCountdown = 1;
    trap = SpaceCall(0x02, chosen, mover_handle, nullptr, kUserOther);
    attempts++;
  } while (trap == Preempted && attempts < 10);
  RescheduleTestCountdown = 0;
  KernelObject* placed = LookupObjectIndex(World.other, chosen);
  bool followed = true;
  for (KernelObject* l : mover_links) followed = followed && LinkTarget(l) == placed;
  Check(trap == Success && attempts == 3 && IsClass(placed, kClassSemaphore) &&
            placed->ClassWords[3] == 0x77 && !(placed->StateFlags & kObjectStateErrorBits) &&
            followed && mover->Class == nullptr,
        "the repeated move finishes at the chosen index", uint32_t(trap), uint32_t(attempts));
  Check(SpaceCall(0x02, chosen, mover_handle, nullptr, kUserOther) == ObjectIndexIsInUse,
        "once finished, the index is simply in use");
  // An AddressSpace object may not go into its own AddressSpace.
  Check(SpaceCall(0x02, chosen - 1, kUserOther, nullptr, kUserOther) ==
                CannotDisconnectAddressSpaceFromKernelSpace &&
            LookupObjectIndex(World.other, chosen - 1)->Class == nullptr &&
            IsClass(LookupObjectIndex(World.user, kUserOther), kClassAddressSpace),
        "an AddressSpace moved into itself gives 214, nothing changed");
}

// --- CallBlocks across pages and long copies -------------------------------------------------

void WriteBlock(uint8_t* (*bytes)(uint32_t), uint32_t va, const MessageBuffer* entries,
                uint32_t count) {
  const uint8_t* from = reinterpret_cast<const uint8_t*>(entries);
  for (uint32_t i = 0; i < count * sizeof(MessageBuffer); i++) *bytes(va + i) = from[i];
}

void ReadBlock(uint32_t va, MessageBuffer* entries, uint32_t count) {
  uint8_t* to = reinterpret_cast<uint8_t*>(entries);
  for (uint32_t i = 0; i < count * sizeof(MessageBuffer); i++) to[i] = *UserBytes(va + i);
}

void BlocksAndCopies() {
  // GetObjectTableSize, with its Error entry on the page after the one holding entry 0.
  const MessageBuffer call[5] = {{0, 0x19, 0, 0},
                                 {0, 1, 0, 0},
                                 {kBufferObjectByHandle | kBufferLastInput, kUserSelf, 0, 0},
                                 {0, 0, 0, 0},
                                 {kBufferLast, kErrorMarker, 0, 0}};
  uint32_t straddling = kUserPage1 - 64;
  WriteBlock(UserBytes, straddling, call, 5);
  int32_t trap = Trap(kUserSelf, straddling, kTrapExecute);
  MessageBuffer out[5];
  ReadBlock(straddling, out, 5);
  Check(trap == Success && out[4].Address == Success && out[3].Address == World.user->TableSize,
        "a CallBlock across a page boundary is copied in and back", out[4].Address,
        out[3].Address);
  WriteBlock(UserBytes, kBlock, call, 5);
  trap = Trap(kUserSelf, kBlock, kTrapExecute);
  ReadBlock(kBlock, out, 5);
  Check(trap == Success && out[4].Address == Success && out[3].Address == World.user->TableSize,
        "the same call inside one page");

  const MessageBuffer nop[3] = {{0, 0x63, 0, 0},
                                {kBufferObjectByHandle | kBufferLastInput, kUserTask, 0, 0},
                                {kBufferLast, kErrorMarker, 0, 0}};
  uint8_t* ro = UserBytes(kUserReadOnly);
  memcpy(ro, nop, sizeof nop);
  Check(Trap(kUserTask, kUserReadOnly, kTrapExecute) == InsufficientPermissions,
        "a read-only CallBlock fails its translation, even without outputs");
  Check(Trap(kUserTask, kUserUnmapped - 64, kTrapExecute) == AddressFault,
        "a CallBlock running into an unmapped page gives AddressFault");

  // GetPhysicalAddress: a range inside a page, and one that runs on into a page that does not
  // follow it physically.
  struct {
    uint32_t address, length;
    int32_t error;
    bool physical;
  } const ranges[] = {{kUserPage0 + 0x10, 0x100, Success, true},
                      {kUserPage1 - 8, 16, LengthTooLarge, false},
                      {kUserUnmapped - 8, 16, AddressFault, false}};
  for (const auto& r : ranges) {
    MessageBuffer* b = BlockAt(kBlock);
    memset(b, 0, kCallBlockBytes);
    b[0].Address = 0x65;  // W O v v >v v
    b[1].Address = 1;
    b[2] = {kBufferObjectByHandle, kUserSelf, 0, 0};
    b[3].Address = r.address;
    b[4].Address = r.length;
    b[5].Address = 0x5555;
    b[7] = {kBufferLast, kErrorMarker, 0, 0};
    trap = Trap(kUserSelf, kBlock, kTrapExecute);
    uint32_t want = r.physical ? uint32_t(uintptr_t(UserBytes(r.address))) : 0;
    Check(trap == Success && int32_t(b[7].Address) == r.error && b[5].Address == want,
          "GetPhysicalAddress of a range", b[7].Address, b[5].Address);
  }

  // WriteAddressSpaceMemory of 1000 bytes from 8 bytes before a page end: one piece per
  // attempt when a reschedule is due after each, resuming at the first byte not copied.
  const uint32_t source = kUserPage1 - 8, destination = kUserPage0 + 0x800, length = 1000;
  for (uint32_t i = 0; i < length; i++) *UserBytes(source + i) = uint8_t(i * 7 + 3);
  memset(UserBytes(destination), 0, length);
  MessageBuffer* block = BlockAt(kBlock);
  memset(block, 0, kCallBlockBytes);
  block[0].Address = 0x7d;  // O v d
  block[1] = {kBufferObjectByHandle, kUserSelf, 0, 0};
  block[2] = {0, destination, 0, 0};
  block[3] = {kBufferData | kBufferLastInput, source, length, 0};
  block[4].Flags = kBufferLast;
  const uint32_t pieces[] = {8, 136, 264, 392, 520, 648, 776, 904};
  bool in_pieces = true;
  uint32_t attempt = 0;
  do {
    RescheduleTestCountdown = 1;
    trap = Trap(kUserSelf, kBlock, kTrapExecute);
    uint32_t done = length - block[3].Length;
    if (trap == Preempted) {
      in_pieces = in_pieces && attempt < 8 && done == pieces[attempt] &&
                  block[2].Address == destination + done && block[3].Address == source + done;
      attempt++;
    }
  } while (trap == Preempted && attempt < 20);
  RescheduleTestCountdown = 0;
  Check(in_pieces && attempt == 8, "the copy moves 8, 128, ... bytes and resumes where it stopped",
        attempt, length - block[3].Length);
  Check(trap == Success && block[4].Address == Success && block[3].Length == 0,
        "and finishes with the last piece", uint32_t(trap), block[4].Address);
  bool arrived = true;
  for (uint32_t i = 0; i < length; i++)
    arrived = arrived && *UserBytes(destination + i) == uint8_t(i * 7 + 3);
  Check(arrived, "every byte arrived");
}

// --- Task memory values ----------------------------------------------------------------------

// ReadTaskMemoryValue (0x29) or WriteTaskMemoryValue (0x2a) on the calling task, which lives
// in the user space; the answer is the Error entry (or the trap result when that is not 0).
int32_t TaskValueCall(bool write, uint32_t address, uint32_t size, uint32_t* value) {
  MessageBuffer* block = BlockAt(kBlock);
  memset(block, 0, kCallBlockBytes);
  MessageBuffer* e = block + 1;
  block[0].Address = write ? 0x2a : 0x29;
  if (!write) *e++ = {0, 1, 0, 0};  // the value is wanted
  *e++ = {kBufferObjectByHandle, kUserTask, 0, 0};
  *e++ = {0, address, 0, 0};
  *e++ = {0, size, 0, 0};
  MessageBuffer* out = e++;
  if (write) out->Address = *value;
  int32_t trap = Trap(kUserTask, kBlock, kTrapExecute);
  if (trap != Success) return trap;
  if (!write && e->Address == Success) *value = out->Address;
  return int32_t(e->Address);
}

void TaskMemoryValues() {
  const uint32_t at = kUserPage1 + 0x200;
  uint8_t* bytes = UserBytes(at);
  for (uint32_t i = 0; i < 8; i++) bytes[i] = uint8_t(0x10 + i);
  struct Case {
    const char* what;
    bool write;
    uint32_t address, size, value;
    int32_t answer;
    uint32_t read;  // the value read, or the word at `at` after a write
  } const cases[] = {
      {"ReadTaskMemoryValue reads a word of the task's space", false, at, 4, 0, Success,
       0x13121110},
      {"and a halfword", false, at + 6, 2, 0, Success, 0x1716},
      {"WriteTaskMemoryValue writes one byte", true, at + 1, 1, 0xab, Success, 0x1312ab10},
      {"a misaligned value is refused (126)", false, at + 2, 4, 0,
       ImplementationDependentAlignmentRestriction, 0},
      {"an unmapped address answers AddressFault", false, kUserUnmapped, 4, 0, AddressFault, 0},
      {"a write to a read-only page answers 68", true, kUserReadOnly, 4, 1,
       InsufficientPermissions, 0},
      {"a size of 3 is refused for a read (66)", false, at, 3, 0, IllegalSizeForRead, 0},
      {"and for a write (67)", true, at, 3, 0, IllegalSizeForWrite, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = c.write ? c.value : 0x77;
    int32_t answer = TaskValueCall(c.write, c.address, c.size, &value);
    uint32_t seen = c.write ? *reinterpret_cast<uint32_t*>(bytes) : value;
    bool ok = answer == c.answer && (c.answer != Success || seen == c.read) &&
              (c.answer == Success || c.write || value == 0x77);
    Check(ok, c.what, uint32_t(answer), seen);
  }
}

// --- Builtin calls ---------------------------------------------------------------------------

void Builtins() {
  Check(IsBuiltinCode(0x00020005) && !IsBuiltinCode(0x00080005) && !IsBuiltinCode(5),
        "the builtin form");
  World.caller->Context.Frame.Cr = 0;
  Check(BuiltinTrap(0x00020005, 2, 0) == 0, "the close of a standard stream is answered at once");
  Check(World.caller->Context.Frame.R3 == 0 && (World.caller->Context.Frame.Cr & kCrEqual),
        "its result reaches the caller with CR0.EQ set");
  Check(Trap(0x00080005, kBlock, kTrapExecute) == IllegalObjectNumber,
        "0x00080005 is an object call on index 0x80005");
  MessageBuffer* block = BlockAt(kBlock);
  memset(block, 0, kCallBlockBytes);
  block[0].Address = 0x3d;  // GetActivityStatus on index 5, the Activity
  Check(Trap(0x00000005, kBlock, kTrapExecute) == Success &&
            block[2].Address == uint32_t(GetActivityStatus(LookupObjectIndex(World.user, 5))),
        "0x00000005 is an object call on index 5");

  const char text[] = "hello, console";
  const uint32_t at = kUserPage1 - 6;
  for (uint32_t i = 0; i < sizeof text - 1; i++) *UserBytes(at + i) = uint8_t(text[i]);
  ConsoleCapturedLength = 0;
  Check(BuiltinTrap(kBuiltinWrite, kConsoleDescriptor, at, sizeof text - 1) == int32_t(sizeof text - 1),
        "a console write takes every byte");
  Check(ConsoleCapturedLength == sizeof text - 1 &&
            memcmp(ConsoleCaptured, text, sizeof text - 1) == 0,
        "across the page boundary, in order");
  Check(World.caller->Context.Frame.R3 == sizeof text - 1 &&
            (World.caller->Context.Frame.Cr & kCrEqual),
        "the count reaches the caller");
  ConsoleCapturedLength = 0;
  Check(BuiltinTrap(kBuiltinWrite, kConsoleSinkDescriptor, at, 5) == 5 && ConsoleCapturedLength == 0,
        "the sink descriptor consumes without output");
  Check(BuiltinTrap(kBuiltinWrite, 1, at, 5) == 5 && ConsoleCapturedLength == 5,
        "descriptor 1 goes to the console while no debugger is attached");

  ConsoleCapturedLength = 0;
  for (uint32_t i = 0; i < 4; i++) *UserBytes(kUserUnmapped - 4 + i) = 'x';
  Check(BuiltinTrap(kBuiltinWrite, kConsoleDescriptor, kUserUnmapped - 4, 10) == -1 &&
            ConsoleCapturedLength == 4,
        "a byte that cannot be read ends the write; the ones before it went out");
  Check(World.caller->Context.Frame.R3 == uint32_t(kErrnoBadAddress) &&
            !(World.caller->Context.Frame.Cr & kCrEqual),
        "the caller gets errno 14 with CR0.EQ cleared");

  // A long write stops at a due reschedule with the bytes taken so far; the writer goes on
  // with the rest.
  const uint32_t long_at = kUserPage1 - 8, long_length = 300;
  for (uint32_t i = 0; i < long_length; i++) *UserBytes(long_at + i) = uint8_t('a' + i % 26);
  ConsoleCapturedLength = 0;
  uint32_t kicks = env->WatchdogKicks ? env->WatchdogKicks() : 0;
  RescheduleTestCountdown = 2;
  int32_t first = BuiltinTrap(kBuiltinWrite, kConsoleDescriptor, long_at, long_length);
  RescheduleTestCountdown = 0;
  Check(first == 136 && ConsoleCapturedLength == 136,
        "a long console write ends after its pieces when a reschedule is due", uint32_t(first));
  int32_t rest = BuiltinTrap(kBuiltinWrite, kConsoleDescriptor, long_at + uint32_t(first),
                      long_length - uint32_t(first));
  // Pieces of 8 and 128 bytes, then 128 and 36: one watchdog restart after each.
  if (env->WatchdogKicks)
    Check(env->WatchdogKicks() - kicks == 4, "the console write restarts the watchdog per piece",
          env->WatchdogKicks() - kicks);
  bool all = ConsoleCapturedLength == long_length;
  for (uint32_t i = 0; all && i < long_length; i++)
    all = ConsoleCaptured[i] == char('a' + i % 26);
  Check(rest == int32_t(long_length) - first && all, "the repeat takes the rest",
        uint32_t(rest));

  // Host I/O goes to the debug agent, which these images do not link: every such call fails
  // with the errno of an unsupported operation, never with errno 0 (which the library would
  // take for success).
  struct HostCall {
    const char* what;
    uint32_t code, a1;
  } const host_calls[] = {
      {"a write to a descriptor of the host fails with errno 89", kBuiltinWrite, 3},
      {"the host close of a descriptor above 2 fails with errno 89", kBuiltinClose, 3},
      {"a read from the host fails with errno 89", 0x00030002, 0},
      {"an open on the host fails with errno 89", 0x00030000, at},
  };
  for (const HostCall& c : host_calls) {
    World.caller->Context.Frame.Cr = kCrEqual;
    World.caller->Context.Frame.R3 = 0;
    int32_t value = BuiltinTrap(c.code, c.a1, at, 5);
    Check(value == -1 && World.caller->Context.Frame.R3 == uint32_t(kErrnoNotSupported) &&
              !(World.caller->Context.Frame.Cr & kCrEqual),
          c.what, uint32_t(value), World.caller->Context.Frame.R3);
  }

  // From KernelSpace every trap is a builtin call: here an unknown one, which only the debug
  // agent (not linked) could answer.
  static TaskRecord kernel_caller;
  kernel_caller.Space = KernelSpace;
  kernel_caller.Context.Frame.Cr = kCrEqual;
  env->EnterCaller(&kernel_caller);
  int32_t answer = SystemCallEntry(5, kBlock, kTrapExecute, 0, 0);
  RunKernelCallbacks();
  env->LeaveCaller();
  Check(answer == -1 && kernel_caller.Context.Frame.R3 == uint32_t(kErrnoNotSupported) &&
            !(kernel_caller.Context.Frame.Cr & kCrEqual),
        "a trap from KernelSpace is a builtin call whatever r3 holds", uint32_t(answer),
        kernel_caller.Context.Frame.R3);

  // A KernelSpace caller's console write reads its bytes where they stand, through the guarded
  // read: a buffer outside the memory map fails with errno 14 and the kernel runs on.
  static const char kernel_text[] = "kernel";
  struct KernelWrite {
    const char* what;
    uint32_t buffer;
    int32_t value;
    uint32_t r3, captured;
  } const kernel_writes[] = {
      {"a KernelSpace console write takes its bytes", uint32_t(uintptr_t(kernel_text)), 6, 6, 6},
      {"a KernelSpace console write outside the memory map fails with errno 14",
       kOutsideMemoryMap, -1, uint32_t(kErrnoBadAddress), 0},
  };
  // Kernel code that calls the builtin path as a function (its C library) gets the answer
  // back and leaves every task's registers alone: nothing completes into the current task.
  ConsoleCapturedLength = 0;
  kernel_caller.Context.Frame.R3 = 0x5a5a5a5a;
  kernel_caller.Context.Frame.Cr = 0;
  env->EnterCaller(&kernel_caller);
  int32_t direct = DirectBuiltinCall(kBuiltinWrite, kConsoleDescriptor,
                                     uint32_t(uintptr_t(kernel_text)), 6);
  RunKernelCallbacks();
  env->LeaveCaller();
  Check(direct == 6 && BuiltinCallResult.Errno == 0 && ConsoleCapturedLength == 6 &&
            kernel_caller.Context.Frame.R3 == 0x5a5a5a5a && kernel_caller.Context.Frame.Cr == 0,
        "a direct builtin call answers and completes into no task's registers", uint32_t(direct),
        kernel_caller.Context.Frame.R3);
  for (const KernelWrite& w : kernel_writes) {
    ConsoleCapturedLength = 0;
    kernel_caller.Context.Frame.R3 = 0;
    env->EnterCaller(&kernel_caller);
    int32_t value = SystemCallEntry(kBuiltinWrite, kConsoleDescriptor, w.buffer, 6, 0);
    RunKernelCallbacks();
    env->LeaveCaller();
    Check(value == w.value && kernel_caller.Context.Frame.R3 == w.r3 &&
              ConsoleCapturedLength == w.captured &&
              !memcmp(ConsoleCaptured, kernel_text, w.captured) &&
              bool(kernel_caller.Context.Frame.Cr & kCrEqual) == (w.value >= 0),
          w.what, uint32_t(value), kernel_caller.Context.Frame.R3);
  }
}

}  // namespace

int RunCallSuite(const SuiteEnvironment& environment) {
  env = &environment;
  failures = 0;
  BuildCallWorld();
  ConformanceTable();
  StateErrors();
  Lifecycle();
  BlocksAndCopies();
  TaskMemoryValues();
  Builtins();
  return failures;
}
