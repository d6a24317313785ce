// Kernel objects and handles: resolution with Links followed once, the state errors, the
// two-step close, moves between AddressSpaces that survive preemption, and Links.
#include "kernel/objects/object.h"

#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/list.h"
#include "kernel/memory/memory_region.h"
#include "kernel/scheduling/scheduler.h"

namespace {

void** LinksHead(KernelObject* object) { return ListHead(&object->Links); }
void** FreeHead(AddressSpaceRecord* space) { return ListHead(&space->FreeObjects); }

bool IsLinkToDeviceOrDevice(KernelObject* object) { return DeviceTakesPartInReset(object); }

// When a Link to a MemoryRegion leaves its holder, the holder's devices may still be moving
// data through the region's memory: a physical region is handed to devices by its addresses,
// a virtual one is reached through its mapping.  A virtual holder's devices are reset first
// (restartable); memory that is I/O coherent needs no reset.
Error ResetHolderDevicesForRegion(KernelObject* link) {
  KernelObject* target = LinkTarget(link);
  AddressSpaceRecord* holder = LinkOwner(link);
  // Only a virtual holder's devices need the reset, and only for a Link that still has both its
  // words. A Link already emptied by DetachObject, CloseLink or MoveLink has target 0 and passes
  // straight through, which lets a repeated close or move get past this step.
  if (!target || !holder || !holder->Virtual || !IsClass(target, kClassMemoryRegion))
    return Success;
  if (RegionAttributes(target) & kRegionIOCoherent) return Success;
  // With no mapping, a virtual region offers the holder's devices no way to its memory, so the
  // Link can go without a reset.
  if (!MemoryRegionIsPhysical(target) && !RegionIsMapped(target)) return Success;
  return ResetAddressSpaceDevices(holder);
}

// The object that a handle names in a space's table, or 0 (with the error).
KernelObject* SlotOfHandle(AddressSpaceRecord* space, Object handle, Error* error) {
  // The error is written only on failure. Callers that succeed store Success themselves.
  if (handle == 0) {
    *error = NULLObjectSpecified;
    return nullptr;
  }
  // This is the inverse of HandleOf: a virtual space's handle is the slot's index and has to be
  // found in the table, while any other space's handle is the slot's address and is converted
  // without a lookup.
  if (space->Virtual) {
    KernelObject* slot = LookupObjectIndex(space, handle);
    if (!slot) *error = IllegalObjectNumber;
    return slot;
  }
  return reinterpret_cast<KernelObject*>(uintptr_t(handle));
}

}  // namespace

void MoveClassWords(KernelObject* source, KernelObject* destination) {
  // The device-list links stay with each slot: the destination was put on its own list.
  unsigned words = DeviceTakesPartInReset(source) ? kDeviceListNextWord : 8;
  // For a device, words 0 to 5 are copied and 6 and 7 are left alone; other objects have all eight
  // copied. The source is not changed, so a second run after a preemption copies the same values
  // again.
  for (unsigned i = 0; i < words; i++) destination->ClassWords[i] = source->ClassWords[i];
}

// Several bits can be set at once, and the first match decides. BeginCloseObject sets 0x40000000
// and 0x08000000 together, giving 0x48000000, which answers ObjectBeingClosed and not
// ObjectIsUseless.
Error GetObjectStateError(const KernelObject* object) {
  uint32_t flags = object->StateFlags;
  if (flags & kObjectBeingClosed) return ObjectBeingClosed;
  if (flags & kObjectUseless) return ObjectIsUseless;
  if (flags & kObjectBeingMoved) return ObjectBeingMoved;
  if (flags & kObjectBeingMovedTo) return ObjectBeingMovedTo;
  return Success;
}

Object HandleOf(const AddressSpaceRecord* space, const KernelObject* object) {
  return space->Virtual ? object->Index : Object(uintptr_t(object));
}

// Takes a slot from the space's free list, growing the table when the list is empty, and returns 0
// if it cannot grow. The handle is written only on success. Storing the class is what marks the
// slot as in use, so cls must not be 0.
KernelObject* AllocateObject(AddressSpaceRecord* space, Object* handle, const ObjectClass* cls) {
  if (!space->FreeObjects && !ExtendObjectTable(space, 1)) return nullptr;
  auto* object = static_cast<KernelObject*>(ListPopHead(&ObjectListDescriptor, FreeHead(space)));
  if (!object) return nullptr;
  object->Class = cls;
  if (handle) *handle = HandleOf(space, object);
  return object;
}

// Clears everything but the index, so the slot keeps its place in the table and its handle value.
// Freed slots join the tail while AllocateObject takes the head, so a handle just freed is not
// given out again while older free slots remain.
void FreeObject(AddressSpaceRecord* space, KernelObject* object) {
  uint32_t index = object->Index;
  memset(object, 0, sizeof *object);
  object->Index = index;
  ListInsertTail(&ObjectListDescriptor, FreeHead(space), object);
}

KernelObject* ResolveObject(AddressSpaceRecord* space, Object handle, Error* error,
                            bool asynchronous_send) {
  KernelObject* object = SlotOfHandle(space, handle, error);
  if (!object) return nullptr;
  // One Link is followed and no more. The Link's own state is tested first because a Link whose
  // target was closed is marked useless and holds target 0, which must not be followed.
  if (IsClass(object, kClassLink)) {
    if (object->StateFlags & kObjectStateErrorBits) {
      *error = GetObjectStateError(object);
      return nullptr;
    }
    object = LinkTarget(object);
  }
  if (object->StateFlags & kObjectStateErrorBits) {
    // A Connection end that has become useless still accepts an asynchronous send if it has the
    // asynchronous-only option. The equality test demands that useless be the sole error bit:
    // 0x40000000 passes, but 0x48000000, an end being closed, does not.
    bool still_sendable = asynchronous_send && IsClass(object, kClassConnection) &&
                          (object->ClassWords[kConnectionOptionsWord] & kConnectionAsynchronousOnly) &&
                          (object->StateFlags & kObjectStateErrorBits) == kObjectUseless;
    if (!still_sendable) {
      *error = GetObjectStateError(object);
      return nullptr;
    }
  }
  if (!object->Class) {
    *error = ObjectIsNotInUse;
    return nullptr;
  }
  *error = Success;
  return object;
}

// Unlike ResolveObject, this neither follows a Link nor looks at the state bits or the class.
// Moves depend on that: they act on the Link itself, and a restarted move must be able to find a
// slot marked as being moved to.
KernelObject* ValidateObject(AddressSpaceRecord* space, Object handle, Error* error) {
  KernelObject* object = SlotOfHandle(space, handle, error);
  if (!object) return nullptr;
  // An address handle is accepted only if the table entry for the slot's own index leads back to
  // the same slot.
  if (!space->Virtual && LookupObjectIndex(space, object->Index) != object) {
    *error = InvalidObject;
    return nullptr;
  }
  *error = Success;
  return object;
}

KernelObject* FetchObjectArgument(AddressSpaceRecord* caller, Object handle,
                                  ObjectClassId expected, Error* error,
                                  KernelObject** connection) {
  if (connection) *connection = nullptr;
  KernelObject* object = SlotOfHandle(caller, handle, error);
  if (!object) return nullptr;
  // At most two rounds: the named object, then the target if it was a Link. The expected class is
  // compared before the Link is followed, so a caller that expects kClassLink gets the Link
  // itself.
  for (int followed = 0;; followed++) {
    if (object->StateFlags & kObjectStateErrorBits) {
      *error = GetObjectStateError(object);
      return nullptr;
    }
    if (object->Class && object->Class == ClassRecord(expected)) {
      *error = Success;
      return object;
    }
    if (followed == 0 && IsClass(object, kClassLink)) {
      object = LinkTarget(object);
      continue;
    }
    break;
  }
  // The Connection is handed back even when it was reached through a Link; in that case it is the
  // Link's target, not the Link.
  if (IsClass(object, kClassConnection)) {
    if (connection) *connection = object;
    *error = GotAConnection;
  } else if (!object->Class) {
    *error = ObjectIsNotInUse;
  } else {
    *error = IncorrectObjectType;
  }
  return nullptr;
}

// --- Closing -------------------------------------------------------------------------------

Error BeginCloseObject(KernelObject* space_object, uint32_t index, uint32_t refuse_resources) {
  AddressSpaceRecord* space = SpaceOfObject(space_object);
  if (index == 0) return NULLObjectSpecified;
  KernelObject* object = LookupObjectIndex(space, index);
  if (!object) return IllegalObjectNumber;
  // Useless alone does not stop a close. A Link whose target has gone is in that state, and its
  // holder must still be able to give the slot back.
  if (object->StateFlags & (kObjectBeingClosed | kObjectBeingMoved | kObjectBeingMovedTo))
    return GetObjectStateError(object);
  if (!object->Class) return ObjectIsNotInUse;
  // A task ends itself with ExitTask; closing its own Task object would free the record it
  // runs on.
  if (IsClass(object, kClassTask) && CurrentTaskRecord &&
      ClassPointer<TaskRecord>(object, kRecordWord) == CurrentTaskRecord)
    return TaskMustNotBeCurrentTask;
  if (IsClass(object, kClassActivity) && !(object->StateFlags & kObjectUseless) &&
      CancelActivityForClose)
    CancelActivityForClose(object);
  if (refuse_resources && object->Class->IsResource && object->Class->IsResource(object))
    return ObjectIsAResource;
  // From here on ResolveObject and FetchObjectArgument refuse the object, so its users cannot grow
  // while EndCloseObject, perhaps in several attempts, takes it apart.
  object->StateFlags |= kObjectUseless | kObjectBeingClosed;
  return Success;
}

// The second step, repeated from the top after each Preempted. The being-closed bit stays set
// until FreeObject clears it, so every attempt finds the object again, and the parts already
// detached are no longer there to be handled twice.
Error EndCloseObject(KernelObject* space_object, uint32_t index, uint32_t want_output,
                     Object* output) {
  AddressSpaceRecord* space = SpaceOfObject(space_object);
  KernelObject* object = LookupObjectIndex(space, index);
  if (!object) return IllegalObjectNumber;
  // A slot that has already been freed has no state bits left, so repeating a finished close
  // answers Success.
  if (!(object->StateFlags & kObjectBeingClosed)) return Success;
  // The pointer has two uses: passed as refuse it makes DetachObject reject resources, and passed
  // to Close it is where the class puts its output. Without want_output both see 0.
  Object* out = want_output ? output : nullptr;
  Error error = DetachObject(space, object, uintptr_t(out));
  if (error != Success) return error;
  if (object->Class && object->Class->Close) {
    error = object->Class->Close(object, out);
    if (error != Success) return error;
  }
  FreeObject(space, object);
  return Success;
}

Error DetachObject(AddressSpaceRecord* space, KernelObject* object, uintptr_t refuse) {
  if (!object->Class) return Success;
  if (refuse && object->Class->IsResource && object->Class->IsResource(object))
    return ObjectIsAResource;
  // A half-finished move is completed first, so that Links and waiters are all on one slot. Closed
  // and useless are expected answers, since BeginCloseObject has set those bits; anything else,
  // including Preempted, ends the attempt.
  Error settled = SettleObjectMove(space, object);
  if (settled != Success && settled != ObjectBeingClosed && settled != ObjectIsUseless)
    return settled;
  object->StateFlags |= kObjectUseless;
  DetachFromDeviceList(space, CallerAddressSpace(), object, true);
  // Each round takes one Link off the list before it may be preempted, so a restart carries on
  // with those left. The device reset comes before the pop: if it is preempted, the Link is still
  // at the head and is tried again.
  while (object->Links) {
    // A region's Link holder loses the memory with the Link: its devices are reset first.
    Error error = ResetHolderDevicesForRegion(object->Links);
    if (error != Success) return error;
    auto* link = static_cast<KernelObject*>(ListPopHead(&ObjectListDescriptor, LinksHead(object)));
    AddressSpaceRecord* owner = LinkOwner(link);
    if (owner) DetachFromDeviceList(owner, owner, link, true);
    // The Link's slot stays in its holder's table, now answering ObjectIsUseless, until the holder
    // closes it. The zero target tells CloseLink that there is no list to leave.
    link->StateFlags |= kObjectUseless;
    link->ClassWords[kLinkTargetWord] = 0;
    if (RescheduleDue()) return Preempted;
  }
  if (object->Class->Waitable && CompleteOneWaiter) {
    Error status = (object->StateFlags & kObjectSendersQueued) ? OtherEndOfTransferClosed
                                                               : ObjectClosed;
    // Every waiting Activity is completed with the same status. One leaves the object per round,
    // so a restart resumes with the rest.
    while (CompleteOneWaiter(object, status)) {
      if (RescheduleDue()) return Preempted;
    }
  }
  return Success;
}

// --- Moving --------------------------------------------------------------------------------

Error CompleteObjectMove(KernelObject* object) {
  KernelObject* partner = object->MovePartner;
  if (!partner) return Success;
  KernelObject* source = (object->StateFlags & kObjectBeingMoved) ? object : partner;
  KernelObject* destination = source == object ? partner : object;
  // Links are taken from the head and added at the tail, which keeps their order. Target word and
  // list change together before the preemption test, so no Link is left pointing at one slot while
  // listed on the other.
  while (source->Links) {
    auto* link = static_cast<KernelObject*>(ListPopHead(&ObjectListDescriptor, LinksHead(source)));
    SetClassPointer(link, kLinkTargetWord, destination);
    ListInsertTail(&ObjectListDescriptor, LinksHead(destination), link);
    if (RescheduleDue()) return Preempted;
  }
  if (source->Class && source->Class->Move) {
    Error error = source->Class->Move(source, destination);
    if (error != Success) return error;
  } else {
    MoveClassWords(source, destination);
  }
  destination->StateFlags |= source->StateFlags & kObjectSendersQueued;
  if (source->Class && source->Class->Waitable && MoveOneWaiter) {
    while (MoveOneWaiter(source, destination)) {
      if (RescheduleDue()) return Preempted;
    }
  }
  // Clearing the partners comes last and marks the transfer as complete. The state bits are left
  // to the caller, and ResumeObjectMove reads the combination to see how far a move got.
  source->MovePartner = nullptr;
  destination->MovePartner = nullptr;
  return Success;
}

// Finishes any move the object is part of, then reports its state. A source slot is freed and
// answers ObjectIsNotInUse, because the object now lives in the other slot; a destination becomes
// an ordinary object and is judged by its remaining bits.
Error SettleObjectMove(AddressSpaceRecord* space, KernelObject* object) {
  if (object->StateFlags & kObjectBeingMoved) {
    Error error = CompleteObjectMove(object);
    if (error != Success) return error;
    FreeObject(space, object);
    return ObjectIsNotInUse;
  }
  if (object->StateFlags & kObjectBeingMovedTo) {
    Error error = CompleteObjectMove(object);
    if (error != Success) return error;
    object->StateFlags &= ~kObjectBeingMovedTo;
  }
  if (!object->Class) return ObjectIsNotInUse;
  if (object->StateFlags & kObjectBeingClosed) return ObjectBeingClosed;
  if (object->StateFlags & kObjectUseless) return ObjectIsUseless;
  return Success;
}

Error ResumeObjectMove(AddressSpaceRecord* source_space, KernelObject* source,
                       KernelObject* destination) {
  // The source was settled by another call, which completed the transfer and freed that slot. Only
  // the destination's mark is left to clear, and the source must not be touched because its slot
  // may be in use again.
  if ((destination->StateFlags & kObjectBeingMovedTo) && !destination->MovePartner) {
    destination->StateFlags &= ~kObjectBeingMovedTo;
    return Success;
  }
  // The opposite case: the destination was settled and lost its mark, but the source slot has
  // still to be freed.
  if ((source->StateFlags & kObjectBeingMoved) && !source->MovePartner) {
    FreeObject(source_space, source);
    return Success;
  }
  // Neither side has been settled. Both partner pointers must agree before the transfer is
  // continued.
  if (source->MovePartner == destination && destination->MovePartner == source) {
    Error error = CompleteObjectMove(source);
    if (error != Success) return error;
    destination->StateFlags &= ~kObjectBeingMovedTo;
    FreeObject(source_space, source);
    return Success;
  }
  return NotRestartable;
}

Error MoveObjectSlot(AddressSpaceRecord* source_space, KernelObject* source,
                     AddressSpaceRecord* destination_space, KernelObject* destination) {
  destination->Class = source->Class;
  // Marks and partners are set on both slots before anything that can be preempted, so that a
  // later call reaching either slot can finish the move.
  source->StateFlags |= kObjectBeingMoved;
  destination->StateFlags |= kObjectBeingMovedTo;
  source->MovePartner = destination;
  destination->MovePartner = source;
  if (IsClass(source, kClassLink)) {
    // The source keeps its owner until the Link's Move has run: it resets that owner's
    // devices first, and may be repeated after a preemption.
    SetClassPointer(destination, kLinkOwnerWord, destination_space);
  } else if (IsClass(source, kClassAddressSpace)) {
    AddressSpaceRecord* moved = SpaceOfObject(source);
    if (moved) moved->Parent = destination_space;
  }
  // The destination joins its own device list before the class words are copied, which is why
  // MoveClassWords leaves the list words alone. This runs once per move, since a restart goes
  // through ResumeObjectMove.
  if (DeviceTakesPartInReset(source) && OnDeviceList(source)) {
    DetachFromDeviceList(source_space, source_space, source, false);
    DeviceListAppend(destination_space, destination);
  }
  Error error = CompleteObjectMove(source);
  if (error != Success) return error;
  destination->StateFlags &= ~kObjectBeingMovedTo;
  FreeObject(source_space, source);
  return Success;
}

Error MoveObjectToAddressSpace(AddressSpaceRecord* source_space, KernelObject* source,
                               AddressSpaceRecord* destination_space, Object* progress) {
  // A non-zero progress means that an earlier attempt already allocated the destination.
  // Continuing with that slot keeps a restart from allocating a second one.
  if (*progress != 0) {
    Error error;
    KernelObject* destination = ValidateObject(destination_space, *progress, &error);
    if (!destination) return NotRestartable;
    return ResumeObjectMove(source_space, source, destination);
  }
  Error error = SettleObjectMove(source_space, source);
  if (error != Success) return error;
  // Moving an AddressSpace to a place inside itself would make its chain of parents a loop, cut
  // off from the rest.
  if (IsClass(source, kClassAddressSpace)) {
    AddressSpaceRecord* moved = SpaceOfObject(source);
    if (moved && AddressSpaceContains(moved, destination_space))
      return CannotDisconnectAddressSpaceFromKernelSpace;
  }
  // AllocateObject stores the new handle in progress before the move can be preempted, which is
  // what the restart test above relies on.
  KernelObject* destination = AllocateObject(destination_space, progress, source->Class);
  if (!destination) return ObjectTableIsFull;
  return MoveObjectSlot(source_space, source, destination_space, destination);
}

Error TransferObjectArgument(AddressSpaceRecord* source_space, Object handle,
                             AddressSpaceRecord* destination_space, Object* progress,
                             bool make_link, bool memory_region_only) {
  Error error;
  // A move acts on exactly the slot named, so a Link moves as a Link. Linking resolves the handle
  // first, so a Link made from a Link stands for the same target. The physical-region restriction
  // applies to linking only.
  if (!make_link) {
    KernelObject* object = ValidateObject(source_space, handle, &error);
    if (!object) return error;
    return MoveObjectToAddressSpace(source_space, object, destination_space, progress);
  }
  KernelObject* object = ResolveObject(source_space, handle, &error, false);
  if (!object) return error;
  if (memory_region_only) {
    // Only physical regions (memory of KernelSpace) may be linked this way.
    if (!IsClass(object, kClassMemoryRegion) || !MemoryRegionIsPhysical(object))
      return IncorrectObjectType;
  }
  if (!CreateLinkObject(object, destination_space, progress)) return ObjectTableIsFull;
  return Success;
}

// --- Links ---------------------------------------------------------------------------------

KernelObject* CreateLinkObject(KernelObject* target, AddressSpaceRecord* owner, Object* handle) {
  // AllocateObject leaves the handle alone when it fails, so clearing it here makes a failed call
  // answer handle 0.
  if (handle) *handle = 0;
  KernelObject* link = AllocateObject(owner, handle, ClassRecord(kClassLink));
  if (!link) return nullptr;
  SetClassPointer(link, kLinkTargetWord, target);
  SetClassPointer(link, kLinkOwnerWord, owner);
  ListInsertTail(&ObjectListDescriptor, LinksHead(target), link);
  if (IsLinkToDeviceOrDevice(link)) DeviceListAppend(owner, link);
  return link;
}

Error CreateLink(KernelObject* space_object, Object handle, Object* link) {
  AddressSpaceRecord* space = SpaceOfObject(space_object);
  if (space != CallerAddressSpace()) return MustBeCurrentAddressSpace;
  Error error;
  KernelObject* target = ResolveObject(space, handle, &error, false);
  if (!target) return error;
  if (!CreateLinkObject(target, space, link)) return ObjectTableIsFull;
  return Success;
}

Error CloseLink(KernelObject* link, Object*) {
  KernelObject* target = LinkTarget(link);
  if (target) {
    // The reset may be preempted, so it runs while the Link is still whole and listed; the
    // repeated close then starts from the same state.
    Error error = ResetHolderDevicesForRegion(link);
    if (error != Success) return error;
    ListRemove(&ObjectListDescriptor, LinksHead(target), link);
    link->ClassWords[kLinkTargetWord] = 0;
    link->ClassWords[kLinkOwnerWord] = 0;
  }
  return Success;
}

Error MoveLink(KernelObject* source, KernelObject* destination) {
  // A repeated move (after a preemption further on) finds the source already emptied.
  KernelObject* target = LinkTarget(source);
  if (!target) return Success;
  Error error = ResetHolderDevicesForRegion(source);
  if (error != Success) return error;
  SetClassPointer(destination, kLinkTargetWord, target);
  // The move has given the destination its new owner already.
  if (!LinkOwner(destination)) SetClassPointer(destination, kLinkOwnerWord, LinkOwner(source));
  // The destination takes the source's exact place in the target's list, so the order of the Links
  // does not change. Clearing the source's target afterwards is what makes a repeated call return
  // early.
  ListReplace(&ObjectListDescriptor, LinksHead(target), source, destination);
  source->ClassWords[kLinkTargetWord] = 0;
  return Success;
}
