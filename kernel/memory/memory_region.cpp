// MemoryRegions: the object and its class methods, splitting and combining, the page regions
// that come from and go back to an AddressSpace's free pages, the guarded single access and
// the restartable fill and copy over a region's addresses.
#include "kernel/memory/memory_region.h"

#include <stddef.h>
#include <string.h>

#include "kernel/board/bsp.h"
#include "kernel/memory/address_space.h"
#include "kernel/memory/guarded_access.h"
#include "kernel/devices/iodevice.h"
#include "kernel/scheduling/list.h"
#include "kernel/processor/processor.h"
#include "kernel/scheduling/scheduler.h"
#include "kernel/memory/user_memory.h"

// Class words are 32 bits wide, and regions keep their space, owner, mapping and list pointers in
// them, so a wider pointer would be cut off.
static_assert(sizeof(void*) == 4, "region class words hold pointers");

// The memory-probe guard of the exception path (bound weakly: a host build has no vectors,
// and an access there cannot fault into the kernel).
extern uint32_t MemoryProbeGuardActive __attribute__((weak));
// Read and cleared by EndGuard: nonzero there means that the access just made under the guard
// faulted.
extern uint32_t MemoryProbeGuardFaulted __attribute__((weak));

// While nonzero, ReturnPageRegion skips the zero fill and puts pages on the free list with the
// contents they have.
uint32_t BootPagesBeingAdded;

// Byte offsets of the mapping list's link words: class word n lies at offsetof(ClassWords) + 4 *
// n. Separate links let a virtual region be on its space's Regions list, through Next and Prev,
// and on a physical region's mapping list at the same time.
const ListDescriptor RegionMappingListDescriptor = {
    uint32_t(offsetof(KernelObject, ClassWords) + kRegionMapNextWord * 4),
    uint32_t(offsetof(KernelObject, ClassWords) + kRegionMapPrevWord * 4)};

namespace {

// The low 27 bits of StateFlags move with the object in MoveMemoryRegion; the top five stay those
// of the destination slot.
constexpr uint32_t kClassStateBits = 0x07ffffff;

void** RegionsHead(AddressSpaceRecord* space) { return ListHead(&space->Regions); }
void* Host(uint32_t physical) { return reinterpret_cast<void*>(uintptr_t(physical)); }

// A range of length bytes from address that does not run past the end of the address space.
bool Wraps(uint32_t address, uint32_t length) {
  // The sum is taken in 64 bits. Address 0xffffc000 with length 0x4000 ends exactly at 0xffffffff
  // and is accepted; length 0x4001 wraps. The length test comes first because length - 1 would
  // itself wrap for an empty range.
  return length != 0 && uint64_t(address) + length - 1 > 0xffffffffull;
}

// The common gate of the operations: a region without a space, or whose space is no longer usable,
// gives AddressSpaceIsUseless before its range is looked at.
Error Live(const KernelObject* region) {
  AddressSpaceRecord* space = RegionSpace(region);
  return space && AddressSpaceIsUsable(space) ? Success : AddressSpaceIsUseless;
}

// Inside First..Last without wrapping; an empty range touches nothing and always passes.
bool InRegion(const KernelObject* region, uint32_t address, uint32_t length) {
  if (length == 0) return true;
  // In 64 bits a range that wraps keeps an end above any Last: address 0xfffffffe with length 4
  // ends at 0x100000001 and fails, where a 32-bit end of 1 would have passed the comparison.
  uint64_t end = uint64_t(address) + length - 1;
  return address >= RegionFirst(region) && end <= RegionLast(region);
}

// Every operation that moves First refreshes the base, and a half-done fill of the old range
// no longer counts.
void SetRange(KernelObject* region, uint32_t first, uint32_t last) {
  region->ClassWords[kRegionFirstWord] = first;
  region->ClassWords[kRegionLastWord] = last;
  // Only a physical region has a base and a fill position. In a virtual region the base word holds
  // the mapping, so writing it here would destroy the pointer to the physical region. The test
  // reads the space word, which must therefore be set before the range.
  if (MemoryRegionIsPhysical(region)) {
    region->ClassWords[kRegionBaseWord] = first;
    region->ClassWords[kRegionFillProgressWord] = 0;
  }
}

// Replaces only the attribute bits; the other state kept in StateFlags survives.
void SetAttributes(KernelObject* region, uint32_t attributes) {
  region->StateFlags = (region->StateFlags & ~kRegionAttributeMask) |
                       (attributes & kRegionAttributeMask);
}

// The AddressSpace whose table holds a slot: a built-in slot lies in its record's own page,
// any other is looked for in every AddressSpace's table.
AddressSpaceRecord* TableHolding(KernelObject* slot) {
  uint32_t index = slot->Index;
  if (index == 0) return nullptr;
  if (KernelSpace && LookupObjectIndex(KernelSpace, index) == slot) return KernelSpace;
  // Record pages are page-aligned, so masking the slot's address gives the record that a built-in
  // slot would lie in.
  auto* page = reinterpret_cast<AddressSpaceRecord*>(uintptr_t(slot) & ~uintptr_t(kPageMask));
  // Indices count from 1, so index 1 is Slots[0] and index 235 is Slots[234]. The DirectSlots
  // comparison makes sure that the page really is a record whose built-in slots are in use.
  if (index <= kDirectSlots && &page->Slots[index - 1] == slot && page->DirectSlots == page->Slots)
    return page;
  AddressSpaceRecord* space = AllAddressSpaces;
  if (space) {
    // The list is circular, so the walk ends when it comes back to its starting record; a slot
    // found nowhere gives null.
    do {
      if (LookupObjectIndex(space, index) == slot) return space;
      space = space->AllSpacesNext;
    } while (space != AllAddressSpaces);
  }
  return nullptr;
}

// The table a region's slot is freed in: the one that really holds the slot, or the region's
// recorded owner when no table is found to hold it.
AddressSpaceRecord* HolderOf(KernelObject* region) {
  // Call this before CloseMemoryRegion, which clears the owner word that the fallback reads.
  AddressSpaceRecord* holder = TableHolding(region);
  return holder ? holder : RegionOwner(region);
}

// Every AddressSpace that holds a Link to the region.  A repeat finds the spaces already swept
// with nothing left to visit.
Error ResetLinkHolders(KernelObject* region) {
  KernelObject* first = region->Links;
  if (!first) return Success;
  // The Links are only walked here and stay on the ring, so the first one is a fixed stopping
  // point. BreakRegionLinks is the routine that takes them off.
  KernelObject* link = first;
  do {
    Error error = ResetAddressSpaceDevices(LinkOwner(link));
    if (error != Success) return error;
    link = link->Next;
  } while (link != first);
  return Success;
}

// Without virtual-memory management no page can have been mapped: only the relations go.
void DropMappingRelations(KernelObject* region) {
  if (MemoryRegionIsVirtual(region)) {
    LeaveMappingList(region);
    return;
  }
  // A physical region heads the list, so it is emptied from the front, and each virtual region
  // taken off forgets both its mapping and its count of mapped pages.
  while (region->ClassWords[kRegionMappedHeadWord]) {
    auto* mapped = static_cast<KernelObject*>(
        ListPopHead(&RegionMappingListDescriptor, RegionMappedHead(region)));
    mapped->ClassWords[kRegionMappingWord] = 0;
    mapped->ClassWords[kRegionPagesMappedWord] = 0;
  }
}

Error Unmap(KernelObject* region) {
  if (!RegionIsMapped(region) && !RegionIsMappedOnto(region)) return Success;
  // The result goes back unchanged, so a caller that gets an error must leave the rest of its own
  // work for a repeat.
  if (UnmapMemoryRegionMappings) return UnmapMemoryRegionMappings(region);
  DropMappingRelations(region);
  return Success;
}

// The processor's own rule when it has nothing to add.
Error DefaultPhysicalAccess(uint32_t physical_space, uint32_t address, uint32_t size) {
  // MemoryOperationNotPerformed is the answer for no objection; PrepareSafeAccess turns it into
  // Success.
  if (physical_space != 0) return IllegalPhysicalSpaceNumber;
  // Works for powers of two only. For size 4 the mask is 3, so address 0x1002 leaves 2 and is
  // refused.
  if (address & (size - 1)) return ImplementationDependentAlignmentRestriction;
  return MemoryOperationNotPerformed;
}

// Any size other than 1 or 2 becomes 4, which keeps the size - 1 alignment masks valid.
uint32_t ItemSize(uint32_t size) { return size == 1 || size == 2 ? size : 4; }

// Steps 1 to 4 of the guarded access: the physical address of the item once it may be
// accessed.
Error PrepareSafeAccess(AddressSpaceRecord* space, uint32_t address, uint32_t size,
                        uint32_t mode, bool write, uint32_t* physical) {
  // An aligned item of at most four bytes cannot cross a page boundary, so the single translation
  // below covers all of it and the length left in the page need not be looked at.
  if (address & (size - 1)) return ImplementationDependentAlignmentRestriction;
  bool privileged = (mode & kSafePrivileged) != 0;
  uint32_t physical_space = 0;
  if (space && space->Virtual) {
    // A read may be asked to prove that the place is writable as well: kSafeRequireWrite adds the
    // write right without any store being made.
    uint32_t access = write ? kAccessWrite
                            : ((mode & kSafeRequireWrite) ? kAccessRead | kAccessWrite : kAccessRead);
    uint32_t left;
    // A privileged access names no rights here; the memory map check below still applies to it.
    Error error = TranslateUserAddress(space, address, privileged ? 0 : access, physical, &left);
    if (error != Success) return error;
  } else {
    *physical = address;
  }
  // The same choice again in region rights, which are what the memory map's flags are compared
  // with.
  uint32_t required = write ? kRegionWrite
                            : ((mode & kSafeRequireWrite) ? kRegionRead | kRegionWrite : kRegionRead);
  Error error = ValidatePhysicalRange(physical_space, *physical, size, required, privileged);
  // Here MemoryOperationNotPerformed means that the map allows the range, so the processor's rule
  // is asked next. Any other answer is final.
  if (error != MemoryOperationNotPerformed) return error;
  error = ProcessorPhysicalAccess ? ProcessorPhysicalAccess(physical_space, *physical, size, write)
                                  : DefaultPhysicalAccess(physical_space, *physical, size);
  return error == MemoryOperationNotPerformed ? Success : error;
}

void BeginGuard() {
  // The symbol is weak, so its address is tested before its value is touched; without the
  // exception path the guard does nothing.
  if (&MemoryProbeGuardActive) MemoryProbeGuardActive = 1;
}

// Success, or IllegalOrRestrictedPhysicalAddress when the access faulted.
Error EndGuard() {
  if (!&MemoryProbeGuardActive) return Success;
  // The guard is lowered before the fault flag is looked at, and the flag is cleared once reported
  // so that it does not count against the next access.
  MemoryProbeGuardActive = 0;
  if (&MemoryProbeGuardFaulted && MemoryProbeGuardFaulted) {
    MemoryProbeGuardFaulted = 0;
    return IllegalOrRestrictedPhysicalAddress;
  }
  return Success;
}

Error ReturnPageRegion(AddressSpaceRecord* record, AddressSpaceRecord* caller,
                       KernelObject* region) {
  // All refusals come before the first change, so a region that does not qualify keeps its Links,
  // its contents and its handle.
  Error error = CheckFreePageRegion(region);
  if (error != Success) return error;
  // A device of a virtual caller may still have a transfer running into the page.
  if (caller && caller->Virtual) {
    error = ResetAddressSpaceDevices(caller);
    if (error != Success) return error;
  }
  if (!BootPagesBeingAdded) {
    // The fill position lives in the region, so a repeat goes on where it stopped.
    uint32_t done = region->ClassWords[kRegionFillProgressWord];
    // With 0x1000 bytes of the 16 KB page done, the fill goes on at First + 0x1000 for the
    // remaining 0x3000. Once the page is full the length is 0, so a repeat caused by
    // BreakRegionLinks does not clear it again.
    uint32_t address = RegionFirst(region) + done;
    uint32_t length = kPageSize - done;
    error = FillMemory(KernelSpace, &address, 0, &length);
    // Stored before the error is tested, since Preempted is the very case in which the position is
    // needed.
    region->ClassWords[kRegionFillProgressWord] = address - RegionFirst(region);
    if (error != Success) return error;
  }
  error = BreakRegionLinks(region);
  if (error != Success) return error;
  // Holder and page address are read while the region is intact, because closing clears its owner
  // word. The close has no mapping to undo, as CheckFreePageRegion refused mapped pages, so its
  // result needs no test.
  AddressSpaceRecord* holder = HolderOf(region);
  uint32_t page = RegionFirst(region);
  CloseMemoryRegion(region, nullptr);
  // The page goes to the given record's free list, while the object slot goes back to whichever
  // table held it; the two spaces may differ.
  ReturnPageToAddressSpace(record, Host(page));
  if (holder) FreeObject(holder, region);
  return Success;
}

}  // namespace

// Every Link to a region whose memory is about to become something else: each Link holder's
// devices are reset first (a transfer of theirs may still reach the memory), then the Link
// becomes useless and loses its target.  Preempted between Links; a repeat goes on with the
// Links that are left.
Error BreakRegionLinks(KernelObject* region) {
  // Each pass takes the head Link off, so the loop always looks at a new head and the list itself
  // records the progress.
  while (KernelObject* link = region->Links) {
    Error error = ResetAddressSpaceDevices(LinkOwner(link));
    if (error != Success) return error;
    ListRemove(&ObjectListDescriptor, ListHead(&region->Links), link);
    link->StateFlags |= kObjectUseless;
    link->ClassWords[kLinkTargetWord] = 0;
    // Asked only while Links remain, so the last removal leads straight to Success and not to one
    // more repeat.
    if (region->Links && RescheduleDue()) return Preempted;
  }
  return Success;
}

// For virtual regions only: the mapping word cleared here is the base of a physical one. A zero
// next word means that the region is not on the list, and then only the words are cleared.
void LeaveMappingList(KernelObject* virtual_region) {
  KernelObject* physical = RegionMapping(virtual_region);
  if (physical && virtual_region->ClassWords[kRegionMapNextWord])
    ListRemove(&RegionMappingListDescriptor, RegionMappedHead(physical), virtual_region);
  virtual_region->ClassWords[kRegionMappingWord] = 0;
  virtual_region->ClassWords[kRegionPagesMappedWord] = 0;
}

// A region without a space is neither physical nor virtual: this test and MemoryRegionIsVirtual
// both answer false.
bool MemoryRegionIsPhysical(const KernelObject* region) {
  AddressSpaceRecord* space = RegionSpace(region);
  return space && !space->Virtual;
}

bool MemoryRegionIsVirtual(const KernelObject* region) {
  AddressSpaceRecord* space = RegionSpace(region);
  return space && space->Virtual;
}

// The kind must be tested first, because in a physical region the same word holds the base address
// and is usually not zero.
bool RegionIsMapped(const KernelObject* region) {
  return MemoryRegionIsVirtual(region) && region->ClassWords[kRegionMappingWord] != 0;
}

// The head of the mapping list is enough: it is nonzero while at least one virtual region is
// mapped onto this one.
bool RegionIsMappedOnto(const KernelObject* region) {
  return MemoryRegionIsPhysical(region) && region->ClassWords[kRegionMappedHeadWord] != 0;
}

// The outputs are written only on Success, and both bounds are inclusive.
Error MemoryRegionBounds(KernelObject* region, uint32_t* first, uint32_t* last) {
  Error error = Live(region);
  if (error != Success) return error;
  if (!MemoryRegionIsPhysical(region)) return NotAPhysicalMemoryRegion;
  *first = RegionFirst(region);
  *last = RegionLast(region);
  return Success;
}

// Turns an offset within the region into a physical address, counted from the base word.
Error MemoryRegionPhysicalRange(KernelObject* region, uint32_t offset, uint32_t length,
                                uint32_t* physical) {
  Error error = Live(region);
  if (error != Success) return error;
  if (!MemoryRegionIsPhysical(region)) return NotAPhysicalMemoryRegion;
  // The sum is made in 64 bits: offset 0xfffffff0 plus length 0x20 would be 0x10 in 32 bits and
  // would pass. Unlike InRegion, this refuses an empty range.
  if (length == 0 || uint64_t(offset) + length > RegionSize(region)) return IllegalLength;
  *physical = region->ClassWords[kRegionBaseWord] + offset;
  return Success;
}

// The object's slot comes from the owner's table, while the region joins the list of the space
// whose addresses it covers; the two may differ. Null means that no slot was to be had, and
// nothing needs undoing.
KernelObject* CreateMemoryRegionObject(AddressSpaceRecord* owner, AddressSpaceRecord* space,
                                       uint32_t first, uint32_t last, uint32_t attributes,
                                       Object* handle) {
  if (handle) *handle = 0;
  KernelObject* region = AllocateObject(owner, handle, ClassRecord(kClassMemoryRegion));
  if (!region) return nullptr;
  SetClassPointer(region, kRegionSpaceWord, space);
  SetClassPointer(region, kRegionOwnerWord, owner);
  SetAttributes(region, attributes);
  // Must follow the space word: SetRange asks whether the region is physical to decide if it sets
  // the base and the fill position.
  SetRange(region, first, last);
  ListInsertTail(&ObjectListDescriptor, RegionsHead(space), region);
  return region;
}

// Last is inclusive, so page 0x20000 gives 0x20000..0x23fff. The region is physical because its
// space is KernelSpace, whoever holds the handle.
KernelObject* CreatePageRegionObject(AddressSpaceRecord* owner, uint32_t page, Object* handle) {
  return CreateMemoryRegionObject(owner, KernelSpace, page, page + kPageSize - 1,
                                  kRegionRead | kRegionWrite | kRegionExecute, handle);
}

// Answers 1 or 0, not an Error. The highest address accepted is 0xffffc000, whose page ends at
// 0xffffffff.
int CreateKernelPageRegionObject(uint32_t address, Object* handle) {
  if (Wraps(address, kPageSize)) return 0;
  return CreatePageRegionObject(CallerAddressSpace(), address, handle) ? 1 : 0;
}

// Accepts exactly what a free page must be: one whole aligned page of KernelSpace with all three
// rights, neither volatile, I/O space nor I/O coherent, and with nothing mapped onto it. The first
// test that fails decides the error.
Error CheckFreePageRegion(const KernelObject* region) {
  uint32_t attributes = RegionAttributes(region);
  if (RegionSize(region) != kPageSize) return PageIsWrongSize;
  if (RegionFirst(region) & kPageMask) return NotAlignedOnAPageBoundary;
  if (RegionSpace(region) != KernelSpace || !MemoryRegionIsPhysical(region))
    return NotAPhysicalMemoryRegion;
  if (!(attributes & kRegionRead)) return PageDoesNotHaveReadAccess;
  if (!(attributes & kRegionWrite)) return PageDoesNotHaveWriteAccess;
  if (!(attributes & kRegionExecute)) return PageDoesNotHaveExecuteAccess;
  if (attributes & kRegionVolatile) return PageContainsVolatileMemory;
  if (attributes & kRegionIOSpace) return PageIsInIOSpace;
  if (attributes & kRegionIOCoherent) return PageIsIOCoherent;
  if (RegionIsMappedOnto(region)) return PageIsMapped;
  return Success;
}

// --- Guarded access ------------------------------------------------------------------------

Error ValidatePhysicalRange(uint32_t physical_space, uint32_t first, uint32_t length,
                            uint32_t required, bool privileged) {
  uint32_t count = 0, kernel_index = 0;
  const MemoryMapEntry* map = BSP_GetMemoryMap ? BSP_GetMemoryMap(&count, &kernel_index) : nullptr;
  if (!map) return IllegalOrRestrictedPhysicalAddress;
  // The last byte, inclusive and in 64 bits, so a range that wraps lies beyond every entry. An
  // empty range is checked as one byte.
  uint64_t last = uint64_t(first) + (length ? length - 1 : 0);
  for (uint32_t i = 0; i < count; i++) {
    const MemoryMapEntry& entry = map[i];
    // One entry must hold the whole range; a range that spans two adjoining entries matches
    // neither and is refused.
    if (entry.PhysicalSpace != physical_space || entry.First > first || last > entry.Last)
      continue;
    // The first entry that holds the range decides, and later ones are not tried. An entry that
    // has only the read flag refuses a request for read and write, unless the caller is privileged
    // and the entry is marked for that.
    if ((privileged && (entry.Flags & kMemoryMapPrivileged)) || (entry.Flags & required) == required)
      return MemoryOperationNotPerformed;
    return InsufficientPermissions;
  }
  return IllegalOrRestrictedPhysicalAddress;
}

Error SafeReadMemory(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t mode,
                     uint32_t* value) {
  size = ItemSize(size);
  uint32_t physical;
  Error error = PrepareSafeAccess(space, address, size, mode, false, &physical);
  if (error != Success) return error;
  BeginGuard();
  uint32_t read = size == 1   ? GuardedRead8(physical)
                  : size == 2 ? GuardedRead16(physical)
                              : GuardedRead32(physical);
  // Done while the guard is still up, so that the access is over before EndGuard decides whether
  // it faulted.
  IOSynchronize();
  error = EndGuard();
  // After a fault the loaded word means nothing, so the caller's value is left as it was.
  if (error == Success) *value = read;
  return error;
}

Error SafeWriteMemory(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t mode,
                      uint32_t value) {
  // The same path as SafeReadMemory, but with the write right required both in the translation and
  // in the memory map.
  size = ItemSize(size);
  uint32_t physical;
  Error error = PrepareSafeAccess(space, address, size, mode, true, &physical);
  if (error != Success) return error;
  BeginGuard();
  if (size == 1) GuardedWrite8(physical, value);
  else if (size == 2) GuardedWrite16(physical, value);
  else GuardedWrite32(physical, value);
  IOSynchronize();
  // Code written this way runs.
  SynchronizeCodeRange(physical, size);
  return EndGuard();
}

// --- Fill and copy -------------------------------------------------------------------------

Error FillMemory(AddressSpaceRecord* space, uint32_t* address, uint8_t value, uint32_t* length) {
  if (space && space->Virtual)
    return FillAddressSpaceMemory(space, address, length, value, kCopyRestartable, nullptr);
  if (Wraps(*address, *length)) return IllegalLength;
  while (*length) {
    // The first piece ends at a kCopyPiece boundary and later ones start on one. From 0x10 past a
    // boundary, the first piece is kCopyPiece - 0x10 bytes long. The mask needs kCopyPiece to be a
    // power of two.
    uint32_t piece = kCopyPiece - (*address & (kCopyPiece - 1));
    if (piece > *length) piece = *length;
    memset(Host(*address), value, piece);
    SynchronizeCodeRange(*address, piece);
    *address += piece;
    *length -= piece;
    BSP_KickWatchdog();
    // Address and length have already moved past the finished piece, so calling again with the
    // same variables goes on from there. With nothing left there is no preemption, and the result
    // is Success.
    if (*length && RescheduleDue()) return Preempted;
  }
  return Success;
}

Error CopyMemoryBetweenAddressSpaces(AddressSpaceRecord* source, uint32_t source_address,
                                     AddressSpaceRecord* destination,
                                     uint32_t destination_address, uint32_t* length,
                                     bool restartable, bool synchronise_code) {
  if (!source || !destination) return Failure;
  // Two spaces without translation are accepted only when both are KernelSpace.
  if (!source->Virtual && !destination->Virtual &&
      (source != KernelSpace || destination != KernelSpace))
    return Failure;
  // Physical addresses are used as they are: a range past the top would run into page 0.
  if ((!source->Virtual && Wraps(source_address, *length)) ||
      (!destination->Virtual && Wraps(destination_address, *length)))
    return IllegalLength;
  uint32_t options = (restartable ? kCopyRestartable : 0) | (synchronise_code ? kCopyCode : 0);
  // The addresses passed on are this call's own copies, so the caller learns of progress only
  // through *length.
  return CopyBetweenAddressSpaces(source, &source_address, destination, &destination_address,
                                  length, options, nullptr);
}

Error CopyMemoryRestartable(AddressSpaceRecord* source, uint32_t* source_address,
                            AddressSpaceRecord* destination, uint32_t* destination_address,
                            uint32_t* length) {
  uint32_t before = *length;
  Error error = CopyMemoryBetweenAddressSpaces(source, *source_address, destination,
                                               *destination_address, length, true, true);
  // Progress is worked out from the length: if 0x400 of 0x1000 bytes remain, both addresses move
  // by 0xc00. This is done for errors as well, so a repeat after Preempted starts at the first
  // byte not yet copied.
  uint32_t copied = before - *length;
  *source_address += copied;
  *destination_address += copied;
  return error;
}

// --- Class methods -------------------------------------------------------------------------

int MemoryRegionIsResource(KernelObject* region) {
  // The physical test comes first and also rules out a region without a space.
  return MemoryRegionIsPhysical(region) && AddressSpaceIsUsable(RegionSpace(region)) ? 1 : 0;
}

// Runs again after Preempted (and once more from the second close step when a split made the
// region useless), so every step finds its work done.
Error CloseMemoryRegion(KernelObject* region, Object*) {
  // Marked first, so the region already counts as useless if unmapping stops early and the close
  // has to be repeated.
  region->StateFlags |= kObjectUseless;
  Error error = Unmap(region);
  if (error != Success) return error;
  AddressSpaceRecord* space = RegionSpace(region);
  // Next is nonzero only while the region is on a list, which keeps a repeated close from removing
  // it twice.
  if (space && region->Next) ListRemove(&ObjectListDescriptor, RegionsHead(space), region);
  region->ClassWords[kRegionOwnerWord] = 0;
  return Success;
}

// Runs again after Preempted: words are copied from the source, which keeps them, and each
// list is changed only while the source is still on it.
Error MoveMemoryRegion(KernelObject* source, KernelObject* destination) {
  // Found from the source's slot, which still holds its words, so a repeat finds the same space
  // for the device reset at the end.
  AddressSpaceRecord* old_owner = HolderOf(source);
  AddressSpaceRecord* new_owner = TableHolding(destination);
  bool is_virtual = MemoryRegionIsVirtual(source);
  // Word 4 is the base of a physical region and the mapping of a virtual one.
  static const unsigned kPlainWords[] = {kRegionSpaceWord, kRegionOwnerWord, kRegionFirstWord,
                                         kRegionLastWord, kRegionBaseWord, kRegionPagesMappedWord};
  for (unsigned word : kPlainWords) destination->ClassWords[word] = source->ClassWords[word];
  if (!is_virtual)
    destination->ClassWords[kRegionFillProgressWord] = source->ClassWords[kRegionFillProgressWord];
  // Overrides the owner just copied: the region now belongs to the table that holds the
  // destination slot. If no table is found, the source's owner stays.
  if (new_owner) SetClassPointer(destination, kRegionOwnerWord, new_owner);
  destination->StateFlags =
      (destination->StateFlags & ~kClassStateBits) | (source->StateFlags & kClassStateBits);

  AddressSpaceRecord* space = RegionSpace(source);
  if (space && source->Next)
    ListReplace(&ObjectListDescriptor, RegionsHead(space), source, destination);

  if (is_virtual) {
    KernelObject* physical = RegionMapping(source);
    if (physical && source->ClassWords[kRegionMapNextWord])
      ListReplace(&RegionMappingListDescriptor, RegionMappedHead(physical), source, destination);
  } else {
    // The head moves over once and is cleared in the source. A repeat skips this, so it does not
    // overwrite the destination's head with zero.
    if (source->ClassWords[kRegionMappedHeadWord]) {
      destination->ClassWords[kRegionMappedHeadWord] = source->ClassWords[kRegionMappedHeadWord];
      source->ClassWords[kRegionMappedHeadWord] = 0;
    }
    auto* first = ClassPointer<KernelObject>(destination, kRegionMappedHeadWord);
    if (first) {
      KernelObject* mapped = first;
      do {
        // Regions already pointing at the destination are passed over, and rescheduling is
        // considered only after a change. Each run therefore moves at least one region on, and
        // repeats come to an end.
        if (RegionMapping(mapped) != destination) {
          SetClassPointer(mapped, kRegionMappingWord, destination);
          if (RescheduleDue()) return Preempted;
        }
        mapped = static_cast<KernelObject*>(ListNext(&RegionMappingListDescriptor, mapped));
      } while (mapped != first);
    }
  }

  // A device may still be using the memory through the old handle unless the region is I/O
  // coherent. This comes last, and a repeat passes through the finished steps without changing the
  // lists again.
  if (!(RegionAttributes(source) & kRegionIOCoherent)) {
    Error error = ResetAddressSpaceDevices(old_owner);
    if (error != Success) return error;
  }
  return Success;
}

// --- Operations ----------------------------------------------------------------------------

Error SplitMemoryRegion(KernelObject* region, AddressSpaceRecord* caller, uint32_t length,
                        Object* new_region) {
  if (new_region) *new_region = 0;
  Error error = Live(region);
  if (error != Success) return error;
  if (RegionIsMappedOnto(region)) return MemoryRegionIsMappedTo;
  if (RegionIsMapped(region)) return MemoryRegionIsMapped;
  if (length == 0) return MemoryRegionMayNotBeEmpty;
  uint64_t size = RegionSize(region);
  if (length > size) return SizeIsTooLarge;
  // Devices of Link holders may have transfers running against the old range, so they are reset
  // before it shrinks. Nothing has been changed yet, so Preempted here simply starts the split
  // again.
  if (MemoryRegionIsPhysical(region)) {
    error = ResetLinkHolders(region);
    if (error != Success) return error;
  }
  uint32_t first = RegionFirst(region);
  // The new region takes the low end. Splitting 0x4000 off 0x8000..0xffff gives a new
  // 0x8000..0xbfff and leaves 0xc000..0xffff. It is created before the old range changes, so a
  // full table leaves the region as it was.
  if (!CreateMemoryRegionObject(caller, RegionSpace(region), first, first + length - 1,
                                RegionAttributes(region), new_region))
    return ObjectTableIsFull;
  // Taking everything would leave First above Last, a range that cannot be expressed, so the
  // region is closed instead.
  if (length == size) {
    // Nothing is left: the old handle stays, useless, until it is closed.
    CloseMemoryRegion(region, nullptr);
    return Success;
  }
  SetRange(region, first + length, RegionLast(region));
  return Success;
}

Error CombineMemoryRegions(KernelObject* region, KernelObject* second) {
  Error error = Live(region);
  if (error != Success) return error;
  if (RegionSpace(second) != RegionSpace(region))
    return TheMemoryRegionsAreNotFromTheSameAddressSpace;
  if (RegionAttributes(second) != RegionAttributes(region))
    return MemoryRegionsHaveDifferentAttributes;
  // The second region must end just below the first: 0x1000..0x1fff joins 0x2000..0x2fff. A region
  // starting at 0 has nothing below it; without that test, a second ending at 0xffffffff would
  // wrap to 0 and seem to adjoin it.
  if (second == region || RegionFirst(region) == 0 ||
      RegionLast(second) + 1 != RegionFirst(region))
    return MemoryRegionsNotContiguous;
  if (RegionIsMappedOnto(region) || RegionIsMappedOnto(second))
    return MemoryRegionIsMappedTo;
  if (RegionIsMapped(region) || RegionIsMapped(second)) return MemoryRegionIsMapped;
  // Only the second region disappears, so only its Links are broken. This may be preempted, and it
  // comes before either range changes.
  error = BreakRegionLinks(second);
  if (error != Success) return error;
  AddressSpaceRecord* holder = HolderOf(second);
  SetRange(region, RegionFirst(second), RegionLast(region));
  CloseMemoryRegion(second, nullptr);
  if (holder) FreeObject(holder, second);
  return Success;
}

// Takes physical and virtual regions alike; a null pointer means that this bound is not wanted.
Error GetMemoryRegionAddresses(KernelObject* region, uint32_t* first, uint32_t* last) {
  if (first) *first = RegionFirst(region);
  if (last) *last = RegionLast(region);
  return Success;
}

Error GetMemoryRegionAttributes(KernelObject* region, uint32_t* attributes) {
  if (!attributes) return MustNotBeNULL;
  *attributes = RegionAttributes(region);
  return Success;
}

// The caller starts progress at 0 and hands the same variable back after Preempted.
Error SetMemoryRegionAttributes(KernelObject* region, uint32_t attributes, uint32_t* progress) {
  AddressSpaceRecord* space = RegionSpace(region);
  if (!space) return AddressSpaceIsUseless;
  if (!space->Virtual) return CantChangeAttributesOnAPhysicalMemoryRegion;
  if (attributes & kRegionIOSpace) return IOSpaceNotAllowedOnAVirtualMemoryRegion;
  if (RegionIsMapped(region)) {
    uint32_t physical = RegionAttributes(RegionMapping(region));
    // The rights asked for must be a subset of the physical region's: write over a read-only
    // region leaves the write bit and is refused.
    if ((attributes & kRegionRightsMask) & ~(physical & kRegionRightsMask))
      return PhysicalMemoryRegionHasLessPermissions;
    if ((physical & kRegionVolatile) && !(attributes & kRegionVolatile))
      return PhysicalMemoryRegionIsVolatile;
    uint32_t pages = region->ClassWords[kRegionPagesMappedWord];
    // Progress counts finished pages. If a call is preempted at 2 of 5, the repeat goes on at
    // First + 2 * kPageSize.
    while (*progress < pages) {
      // A page that cannot take the attributes does not stop the others.
      if (SetPageAttributes)
        SetPageAttributes(space, RegionFirst(region) + *progress * kPageSize, kPageSize,
                          attributes);
      ++*progress;
      if (*progress < pages && RescheduleDue()) return Preempted;
    }
  }
  // Recorded only after the last page, so during a preempted change the region still reports its
  // old attributes.
  SetAttributes(region, attributes);
  return Success;
}

Error ReadMemoryRegionValue(KernelObject* region, uint32_t address, uint32_t size,
                            uint32_t* value) {
  Error error = Live(region);
  if (error != Success) return error;
  if (!(RegionAttributes(region) & kRegionRead)) return InsufficientPermissions;
  // Needed before the range test: SafeReadMemory widens other sizes to 4, so a size of 3 would be
  // checked for three bytes and read four.
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForRead;
  if (!InRegion(region, address, size)) return AddressNotInMemoryRegion;
  if (!value) return MustNotBeNULL;
  return SafeReadMemory(RegionSpace(region), address, size, 0, value);
}

Error WriteMemoryRegionValue(KernelObject* region, uint32_t address, uint32_t size,
                             uint32_t value) {
  Error error = Live(region);
  if (error != Success) return error;
  if (!(RegionAttributes(region) & kRegionWrite)) return InsufficientPermissions;
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForWrite;
  if (!InRegion(region, address, size)) return AddressNotInMemoryRegion;
  // Mode 0 asks for an ordinary access, without the privileged exceptions. The region's address is
  // translated first if its space is virtual.
  return SafeWriteMemory(RegionSpace(region), address, size, 0, value);
}

Error FillMemoryRegion(KernelObject* region, uint32_t* address, uint32_t* length,
                       uint32_t value) {
  Error error = Live(region);
  if (error != Success) return error;
  if (!(RegionAttributes(region) & kRegionWrite)) return InsufficientPermissions;
  // Address and length are the remaining part after a preemption. When nothing is left the address
  // may be Last + 1, which passes because the range is empty.
  if (!InRegion(region, *address, *length)) return AddressNotInMemoryRegion;
  return FillMemory(RegionSpace(region), address, uint8_t(value), length);
}

Error ReadMemoryRegion(KernelObject* region, AddressSpaceRecord* caller, uint32_t* address,
                       uint32_t* buffer, uint32_t* length) {
  Error error = Live(region);
  if (error != Success) return error;
  if (!(RegionAttributes(region) & kRegionRead)) return InsufficientPermissions;
  if (!InRegion(region, *address, *length)) return AddressNotInMemoryRegion;
  // Region to caller. Both positions and the length advance in place, so a repeat checks and
  // copies only the rest.
  return CopyMemoryRestartable(RegionSpace(region), address, caller, buffer, length);
}

Error WriteMemoryRegion(KernelObject* region, AddressSpaceRecord* caller, uint32_t* address,
                        uint32_t* buffer, uint32_t* length) {
  Error error = Live(region);
  if (error != Success) return error;
  if (!(RegionAttributes(region) & kRegionWrite)) return InsufficientPermissions;
  if (!InRegion(region, *address, *length)) return AddressNotInMemoryRegion;
  // The same copy the other way: the caller's buffer is the source and the region the destination.
  return CopyMemoryRestartable(caller, buffer, RegionSpace(region), address, length);
}

Error AllocatePageRegion(KernelObject* space_object, AddressSpaceRecord* caller, Object* region) {
  if (region) *region = 0;
  // The new region's addresses belong to KernelSpace even when the page comes from another space,
  // so KernelSpace must be usable.
  if (!KernelSpace || !AddressSpaceIsUsable(KernelSpace)) return AddressSpaceIsUseless;
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  void* page = TakePageFromAddressSpace(record);
  if (!page) return NoPagesOnFreeList;
  if (!CreatePageRegionObject(caller, uint32_t(uintptr_t(page)), region)) {
    // Without a region nothing would refer to the page any more, so it goes back to the space it
    // was taken from.
    ReturnPageToAddressSpace(record, page);
    return ObjectTableIsFull;
  }
  return Success;
}

// The page joins the free pages of the space named here, which need not be the one it was
// allocated from.
Error ReturnMemoryRegionToAddressSpace(KernelObject* space_object, AddressSpaceRecord* caller,
                                       KernelObject* region) {
  return ReturnPageRegion(SpaceOfObject(space_object), caller, region);
}

Error FreeMemoryRegionPages(KernelObject* region, AddressSpaceRecord* caller) {
  return ReturnPageRegion(KernelSpace, caller, region);
}

Error GetNextMemoryRegion(KernelObject* space_object, AddressSpaceRecord* caller,
                          KernelObject* region, Object* link) {
  if (link) *link = 0;
  AddressSpaceRecord* record = SpaceOfObject(space_object);
  // The region must be on this space's own list, or its Next would not lead through that list.
  if (RegionSpace(region) != record || !region->Next) return MemoryRegionMustBeFromAddressSpace;
  KernelObject* next = region->Next;
  // The list is circular, so coming back to the head means the end. With A, B and C on the list,
  // asking after C finds A and gives Success with a link of 0.
  if (next == record->Regions) return Success;
  if (!CreateLinkObject(next, caller, link)) return ObjectTableIsFull;
  return Success;
}
