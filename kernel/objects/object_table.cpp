// Object tables of AddressSpaces: the built-in slots of the record and the paged extension
// beyond them, a radix tree of pages taken from the space's own free pages.  Slots are looked
// up by index, and the table grows and shrinks one slot at a time so that a preempted resize
// simply goes on.
#include "kernel/objects/object_table.h"

#include <string.h>

#include "kernel/memory/address_space.h"
#include "kernel/scheduling/list.h"
#include "kernel/scheduling/scheduler.h"

namespace {

// Levels of the radix tree that reach this many entries: one leaf covers 256, two levels 256 *
// 4096 = 1048576, and three cover the rest of the 32-bit range. The reach is 64-bit because the
// third level makes it 2^32, which would wrap to 0 in 32 bits and keep the loop going.
uint32_t LevelsFor(uint32_t capacity) {
  uint32_t levels = 1;
  uint64_t reach = kLeafSlots;
  while (capacity > reach) {
    levels++;
    reach *= kIndexPointers;
  }
  return levels;
}

// The shift that selects the root's pointer: 8 with two levels, 20 with three. A lone leaf has no
// pointer to select.
uint32_t TopShiftFor(uint32_t levels) { return levels <= 1 ? 0 : 8 + 12 * (levels - 2); }

// The entry must lie below Capacity, since no pointer is checked on the way down. With two levels,
// entry 1000 takes root pointer 1000 >> 8 = 3 and leaf slot 1000 & 255 = 232.
KernelObject* ExtensionSlot(const ObjectTableExtension& ext, uint32_t entry) {
  void* page = ext.Root;
  uint32_t shift = ext.TopShift;
  for (uint32_t level = ext.Levels; level > 1; level--) {
    page = static_cast<void**>(page)[(entry >> shift) & (kIndexPointers - 1)];
    shift -= 12;
  }
  return &static_cast<KernelObject*>(page)[entry & (kLeafSlots - 1)];
}

// PagesHeld counts leaves and index pages alike, so that GrowExtension can compare it with the
// total from ExtensionPagesFor. A leaf is not cleared here; its slots are set up one by one as
// TableSize reaches them.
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
  // The old tree holds the lowest entries, so it becomes pointer 0 of the new root. Growing from
  // 256 to 512 entries puts the old leaf there, and the walk below adds the new one at pointer 1.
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
    // Only a child that is itself an index page (level above 2) has to be cleared.
    if (!*slot) *slot = TakeTablePage(record, level > 2);
    page = *slot;
    shift -= 12;
  }
  ext.Capacity += kLeafSlots;
}

// Gives the last leaf back, with the index pages it alone used, and drops a root level that
// has one pointer left.
void RemoveExtensionLeaf(AddressSpaceRecord* record) {
  // The caller must have taken the leaf's slots off the free-object list already, as the page goes
  // back whole.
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
    // An index page was opened by this leaf only if the leaf is the first under it. With three
    // levels, first = 1048576 frees the second level-2 page too, while first = 1048832 leaves it
    // in place.
    if (first % span != 0) break;
    GiveTablePage(record, *path[i]);
    *path[i] = nullptr;
  }
  ext.Capacity -= kLeafSlots;
  // Capacity is lowered first, because it decides how many levels are still needed. What remains
  // then lies under pointer 0, which is read before the root page is given back.
  while (ext.Levels > 1 && LevelsFor(ext.Capacity) < ext.Levels) {
    void** root = static_cast<void**>(ext.Root);
    ext.Root = root[0];
    GiveTablePage(record, root);
    ext.Levels--;
    ext.TopShift = TopShiftFor(ext.Levels);
  }
}

// The whole need is checked before a page is taken, and again on each call after a preemption,
// because the free pages may have changed meanwhile. Preempted can also follow the last leaf; the
// next call then finds the capacity sufficient.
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
  // A leaf goes only when the entries fit without it: at capacity 512, 256 entries release one
  // leaf and 257 release none.
  while (ext.Capacity > 0 && ext.Capacity - kLeafSlots >= entries) {
    RemoveExtensionLeaf(record);
    if (RescheduleDue()) return Preempted;
  }
  return Success;
}
}  // namespace

// The slot must be free and the last one, since it is unlinked from the free list and only the
// count is lowered.
void DropLastObjectSlot(AddressSpaceRecord* record, KernelObject* slot) {
  ListRemove(&ObjectListDescriptor, ListHead(&record->FreeObjects), slot);
  slot->Index = 0;
  record->TableSize--;
}

// Leaves plus each level of index pages, rounded up: 256 entries need 1 page, 257 need 2 leaves
// and a root, so 3.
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

// A free slot is returned as well, so a caller has to look at its Class. The first index beyond
// the built-in slots is entry 0 of the extension.
KernelObject* LookupObjectIndex(AddressSpaceRecord* record, uint32_t index) {
  if (index == 0 || index > record->TableSize) return nullptr;
  if (index <= record->DirectCount) return &record->DirectSlots[index - 1];
  return ExtensionSlot(record->Extension, index - record->DirectCount - 1);
}

// Pages are secured before TableSize changes, so a shortage adds no slots. After Preempted, a call
// with the same size continues from the current TableSize and Capacity.
Error SetObjectTableSizeOf(AddressSpaceRecord* record, uint32_t size) {
  if (size > record->DirectCount) {
    Error error = GrowExtension(record, size - record->DirectCount);
    if (error != Success) return error;
  }
  while (record->TableSize > size) {
    KernelObject* last = LookupObjectIndex(record, record->TableSize);
    // Shrinking stops at the first object in use from the end. The slots dropped so far stay
    // dropped, and their empty leaves are given back before the error is answered.
    if (last->Class) {
      Error error = TrimExtension(record, record->TableSize);
      return error == Success ? ObjectIsInUse : error;
    }
    DropLastObjectSlot(record, last);
    if (RescheduleDue()) return Preempted;
  }
  while (record->TableSize < size) {
    // The count goes up first because LookupObjectIndex refuses an index above TableSize.
    record->TableSize++;
    KernelObject* slot = LookupObjectIndex(record, record->TableSize);
    slot->Index = record->TableSize;
    FreeObject(record, slot);
    if (RescheduleDue()) return Preempted;
  }
  return TrimExtension(record, size);
}

// For callers that need the result at once: each pass makes at least one step before it can be
// preempted, so repeating it finishes. A sum that wraps past 32 bits is refused.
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
  // The free list is circular, so a slot that is its own successor is the only one and one more is
  // enough.
  if (first && first->Next != first) return true;
  return ExtendObjectTable(record, first ? 1 : 2);
}
