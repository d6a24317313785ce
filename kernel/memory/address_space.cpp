// AddressSpace records: the object table with its built-in slots and its paged extension, the
// free-page list, and the AddressSpace class's methods and kernel calls.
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

AddressSpaceRecord* KernelSpace;
AddressSpaceRecord* AllAddressSpaces;
uint32_t AddressSpaceListChanges;
uint32_t UniqueIdWord = 0x5a3c96e1;

// The debug agent learns of AddressSpaces as they come and go (bound weakly).
void AgentAddAddressSpace(AddressSpaceRecord* record) __attribute__((weak));
void AgentRemoveAddressSpace(AddressSpaceRecord* record) __attribute__((weak));

namespace {

void** FreeHead(AddressSpaceRecord* record) { return ListHead(&record->FreeObjects); }

const ListDescriptor AllSpacesList = {offsetof(AddressSpaceRecord, AllSpacesNext),
                                      offsetof(AddressSpaceRecord, AllSpacesPrev)};

// The last slot of the table leaves it: off the free-object list, no index any more.
void DropLastSlot(AddressSpaceRecord* record, KernelObject* slot) {
  ListRemove(&ObjectListDescriptor, FreeHead(record), slot);
  slot->Index = 0;
  record->TableSize--;
}

uint32_t LevelsFor(uint32_t capacity) {
  uint32_t levels = 1;
  uint64_t reach = kLeafSlots;
  while (capacity > reach) {
    levels++;
    reach *= kIndexPointers;
  }
  return levels;
}

uint32_t TopShiftFor(uint32_t levels) { return levels <= 1 ? 0 : 8 + 12 * (levels - 2); }

KernelObject* ExtensionSlot(const ObjectTableExtension& ext, uint32_t entry) {
  void* page = ext.Root;
  uint32_t shift = ext.TopShift;
  for (uint32_t level = ext.Levels; level > 1; level--) {
    page = static_cast<void**>(page)[(entry >> shift) & (kIndexPointers - 1)];
    shift -= 12;
  }
  return &static_cast<KernelObject*>(page)[entry & (kLeafSlots - 1)];
}

void* TakeTablePage(AddressSpaceRecord* record, bool index_page) {
  void* page = TakePageFromAddressSpace(record);
  // Index pages say which subtrees exist by their non-zero pointers.
  if (page && index_page) memset(page, 0, kPageSize);
  if (page) record->Extension.PagesHeld++;
  return page;
}

void GiveTablePage(AddressSpaceRecord* record, void* page) {
  record->Extension.PagesHeld--;
  ReturnPageToAddressSpace(record, page);
}

// Adds one leaf of 256 entries to the extension.  The page count was checked beforehand.
void AddExtensionLeaf(AddressSpaceRecord* record) {
  ObjectTableExtension& ext = record->Extension;
  uint32_t first = ext.Capacity;
  uint32_t levels = LevelsFor(first + kLeafSlots);
  if (ext.Levels == 0) {
    ext.Root = TakeTablePage(record, false);
    ext.Levels = 1;
    ext.TopShift = 0;
    ext.Capacity = kLeafSlots;
    return;
  }
  if (levels > ext.Levels) {
    void** root = static_cast<void**>(TakeTablePage(record, true));
    root[0] = ext.Root;
    ext.Root = root;
    ext.Levels = levels;
    ext.TopShift = TopShiftFor(levels);
  }
  void* page = ext.Root;
  uint32_t shift = ext.TopShift;
  for (uint32_t level = ext.Levels; level > 1; level--) {
    void** slot = &static_cast<void**>(page)[(first >> shift) & (kIndexPointers - 1)];
    if (!*slot) *slot = TakeTablePage(record, level > 2);
    page = *slot;
    shift -= 12;
  }
  ext.Capacity += kLeafSlots;
}

// Gives the last leaf back, with the index pages it alone used, and drops a root level that
// has one pointer left.
void RemoveExtensionLeaf(AddressSpaceRecord* record) {
  ObjectTableExtension& ext = record->Extension;
  uint32_t first = ext.Capacity - kLeafSlots;
  if (ext.Levels == 1) {
    GiveTablePage(record, ext.Root);
    ext.Root = nullptr;
    ext.Levels = 0;
    ext.Capacity = 0;
    return;
  }
  void** path[8];
  void* page = ext.Root;
  uint32_t shift = ext.TopShift;
  uint32_t depth = 0;
  for (uint32_t level = ext.Levels; level > 1; level--) {
    void** slot = &static_cast<void**>(page)[(first >> shift) & (kIndexPointers - 1)];
    path[depth++] = slot;
    page = *slot;
    shift -= 12;
  }
  // The leaf goes; then each index page above it that this leaf opened holds nothing else.
  GiveTablePage(record, *path[depth - 1]);
  *path[depth - 1] = nullptr;
  uint64_t span = uint64_t(kLeafSlots) * kIndexPointers;  // entries under a level-2 page
  for (uint32_t i = depth - 1; i-- > 0; span *= kIndexPointers) {
    if (first % span != 0) break;
    GiveTablePage(record, *path[i]);
    *path[i] = nullptr;
  }
  ext.Capacity -= kLeafSlots;
  while (ext.Levels > 1 && LevelsFor(ext.Capacity) < ext.Levels) {
    void** root = static_cast<void**>(ext.Root);
    ext.Root = root[0];
    GiveTablePage(record, root);
    ext.Levels--;
    ext.TopShift = TopShiftFor(ext.Levels);
  }
}

Error GrowExtension(AddressSpaceRecord* record, uint32_t entries) {
  ObjectTableExtension& ext = record->Extension;
  if (ext.Capacity >= entries) return Success;
  uint32_t needed = ExtensionPagesFor(entries);
  if (needed > ext.PagesHeld + record->FreePageCount) return NotEnoughPagesOnAddressSpaceFreeList;
  while (ext.Capacity < entries) {
    AddExtensionLeaf(record);
    if (RescheduleDue()) return Preempted;
  }
  return Success;
}

Error TrimExtension(AddressSpaceRecord* record, uint32_t table_size) {
  ObjectTableExtension& ext = record->Extension;
  uint32_t entries = table_size > record->DirectCount ? table_size - record->DirectCount : 0;
  while (ext.Capacity > 0 && ext.Capacity - kLeafSlots >= entries) {
    RemoveExtensionLeaf(record);
    if (RescheduleDue()) return Preempted;
  }
  return Success;
}

}  // namespace

uint32_t ExtensionPagesFor(uint32_t entries) {
  if (entries == 0) return 0;
  uint32_t count = (entries + kLeafSlots - 1) / kLeafSlots;
  uint32_t total = count;
  while (count > 1) {
    count = (count + kIndexPointers - 1) / kIndexPointers;
    total += count;
  }
  return total;
}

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

KernelObject* LookupObjectIndex(AddressSpaceRecord* record, uint32_t index) {
  if (index == 0 || index > record->TableSize) return nullptr;
  if (index <= record->DirectCount) return &record->DirectSlots[index - 1];
  return ExtensionSlot(record->Extension, index - record->DirectCount - 1);
}

Error SetObjectTableSizeOf(AddressSpaceRecord* record, uint32_t size) {
  if (size > record->DirectCount) {
    Error error = GrowExtension(record, size - record->DirectCount);
    if (error != Success) return error;
  }
  while (record->TableSize > size) {
    KernelObject* last = LookupObjectIndex(record, record->TableSize);
    if (last->Class) {
      Error error = TrimExtension(record, record->TableSize);
      return error == Success ? ObjectIsInUse : error;
    }
    DropLastSlot(record, last);
    if (RescheduleDue()) return Preempted;
  }
  while (record->TableSize < size) {
    record->TableSize++;
    KernelObject* slot = LookupObjectIndex(record, record->TableSize);
    slot->Index = record->TableSize;
    FreeObject(record, slot);
    if (RescheduleDue()) return Preempted;
  }
  return TrimExtension(record, size);
}

bool ExtendObjectTable(AddressSpaceRecord* record, uint32_t count) {
  uint32_t target = record->TableSize + count;
  if (target < record->TableSize) return false;
  Error error;
  do {
    error = SetObjectTableSizeOf(record, target);
  } while (error == Preempted);
  return error == Success;
}

bool EnsureTwoUnusedObjects(AddressSpaceRecord* record) {
  KernelObject* first = record->FreeObjects;
  if (first && first->Next != first) return true;
  return ExtendObjectTable(record, first ? 1 : 2);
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
    DropLastSlot(record, slot);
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

Error GetKernelMaximumTransferUnit(KernelObject*, uint32_t* value) {
  if (value) *value = kKernelMaximumTransferUnit;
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
