// AddressSpace records and their object tables.  An AddressSpace owns one 16 KB record page:
// its bookkeeping at the start, 235 built-in object slots filling the rest.  Further slots live
// in an extension, a radix tree of pages taken from the space's own free pages.
#pragma once

#include <stdint.h>

#include "kernel/objects/object.h"
#include "kernel/objects/object_table.h"
#include "kernel/objects/types.h"

struct TaskRecord;

constexpr uint32_t kDirectSlots = 235;
constexpr uint32_t kSpaceAgentWords = 248;
constexpr uint32_t kLeafSlots = 256;         // slots in one extension leaf page
constexpr uint32_t kIndexPointers = 4096;    // page pointers in one extension index page

struct ObjectTableExtension {
  void* Root;          // a leaf when Levels is 1, else an index page
  uint32_t Levels;
  uint32_t Capacity;   // entries the pages held can take
  uint32_t PagesHeld;
  uint32_t TopShift;   // shift of the root's index level
};

struct AddressSpaceRecord {
  KernelObject* Object;     // the space's own AddressSpace object; 0 once torn down
  uint32_t FaultCount;
  uint32_t Virtual;         // 0 only for KernelSpace
  TaskRecord* Tasks;        // circular list of the space's tasks
  KernelObject* Regions;    // its MemoryRegions, through their Next/Prev
  void* FreePages;          // each free page holds the next one's address in its first word
  uint32_t FreePageCount;
  // Page table (virtual spaces): root with bit 0 set, second-level table count, translation-ID
  // index (-1: none) and the links of the translation-ID list.
  uint32_t PageTableRoot;
  uint32_t SecondLevelTables;
  int32_t TranslationId;
  AddressSpaceRecord* IdNext;
  AddressSpaceRecord* IdPrev;
  // Nested spaces waiting to be torn down while this one closes.
  AddressSpaceRecord* OrphanOwner;
  AddressSpaceRecord* OrphanList;
  AddressSpaceRecord* OrphanNext;
  AddressSpaceRecord* OrphanPrev;
  KernelObject* FreeObjects;  // head is taken first, freed slots join the tail
  uint32_t TableSize;         // indices 1..TableSize
  KernelObject* DirectSlots;
  uint32_t DirectCount;       // 235, 0 after tear-down
  ObjectTableExtension Extension;
  AddressSpaceRecord* AllSpacesNext;
  AddressSpaceRecord* AllSpacesPrev;
  // Devices that are not I/O coherent: reset-pending flag, done and to-visit lists.
  uint32_t DeviceResetPending;
  KernelObject* DevicesDone;
  KernelObject* DevicesToVisit;
  uint32_t BootNumber;        // 0: not built from the boot table
  AddressSpaceRecord* Parent; // the space whose table holds this space's object
  uint32_t LowestFreePageCount;
  uint32_t HighestFreePageCount;
  TaskRecord* TaskCursor[2];  // task walks that survive preemption
  int32_t Executor;           // the board's executor that runs the space's tasks; 0: none
  // Virtual spaces: the read-only page where the entered task's register 14 is published
  // (taken from the space's own free pages on first entry); 0: none yet.
  uint32_t TaskPage;
  uint32_t TaskPageTables;    // table pages KernelSpace lent for mapping it
  uint32_t AgentWords[kSpaceAgentWords];  // the debug agent's fields of the space
  uint32_t Reserved[kPageSize / 4 - 39 - kSpaceAgentWords - kDirectSlots * 16];
  KernelObject Slots[kDirectSlots];
};
static_assert(sizeof(AddressSpaceRecord) == kPageSize, "an AddressSpace record is one page");

// KernelSpace's record; set up by kernel start-up.
extern AddressSpaceRecord* KernelSpace;
// Every AddressSpace, circular through AllSpacesNext/Prev, and the count of its changes.
extern AddressSpaceRecord* AllAddressSpaces;
extern uint32_t AddressSpaceListChanges;
// Disguises the identifiers of AddressSpaces and tasks; start-up may replace it.
extern uint32_t UniqueIdWord;

void InitializeAddressSpaceRecord(AddressSpaceRecord* record);
void AddToAddressSpaceList(AddressSpaceRecord* record);
void RemoveFromAddressSpaceList(AddressSpaceRecord* record);

void* TakePageFromAddressSpace(AddressSpaceRecord* record);
void ReturnPageToAddressSpace(AddressSpaceRecord* record, void* page);

// The space of the task that runs (KernelSpace before the first task).
AddressSpaceRecord* CallerAddressSpace();
bool InVirtualAddressSpace();
// Neither its AddressSpace object being closed nor useless.
bool AddressSpaceIsUsable(const AddressSpaceRecord* record);
inline AddressSpaceRecord* SpaceOfObject(const KernelObject* space_object) {
  return ClassPointer<AddressSpaceRecord>(space_object, kRecordWord);
}
// True when space is ancestor or the same as other in the tree of AddressSpaces.
bool AddressSpaceContains(const AddressSpaceRecord* space, const AddressSpaceRecord* other);

// The AddressSpace class's methods.
int AddressSpaceIsResource(KernelObject* object);
Error CloseAddressSpace(KernelObject* object, Object* output);
Error MoveAddressSpace(KernelObject* source, KernelObject* destination);

// Kernel calls of the AddressSpace class (the operations behind the dispatcher and the
// kernel-space forms).
Error SetObjectTableSize(KernelObject* space_object, uint32_t size);
Error GetObjectTableSize(KernelObject* space_object, uint32_t* size);
Error GetUnusedObjectIndex(KernelObject* space_object, uint32_t* index);
Error GetFreePageCount(KernelObject* space_object, uint32_t* count);
Error GetAddressFaultCount(KernelObject* space_object, uint32_t* count);
Error GetAddressSpaceUniqueId(KernelObject* space_object, uint32_t* id);
Error GetKernelMaximumTransferUnit(KernelObject* space_object, uint32_t* value);
Error TakeObjectFromAddressSpace(KernelObject* space_object, uint32_t index, Object* object);
Error MoveObjectToIndex(KernelObject* space_object, uint32_t index, Object object);
Error SettleObjectAtIndex(KernelObject* space_object, uint32_t index);
Error CompareObjects(KernelObject* space_object, Object first, Object second);
Error BootAddressSpaceOperation(KernelObject* space_object);
Error GetFirstMemoryRegion(KernelObject* space_object, Object* link);
Error GetPhysicalAddress(KernelObject* space_object, uint32_t address, uint32_t length,
                         uint32_t* physical, uint32_t* done);

// The kernel's maximum transfer unit: 1520 at start; the Ethernet layer raises it to its
// buffer stride at its first registration, and the kernel call answers what it holds.
extern uint32_t KernelMaximumTransferUnit;
