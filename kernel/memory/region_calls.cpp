// The MemoryRegion calls that work on regions and their pages, and the AddressSpace calls that
// hand pages out as regions and take them back: each reads its inputs at the fixed entries of
// its layout and runs the region operation.
#include "kernel/memory/address_space.h"
#include "kernel/calls/call_table.h"
#include "kernel/memory/memory_region.h"

namespace calls {

Error SplitMemoryRegion(CallFrame& f) {
  return ::SplitMemoryRegion(f.Self, f.Caller, f.V(0), f.OutObject(0));
}

Error CombineMemoryRegions(CallFrame& f) { return ::CombineMemoryRegions(f.Self, f.Objects[0]); }

Error GetMemoryRegionAddresses(CallFrame& f) {
  return ::GetMemoryRegionAddresses(f.Self, f.OutWord[0], f.OutWord[1]);
}

Error GetMemoryRegionAttributes(CallFrame& f) {
  return ::GetMemoryRegionAttributes(f.Self, f.OutWord[0]);
}

Error ReadMemoryRegionValue(CallFrame& f) {
  return ::ReadMemoryRegionValue(f.Self, f.V(0), f.V(1), f.OutWord[0]);
}

Error WriteMemoryRegionValue(CallFrame& f) {
  return ::WriteMemoryRegionValue(f.Self, f.V(0), f.V(1), f.V(2));
}

// Address and length advance in the block, so a repeated trap resumes the fill.
Error FillMemoryRegion(CallFrame& f) {
  return ::FillMemoryRegion(f.Self, f.InWord(0), f.InWord(1), f.V(2));
}

// The caller's buffer entry keeps its address and length as the copy advances.
Error ReadMemoryRegion(CallFrame& f) {
  return ::ReadMemoryRegion(f.Self, f.Caller, f.InWord(0), &f.Out[0]->Address, &f.Out[0]->Length);
}

Error WriteMemoryRegion(CallFrame& f) {
  return ::WriteMemoryRegion(f.Self, f.Caller, f.InWord(0), f.InWord(1), f.InSecondWord(1));
}

Error ReturnMemoryRegionToAddressSpace(CallFrame& f) {
  return ::ReturnMemoryRegionToAddressSpace(f.Self, f.Caller, f.Objects[0]);
}

Error AllocatePageRegion(CallFrame& f) {
  return ::AllocatePageRegion(f.Self, f.Caller, f.OutObject(0));
}

// The second word is the page progress of a mapped region, 0 at first.
Error SetMemoryRegionAttributes(CallFrame& f) {
  return ::SetMemoryRegionAttributes(f.Self, f.V(0), f.InWord(1));
}

Error FreeMemoryRegionPages(CallFrame& f) { return ::FreeMemoryRegionPages(f.Self, f.Caller); }

// A mapping has nothing to report beyond being there: asking for a result is refused.  The
// selector is not looked at.
Error QueryMemoryRegionMapping(CallFrame& f) {
  if (!MemoryRegionIsVirtual(f.Self)) return VirtualMemoryRegionRequired;
  if (!RegionIsMapped(f.Self)) return MemoryRegionIsNotMapped;
  return f.OutWord[0] ? UsageNotSupported : Success;
}

Error GetNextMemoryRegion(CallFrame& f) {
  return ::GetNextMemoryRegion(f.Self, f.Caller, f.Objects[0], f.OutObject(0));
}

// One value of 1, 2 or 4 bytes at an address of an AddressSpace, through the guarded access
// (an address no memory answers for gives an error, not a fault of the kernel).
Error ReadAddressSpaceValue(CallFrame& f) {
  uint32_t size = f.V(1);
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForRead;
  AddressSpaceRecord* space = SpaceOfObject(f.Self);
  if (!space || !AddressSpaceIsUsable(space)) return AddressSpaceIsUseless;
  uint32_t value = 0;
  Error error = SafeReadMemory(space, f.V(0), size, 0, &value);
  if (error == Success && f.OutWord[0]) *f.OutWord[0] = value;
  return error;
}

Error WriteAddressSpaceValue(CallFrame& f) {
  uint32_t size = f.V(1);
  if (size != 1 && size != 2 && size != 4) return IllegalSizeForWrite;
  AddressSpaceRecord* space = SpaceOfObject(f.Self);
  if (!space || !AddressSpaceIsUsable(space)) return AddressSpaceIsUseless;
  return SafeWriteMemory(space, f.V(0), size, 0, f.V(2));
}

}  // namespace calls
