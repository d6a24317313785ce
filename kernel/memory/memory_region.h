// MemoryRegions: a range of addresses with access attributes.  A physical region is a range of
// KernelSpace (RAM or device space, checked against the board's memory map); a virtual region
// is a range of a virtual AddressSpace that becomes usable once a physical region of the same
// length is mapped onto it.  Regions are split and combined like coins and change hands by
// moving their handles.  Here too: the guarded single access, the fill and the copy between
// AddressSpaces that the region calls and other parts of the kernel use.
#pragma once

#include <stdint.h>

#include "kernel/objects/error.h"
#include "kernel/scheduling/list.h"
#include "kernel/objects/object.h"
#include "kernel/objects/types.h"
#include "kernel/hooks/board_hooks.h"

struct AddressSpaceRecord;

// Attribute bits, kept in the class bits of the object's state word.
constexpr uint32_t kRegionRead = 0x001, kRegionWrite = 0x002, kRegionExecute = 0x004;
constexpr uint32_t kRegionVolatile = 0x100;    // cache-inhibited, guarded, coherent
constexpr uint32_t kRegionIOSpace = 0x200;     // never mapped into a virtual AddressSpace
constexpr uint32_t kRegionIOCoherent = 0x400;  // devices may use it without a reset first
constexpr uint32_t kRegionAttributeMask = 0xffff;
// The rights compared between a virtual region and the physical region mapped onto it.
constexpr uint32_t kRegionRightsMask = 0x407;

// Class words.  kRegionOwnerWord (object.h) is the AddressSpaceRecord whose table holds the
// region's handle; the Space is the one whose addresses First..Last are.
constexpr unsigned kRegionSpaceWord = 0;
constexpr unsigned kRegionFirstWord = 2;
constexpr unsigned kRegionLastWord = 3;
// Physical region: its base (equal to First), the head of the virtual regions mapped onto it,
// and how far a zero-fill of its page has come while it is being given back.
constexpr unsigned kRegionBaseWord = 4;
constexpr unsigned kRegionMappedHeadWord = 5;
constexpr unsigned kRegionFillProgressWord = 6;
// Virtual region: the physical region mapped onto it (0: unmapped), its links in that
// region's mapping list, and how many pages of the mapping are in place (the progress of the
// restartable map and unmap).
constexpr unsigned kRegionMappingWord = 4;
constexpr unsigned kRegionMapNextWord = 5;
constexpr unsigned kRegionMapPrevWord = 6;
constexpr unsigned kRegionPagesMappedWord = 7;

// 32-byte cache lines (the page shift, kPageShift, is in types.h).
constexpr uint32_t kCacheLineShift = 5;

// The links of virtual regions in their physical region's mapping list.
extern const ListDescriptor RegionMappingListDescriptor;
// A physical region's list of the virtual regions mapped onto it.
inline void** RegionMappedHead(KernelObject* physical) {
  return reinterpret_cast<void**>(&physical->ClassWords[kRegionMappedHeadWord]);
}
// A virtual region's physical region (0: unmapped).
inline KernelObject* RegionMapping(const KernelObject* virtual_region) {
  return ClassPointer<KernelObject>(virtual_region, kRegionMappingWord);
}
// A virtual region leaves its physical region's mapping list and keeps no mapping and no
// count of pages in place.
void LeaveMappingList(KernelObject* virtual_region);

inline AddressSpaceRecord* RegionSpace(const KernelObject* region) {
  return ClassPointer<AddressSpaceRecord>(region, kRegionSpaceWord);
}
inline AddressSpaceRecord* RegionOwner(const KernelObject* region) {
  return ClassPointer<AddressSpaceRecord>(region, kRegionOwnerWord);
}
inline uint32_t RegionFirst(const KernelObject* region) {
  return region->ClassWords[kRegionFirstWord];
}
inline uint32_t RegionLast(const KernelObject* region) { return region->ClassWords[kRegionLastWord]; }
inline uint32_t RegionAttributes(const KernelObject* region) {
  return region->StateFlags & kRegionAttributeMask;
}
// Bytes in the region; a whole 4 GB virtual space does not fit 32 bits.
inline uint64_t RegionSize(const KernelObject* region) {
  return uint64_t(RegionLast(region)) - RegionFirst(region) + 1;
}
bool MemoryRegionIsPhysical(const KernelObject* region);
bool MemoryRegionIsVirtual(const KernelObject* region);
// A virtual region with a physical region mapped onto it.
bool RegionIsMapped(const KernelObject* region);
// A physical region with virtual regions mapped onto it.
bool RegionIsMappedOnto(const KernelObject* region);

// Every Link to a region whose memory is about to become something else becomes useless and
// loses its target, each holder's devices reset first; Preempted between Links.
Error BreakRegionLinks(KernelObject* region);

// The region's inclusive range, for a physical region whose space is usable
// (AddressSpaceIsUseless, NotAPhysicalMemoryRegion otherwise).
Error MemoryRegionBounds(KernelObject* region, uint32_t* first, uint32_t* last);
// The region's physical addresses from offset (bytes from First) for length bytes:
// AddressSpaceIsUseless when its space is being closed, NotAPhysicalMemoryRegion for a virtual
// region, IllegalLength for length 0 or a range that does not lie inside the region.
Error MemoryRegionPhysicalRange(KernelObject* region, uint32_t offset, uint32_t length,
                                uint32_t* physical);

// A new region in owner's table over first..last of space, appended to space's region list;
// 0 when the table is full.
KernelObject* CreateMemoryRegionObject(AddressSpaceRecord* owner, AddressSpaceRecord* space,
                                       uint32_t first, uint32_t last, uint32_t attributes,
                                       Object* handle);
// A read-write-execute region of the KernelSpace page at page, in owner's table; 0 when the
// table is full.
KernelObject* CreatePageRegionObject(AddressSpaceRecord* owner, uint32_t page, Object* handle);
// One read-write-execute page of KernelSpace owned by the calling task's AddressSpace: 1, or
// 0 when no object could be had.
int CreateKernelPageRegionObject(uint32_t address, Object* handle);
// The checks that a region must pass to be taken as a free page, in their order.
Error CheckFreePageRegion(const KernelObject* region);

// Set by start-up while it gives its boot pages to KernelSpace: they are taken as they are,
// without the zero-fill.
extern uint32_t BootPagesBeingAdded;

// --- The board's memory map and the guarded access -----------------------------------------

struct MemoryMapEntry {
  uint32_t Flags;          // attribute bits; 0x10000 accepts every privileged access
  uint32_t PhysicalSpace;
  uint32_t First;
  uint32_t Last;           // inclusive
  const char* Name;        // or 0
};
static_assert(sizeof(MemoryMapEntry) == 20, "a memory-map entry is five words");
constexpr uint32_t kMemoryMapPrivileged = 0x10000;

// The processor's say on a physical access; it answers MemoryOperationNotPerformed when the
// caller is to perform the access itself (bound weakly: without it, physical space 0 and
// aligned items only).
Error ProcessorPhysicalAccess(uint32_t physical_space, uint32_t address, uint32_t size,
                              uint32_t write) __attribute__((weak));

// Modes of the guarded access.
constexpr uint32_t kSafeRequireWrite = 0x1;  // a read also needs the write right
constexpr uint32_t kSafePrivileged = 0x2;    // no page-right check; privileged entries accepted

// MemoryOperationNotPerformed when the range is valid for the access (the caller performs
// it), InsufficientPermissions when its map entry lacks a right, else
// IllegalOrRestrictedPhysicalAddress.
Error ValidatePhysicalRange(uint32_t physical_space, uint32_t first, uint32_t length,
                            uint32_t required, bool privileged);
Error SafeReadMemory(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t mode,
                     uint32_t* value);
Error SafeWriteMemory(AddressSpaceRecord* space, uint32_t address, uint32_t size, uint32_t mode,
                      uint32_t value);

// --- Fill and copy -------------------------------------------------------------------------

// Restartable: *address and *length advance piece by piece; Preempted when a reschedule is
// due with something left.
Error FillMemory(AddressSpaceRecord* space, uint32_t* address, uint8_t value, uint32_t* length);
// *length counts down; on Preempted the caller advances its addresses by what was copied.
Error CopyMemoryBetweenAddressSpaces(AddressSpaceRecord* source, uint32_t source_address,
                                     AddressSpaceRecord* destination,
                                     uint32_t destination_address, uint32_t* length,
                                     bool restartable, bool synchronise_code);
// The restartable copy with code synchronisation, advancing both addresses itself.
Error CopyMemoryRestartable(AddressSpaceRecord* source, uint32_t* source_address,
                            AddressSpaceRecord* destination, uint32_t* destination_address,
                            uint32_t* length);

// --- Hooks of virtual-memory management (bound weakly: code built without it links) ---------

// Removes the mapping of a virtual region, or every mapping onto a physical one, and clears
// the relation words; restartable through the pages-mapped count.  Without it nothing can
// have been mapped, and the kernel only drops the relations.
Error UnmapMemoryRegionMappings(KernelObject* region) __attribute__((weak));
// Sets the attributes of the page at address of space (for a mapped virtual region).
Error SetPageAttributes(AddressSpaceRecord* space, uint32_t address, uint32_t size,
                        uint32_t attributes) __attribute__((weak));

// --- The class's methods -------------------------------------------------------------------

int MemoryRegionIsResource(KernelObject* region);
Error CloseMemoryRegion(KernelObject* region, Object* output);
Error MoveMemoryRegion(KernelObject* source, KernelObject* destination);

// --- The operations behind the calls (the dispatcher's and the kernel-space forms') --------

// caller: the AddressSpace of the calling task, which gets new objects and whose memory the
// buffers are.
Error SplitMemoryRegion(KernelObject* region, AddressSpaceRecord* caller, uint32_t length,
                        Object* new_region);
Error CombineMemoryRegions(KernelObject* region, KernelObject* second);
Error GetMemoryRegionAddresses(KernelObject* region, uint32_t* first, uint32_t* last);
Error GetMemoryRegionAttributes(KernelObject* region, uint32_t* attributes);
Error SetMemoryRegionAttributes(KernelObject* region, uint32_t attributes, uint32_t* progress);
Error ReadMemoryRegionValue(KernelObject* region, uint32_t address, uint32_t size,
                            uint32_t* value);
Error WriteMemoryRegionValue(KernelObject* region, uint32_t address, uint32_t size,
                             uint32_t value);
Error FillMemoryRegion(KernelObject* region, uint32_t* address, uint32_t* length, uint32_t value);
Error ReadMemoryRegion(KernelObject* region, AddressSpaceRecord* caller, uint32_t* address,
                       uint32_t* buffer, uint32_t* length);
Error WriteMemoryRegion(KernelObject* region, AddressSpaceRecord* caller, uint32_t* address,
                        uint32_t* buffer, uint32_t* length);
Error AllocatePageRegion(KernelObject* space_object, AddressSpaceRecord* caller, Object* region);
Error ReturnMemoryRegionToAddressSpace(KernelObject* space_object, AddressSpaceRecord* caller,
                                       KernelObject* region);
Error FreeMemoryRegionPages(KernelObject* region, AddressSpaceRecord* caller);
Error GetNextMemoryRegion(KernelObject* space_object, AddressSpaceRecord* caller,
                          KernelObject* region, Object* link);

// --- Kernel-space forms --------------------------------------------------------------------

Error SplitMemoryRegion(Object region, uint32_t length, Object* new_region);
Error CombineMemoryRegions(Object region, Object second);
Error GetMemoryRegionAddresses(Object region, uint32_t* first, uint32_t* last);
Error GetMemoryRegionPageShift(Object region, uint32_t* shift);
Error FillMemoryRegion(Object region, uint32_t address, uint32_t length, uint32_t value);
Error ReadMemoryRegion(Object region, uint32_t address, uint32_t buffer, uint32_t length);
Error WriteMemoryRegion(Object region, uint32_t address, uint32_t buffer, uint32_t length);
Error SetMemoryRegionAttributes(Object region, uint32_t attributes, uint32_t progress);
Error FreeMemoryRegionPages(Object region);
Error AllocatePageRegion(Object space, Object* region);
Error ReturnMemoryRegionToAddressSpace(Object space, Object region);
Error CreateVirtualAddressSpace(Object region, Object* space, Object* virtual_region);
Error MapMemoryRegion(Object region, Object physical);
Error UnmapMemoryRegion(Object region);
