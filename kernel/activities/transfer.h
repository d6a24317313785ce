// The message transfer engine: moves the sender's current MessageBuffer list into the
// receiver's, entry by entry, between any two AddressSpaces, and sets both activities'
// statuses.  Restartable: its progress lives in the two List words and in the Transferred word
// of the receiver's current data entry.
#pragma once

#include "kernel/objects/error.h"

struct KernelObject;

// Success when the transfer ended for both sides; Preempted when it must run again (a
// reschedule, a fault a handler took, a request waiting for its reply, a receiver error that
// keeps the sender connected).
Error TransferMessage(KernelObject* sender, KernelObject* receiver);

// Maps the sender's MemoryRegion onto the receiver's virtual region; defined with the mapping
// of virtual regions (memory/region_mapping.cpp).  Bound weakly, as the rest of virtual-memory
// management is: a kernel built without it answers a mapping entry KernelCallNotImplemented.
Error MapRegionIntoRegion(KernelObject* source_region, KernelObject* destination_region)
    __attribute__((weak));
