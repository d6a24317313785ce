// AddressSpace records: the free-page list, the list of every space, and the AddressSpace
// class's methods and kernel calls (its object table is kernel/objects/object_table.cpp).
#include "kernel/memory/address_space.h"

#include <stddef.h>
#include <string.h>

#include "kernel/scheduling/list.h"
#include "kernel/memory/memory_region.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/tasks/task.h"
#include "kernel/memory/user_memory.h"
#include "kernel/memory/vm.h"
#include "kernel/hooks/agent_hooks.h"
#include "kernel/hooks/serial_hooks.h"

AddressSpaceRecord* KernelSpace;
AddressSpaceRecord* AllAddressSpaces;
uint32_t AddressSpaceListChanges;
uint32_t UniqueIdWord = 0x5a3c96e1;


namespace {

void** FreeHead(AddressSpaceRecord* record) { return ListHead(&record->FreeObjects); }

const ListDescriptor AllSpacesList = {offsetof(AddressSpaceRecord, AllSpacesNext),
                                      offsetof(AddressSpaceRecord, AllSpacesPrev)};

}  // namespace

void InitializeAddressSpaceRecord(AddressSpaceRecord* record) {
  record->DirectSlots = record->Slots;
  record->DirectCount = kDirectSlots;
  record->TranslationId = -1;
  if (AgentAddAddressSpace) AgentAddAddressSpace(record);
}

void AddToAddressSpaceList(AddressSpaceRecord* record) {
  ListInsertTail(&AllSpacesList, ListHead(&AllAddressSpaces), record);
  AddressSpaceListChanges++;
}

void RemoveFromAddressSpaceList(AddressSpaceRecord* record) {
  ListRemove(&AllSpacesList, ListHead(&AllAddressSpaces), record);
  AddressSpaceListChanges++;
}

void* TakePageFromAddressSpace(AddressSpaceRecord* record) {
  void** page = static_cast<void**>(record->FreePages);
  if (!page) return nullptr;
  record->FreePages = page[0];
  page[0] = nullptr;
  record->FreePageCount--;
  if (record->FreePageCount < record->LowestFreePageCount)
    record->LowestFreePageCount = record->FreePageCount;
  return page;
}

void ReturnPageToAddressSpace(AddressSpaceRecord* record, void* page) {
  static_cast<void**>(page)[0] = record->FreePages;
  record->FreePages = page;
  record->FreePageCount++;
  if (record->FreePageCount > record->HighestFreePageCount)
    record->HighestFreePageCount = record->FreePageCount;
}

AddressSpaceRecord* CallerAddressSpace() {
  return CurrentTaskRecord ? CurrentTaskRecord->Space : KernelSpace;
}

bool InVirtualAddressSpace() { return CurrentTaskRecord && CurrentTaskRecord->Space->Virtual; }

bool AddressSpaceIsUsable(const AddressSpaceRecord* record) {
  return record->Object &&
         !(record->Object->StateFlags & (kObjectBeingClosed | kObjectUseless));
}

bool AddressSpaceContains(const AddressSpaceRecord* space, const AddressSpaceRecord* other) {
  for (const AddressSpaceRecord* s = other; s; s = s->Parent)
    if (s == space) return true;
  return false;
}

// --- Class methods -------------------------------------------------------------------------

int AddressSpaceIsResource(KernelObject* object) { return SpaceOfObject(object) == KernelSpace; }

namespace {

// A page of a space being closed, handed to the caller as a one-page KernelSpace region.
Error HandOutPage(AddressSpaceRecord* caller, void* page, Object* output) {
  if (!CreatePageRegionObject(caller, uint32_t(uintptr_t(page)), output)) return ObjectTableIsFull;
  return ObjectRecovered;
}

Error HandOutFreePage(AddressSpaceRecord* record, AddressSpaceRecord* caller, Object* output) {
  void* page = TakePageFromAddressSpace(record);
  if (!page) return Success;
  Error error = HandOutPage(caller, page, output);
  if (error == ObjectTableIsFull) ReturnPageToAddressSpace(record, page);
  return error;
}

// One object of the table being emptied: a resource goes to the caller (ObjectRecovered), a
// nested space waits on the orphan list for its own tear-down, any other object is closed.
Error EmptySlot(AddressSpaceRecord* record, KernelObject* slot, AddressSpaceRecord* caller,
                Object* output) {
  if (slot->StateFlags & kObjectBeingMoved) {
    // A hand-over cut short by a reschedule.
    KernelObject* destination = slot->MovePartner;
    Error error = ResumeObjectMove(record, slot, destination);
    if (error != Success) return error;
    if (destination) *output = HandleOf(caller, destination);
    return destination ? ObjectRecovered : Success;
  }
  Error error = DetachObject(record, slot, 1);
  if (error == ObjectIsAResource) {
    *output = 0;
    error = MoveObjectToAddressSpace(record, slot, caller, output);
    return error == Success ? ObjectRecovered : error;
  }
  if (error != Success) return error;
  if (IsClass(slot, kClassAddressSpace)) {
    AddressSpaceRecord* nested = SpaceOfObject(slot);
    if (nested) {
      nested->Object = nullptr;
      nested->OrphanNext = record->OrphanList;
      record->OrphanList = nested;
    }
  } else if (slot->Class && slot->Class->Close) {
    error = slot->Class->Close(slot, nullptr);
    if (error != Success) return error;
  }
  FreeObject(record, slot);
  return Success;
}

}  // namespace

// Hands the space's contents back to the caller, one object per call (ObjectRecovered with the
// object in the output word), until nothing is left (Success).  Every call runs the steps from
// the start; a finished step finds nothing to do, so a preempted call simply goes on.
Error CloseAddressSpace(KernelObject* object, Object* output) {
  if (!output) return AddressSpaceContainsResources;
  AddressSpaceRecord* record = SpaceOfObject(object);
  if (!record) return Success;
  object->StateFlags |= kObjectUseless;
  AddressSpaceRecord* caller = CallerAddressSpace();

  // Its tasks end; their record pages go to the space's free pages.
  while (TaskRecord* task = record->Tasks) {
    Error error = task->TaskObject ? CloseTask(task->TaskObject, nullptr) : Success;
    if (error != Success) return error;
    if (record->Tasks == task) return Failure;  // a task that cannot be unlinked
    if (record->Tasks && RescheduleDue()) return Preempted;
  }
  // Its regions are released: their mappings go, and with the last one the page tables
  // and the translation ID.  Their handles, in whatever table holds them, stay useless.
  while (KernelObject* region = record->Regions) {
    Error error = CloseMemoryRegion(region, nullptr);
    if (error != Success) return error;
    if (record->Regions == region) return Failure;  // a region that cannot leave the list
    SetClassPointer(region, kRegionSpaceWord, nullptr);
    if (record->Regions && RescheduleDue()) return Preempted;
  }
  // Pages mapped without a region; the task page goes back to KernelSpace, where it came from.
  ReleasePageTable(record);
  if (record->TaskPage) {
    ReturnPageToAddressSpace(KernelSpace, reinterpret_cast<void*>(uintptr_t(record->TaskPage)));
    record->TaskPage = 0;
  }
  // The table pages lent for it, now among the space's free pages, go back too.
  for (; record->TaskPageTables; record->TaskPageTables--) {
    void* table = TakePageFromAddressSpace(record);
    if (!table) break;
    ReturnPageToAddressSpace(KernelSpace, table);
  }

  for (;;) {
    Error error = HandOutFreePage(record, caller, output);
    if (error != Success) return error;
    if (record->TableSize == 0) break;
    KernelObject* slot = LookupObjectIndex(record, record->TableSize);
    error = slot->Class ? EmptySlot(record, slot, caller, output) : Success;
    if (error != Success && error != ObjectRecovered) return error;
    DropLastObjectSlot(record, slot);
    if (error == ObjectRecovered) return error;
    if (RescheduleDue()) return Preempted;
  }
  if (record->DirectCount) {
    Error error;
    while ((error = SetObjectTableSizeOf(record, 0)) == Preempted) {
    }
    if (error != Success) return error;
    record->DirectCount = 0;
    error = HandOutFreePage(record, caller, output);
    if (error != Success) return error;
  }
  if (!caller->FreeObjects && !ExtendObjectTable(caller, 1)) return ObjectTableIsFull;

  // The record itself goes last.
  if (record->AllSpacesNext) RemoveFromAddressSpaceList(record);
  ReleaseTranslationId(record);
  if (record->Executor > 0 && BoardOperations && BoardOperations->DestroyExecutor)
    BoardOperations->DestroyExecutor(uint32_t(record->Executor));
  // A nested space waiting for its tear-down becomes this object's record, with the rest of
  // the waiting ones.
  AddressSpaceRecord* orphan = record->OrphanList;
  if (orphan) {
    orphan->OrphanList = orphan->OrphanNext;
    orphan->OrphanNext = nullptr;
  }
  SetClassPointer(object, kRecordWord, orphan);
  if (AgentRemoveAddressSpace) AgentRemoveAddressSpace(record);
  if (SerialAddressSpaceGone) SerialAddressSpaceGone(record);
  memset(record, 0, kPageSize);
  return HandOutPage(caller, record, output);
}

Error MoveAddressSpace(KernelObject* source, KernelObject* destination) {
  for (unsigned i = 0; i < 8; i++) destination->ClassWords[i] = source->ClassWords[i];
  AddressSpaceRecord* record = SpaceOfObject(source);
  if (record) record->Object = destination;
  return Success;
}

// --- Kernel calls --------------------------------------------------------------------------

Error SetObjectTableSize(KernelObject* space_object, uint32_t size) {
  return SetObjectTableSizeOf(SpaceOfObject(space_object), size);
}

Error GetObjectTableSize(KernelObject* space_object, uint32_t* size) {
  if (size) *size = SpaceOfObject(space_object)->TableSize;
  return Success;
}

Error GetUnusedObjectIndex(KernelObject* space_object, uint32_t* index) {
  if (!index) return Success;
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  if (!record->FreeObjects && !ExtendObjectTable(record, 1)) return ObjectTableIsFull;
  *index = record->FreeObjects->Index;
  return Success;
}

Error GetFreePageCount(KernelObject* space_object, uint32_t* count) {
  if (count) *count = SpaceOfObject(space_object)->FreePageCount;
  return Success;
}

Error GetAddressFaultCount(KernelObject* space_object, uint32_t* count) {
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  if (!record->Virtual) return NotAVirtualSpace;
  if (count) *count = record->FaultCount;
  return Success;
}

Error GetAddressSpaceUniqueId(KernelObject* space_object, uint32_t* id) {
  if (id) *id = uint32_t(uintptr_t(SpaceOfObject(space_object))) ^ UniqueIdWord;
  return Success;
}

uint32_t KernelMaximumTransferUnit = 1520;

Error GetKernelMaximumTransferUnit(KernelObject*, uint32_t* value) {
  if (value) *value = KernelMaximumTransferUnit;
  return Success;
}

Error TakeObjectFromAddressSpace(KernelObject* space_object, uint32_t index, Object* object) {
  AddressSpaceRecord* from = SpaceOfObject(space_object);
  if (index == 0) return NULLObjectSpecified;
  KernelObject* source = LookupObjectIndex(from, index);
  if (!source) return IllegalObjectNumber;
  return MoveObjectToAddressSpace(from, source, CallerAddressSpace(), object);
}

Error MoveObjectToIndex(KernelObject* space_object, uint32_t index, Object handle) {
  AddressSpaceRecord* to = SpaceOfObject(space_object);
  AddressSpaceRecord* caller = CallerAddressSpace();
  Error error;
  KernelObject* source = ValidateObject(caller, handle, &error);
  if (!source) return error;
  KernelObject* destination = LookupObjectIndex(to, index);
  if (!destination) return IllegalObjectNumber;
  if (destination->Class) {
    // Only the destination of this very move, still in progress, may be met again.
    if ((destination->StateFlags & kObjectBeingMovedTo) && destination->MovePartner == source)
      return ResumeObjectMove(caller, source, destination);
    return ObjectIndexIsInUse;
  }
  error = SettleObjectMove(caller, source);
  if (error != Success) return error;
  if (IsClass(source, kClassAddressSpace)) {
    AddressSpaceRecord* moved = SpaceOfObject(source);
    if (moved && AddressSpaceContains(moved, to)) return CannotDisconnectAddressSpaceFromKernelSpace;
  }
  ListRemove(&ObjectListDescriptor, FreeHead(to), destination);
  return MoveObjectSlot(caller, source, to, destination);
}

Error SettleObjectAtIndex(KernelObject* space_object, uint32_t index) {
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  KernelObject* object = LookupObjectIndex(record, index);
  if (!object) return IllegalObjectNumber;
  return SettleObjectMove(record, object);
}

Error CompareObjects(KernelObject* space_object, Object first, Object second) {
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  if (record != CallerAddressSpace()) return MustBeCurrentAddressSpace;
  Error error;
  KernelObject* a = ResolveObject(record, first, &error, false);
  if (!a) return error;
  KernelObject* b = ResolveObject(record, second, &error, false);
  if (!b) return error;
  return a == b ? Success : ObjectsAreNotIdentical;
}

Error BootAddressSpaceOperation(KernelObject* space_object) {
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  AddressSpaceRecord* caller = CallerAddressSpace();
  if (record->BootNumber != 0 && (uintptr_t(caller) & kPageMask) == 0)
    return OperationNotImplemented;
  return IllegalAddressSpaceNumber;
}

Error GetFirstMemoryRegion(KernelObject* space_object, Object* link) {
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  if (link) *link = 0;
  if (!record->Regions) return Success;
  if (!CreateLinkObject(record->Regions, CallerAddressSpace(), link)) return ObjectTableIsFull;
  return Success;
}

Error GetPhysicalAddress(KernelObject* space_object, uint32_t address, uint32_t length,
                         uint32_t* physical, uint32_t* done) {
  if (!physical || !done) return MustNotBeNULL;
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  if (length == 0) length = 1;
  for (;;) {
    uint32_t here, left;
    Error error = TranslateUserAddress(record, address + *done, kAccessRead | kAccessWrite,
                                       &here, &left);
    if (error != Success) {
      *physical = 0;
      return error;
    }
    if (*done == 0) {
      *physical = here;
      if (!record->Virtual) return Success;
    } else if (here != *physical + *done) {
      *physical = 0;
      return LengthTooLarge;
    }
    uint32_t rest = length - *done;
    *done += left < rest ? left : rest;
    if (*done >= length) return Success;
    if (RescheduleDue()) return Preempted;
  }
}
