// The MemoryRegion calls that work on regions and their pages.
#include "kernel/call_table.h"

namespace calls {

// The frame parameter is unnamed because no call here reads it: arguments are not checked, and the
// answer is KernelCallNotImplemented whatever region, address or length the caller passes, zero
// included.
Error SplitMemoryRegion(CallFrame&) { return KernelCallNotImplemented; }
Error CombineMemoryRegions(CallFrame&) { return KernelCallNotImplemented; }
Error GetMemoryRegionAddresses(CallFrame&) { return KernelCallNotImplemented; }
Error GetMemoryRegionAttributes(CallFrame&) { return KernelCallNotImplemented; }
Error ReadMemoryRegionValue(CallFrame&) { return KernelCallNotImplemented; }
Error WriteMemoryRegionValue(CallFrame&) { return KernelCallNotImplemented; }
Error FillMemoryRegion(CallFrame&) { return KernelCallNotImplemented; }
Error ReadMemoryRegion(CallFrame&) { return KernelCallNotImplemented; }
Error WriteMemoryRegion(CallFrame&) { return KernelCallNotImplemented; }
Error ReturnMemoryRegionToAddressSpace(CallFrame&) { return KernelCallNotImplemented; }
// No page is taken and nothing is stored in the frame, so a caller must test the returned Error
// before using any result.
Error AllocatePageRegion(CallFrame&) { return KernelCallNotImplemented; }
Error SetMemoryRegionAttributes(CallFrame&) { return KernelCallNotImplemented; }
Error FreeMemoryRegionPages(CallFrame&) { return KernelCallNotImplemented; }
// The answer does not change from call to call, so a loop stepping through regions must stop on
// this error.
Error GetNextMemoryRegion(CallFrame&) { return KernelCallNotImplemented; }

}  // namespace calls
