// Address faults in an AddressSpace offered to a fault handler: an Activity that waits in a
// receive on the AddressSpace object.  The handler receives a four-entry message (status,
// address, access, a Link to the faulting Activity) and settles the fault later: it maps the
// page and resumes the faulting Activity, or rejects the fault (RejectAddressFault), upon
// which the faulting transfer ends with AddressFault or the faulting task takes the fault.
// Without a handler the fault is counted and, when the caller asks for it, settled at once.
#include <string.h>

#include "kernel/activities/activity.h"
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/scheduling/callback.h"
#include "kernel/objects/object.h"
#include "kernel/tasks/task.h"
#include "kernel/objects/types.h"
#include "kernel/memory/user_memory.h"

namespace {

constexpr uint32_t kFaultMessageEntries = 4;
constexpr uint32_t kFaultMessageLastFlags = kBufferLast | kBufferObjectByHandle;

// The exception code a task takes for a fault that its own access in a kernel operation made
// (its code's own faults are the plain access codes).
uint32_t TaskFaultCode(uint32_t access) { return AccessFaultCode(access) + 2; }

// Whether the activity works for its task directly (its task's running activity, not one end
// of a transfer).
bool RunsForItsTask(const KernelObject* activity) {
  TaskRecord* task = ActivityTask(activity);
  return task && !ActivityPeer(activity) && (activity->StateFlags & kActivityRunning);
}

// The faulting task takes the fault as an exception of its own.
void StopFaultingTask(KernelObject* activity, uint32_t address, uint32_t access) {
  TaskRecord* task = ActivityTask(activity);
  if (!task) return;
  if (activity->StateFlags & kActivitySuspended) {
    // Parked for a handler that has now turned the fault down: back in its run heap, so the
    // task has its activity again when it is continued.
    activity->StateFlags &= ~kActivitySuspended;
    ReadyActivity(activity);
  }
  ReportTaskException(TaskFaultCode(access), address, task->Context.Frame.Pc, task);
}

// Settles a fault nobody will handle: a transfer of the faulting activity that is still
// going on ends with the error (its other end sees the transfer aborted); an activity that
// runs for its task makes the task take the fault.  An activity whose transfer has already
// ended with the error has nothing left to settle.
void SettleFault(KernelObject* activity, uint32_t address, uint32_t access, Error error) {
  KernelObject* peer = ActivityPeer(activity);
  if (peer) {
    UnlinkActivities(activity);
    activity->StateFlags &= ~kActivitySuspended;
    peer->StateFlags &= ~kActivitySuspended;
    CompleteActivity(activity, error);
    CompleteActivity(peer, OtherEndOfTransferAborted);
  } else if (RunsForItsTask(activity)) {
    StopFaultingTask(activity, address, access);
  }
}

// Faults waiting for the callback: the routine has one argument word, so the details wait
// here.  A fault that finds the ring full is settled at once (the kernel is in a kernel call
// or on the main loop whenever a fault is delivered with the stop flag).
struct PendingFault {
  KernelObject* activity;
  uint32_t address;
  uint32_t access;
  Error error;
};
constexpr uint32_t kPendingFaults = 8;
PendingFault pending_faults[kPendingFaults];
uint32_t pending_count;
KernelCallback fault_callback;

void RunPendingFaults(uint32_t) {
  while (pending_count) {
    PendingFault fault = pending_faults[0];
    pending_count--;
    memmove(&pending_faults[0], &pending_faults[1], pending_count * sizeof(PendingFault));
    // The activity may have been closed since the fault; closing forgets its faults.
    if (IsClass(fault.activity, kClassActivity) &&
        !(fault.activity->StateFlags & (kObjectBeingClosed | kObjectUseless)))
      SettleFault(fault.activity, fault.address, fault.access, fault.error);
  }
}

void PostFault(KernelObject* activity, uint32_t address, uint32_t access, Error error) {
  if (!fault_callback.Routine)
    InitializeKernelCallback(&fault_callback, RunPendingFaults, "Address Fault Delivery Callback");
  if (pending_count == kPendingFaults) {
    SettleFault(activity, address, access, error);
    return;
  }
  pending_faults[pending_count++] = {activity, address, access, error};
  PostKernelCallback(&fault_callback, 0);
}

bool IsFaultMessageForm(const MessageBuffer* entries) {
  for (uint32_t i = 0; i + 1 < kFaultMessageEntries; i++)
    if (entries[i].Flags != kBufferValue) return false;
  return entries[kFaultMessageEntries - 1].Flags == kFaultMessageLastFlags;
}

}  // namespace

void ForgetAddressFaults(KernelObject* activity) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < pending_count; i++)
    if (pending_faults[i].activity != activity) pending_faults[kept++] = pending_faults[i];
  pending_count = kept;
}

int32_t DeliverAddressFault(KernelObject* space_object, uint32_t address, uint32_t access,
                            KernelObject* activity, bool stop, Error error) {
  if (!activity || !space_object) return NULLObjectSpecified;
  if ((space_object->StateFlags & kObjectBeingMovedTo) && space_object->MovePartner)
    space_object = space_object->MovePartner;
  AddressSpaceRecord* space = SpaceOfObject(space_object);

  KernelObject* receiver = nullptr;
  if (!(activity->StateFlags & kActivitySendOnly)) {
    receiver = BestWaiter(space_object);
    // Only a receive waits for a fault; a sender queued here (nothing sends to an
    // AddressSpace) is not a handler.
    if (receiver && (receiver->StateFlags & kActivitySender)) receiver = nullptr;
  }
  if (!receiver) {
    if (stop) {
      if (RunsForItsTask(activity)) StopFaultingTask(activity, address, access);
      else PostFault(activity, address, access, error);
    }
    if (space) space->FaultCount++;
    return NoReceivesOutstanding;
  }
  if (receiver->StateFlags & (kObjectBeingClosed | kObjectUseless)) {
    if (space) space->FaultCount++;
    return ReceiveActivityClosed;
  }

  // The handler's list, in its own AddressSpace.
  DequeueActivity(receiver);
  AddressSpaceRecord* list_space = ActivityListSpace(receiver);
  uint32_t list = ActivityList(receiver);
  MessageBuffer entries[kFaultMessageEntries];
  uint32_t at = list;
  if (CopyFromAddressSpace(list_space, &at, entries, sizeof entries, kAccessRead | kAccessWrite,
                           nullptr) != Success ||
      !IsFaultMessageForm(entries)) {
    CompleteActivity(receiver, ImproperFormatForAddressFault);
    if (space) space->FaultCount++;
    return ImproperFormatForAddressFault;
  }
  Object link = 0;
  bool linked = CreateLinkObject(activity, list_space, &link) != nullptr;
  entries[0].Address = linked ? 0u : uint32_t(ObjectTableIsFull);
  entries[1].Address = address;
  entries[2].Address = access & kAccessExecute ? kAccessExecute
                       : access & kAccessWrite ? kAccessWrite
                                               : kAccessRead;
  entries[3].Address = uint32_t(link);
  for (MessageBuffer& entry : entries) entry.Transferred = 1;
  at = list;
  if (CopyToAddressSpace(list_space, &at, entries, sizeof entries, nullptr) != Success) {
    CompleteActivity(receiver, ImproperFormatForAddressFault);
    if (space) space->FaultCount++;
    return ImproperFormatForAddressFault;
  }
  SetActivityList(receiver, list + sizeof entries);
  CompleteActivity(receiver, Success);
  return ActivityStatus(activity);
}

void ParkFaultingActivity(KernelObject* activity) {
  // Off its run heap, keeping its status, until the handler resumes or rejects it; the task
  // has nothing to run meanwhile.
  activity->StateFlags |= kActivitySuspended;
  SetActivityStatus(activity, ActivityStatus(activity));
}

Error RejectAddressFault(KernelObject* activity, uint32_t address, uint32_t access) {
  ForgetAddressFaults(activity);
  SettleFault(activity, address, access, AddressFault);
  return Success;
}

namespace calls {
Error RejectAddressFault(CallFrame& f) { return ::RejectAddressFault(f.Self, f.V(0), f.V(1)); }
}  // namespace calls
